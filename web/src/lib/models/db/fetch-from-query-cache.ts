// Pages of a cached result: a batch of up to 1,000 rows is held by the view,
// pages of 50 are cut out of it, and a page outside the batch reads the
// batch that holds it from the result file. Batches start at multiples of
// 1,000, so any jump lands on the right rows.
import type { Column, DbType } from '@veltrane/shared';
import { crashReporter } from '../crash-reporting';
import type { QueryResultDir } from '../native-types';
import { err, ok, type Result } from '../result';
import type { DbTable } from './db-table';
import { ROW_BATCH_SIZE } from './paginated-table-reader';
import type { Cell } from './query-database';

/** The connection a cached result came from. */
export interface SourceDbInfo {
  connId: string;
  type: DbType;
}

export interface LoadedBatch {
  rows: Cell[][];
  /** 0-based position of the first row held, and of the row after the last. */
  rowsFrom: number;
  rowsTo: number;
}

/** 1-based positions of the first and last row of a page (last < first past the end). */
export function pageBounds(page: number, resultsPerPage: number, totalRows: number): { s: number; e: number } {
  return { s: (page - 1) * resultsPerPage + 1, e: Math.min(page * resultsPerPage, totalRows) };
}

export function batchCovers(batch: Pick<LoadedBatch, 'rowsFrom' | 'rowsTo'>, s: number, e: number): boolean {
  return s > e || (batch.rowsFrom <= s - 1 && e <= batch.rowsTo);
}

/** The batch that holds row s (1-based); past the end, the last batch. */
export function batchFor(s: number, totalRows: number): { start: number; end: number } {
  const row = Math.min(s, totalRows) - 1;
  const start = Math.floor(Math.max(0, row) / ROW_BATCH_SIZE) * ROW_BATCH_SIZE;
  return { start, end: Math.min(start + ROW_BATCH_SIZE, totalRows) };
}

export function cutPage(batch: LoadedBatch, s: number, e: number): Cell[][] {
  if (s > e || !batchCovers(batch, s, e)) return [];
  return batch.rows.slice(s - 1 - batch.rowsFrom, e - batch.rowsFrom);
}

export interface FetchFromQueryCacheArgs {
  dbTable?: DbTable;
  sourceDbInfo: SourceDbInfo;
  page: number;
  queryResult: LoadedBatch & { allResultsAvailable: boolean; operationId: string; columns: Column[]; totalRows: number };
  refetchBatch: boolean;
  /** Makes the table on the result file when there is none yet. */
  makeDbTable: () => Promise<Result<DbTable, string>>;
  /** Prepares a table made here (sort, configuration, filters) before its first read. */
  onInitDbTable?: (table: DbTable) => Promise<Result<null, string>>;
  queryOperationId: string;
  dir: QueryResultDir;
  resultsPerPage: number;
}

export interface FetchFromQueryCacheAnswer {
  rowsShown: Cell[][];
  page: number;
  showingRowsFrom: number;
  showingRowsTo: number;
  loadingBatch: boolean;
  queryResult: LoadedBatch;
  newDbTable?: DbTable;
  updated: { updated: true; selectResult: { columns: Column[]; rows: Cell[][] } } | { updated: false };
}

export const couldNotLoadQueryResult = 'Could not load query result';

export async function fetchFromQueryCache(args: FetchFromQueryCacheArgs): Promise<Result<FetchFromQueryCacheAnswer, string>> {
  const { page, queryResult: q } = args;
  const { s, e } = pageBounds(page, args.resultsPerPage, q.totalRows);
  let batch: LoadedBatch = { rows: q.rows, rowsFrom: q.rowsFrom, rowsTo: q.rowsTo };
  let newDbTable: DbTable | undefined;
  let updated: FetchFromQueryCacheAnswer['updated'] = { updated: false };

  if (q.totalRows > 0 && (args.refetchBatch || !batchCovers(batch, s, e))) {
    if (!q.allResultsAvailable) {
      return ok({ rowsShown: [], page, showingRowsFrom: s, showingRowsTo: e, loadingBatch: true, queryResult: batch, updated });
    }
    const { start, end } = batchFor(s, q.totalRows);
    let table = args.dbTable;
    if (!table) {
      const made = await args.makeDbTable();
      if (!made.ok) return made;
      const init = await args.onInitDbTable?.(made.data);
      if (init && !init.ok) return init;
      table = newDbTable = made.data;
    }
    const read = await table.fetchRows({ limit: end - start, offset: start, operationId: args.queryOperationId });
    if (!read.ok) {
      crashReporter.withScope((scope, reporter) => {
        scope.setContext('data', { error: read.error });
        reporter.captureMessage(couldNotLoadQueryResult);
      });
      return err(couldNotLoadQueryResult);
    }
    batch = { rows: read.data.rows, rowsFrom: start, rowsTo: start + read.data.rows.length };
    updated = { updated: true, selectResult: { columns: read.data.columns, rows: read.data.rows } };
  }
  const rowsShown = cutPage(batch, s, e);
  return ok({
    rowsShown,
    page,
    showingRowsFrom: s,
    showingRowsTo: e,
    loadingBatch: rowsShown.length === 0 && !q.allResultsAvailable,
    queryResult: batch,
    newDbTable,
    updated
  });
}
