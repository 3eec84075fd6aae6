import { describe, expect, it } from 'vitest';
import { contextMenuEntries, cutCellText, existingCell, headerTooltip, nextSort } from '$lib/components/queries/table/table-grid';
import { columnToLogicalColumn } from '$lib/models/sql';

describe('the grid rules', () => {
  it('cycles a header: unsorted, ascending, descending, unsorted; another column starts ascending', () => {
    const asc = nextSort(undefined, 2, 'b');
    expect(asc).toEqual({ columnIdx: 2, columnName: 'b', direction: 'asc' });
    const desc = nextSort(asc, 2, 'b');
    expect(desc?.direction).toBe('desc');
    expect(nextSort(desc, 2, 'b')).toBeUndefined();
    expect(nextSort(desc, 0, 'a')).toEqual({ columnIdx: 0, columnName: 'a', direction: 'asc' });
  });

  it('cuts a 150-character text to 100 and "...", shows a pending NULL as a change', () => {
    expect(cutCellText('x'.repeat(150))).toBe('x'.repeat(100) + '...');
    expect(cutCellText('x'.repeat(100))).toBe('x'.repeat(100));
    const column = columnToLogicalColumn({ name: 'a', type: 'text' }, 'postgresql');
    expect(existingCell({ values: ['old'], changes: { updates: { a: { value: null } } } }, column, 0)).toEqual({ kind: 'null', changed: true });
    expect(existingCell({ values: [null] }, column, 0)).toEqual({ kind: 'null', changed: false });
  });

  it('names a MySQL type code in the header tooltip when no type name is known', () => {
    expect(headerTooltip(columnToLogicalColumn({ name: 'a', type: null, oid: 253 }, 'mysql'), 'mysql')).toBe('VAR_STRING');
    expect(headerTooltip(columnToLogicalColumn({ name: 'a', type: 'int4' }, 'postgresql'), 'postgresql')).toBe('int4');
  });

  const enabled = (args: Parameters<typeof contextMenuEntries>[0]) =>
    contextMenuEntries(args)
      .filter((e) => !e.disabled)
      .map((e) => e.id);

  it.each([
    ['an editable cell', { target: 'cell', onNewRow: false, canEdit: true, canInsert: true, connectionName: 'shop' }, ['setNull', 'newRow', 'deleteRow', 'discard', 'preview', 'commitCurrent', 'commitAll', 'refresh']],
    ['a read-only result', { target: 'cell', onNewRow: false, canEdit: false, canInsert: false }, ['discard', 'preview', 'commitAll', 'refresh']],
    ['a new row of a read-only view', { target: 'cell', onNewRow: true, canEdit: false, canInsert: true }, ['setNull', 'newRow', 'discard', 'preview', 'commitAll', 'refresh']],
    ['a row\'s empty space', { target: 'rowSpace', onNewRow: false, canEdit: true, canInsert: true, connectionName: 'shop' }, ['newRow', 'deleteRow', 'discard', 'preview', 'commitCurrent', 'commitAll', 'refresh']],
    ['a placeholder row', { target: 'placeholder', onNewRow: false, canEdit: true, canInsert: true }, ['newRow', 'discard', 'preview', 'commitAll', 'refresh']]
  ] as const)('enables the right entries on %s', (_, args, ids) => {
    expect(enabled(args)).toEqual(ids);
  });

  it('shows the hint under entries an existing row cannot use', () => {
    const entries = contextMenuEntries({ target: 'cell', onNewRow: false, canEdit: false, canInsert: false, hintToEnableEdit: 'Open the table to edit' });
    expect(entries.filter((e) => e.hint).map((e) => e.id)).toEqual(['setNull', 'newRow', 'deleteRow', 'commitCurrent']);
    expect(entries.find((e) => e.id === 'commitCurrent')?.label).toBe('Commit changes for current data source');
  });

  it('writes its shortcuts with the Linux key names', () => {
    const shortcuts = contextMenuEntries({ target: 'cell', onNewRow: false, canEdit: true, canInsert: true })
      .filter((e) => e.shortcut)
      .map((e) => [e.id, e.shortcut]);
    expect(shortcuts).toEqual([
      ['deleteRow', 'Backspace'],
      ['commitAll', 'Ctrl+S'],
      ['refresh', 'Ctrl+R']
    ]);
  });
});
