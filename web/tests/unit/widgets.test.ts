import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/svelte';
import { installFakeBridge } from '../fake_bridge';
import TagsInput from '$lib/components/form-elements/TagsInput.svelte';
import Combobox from '$lib/components/form-elements/Combobox.svelte';
import DateRangeInputWithQuickOptions from '$lib/components/form-elements/DateRangeInputWithQuickOptions.svelte';
import ModalFormHarness from './fixtures/ModalFormHarness.svelte';
import TableInput from '$lib/components/queries/table/TableInput.svelte';

installFakeBridge(window);
afterEach(() => cleanup());

const tagsOf = () => screen.queryAllByRole('listitem').map((li) => li.querySelector('span')?.textContent);

async function type(field: HTMLElement, text: string, key?: string) {
  await fireEvent.input(field, { target: { value: text } });
  if (key) await fireEvent.keyDown(field, { key });
}

describe('TagsInput', () => {
  it.each([
    ['adds trimmed text on Enter and ignores empty text', {}, ['  a  ', '   '], ['a']],
    ['takes a value twice without onlyUnique', {}, ['a', 'a'], ['a', 'a']],
    ['ignores a repeated value with onlyUnique', { onlyUnique: true }, ['a', 'b', 'a'], ['a', 'b']],
    ['takes only listed values when options are given', { options: ['x', 'y'] }, ['x', 'z', 'y'], ['x', 'y']]
  ])('%s', async (_, props, typed, expected) => {
    const onchange = vi.fn();
    render(TagsInput, { props: { ...props, onchange } });
    const field = screen.getByRole('textbox');
    for (const t of typed) await type(field, t, 'Enter');
    expect(tagsOf()).toEqual(expected);
  });

  it('Backspace removes the last tag only when the field is empty', async () => {
    render(TagsInput, { props: { value: ['a', 'b'] } });
    const field = screen.getByRole('textbox');
    await type(field, 'c', 'Backspace');
    expect(tagsOf()).toEqual(['a', 'b']);
    await type(field, '', 'Backspace');
    expect(tagsOf()).toEqual(['a']);
  });

  it('adds the typed text when the field is left, and removes a tag by its button', async () => {
    render(TagsInput, { props: { value: ['a'] } });
    const field = screen.getByRole('textbox');
    await type(field, 'b');
    await fireEvent.blur(field);
    expect(tagsOf()).toEqual(['a', 'b']);
    await fireEvent.click(screen.getByRole('button', { name: 'Remove a' }));
    expect(tagsOf()).toEqual(['b']);
  });

  it('splits pasted text at commas when enabled', async () => {
    render(TagsInput, { props: { splitOnPaste: true, onlyUnique: true } });
    const field = screen.getByRole('textbox');
    const event = new Event('paste', { bubbles: true, cancelable: true }) as Event & { clipboardData: unknown };
    event.clipboardData = { getData: () => 'x, y,,x' };
    await fireEvent(field, event);
    expect(tagsOf()).toEqual(['x', 'y']);
  });

  it('lists only unused options and closes the list when none is left', async () => {
    render(TagsInput, { props: { options: ['x', 'y'], onlyUnique: true } });
    const field = screen.getByRole('textbox');
    await fireEvent.focus(field);
    expect(screen.getAllByRole('option').map((o) => o.textContent)).toEqual(['x', 'y']);
    await type(field, 'x', 'Enter');
    expect(screen.getAllByRole('option').map((o) => o.textContent)).toEqual(['y']);
    await type(field, 'y', 'Enter');
    expect(screen.queryByRole('listbox')).toBeNull();
  });
});

describe('Combobox', () => {
  const options = [
    { value: { id: 'pg' }, label: 'PostgreSQL', group: 'Servers' },
    { value: { id: 'my' }, label: 'MySQL', group: 'Servers' },
    { value: { id: 'duck' }, label: 'DuckDB', group: 'Files' }
  ];

  it.each([
    ['an object value by its id', { id: 'my' }, 'MySQL'],
    ['a value among none of the options', { id: 'oracle' }, 'Select an option...'],
    ['no value', undefined, 'Select an option...']
  ])('shows %s', (_, value, label) => {
    render(Combobox, { props: { value, options } });
    expect(screen.getByRole('button').textContent).toContain(label);
  });

  it('chooses an option, closes and gives the focus back to the button', async () => {
    const onChange = vi.fn();
    render(Combobox, { props: { value: undefined, options, onChange } });
    const button = screen.getByRole('button');
    await fireEvent.click(button);
    const search = await screen.findByPlaceholderText('Search...');
    expect(screen.getByText('Servers')).toBeTruthy();
    await fireEvent.input(search, { target: { value: 'zzzz' } });
    await screen.findByText('No matches found.');
    await fireEvent.input(search, { target: { value: 'duck' } });
    await fireEvent.click(await screen.findByText('DuckDB'));
    expect(onChange).toHaveBeenCalledWith({ id: 'duck' });
    await waitFor(() => expect(screen.queryByPlaceholderText('Search...')).toBeNull());
    expect(document.activeElement).toBe(button);
  });
});

describe('ModalForm with confirmExit', () => {
  it('asks before closing on Escape; declining keeps it open, confirming closes', async () => {
    const onClose = vi.fn();
    const onSubmit = vi.fn();
    render(ModalFormHarness, { props: { onClose, onSubmit } });
    const form = (await screen.findByRole('dialog', { name: 'Edit thing' })) as HTMLElement;

    await fireEvent.keyDown(within(form).getByLabelText('Thing'), { key: 'Escape' });
    const confirm = await screen.findByRole('dialog', { name: 'Confirm close' });
    expect(within(confirm).getByText('Changes will be lost if you close the overlay.')).toBeTruthy();
    await fireEvent.click(within(confirm).getByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Confirm close' })).toBeNull());
    expect(onClose).not.toHaveBeenCalled();

    await fireEvent.keyDown(within(form).getByLabelText('Thing'), { key: 'Escape' });
    const again = await screen.findByRole('dialog', { name: 'Confirm close' });
    await fireEvent.click(within(again).getByRole('button', { name: 'Close' }));
    await waitFor(() => expect(onClose).toHaveBeenCalledWith('escape'));
    expect(onSubmit).not.toHaveBeenCalled();
  });

  it('submits through the submit button', async () => {
    const onSubmit = vi.fn();
    render(ModalFormHarness, { props: { onClose: vi.fn(), onSubmit } });
    const form = await screen.findByRole('dialog', { name: 'Edit thing' });
    await fireEvent.click(within(form).getByRole('button', { name: 'Submit' }));
    expect(onSubmit).toHaveBeenCalledOnce();
  });
});

describe('FileInput', () => {
  it.each([
    ['a picked path replaces the field', '/data/new.db', '/data/new.db'],
    ['a cancelled pick keeps the path already there', null, '/data/old.db']
  ])('%s', async (_, picked, expected) => {
    const fake = installFakeBridge(window, { handlers: { pick_file: () => picked } });
    const { default: FileInput } = await import('$lib/components/form-elements/FileInput.svelte');
    render(FileInput, { props: { value: '/data/old.db' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Select a file' }));
    await waitFor(() => expect(fake.calls.some((c) => c.name === 'pick_file')).toBe(true));
    await waitFor(() => expect((screen.getByRole('textbox') as HTMLInputElement).value).toBe(expected));
  });
});

describe('TimezonePicker', () => {
  it.each([
    ['sm', 'combobox-sm'],
    [undefined, 'combobox-md']
  ])('draws its button at size %s', async (size, cls) => {
    const { default: TimezonePicker } = await import('$lib/components/form-elements/TimezonePicker.svelte');
    render(TimezonePicker, { props: { value: 'Etc/UTC', ...(size ? { size: size as 'sm' } : {}) } });
    const button = screen.getByRole('button');
    expect([button.textContent?.trim().replace(/\s*▾$/, ''), button.classList.contains(cls)]).toEqual(['UTC', true]);
  });
});

describe('time-zone choices', () => {
  it('puts UTC first and sorts the rest by name', async () => {
    const { timeZoneOptions } = await import('$lib/components/form-elements/time-zones');
    expect(timeZoneOptions(['Europe/Paris', 'UTC', 'America/New_York', 'Etc/UTC'])).toEqual([
      { value: 'Etc/UTC', label: 'UTC' },
      { value: 'America/New_York', label: 'America/New_York' },
      { value: 'Europe/Paris', label: 'Europe/Paris' }
    ]);
  });
});

describe('DateRangeInputWithQuickOptions', () => {
  const custom = {
    type: 'fixedCustomRange' as const,
    from: { year: 2024, month: 6, day: 10, hour: 13, minute: 45, second: 10 },
    to: { year: 2024, month: 6, day: 20, hour: 8, minute: 0, second: 0 }
  };

  const optionText = (o: HTMLElement) => o.textContent?.replace(/\u00a0/g, ' ').trim();

  async function picker() {
    const onChange = vi.fn();
    const onValidityChange = vi.fn();
    const view = render(DateRangeInputWithQuickOptions, { props: { range: custom, referenceInputs: ['period'], onChange, onValidityChange } });
    await fireEvent.click(view.container.querySelector('.range-trigger')!);
    await waitFor(() => expect(document.querySelector('.range-popover')).not.toBeNull());
    const field = (label: string) => document.querySelector<HTMLInputElement>(`[aria-label="${label}"]`)!;
    // The range's type is the kit's select: opened from its button, an option chosen by its label.
    const choose = async (label: string) => {
      const trigger = screen.getByRole('combobox', { name: 'Date range' });
      await fireEvent.pointerDown(trigger, { button: 0, pointerType: 'mouse' });
      await fireEvent.pointerUp(trigger, { button: 0, pointerType: 'mouse' });
      await fireEvent.click(trigger);
      const option = (await screen.findAllByRole('option')).find((o) => optionText(o) === label)!;
      await fireEvent.pointerUp(option, { button: 0, pointerType: 'mouse' });
      await fireEvent.click(option);
    };
    return { onChange, onValidityChange, field, choose };
  }

  it.each([
    ['None', 'None'],
    ['Matching an input', 'Matching period'],
    ['a quick option', 'Last 7 days']
  ])('reports both dates valid again after a cleared From and choosing %s', async (_, label) => {
    const { onValidityChange, field, choose } = await picker();
    await fireEvent.change(field('From date'), { target: { value: '' } });
    expect(onValidityChange).toHaveBeenLastCalledWith({ from: false, to: true });
    await choose(label);
    await waitFor(() => expect(onValidityChange).toHaveBeenLastCalledWith({ from: true, to: true }));
  });

  it('offers each date input of the notebook as "Matching" with its name as a badge, and shows the choice so', async () => {
    const view = render(DateRangeInputWithQuickOptions, { props: { range: { type: 'matchesInput', inputName: 'period' }, referenceInputs: ['period', 'q2'], onChange: vi.fn() } });
    expect(view.container.querySelector('.range-trigger')?.textContent?.replace(/\s+/g, ' ').trim()).toBe('Matching period');
    await fireEvent.click(view.container.querySelector('.range-trigger')!);
    const trigger = await screen.findByRole('combobox', { name: 'Date range' });
    expect(trigger.querySelector('.pill-badge')?.textContent).toBe('period');
    await fireEvent.pointerDown(trigger, { button: 0, pointerType: 'mouse' });
    await fireEvent.pointerUp(trigger, { button: 0, pointerType: 'mouse' });
    await fireEvent.click(trigger);
    const matching = (await screen.findAllByRole('option')).filter((o) => optionText(o)?.startsWith('Matching'));
    expect(matching.map((o) => [o.firstChild?.textContent?.trim(), o.querySelector('.pill-badge')?.textContent])).toEqual([
      ['Matching', 'period'],
      ['Matching', 'q2']
    ]);
  });

  it('replaces the date and the time of day with the picked day at its start', async () => {
    const { onChange, field } = await picker();
    await fireEvent.change(field('From date'), { target: { value: '2024-06-14' } });
    expect(onChange).toHaveBeenLastCalledWith({ ...custom, from: { year: 2024, month: 6, day: 14, hour: 0, minute: 0, second: 0 } });
  });
});

describe('the cell value popup', () => {
  const props = (onApply = vi.fn(), onCancel = vi.fn()) => ({ value: 'old', readonly: false, anchor: { left: 10, top: 10, width: 100 }, onApply, onCancel });

  it('stays open on the release of the press that opened it; a click outside applies the edit', async () => {
    const p = props();
    render(TableInput, { props: p });
    await fireEvent.input(screen.getByRole('textbox'), { target: { value: 'new' } });
    await fireEvent.mouseUp(document.body);
    expect(p.onApply).not.toHaveBeenCalled();
    // Pressed inside, released outside (a resize of the text area): still open.
    await fireEvent.mouseDown(screen.getByRole('textbox'));
    await fireEvent.mouseUp(document.body);
    expect(p.onApply).not.toHaveBeenCalled();
    await fireEvent.mouseDown(document.body);
    await fireEvent.mouseUp(document.body);
    expect(p.onApply.mock.calls).toEqual([['new']]);
  });

  it('closes without an edit on a right click outside when nothing was typed', async () => {
    const p = props();
    render(TableInput, { props: p });
    await fireEvent.mouseDown(document.body, { button: 2 });
    await fireEvent.mouseUp(document.body, { button: 2 });
    await fireEvent.contextMenu(document.body);
    expect(p.onCancel).toHaveBeenCalledOnce();
    expect(p.onApply).not.toHaveBeenCalled();
  });
});
