// Rows of cells: reading order, anchors, removal with the block to focus
// next, and neighbours for keyboard navigation. Functions here change the
// given layout in place; unknown rows and cells are programming errors.
import { randomId } from '@veltrane/shared';
import { GRID_END_COL, GRID_FIRST_COL, type Layout, type LayoutCell, type LayoutRow } from './notebook-types';

export type RowAnchor = { afterRowId: string } | { beforeRowId: string };

export function readingOrder(layout: Layout): LayoutCell[] {
  return layout.flatMap((row) => row.cols);
}

export function rowIndex(layout: Layout, rowId: string): number {
  const i = layout.findIndex((r) => r.rowId === rowId);
  if (i < 0) throw new Error(`Row ${rowId} not found in the layout`);
  return i;
}

export function findCell(layout: Layout, nodeId: string): { row: number; col: number } | undefined {
  for (let row = 0; row < layout.length; row++) {
    const col = layout[row].cols.findIndex((c) => c.nodeId === nodeId);
    if (col >= 0) return { row, col };
  }
  return undefined;
}

/** The index a new row takes: after or before the anchor row, or 0 without one. */
export function anchorIndex(layout: Layout, anchor?: RowAnchor): number {
  if (!anchor) return 0;
  if ('afterRowId' in anchor) return rowIndex(layout, anchor.afterRowId) + 1;
  return rowIndex(layout, anchor.beforeRowId);
}

/** The anchor that appends a row: after the last one, or none for an empty layout. */
export function endAnchor(layout: Layout): RowAnchor | undefined {
  return layout.length ? { afterRowId: layout[layout.length - 1].rowId } : undefined;
}

export function singleCellRow(nodeId: string, span: { colStart?: number; colEnd?: number } = {}): LayoutRow {
  return { rowId: randomId(), cols: [{ nodeId, colStart: span.colStart ?? GRID_FIRST_COL, colEnd: span.colEnd ?? GRID_END_COL }] };
}

/**
 * Removes a block's cell (and its row when that empties) and names the block
 * to focus next: the cell now at the same place in the row (or the row's
 * last), else the first of the next row, else the last of the previous one.
 */
export function removeCell(layout: Layout, nodeId: string): { nodeIdToFocus?: string } {
  const at = findCell(layout, nodeId);
  if (!at) throw new Error(`Block ${nodeId} is not in the layout`);
  const row = layout[at.row];
  row.cols.splice(at.col, 1);
  if (row.cols.length > 0) return { nodeIdToFocus: row.cols[Math.min(at.col, row.cols.length - 1)].nodeId };
  layout.splice(at.row, 1);
  const next = layout[at.row];
  if (next) return { nodeIdToFocus: next.cols[0]?.nodeId };
  const previous = layout[at.row - 1];
  return { nodeIdToFocus: previous?.cols[previous.cols.length - 1]?.nodeId };
}

/** The cell before or after a node in reading order, or undefined at either end. */
export function neighbour(layout: Layout, nodeId: string, direction: 'previous' | 'next'): string | undefined {
  const order = readingOrder(layout);
  const i = order.findIndex((c) => c.nodeId === nodeId);
  if (i < 0) return undefined;
  return order[direction === 'next' ? i + 1 : i - 1]?.nodeId;
}

/** Takes the row out, then inserts it at the anchor looked up in what remains. */
export function moveRow(layout: Layout, rowId: string, anchor: RowAnchor): void {
  const anchorId = 'afterRowId' in anchor ? anchor.afterRowId : anchor.beforeRowId;
  if (anchorId === rowId) {
    rowIndex(layout, rowId);
    return;
  }
  const [row] = layout.splice(rowIndex(layout, rowId), 1);
  layout.splice(anchorIndex(layout, anchor), 0, row);
}
