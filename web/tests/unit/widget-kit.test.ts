import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import InlineEdit from '$lib/components/ui/InlineEdit.svelte';
import CollapsibleFormGroup from '$lib/components/form-elements/CollapsibleFormGroup.svelte';
import { createRawSnippet } from 'svelte';
import TabGroupHarness from './fixtures/TabGroupHarness.svelte';
import ButtonTooltip from '$lib/components/ui/ButtonTooltip.svelte';
import CustomSelectBlock from '$lib/components/form-elements/CustomSelectBlock.svelte';
import AlertBanner from '$lib/components/modals/AlertBanner.svelte';
import { showAlert } from '$lib/models/global-modals';

afterEach(() => cleanup());

const tab = (key: string) => screen.getByRole('tab', { name: `Tab ${key}` });
const panelTexts = (hidden: boolean) =>
  screen.queryAllByRole('tabpanel', { hidden: true }).filter((p) => p.hidden === hidden).map((p) => p.textContent?.trim());

describe('the tab group', () => {
  it('selects a tab on a click of any button but the middle one', async () => {
    render(TabGroupHarness, { props: { onMiddleClick: vi.fn() } });
    await fireEvent.click(tab('b'));
    expect(tab('b').getAttribute('aria-selected')).toBe('true');
    await fireEvent(tab('a'), new MouseEvent('auxclick', { bubbles: true, button: 2 }));
    expect(tab('a').getAttribute('aria-selected')).toBe('true');
    await fireEvent(tab('b'), new MouseEvent('auxclick', { bubbles: true, button: 1 }));
    expect(tab('a').getAttribute('aria-selected')).toBe('true');
  });

  it('raises a middle click only for a press and release on the same tab', async () => {
    const onMiddleClick = vi.fn();
    render(TabGroupHarness, { props: { onMiddleClick } });
    await fireEvent.mouseDown(tab('b'), { button: 1 });
    await fireEvent.mouseUp(tab('b'), { button: 1 });
    expect(onMiddleClick.mock.calls).toEqual([['b']]);
    // Pressed on one tab, released on the other: no tab closes.
    await fireEvent.mouseDown(tab('a'), { button: 1 });
    await fireEvent.mouseLeave(tab('a'));
    await fireEvent.mouseUp(tab('b'), { button: 1 });
    // A left press and release is a selection, never a middle click.
    await fireEvent.mouseDown(tab('a'), { button: 0 });
    await fireEvent.mouseUp(tab('a'), { button: 0 });
    expect(onMiddleClick).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['removes inactive panels', {}, { shown: ['Panel a'], hidden: [] }],
    ['keeps inactive panels hidden with keepAllPanels', { keepAllPanels: true }, { shown: ['Panel a'], hidden: ['Panel b'] }],
    ['hides the active panel too when told', { hideActivePanel: true }, { shown: [], hidden: ['Panel a'] }]
  ])('%s', (_, props, expected) => {
    render(TabGroupHarness, { props: { ...props, onMiddleClick: vi.fn() } });
    expect(panelTexts(false)).toEqual(expected.shown);
    expect(panelTexts(true)).toEqual(expected.hidden);
  });
});

describe('InlineEdit', () => {
  const field = () => screen.getByRole('textbox') as HTMLInputElement;

  it.each([
    ['Enter', '  renamed  ', ['renamed']],
    ['Escape', 'renamed', ['renamed']]
  ])('leaves on %s and hands on the trimmed text', async (key, typed, expected) => {
    const onChange = vi.fn();
    render(InlineEdit, { props: { value: 'old', onChange } });
    field().focus();
    await fireEvent.input(field(), { target: { value: typed } });
    await fireEvent.keyDown(field(), { key });
    expect(document.activeElement).not.toBe(field());
    expect(onChange.mock.calls.map((c) => c[0])).toEqual(expected);
    expect(field().value).toBe(expected[0]);
  });

  it('keeps the value when a required field is left empty', async () => {
    const onChange = vi.fn();
    const onLeave = vi.fn();
    render(InlineEdit, { props: { value: 'old', onChange, onLeave, required: true } });
    field().focus();
    await fireEvent.input(field(), { target: { value: '   ' } });
    await fireEvent.keyDown(field(), { key: 'Enter' });
    expect(onChange).not.toHaveBeenCalled();
    expect(onLeave).toHaveBeenCalledOnce();
    expect(field().value).toBe('old');
  });

  it('shows a differing comparison value read-only beside the current one', () => {
    render(InlineEdit, { props: { value: 'old', compareTo: 'new ', onChange: vi.fn() } });
    expect(screen.queryByRole('textbox')).toBeNull();
    expect(screen.getByText('old').className).toContain('removed');
    expect(screen.getByText('new').className).toContain('added');
  });
});

describe('CollapsibleFormGroup', () => {
  it('opens and closes its fields with its title', async () => {
    const children = createRawSnippet(() => ({ render: () => '<input aria-label="SSL Key" />' }));
    render(CollapsibleFormGroup, { props: { title: 'SSL Options', children } });
    const title = screen.getByRole('button', { name: /SSL Options/ });
    const field = () => screen.queryByRole('textbox', { name: 'SSL Key' });
    expect(field()).toBeNull();
    await fireEvent.click(title);
    expect(field()).toBeTruthy();
    await fireEvent.click(title);
    await waitFor(() => expect(field()).toBeNull());
  });
});

describe('ButtonTooltip', () => {
  it('is named by its tooltip text and shows the tooltip with its shortcut on hover', async () => {
    const onclick = vi.fn();
    const children = createRawSnippet(() => ({ render: () => '<span>+</span>' }));
    render(ButtonTooltip, { props: { text: 'New sync', secondary: 'Ctrl+N', noDelay: true, onclick, children } });
    const button = screen.getByRole('button', { name: 'New sync' });
    await fireEvent.click(button);
    expect(onclick).toHaveBeenCalledOnce();
    await fireEvent.pointerEnter(button, { pointerType: 'mouse' });
    await fireEvent.pointerMove(button, { pointerType: 'mouse' });
    await waitFor(() => expect(document.body.textContent).toContain('Ctrl+N'));
    expect(document.body.textContent).toContain('New sync');
  });
});

describe('CustomSelectBlock', () => {
  it('shows the chosen label, offers only the options (not the separators) and reports a choice', async () => {
    const onchange = vi.fn();
    const options = [{ value: 'none', label: 'None' }, { separator: true as const }, { value: 'today', label: 'Today' }];
    render(CustomSelectBlock, { props: { label: 'Date range', value: 'none', options, onchange } });
    const trigger = screen.getByRole('combobox', { name: 'Date range' });
    expect(trigger.textContent).toContain('None');
    await fireEvent.pointerDown(trigger, { button: 0, pointerType: 'mouse' });
    await fireEvent.pointerUp(trigger, { button: 0, pointerType: 'mouse' });
    await fireEvent.click(trigger);
    const items = await screen.findAllByRole('option');
    expect(items.map((i) => i.textContent?.trim())).toEqual(['None', 'Today']);
    expect(document.querySelectorAll('.separator-select')).toHaveLength(1);
    await fireEvent.pointerUp(items[1], { button: 0, pointerType: 'mouse' });
    await fireEvent.click(items[1]);
    await waitFor(() => expect(onchange).toHaveBeenCalledWith('today'));
  });
});

describe('showAlert', () => {
  it('shows a banner that hides itself after its seconds, and a newer one keeps its own time', async () => {
    vi.useFakeTimers();
    try {
      render(AlertBanner);
      showAlert('Signed in successfully.', 'success', { hideAfterSeconds: 10 });
      await vi.advanceTimersByTimeAsync(0);
      expect(screen.getByRole('alert').textContent).toContain('Signed in successfully.');
      expect(screen.getByRole('alert').className).toContain('alert-success');
      await vi.advanceTimersByTimeAsync(9_000);
      expect(screen.queryByRole('alert')).not.toBeNull();
      showAlert('Could not save', 'error');
      await vi.advanceTimersByTimeAsync(1_500);
      // The first banner's timer ran out, but the newer banner stays for its default 3 seconds.
      expect(screen.getByRole('alert').textContent).toContain('Could not save');
      await vi.advanceTimersByTimeAsync(1_500);
      expect(screen.queryByRole('alert')).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it('hides the banner when dismissed', async () => {
    render(AlertBanner);
    showAlert('Saved', 'success');
    await fireEvent.click(await screen.findByRole('button', { name: 'Dismiss' }));
    expect(screen.queryByRole('alert')).toBeNull();
  });
});
