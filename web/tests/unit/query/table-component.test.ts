import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/svelte';
import { installFakeBridge } from '../../fake_bridge';
import Table from '$lib/components/table/Table.svelte';
import { emitter } from '$lib/models/emitter';
import { columnToLogicalColumn } from '$lib/models/sql';
import Icon from '$lib/components/workspace/Icon.svelte';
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
