import { describe, expect, it, vi } from 'vitest';
import { batchCovers, batchFor, cutPage, fetchFromQueryCache, pageBounds } from '$lib/models/db/fetch-from-query-cache';
import type { DbTable } from '$lib/models/db/db-table';
import { ok } from '$lib/models/result';

const rowsOf = (from: number, to: number): (string | null)[][] => Array.from({ length: to - from }, (_, i) => [String(from + i)]);

describe('page and batch arithmetic', () => {
  // page, total rows → 1-based first/last row, the batch that holds it
  it.each([
    [1, 1030, 1, 50, 0, 1000],
    [20, 1030, 951, 1000, 0, 1000],
    [21, 1030, 1001, 1030, 1000, 1030],
    [22, 1030, 1051, 1030, 1000, 1030], // past the end: nothing to show
    [15000, 1_000_000, 749_951, 750_000, 749_000, 750_000],
    [20000, 1_000_000, 999_951, 1_000_000, 999_000, 1_000_000],
    [41, 5000, 2001, 2050, 2000, 3000]
  ])('page %i of %i rows: rows %i..%i from batch %i..%i', (page, total, s, e, start, end) => {
    expect(pageBounds(page, 50, total)).toEqual({ s, e });
    expect(batchFor(s, total)).toEqual({ start, end });
  });

  it.each([
    // batch from..to, page → covered
    [0, 1000, 20, true],
    [0, 1000, 21, false],
    [1000, 1030, 21, true],
    [1000, 1030, 20, false],
    [0, 0, 1, false],
    [0, 1000, 1, true]
  ])('a batch %i..%i covers page %i: %s', (rowsFrom, rowsTo, page, covered) => {
    const { s, e } = pageBounds(page, 50, 1030);
    expect(batchCovers({ rowsFrom, rowsTo }, s, e)).toBe(covered);
  });

  it('cuts the page out of a batch by position', () => {
    const batch = { rows: rowsOf(1000, 1030), rowsFrom: 1000, rowsTo: 1030 };
    const { s, e } = pageBounds(21, 50, 1030);
    expect(cutPage(batch, s, e)).toEqual(rowsOf(1000, 1030));
    expect(cutPage(batch, ...(Object.values(pageBounds(20, 50, 1030)) as [number, number]))).toEqual([]);
  });
});

describe('fetchFromQueryCache', () => {
  const reader = () => {
    const fetchRows = vi.fn(async ({ limit, offset }: { limit: number; offset?: number }) =>
      ok({ operationId: 'r', rows: rowsOf(offset ?? 0, (offset ?? 0) + limit), columns: [{ name: 'n' }], totalRows: 0, rowsFrom: 0, rowsTo: limit })
    );
    return { table: { fetchRows } as unknown as DbTable, fetchRows };
  };
  const base = (totalRows: number, batch = { rows: rowsOf(0, Math.min(totalRows, 1000)), rowsFrom: 0, rowsTo: Math.min(totalRows, 1000) }) => ({
    ...batch,
    allResultsAvailable: true,
    operationId: 'op',
    columns: [{ name: 'n' }],
    totalRows
  });
  const call = (table: DbTable | undefined, page: number, queryResult: ReturnType<typeof base>, refetchBatch = false) =>
    fetchFromQueryCache({
      dbTable: table,
      sourceDbInfo: { connId: 'c', type: 'postgresql' },
      page,
      queryResult,
      refetchBatch,
      makeDbTable: async () => ({ ok: false, error: 'no table' }),
      queryOperationId: 'q',
      dir: 'Cache',
      resultsPerPage: 50
    });

  it('walks a 1,030-row result: 20 pages without a read, page 21 reads the last 30 rows, back to 20 reads the first batch', async () => {
    const { table, fetchRows } = reader();
    let q = base(1030);
    for (let page = 1; page <= 20; page++) {
      const r = await call(table, page, q);
      expect(r.ok && r.data.rowsShown.length).toBe(50);
    }
    expect(fetchRows).not.toHaveBeenCalled();
    const p21 = await call(table, 21, q);
    expect(fetchRows).toHaveBeenLastCalledWith({ limit: 30, offset: 1000, operationId: 'q' });
    if (!p21.ok) throw new Error(p21.error);
    expect(p21.data.rowsShown).toEqual(rowsOf(1000, 1030));
    expect([p21.data.showingRowsFrom, p21.data.showingRowsTo]).toEqual([1001, 1030]);
    q = { ...q, ...p21.data.queryResult };
    const p20 = await call(table, 20, q);
    expect(fetchRows).toHaveBeenLastCalledWith({ limit: 1000, offset: 0, operationId: 'q' });
    expect(p20.ok && p20.data.rowsShown[0]).toEqual(['950']);
  });

  it('jumps deep into a result and lands on the right rows', async () => {
    const { table, fetchRows } = reader();
    const r = await call(table, 15000, base(1_000_000));
    expect(fetchRows).toHaveBeenCalledWith({ limit: 1000, offset: 749_000, operationId: 'q' });
    expect(r.ok && r.data.rowsShown[0]).toEqual(['749950']);
    expect(r.ok && r.data.rowsShown.length).toBe(50);
  });

  it('answers at once with loading while the file is still written, and never reads a result without rows', async () => {
    const { table, fetchRows } = reader();
    const pending = await call(table, 21, { ...base(1001), allResultsAvailable: false });
    expect(pending.ok && pending.data).toMatchObject({ rowsShown: [], loadingBatch: true, updated: { updated: false } });
    const empty = await call(table, 1, base(0), true);
    expect(empty.ok && empty.data).toMatchObject({ rowsShown: [], loadingBatch: false });
    expect(fetchRows).not.toHaveBeenCalled();
  });

  it('reports a failed batch read as "Could not load query result"', async () => {
    const table = { fetchRows: async () => ({ ok: false, error: { code: 'other', message: 'No files found that match the pattern' } }) };
    expect(await call(table as unknown as DbTable, 21, base(1030))).toEqual({ ok: false, error: 'Could not load query result' });
  });
});
