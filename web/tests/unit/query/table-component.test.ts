import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/svelte';
import { installFakeBridge } from '../../fake_bridge';
import Table from '$lib/components/queries/table/Table.svelte';
import TableInput from '$lib/components/queries/table/TableInput.svelte';
import { emitter } from '$lib/models/emitter';
import { columnToLogicalColumn } from '$lib/models/db/clients/clients';
import Icon from '$lib/components/ui/Icon.svelte';
import { typeIcons } from '$lib/models/view-helpers';

installFakeBridge(window);
afterEach(() => cleanup());

const columns = [columnToLogicalColumn({ name: 'id', type: 'int4' }, 'postgresql'), columnToLogicalColumn({ name: 'name', type: 'text' }, 'postgresql')];
const rows = [{ values: ['1', 'a'] }, { values: ['2', null] }];

function grid(props: Record<string, unknown>) {
  const onDeleteRow = vi.fn();
  const onDeleteNewRow = vi.fn();
  const view = render(Table, { props: { rows, columns, resultsFrom: 51, identifierColumns: ['id'], onDeleteRow, onDeleteNewRow, ...props } });
  return { ...view, onDeleteRow, onDeleteNewRow };
}

describe('the grid component', () => {
  it('numbers rows from the page start and shows NULL muted', () => {
    const { container } = grid({});
    expect([...container.querySelectorAll('tbody td.num')].map((td) => td.textContent)).toEqual(['51', '52']);
    expect(container.querySelector('tr[data-index="1"] td[data-col="1"] .muted')?.textContent).toBe('NULL');
  });

  it.each([
    ['an active editable table deletes the focused row', { canEdit: true, isActive: true }, [[{ rowIdentifier: { id: { value: '2', typeInfo: columns[0].rawType } } }]]],
    ['a table that is not editable does not', { canEdit: false, isActive: true }, []],
    ['an inactive table does not', { canEdit: true, isActive: false }, []]
  ])('Backspace: %s', async (_, props, calls) => {
    const { container, onDeleteRow } = grid(props);
    await fireEvent.click(container.querySelector('tr[data-index="1"] td[data-col="0"]')!);
    emitter.emit('backspace');
    expect(onDeleteRow.mock.calls).toEqual(calls);
  });

  it.each([
    ['a table that takes rows adds one', true, 1],
    ['a view does not', false, 0]
  ])('double-clicking a placeholder row: %s', async (_, canInsert, added) => {
    const onAddNewRow = vi.fn();
    const { container } = grid({ canInsert, onAddNewRow, showPlaceholderRows: true });
    await fireEvent.dblClick(container.querySelector('tr[data-kind="placeholder"]')!);
    expect(onAddNewRow).toHaveBeenCalledTimes(added);
  });

  it.each([
    ['an editable table deletes it', true, 1],
    ['a table that only takes new rows does not', false, 0]
  ])('Backspace on a new row: %s', async (_, canEdit, deleted) => {
    const newRows = [{ internalId: 'n1', values: {}, allColumns: ['id', 'name'] }];
    const { container, onDeleteNewRow } = grid({ canEdit, canInsert: true, newRows, isActive: true });
    await fireEvent.click(container.querySelector('tr[data-kind="new"] td[data-col="0"]')!);
    emitter.emit('backspace');
    expect(onDeleteNewRow).toHaveBeenCalledTimes(deleted);
  });

  // Escape closes nothing, so the hint never offers it.
  it.each([
    [true, 'Read only · Click outside to close'],
    [false, 'Click outside or Ctrl+Enter to apply']
  ])('the value popup (read-only %s) stays on Escape and says how it closes', async (readonly, hint) => {
    const onApply = vi.fn();
    const onCancel = vi.fn();
    const { container } = render(TableInput, { props: { value: 'abc', readonly, anchor: { left: 0, top: 0, width: 100 }, onApply, onCancel } });
    await fireEvent.keyDown(container.querySelector('textarea')!, { key: 'Escape' });
    expect([onApply.mock.calls.length, onCancel.mock.calls.length]).toEqual([0, 0]);
    expect(container.querySelector('.hint')?.textContent?.trim()).toBe(hint);
  });

  it('draws each header with the icon of its logical type before the name', () => {
    const typed = [
      ['int4', 'integer'],
      ['int8', 'hugeint'],
      ['numeric', 'float'],
      ['bool', 'boolean'],
      ['timestamptz', 'timestampTz'],
      ['date', 'date'],
      ['text', 'text'],
      ['jsonb', 'other']
    ].map(([type, logical]) => ({ ...columnToLogicalColumn({ name: type, type }, 'postgresql'), expected: logical }));
    expect(typed.map((c) => c.logicalType)).toEqual(typed.map((c) => c.expected));
    const { container } = grid({ columns: typed, rows: [{ values: typed.map(() => null) }] });
    const drawn = [...container.querySelectorAll('thead th .glyph')].map((g) => g.innerHTML.replace(/<!--.*?-->/g, ''));
    const icons = typed.map((c) => render(Icon, { props: { name: typeIcons[c.logicalType], size: 12 } }).container.innerHTML.replace(/<!--.*?-->/g, ''));
    expect(drawn).toEqual(icons);
    expect([...container.querySelectorAll('thead th .head')].map((h) => h.textContent?.replace(/[▲▼]/g, '').trim())).toEqual(typed.map((c) => c.name));
  });

  it('shows grey rows while loading and the error text in the body', async () => {
    const { container, rerender } = grid({ loading: true, showPlaceholderRows: false });
    // Two rows were not shown before this first render: 13 without placeholder rows.
    expect(container.querySelectorAll('tr.skeleton').length).toBe(13);
    await rerender({ loading: false, error: 'Could not load query result' });
    expect(container.querySelector('td.error')?.textContent).toBe('Could not load query result');
  });
});
