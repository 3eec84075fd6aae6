import { describe, expect, it } from 'vitest';
import { contextMenuEntries, cutCellText, existingCell, fullCellValue, headerTooltip, nextSort } from '$lib/components/queries/table/table-grid';
import { columnToLogicalColumn } from '$lib/models/db/clients/clients';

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

  // The native side sends a MySQL binary value as hex only when its bytes are not UTF-8.
  it.each([
    ['0xdeadbeef00ff', '0xdeadbeef00ff'],
    ['\0', '0x00'],
    ['hello', '0x68656c6c6f'],
    ['é', '0xc3a9'],
    ['', '0x']
  ])('shows the MySQL binary value %j as %s, in the cell and its popup', (sent, shown) => {
    const blob = columnToLogicalColumn({ name: 'data', type: null, oid: 252, is_binary: true }, 'mysql');
    const row = { values: [sent] };
    expect(existingCell(row, blob, 0, 'mysql')).toEqual({ kind: 'text', text: shown, changed: false });
    expect(fullCellValue(row, blob, 0, false, 'mysql')).toBe(shown);
    // A text column, and SQLite's own blob form, stay as sent.
    const text = columnToLogicalColumn({ name: 'note', type: null, oid: 252, is_binary: false }, 'mysql');
    expect(existingCell(row, text, 0, 'mysql')).toEqual({ kind: 'text', text: sent, changed: false });
    expect(existingCell({ values: ["X'00'"] }, blob, 0, 'sqlite')).toEqual({ kind: 'text', text: "X'00'", changed: false });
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
