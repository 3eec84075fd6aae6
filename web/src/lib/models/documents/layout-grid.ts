// The arithmetic of a notebook's rows: 18 equal columns per row, cells that
// span grid lines colStart..colEnd (exclusive), resizing by an edge and the
// placements a drop computes. Pure: the drag glue measures the elements and
// hands positions in; the document applies the plan a drop returns.

import { isPlainObject } from '../helpers';
import type { LayoutCell } from './notebook-types';
import type { RowAnchor } from './notebook-layout';

export type { RowAnchor };

export const COUNT_COLS = 18;
export const MIN_COL_START = 1;
export const MIN_COL_END = 2;
export const MAX_COL_END = COUNT_COLS + 1;

export type GridItem = LayoutCell;

/** A cell as measured on screen: its placement and horizontal box. */
export interface MeasuredCell extends GridItem {
  left: number;
  width: number;
}

/** A row as measured on screen. */
export interface MeasuredRow {
  rowId: string;
  top: number;
  bottom: number;
}

/** The id a dropped block carries in a row's preview until the drop is committed. */
export const DROP_PREVIEW_ID = '__drop_preview__';

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const span = (c: GridItem) => c.colEnd - c.colStart;

/** The nearest grid line to a horizontal position in a row. */
export function columnAt(x: number, row: { left: number; width: number }): number {
  return Math.round((x - row.left) / (row.width / COUNT_COLS)) + 1;
}

/** Dragging a cell's right edge to column `endCol`: the cells of the row afterwards. */
export function resizeRight(cells: readonly GridItem[], index: number, endCol: number): GridItem[] {
  const out = cells.map((c) => ({ ...c }));
  const cell = out[index];
  const next = out[index + 1];
  const limit = next ? next.colEnd - 1 : MAX_COL_END;
  cell.colEnd = Math.max(cell.colStart + 1, Math.min(endCol, limit));
  if (next && cell.colEnd > next.colStart) next.colStart = cell.colEnd;
  return out;
}

/** Dragging a cell's left edge to column `startCol`: the cells of the row afterwards. */
export function resizeLeft(cells: readonly GridItem[], index: number, startCol: number): GridItem[] {
  const out = cells.map((c) => ({ ...c }));
  const cell = out[index];
  const prev = out[index - 1];
  const limit = prev ? prev.colStart + 1 : MIN_COL_START;
  cell.colStart = Math.min(cell.colEnd - 1, Math.max(startCol, limit));
  if (prev && cell.colStart < prev.colEnd) prev.colEnd = cell.colStart;
  return out;
}

function moveTo(item: GridItem, colStart: number) {
  const s = span(item);
  item.colStart = colStart;
  item.colEnd = colStart + s;
}

/** Pushes right whatever overlaps its left neighbour from `i` on, then left from `i - 1` down. */
export function resolveOverlaps(items: GridItem[], i: number): void {
  for (let j = Math.max(i, 1); j < items.length; j++) {
    const overlap = items[j - 1].colEnd - items[j].colStart;
    if (overlap > 0) moveTo(items[j], items[j].colStart + overlap);
  }
  for (let j = i - 1; j >= 0; j--) {
    if (j + 1 >= items.length) continue;
    const overlap = items[j].colEnd - items[j + 1].colStart;
    if (overlap > 0) moveTo(items[j], items[j].colStart - overlap);
  }
}

function fitInside(items: GridItem[]) {
  const first = items[0];
  if (first.colStart < MIN_COL_START) {
    moveTo(first, MIN_COL_START);
    for (let j = 1; j < items.length; j++)
      if (items[j].colStart < items[j - 1].colEnd) moveTo(items[j], items[j - 1].colEnd);
  }
  const last = items[items.length - 1];
  if (last.colEnd > MAX_COL_END) {
    moveTo(last, MAX_COL_END - span(last));
    for (let j = items.length - 2; j >= 0; j--)
      if (items[j].colEnd > items[j + 1].colStart) moveTo(items[j], items[j + 1].colStart - span(items[j]));
  }
}

/** Brings the items inside the grid, shrinking them proportionally once when they cannot fit. */
export function adjustForBoundaries(items: GridItem[]): void {
  if (items.length === 0) return;
  fitInside(items);
  const total = items.reduce((sum, c) => sum + span(c), 0);
  if (total <= COUNT_COLS) return;
  const factor = COUNT_COLS / total;
  let current = total;
  for (const item of items) {
    if (current <= COUNT_COLS) break;
    const newSpan = Math.max(1, Math.floor(span(item) * factor));
    current -= span(item) - newSpan;
    item.colEnd = item.colStart + newSpan;
  }
  fitInside(items);
}

/** Inserts `item` at `index`; nothing when the row already holds 18 cells. */
export function insertItem(items: readonly GridItem[], item: GridItem, index: number): GridItem[] | undefined {
  if (items.length >= COUNT_COLS) return undefined;
  const out = items.map((c) => ({ ...c }));
  out.splice(index, 0, { ...item });
  resolveOverlaps(out, index);
  adjustForBoundaries(out);
  return out;
}

/**
 * The cells of a row after dropping `dragged` at `pointerX`; undefined when the
 * row is full. The dropped cell keeps its node id when it comes from this row,
 * else it carries `DROP_PREVIEW_ID`.
 */
export function computeDropItems(args: {
  cells: readonly MeasuredCell[];
  row: { left: number; width: number };
  dragged: GridItem;
  pointerX: number;
}): { items: GridItem[]; dropped: GridItem } | undefined {
  const { cells, dragged, pointerX } = args;
  const width = span(dragged);
  const pointerCol = clamp(columnAt(pointerX, args.row), MIN_COL_START, MAX_COL_END);
  const colStart = Math.min(MAX_COL_END - width, pointerCol);
  const fromThisRow = cells.some((c) => c.nodeId === dragged.nodeId);
  const dropped = { nodeId: fromThisRow ? dragged.nodeId : DROP_PREVIEW_ID, colStart, colEnd: colStart + width };
  const rest = cells.filter((c) => c.nodeId !== dragged.nodeId);
  let index = 0;
  rest.forEach((c, i) => {
    if (pointerX > c.left + c.width / 2) index = i + 1;
  });
  const items = insertItem(
    rest.map(({ nodeId, colStart, colEnd }) => ({ nodeId, colStart, colEnd })),
    dropped,
    index
  );
  return items && { items, dropped };
}

/** Where a pointer at height `y` drops: into a row, between rows (with the insertion line's height), or nowhere. */
export type DropTarget =
  | { kind: 'row'; rowId: string }
  | { kind: 'between'; anchor: RowAnchor; lineY: number }
  | undefined;

export function dropTargetAt(rows: readonly MeasuredRow[], y: number): DropTarget {
  const inside = rows.find((r) => r.top <= y && y <= r.bottom);
  if (inside) return { kind: 'row', rowId: inside.rowId };
  if (rows.length === 0) return undefined;
  const first = rows[0];
  const last = rows[rows.length - 1];
  if (y < first.top) return { kind: 'between', anchor: { beforeRowId: first.rowId }, lineY: first.top - 10 };
  if (y > last.bottom) return { kind: 'between', anchor: { afterRowId: last.rowId }, lineY: last.bottom + 10 };
  for (let i = 0; i + 1 < rows.length; i++) {
    const a = rows[i];
    const b = rows[i + 1];
    if (y > a.bottom && y < b.top) return { kind: 'between', anchor: { afterRowId: a.rowId }, lineY: (a.bottom + b.top) / 2 };
  }
  return undefined;
}

/** The drag data a block's handle puts on the drag as JSON under "application/json". */
export interface DraggingData {
  column: GridItem;
  sourceRow: { rowId: string };
  dragstartPos: { clientX: number; clientY: number };
  move: true;
}

const isCol = (v: unknown) => Number.isInteger(v) && (v as number) >= MIN_COL_START && (v as number) <= MAX_COL_END;

/** The drag data's validation: `parse` gives the data when `value` has exactly its shape, else undefined. */
export const draggingDataSchema = {
  parse(value: unknown): DraggingData | undefined {
    if (!isPlainObject(value) || value.move !== true) return undefined;
    const { column, sourceRow, dragstartPos } = value;
    if (!isPlainObject(column) || typeof column.nodeId !== 'string' || !isCol(column.colStart) || !isCol(column.colEnd)) return undefined;
    if ((column.colStart as number) >= (column.colEnd as number)) return undefined;
    if (!isPlainObject(sourceRow) || typeof sourceRow.rowId !== 'string') return undefined;
    if (!isPlainObject(dragstartPos) || typeof dragstartPos.clientX !== 'number' || typeof dragstartPos.clientY !== 'number') return undefined;
    return {
      column: { nodeId: column.nodeId, colStart: column.colStart as number, colEnd: column.colEnd as number },
      sourceRow: { rowId: sourceRow.rowId },
      dragstartPos: { clientX: dragstartPos.clientX, clientY: dragstartPos.clientY },
      move: true
    };
  }
};

/** The layout edits of the notebook document a drop commits. */
export interface LayoutEditor {
  updateRowLayout(rowId: string, cells: GridItem[], opts?: { dontSave?: boolean }): void;
  addLayoutRow(row: { rowId: string; cols: GridItem[] }, anchor: RowAnchor): void;
  moveRow(rowId: string, anchor: RowAnchor): void;
}

/** Commits a move between rows: the block's row moves when it held only this block, else the block gets a row of its own. */
export function commitMoveBetweenRows(args: {
  editor: LayoutEditor;
  sourceCells: readonly GridItem[];
  data: DraggingData;
  anchor: RowAnchor;
  newRowId: () => string;
}): void {
  const { editor, sourceCells, data, anchor } = args;
  const cell = sourceCells.find((c) => c.nodeId === data.column.nodeId);
  if (!cell) return;
  if (sourceCells.length === 1) {
    editor.moveRow(data.sourceRow.rowId, anchor);
    return;
  }
  editor.updateRowLayout(
    data.sourceRow.rowId,
    sourceCells.filter((c) => c.nodeId !== cell.nodeId).map((c) => ({ ...c })),
    { dontSave: true }
  );
  editor.addLayoutRow({ rowId: args.newRowId(), cols: [{ ...cell }] }, anchor);
}

/** Commits a drop inside a row: the source row loses the cell (when it is another row), the destination takes the new order. */
export function commitDropInRow(args: {
  editor: LayoutEditor;
  data: DraggingData;
  destRowId: string;
  sourceCells: readonly GridItem[];
  items: readonly GridItem[];
}): void {
  const { editor, data, destRowId, sourceCells, items } = args;
  const nodeId = data.column.nodeId;
  if (data.sourceRow.rowId !== destRowId)
    editor.updateRowLayout(
      data.sourceRow.rowId,
      sourceCells.filter((c) => c.nodeId !== nodeId).map((c) => ({ ...c })),
      { dontSave: true }
    );
  editor.updateRowLayout(
    destRowId,
    items.map((c) => ({ nodeId: c.nodeId === DROP_PREVIEW_ID ? nodeId : c.nodeId, colStart: c.colStart, colEnd: c.colEnd }))
  );
}
