// The grid's rules apart from its markup: the sort cycle of a header, what a
// cell shows, header tooltips and which context-menu entries are enabled.
import { clients } from '$lib/models/db/clients/clients';
import { mysqlBinaryText } from '$lib/models/sql/mysql-binary';
import { type DbType, type LogicalColumn } from '@veltrane/shared';
import { type SortByDef } from '$lib/models/db/select-config-sql';
import type { DbTableRow } from '$lib/models/db/paginated-table-reader';
import type { NewRow } from '$lib/models/db/db-change-tracker';
import { keyLabel } from '$lib/models/key-labels';

export const MAX_CELL_CHARS = 100;
export const MIN_COLUMN_WIDTH = 8;

/** Unsorted → ascending → descending → unsorted; another column starts ascending. */
export function nextSort(current: SortByDef | undefined, columnIdx: number, columnName: string): SortByDef | undefined {
  if (!current || current.columnIdx !== columnIdx) return { columnIdx, columnName, direction: 'asc' };
  return current.direction === 'asc' ? { columnIdx, columnName, direction: 'desc' } : undefined;
}

export function cutCellText(text: string): string {
  return text.length > MAX_CELL_CHARS ? text.slice(0, MAX_CELL_CHARS) + '...' : text;
}

export type CellView =
  | { kind: 'null'; changed: boolean }
  | { kind: 'default' }
  | { kind: 'text'; text: string; changed: boolean };

/** A stored value as the grid shows it: a MySQL binary value always in its hex form. */
function shownValue(row: DbTableRow, column: LogicalColumn, index: number, type: DbType | undefined) {
  const v = row.values[index];
  return type === 'mysql' && column.rawType.is_binary && typeof v === 'string' ? mysqlBinaryText(v) : v;
}

/** An existing row's cell: its pending value when there is one, else the stored one. */
export function existingCell(row: DbTableRow, column: LogicalColumn, index: number, type?: DbType): CellView {
  const stored = shownValue(row, column, index, type);
  const pending = row.changes?.updates[column.name];
  const value = pending ? pending.value : stored;
  const changed = pending !== undefined && (pending.value ?? null) !== (stored ?? null);
  if (value === null || value === undefined) return { kind: 'null', changed };
  return { kind: 'text', text: cutCellText(value), changed };
}

export function newRowCell(row: NewRow, column: LogicalColumn): CellView {
  if (!(column.name in row.values)) return { kind: 'default' };
  const v = row.values[column.name].value;
  return v === null || v === undefined ? { kind: 'null', changed: false } : { kind: 'text', text: cutCellText(v), changed: false };
}

/** The full text a cell's popup opens with. */
export function fullCellValue(row: DbTableRow | NewRow, column: LogicalColumn, index: number, isNew: boolean, type?: DbType): string | null {
  if (isNew) return (row as NewRow).values[column.name]?.value ?? null;
  const r = row as DbTableRow;
  const pending = r.changes?.updates[column.name];
  return (pending ? pending.value : shownValue(r, column, index, type)) ?? null;
}

export function headerTooltip(column: LogicalColumn, type: DbType | undefined): string {
  if (column.rawType.type) return column.rawType.type;
  const oid = column.rawType.oid;
  if (oid === null || oid === undefined) return '';
  return (type && clients[type].formatOidToReadableName?.(oid)) ?? String(oid);
}

export type MenuTarget = 'cell' | 'rowSpace' | 'placeholder';
export type MenuEntryId =
  | 'setNull'
  | 'newRow'
  | 'deleteRow'
  | 'discard'
  | 'preview'
  | 'commitCurrent'
  | 'commitAll'
  | 'refresh';

export interface MenuEntry {
  id: MenuEntryId;
  label: string;
  shortcut?: string;
  disabled: boolean;
  /** Shown below a label that is disabled because the table cannot be edited. */
  hint?: string;
}

export function contextMenuEntries(args: {
  target: MenuTarget;
  onNewRow: boolean;
  canEdit: boolean;
  canInsert: boolean;
  connectionName?: string;
  hintToEnableEdit?: string;
}): MenuEntry[] {
  const { target, onNewRow, canEdit, canInsert } = args;
  const existingRow = target !== 'placeholder' && !onNewRow;
  const hint = existingRow && !canEdit ? args.hintToEnableEdit : undefined;
  const editable = canEdit || onNewRow;
  const setNullDisabled = target !== 'cell' || !editable;
  // A new row may get values, but deleting rows is editing the table.
  const deleteDisabled = target === 'placeholder' || !canEdit;
  return [
    { id: 'setNull', label: 'Set to NULL', disabled: setNullDisabled, hint: setNullDisabled && target === 'cell' ? hint : undefined },
    { id: 'newRow', label: 'New row', disabled: !canInsert, hint: canInsert ? undefined : hint },
    { id: 'deleteRow', label: 'Delete row', shortcut: keyLabel('Backspace'), disabled: deleteDisabled, hint: deleteDisabled && target !== 'placeholder' ? hint : undefined },
    { id: 'discard', label: 'Discard changes', disabled: false },
    { id: 'preview', label: 'Preview changes', disabled: false },
    {
      id: 'commitCurrent',
      label: `Commit changes for ${args.connectionName ?? 'current data source'}`,
      disabled: !canEdit || args.connectionName === undefined,
      hint: canEdit ? undefined : hint
    },
    { id: 'commitAll', label: 'Commit changes for all data sources', shortcut: keyLabel('Mod', 'S'), disabled: false },
    { id: 'refresh', label: 'Refresh', shortcut: keyLabel('Mod', 'R'), disabled: false }
  ];
}

/** The workspace's operations on pending changes, which the menu calls. */
export interface TableWorkspaceActions {
  commit(scope: 'current' | 'all'): void;
  previewChanges(): void;
  discardAllChanges(): void;
}
