import { describe, expect, it } from 'vitest';
import {
  DROP_PREVIEW_ID,
  columnAt,
  commitDropInRow,
  commitMoveBetweenRows,
  computeDropItems,
  dropTargetAt,
  draggingDataSchema,
  resizeLeft,
  resizeRight,
  type GridItem,
  type LayoutEditor
} from '$lib/models/documents/layout-grid';

// Cells written as "id:start-end" keep the tables readable.
const cells = (spec: string): GridItem[] =>
  spec
    .split(' ')
    .filter(Boolean)
    .map((s) => {
      const [nodeId, range] = s.split(':');
      const [colStart, colEnd] = range.split('-').map(Number);
      return { nodeId, colStart, colEnd };
    });
const show = (items: GridItem[] | undefined) =>
  items?.map((c) => `${c.nodeId === DROP_PREVIEW_ID ? 'new' : c.nodeId}:${c.colStart}-${c.colEnd}`).join(' ');

// A row 180 px wide starting at x = 0: one column is 10 px, grid line n sits at x = 10(n - 1).
const row = { left: 0, width: 180 };
const measured = (spec: string) => cells(spec).map((c) => ({ ...c, left: (c.colStart - 1) * 10, width: (c.colEnd - c.colStart) * 10 }));

describe('the column under a position', () => {
  it.each([
    [0, 1],
    [4, 1],
    [6, 2],
    [90, 10],
    [180, 19]
  ])('x = %d is grid line %d', (x, col) => expect(columnAt(x, row)).toBe(col));
});

describe('resizing a cell by an edge', () => {
  it.each([
    // cells, index, edge, target column, result
    ['a:1-7 b:7-13', 0, 'right', 10, 'a:1-10 b:10-13'],
    ['a:1-7 b:7-13', 0, 'right', 18, 'a:1-12 b:12-13'], // stops one column before the neighbour's end
    ['a:1-7 b:7-13', 0, 'right', 4, 'a:1-4 b:7-13'], // shrinking leaves the neighbour alone
    ['a:1-7', 0, 'right', 25, 'a:1-19'],
    ['a:5-7', 0, 'right', 2, 'a:5-6'], // never below one column
    ['a:1-7 b:7-13', 1, 'left', 3, 'a:1-3 b:3-13'],
    ['a:1-7 b:7-13', 1, 'left', 1, 'a:1-2 b:2-13'], // the previous cell keeps one column
    ['a:3-7', 0, 'left', -4, 'a:1-7'],
    ['a:3-7', 0, 'left', 9, 'a:6-7']
  ] as const)('%s: cell %d by its %s edge to %d gives %s', (spec, index, edge, col, want) => {
    const resize = edge === 'right' ? resizeRight : resizeLeft;
    expect(show(resize(cells(spec), index, col))).toBe(want);
  });
});

describe('dropping a block inside a row', () => {
  it.each([
    // row cells, dragged cell, pointer x, result
    ['a:1-19', 'x:1-19', 170, 'a:1-10 new:10-19'], // a full-width block shrinks both into 18 columns
    ['a:1-19', 'x:1-19', 10, 'new:1-10 a:10-19'],
    ['a:1-7', 'x:1-7', 120, 'a:1-7 new:13-19'], // room to the right: no one moves
    ['a:1-7 b:7-13', 'x:1-7', 85, 'a:1-7 new:7-13 b:13-19'], // neighbours make room
    ['a:1-7 b:7-13', 'x:1-7', 95, 'a:1-7 b:7-13 new:13-19'],
    ['a:1-10 b:10-19', 'x:1-4', 100, 'a:1-8 new:8-10 b:10-19'], // too wide: every span shrinks once
    ['a:1-7 b:7-13 c:13-19', 'a:1-7', 175, 'b:1-7 c:7-13 a:13-19'] // own row: reordered, same count
  ])('%s with %s dropped at x = %d gives %s', (spec, dragged, x, want) => {
    const r = computeDropItems({ cells: measured(spec), row, dragged: cells(dragged)[0], pointerX: x });
    expect(show(r?.items)).toBe(want);
  });

  it('refuses a block from another row when the row holds 18 cells', () => {
    const full = Array.from({ length: 18 }, (_, i) => `c${i}:${i + 1}-${i + 2}`).join(' ');
    expect(computeDropItems({ cells: measured(full), row, dragged: cells('x:1-2')[0], pointerX: 50 })).toBeUndefined();
    // ...but a block of that row can still move within it.
    const own = computeDropItems({ cells: measured(full), row, dragged: cells('c0:1-2')[0], pointerX: 179 });
    expect(own?.items.map((c) => c.nodeId).at(-1)).toBe('c0');
    expect(own?.items).toHaveLength(18);
  });
});

describe('where a pointer drops vertically', () => {
  const rows = [
    { rowId: 'r1', top: 100, bottom: 200 },
    { rowId: 'r2', top: 220, bottom: 300 }
  ];
  it.each([
    [150, { kind: 'row', rowId: 'r1' }],
    [220, { kind: 'row', rowId: 'r2' }],
    [50, { kind: 'between', anchor: { beforeRowId: 'r1' }, lineY: 90 }],
    [210, { kind: 'between', anchor: { afterRowId: 'r1' }, lineY: 210 }],
    [400, { kind: 'between', anchor: { afterRowId: 'r2' }, lineY: 310 }]
  ])('y = %d', (y, want) => expect(dropTargetAt(rows, y)).toEqual(want));

  it('drops nowhere without rows', () => expect(dropTargetAt([], 10)).toBeUndefined());
});

describe('the drag data', () => {
  const good = { column: { nodeId: 'n', colStart: 1, colEnd: 7 }, sourceRow: { rowId: 'r' }, dragstartPos: { clientX: 1, clientY: 2 }, move: true };
  it.each([
    ['not an object', 'text'],
    ['no move flag', { ...good, move: false }],
    ['columns outside the grid', { ...good, column: { nodeId: 'n', colStart: 0, colEnd: 7 } }],
    ['an empty span', { ...good, column: { nodeId: 'n', colStart: 7, colEnd: 7 } }],
    ['no source row', { ...good, sourceRow: {} }],
    ['no start position', { ...good, dragstartPos: { clientX: 'a', clientY: 2 } }]
  ])('ignores %s', (_, value) => expect(draggingDataSchema.parse(value)).toBeUndefined());

  it('keeps only the known members of a good one', () => {
    expect(draggingDataSchema.parse({ ...good, extra: 1 })).toEqual(good);
  });
});

describe('committing a drop', () => {
  function recorder() {
    const calls: unknown[][] = [];
    const editor: LayoutEditor = {
      updateRowLayout: (id, c, opts) => calls.push(['update', id, show(c), opts?.dontSave ?? false]),
      addLayoutRow: (r, anchor) => calls.push(['add', r.rowId, show(r.cols), anchor]),
      moveRow: (id, anchor) => calls.push(['move', id, anchor])
    };
    return { calls, editor };
  }
  const data = (nodeId: string, rowId: string) =>
    draggingDataSchema.parse({ column: { nodeId, colStart: 1, colEnd: 7 }, sourceRow: { rowId }, dragstartPos: { clientX: 0, clientY: 0 }, move: true })!;

  it('moves the row of a block that stood alone', () => {
    const { calls, editor } = recorder();
    commitMoveBetweenRows({ editor, sourceCells: cells('a:1-7'), data: data('a', 'r1'), anchor: { afterRowId: 'r2' }, newRowId: () => 'new' });
    expect(calls).toEqual([['move', 'r1', { afterRowId: 'r2' }]]);
  });

  it('gives a block with neighbours a row of its own, saving once', () => {
    const { calls, editor } = recorder();
    commitMoveBetweenRows({ editor, sourceCells: cells('a:1-7 b:7-19'), data: data('a', 'r1'), anchor: { beforeRowId: 'r1' }, newRowId: () => 'r9' });
    expect(calls).toEqual([
      ['update', 'r1', 'b:7-19', true],
      ['add', 'r9', 'a:1-7', { beforeRowId: 'r1' }]
    ]);
  });

  it('takes the block out of its source row and names it in the destination', () => {
    const { calls, editor } = recorder();
    const items = cells(`b:1-10 ${DROP_PREVIEW_ID}:10-19`);
    commitDropInRow({ editor, data: data('a', 'r1'), destRowId: 'r2', sourceCells: cells('a:1-7 c:7-19'), items });
    expect(calls).toEqual([
      ['update', 'r1', 'c:7-19', true],
      ['update', 'r2', 'b:1-10 a:10-19', false]
    ]);
  });
});
