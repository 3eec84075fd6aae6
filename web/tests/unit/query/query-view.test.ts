import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../../fake_bridge';
import { NativeCommands } from '$lib/models/commands';
import { getEmbeddedDuckdb, makeDatabase } from '$lib/models/db/db';
import { QueryCacheDbEntity } from '$lib/models/db/db-entity';
import {
  formatDialect,
  makeDefaultQueryViewState,
  QueryViewLogic,
  type ExportRequest,
  type QueryHistoryEntryInput,
  type QueryViewState
} from '$lib/models/views/query';
import type { QueryDatabase } from '$lib/models/db/query-database';
import { DbTable } from '$lib/models/db/db-table';

// A user connection whose `select` sends its event at once and resolves when
// the test says so, and an embedded DuckDB that reads result files: a file
// holds rows "0".."n-1" of one column and exists until it is cleared.
let fake: FakeBridge;
let logic: QueryViewLogic;
let db: QueryDatabase;
let files: Map<string, number>;
let finishSelect: (() => void) | undefined;
let failSelect: ((text: string) => void) | undefined;
let embeddedDelays: number[];
let history: QueryHistoryEntryInput[];
let exports: ExportRequest[];
// Rows the user query's event carries: 1,000 at most, fewer when its cells are large.
let carriedRows: number;

const columns = [{ name: 'n', type: 'int4', oid: 23, is_binary: false }];
const flush = () => new Promise((r) => setTimeout(r, 0));
const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));
// Waits for the file's read to land; generous, as a loaded machine slows the hops.
const settled = { timeout: 10_000, interval: 5 };

// Rows from..to of a result of `total` rows, each cell its value in the file.
function resultEvent(operationId: string, total: number, from: number, to: number, descending = false) {
  const rows = Array.from({ length: to - from }, (_, i) => [String(descending ? total - 1 - (from + i) : from + i)]);
  return { operation_id: operationId, total_rows: total, rows_from: 0, rows_to: rows.length, columns, rows };
}

function install(rowsOfUserQuery: (query: string) => number | 'ddl' | string) {
  files = new Map();
  carriedRows = 1000;
  embeddedDelays = [];
  history = [];
  exports = [];
  fake = installFakeBridge(window, {
    handlers: {
      select: (a, f) => {
        const id = String(a.operationId);
        if (a.connId === 'embedded_duckdb') {
          const file = /read_parquet\('\/fake\/cache\/results\/([^']+)'(, file_row_number = true)?\)/.exec(String(a.query))?.[1] ?? '';
          const total = files.get(file);
          if (total === undefined) throw `IO Error: No files found that match the pattern "${file}"`;
          const limit = Number(/LIMIT (\d+)/.exec(String(a.query))?.[1]);
          const offset = Number(/(?:OFFSET|file_row_number >=) (\d+)/.exec(String(a.query))?.[1] ?? 0);
          const desc = /ORDER BY .* desc/.test(String(a.query));
          const delay = embeddedDelays.shift() ?? 0;
          return wait(delay).then(() => {
            f.emitNative(id, resultEvent(id, total, offset, Math.min(offset + limit, total), desc));
            return null;
          });
        }
        const outcome = rowsOfUserQuery(String(a.query));
        if (typeof outcome === 'string' && outcome !== 'ddl') throw outcome;
        const total = outcome === 'ddl' ? 0 : outcome;
        const event = outcome === 'ddl' ? { ...resultEvent(id, 0, 0, 0), columns: [] } : resultEvent(id, total, 0, Math.min(total, carriedRows));
        f.emitNative(id, event);
        files.set(id, total);
        return new Promise((resolve, reject) => {
          finishSelect = () => resolve(null);
          failSelect = (text) => reject(text);
        });
      },
      cancel_db_operation: () => {
        failSelect?.('operation_cancelled_by_user');
        return null;
      },
      clear_result_cache: (a) => {
        files.delete(String(a.operationId));
        return null;
      }
    }
  });
  const commands = new NativeCommands();
  db = connected('pg1', 'postgresql', commands);
  const embedded = getEmbeddedDuckdb({ commands });
  logic = new QueryViewLogic({
    commands,
    embeddedDuckdb: () => embedded,
    connectDb: async () => undefined,
    exporter: async (request) => {
      exports.push(request);
      return { ok: true, data: null };
    },
    loadingDelayMs: 5
  });
}

function connected(connId: string, type: 'postgresql' | 'duckdb', commands: NativeCommands) {
  return makeDatabase({ connId, details: { type, name: connId } }, 'ws1', { connected: true, deps: { commands } });
}

function newState(query: string): QueryViewState {
  return makeDefaultQueryViewState({ conn: { db, isSessionDb: false }, query });
}
const run = (state: QueryViewState) =>
  logic.execute({ state, persistType: 'cache', queryHistoryStore: { add: (e) => history.push(e) } });
const ctx = (state: QueryViewState) => ({ state, dir: 'Cache' as const });
const shown = (state: QueryViewState) => state.client.value.resultsToShow;
const firstCell = (state: QueryViewState) => shown(state).rows[0]?.[0];

beforeEach(() => install((q) => (q.startsWith('ERR') ? 'relation "x" does not exist' : Number(/\d+/.exec(q)?.[0] ?? 0))));

describe('running a query', () => {
  it('shows the first page from the event and counts the file complete only when select resolves', async () => {
    const state = newState('SELECT 30');
    expect(await run(state)).toEqual({ status: 'success' });
    // The first page held every row, yet the file is still being written.
    expect(state.persisted.value).toMatchObject({ executionState: 'success', totalRows: 30, allResultsAvailable: false });
    expect(shown(state)).toMatchObject({ page: 1, showingRowsFrom: 1, showingRowsTo: 30 });
    // A sort in that moment waits for the file instead of reading half of it.
    await logic.sortBy({ columnIdx: 0, columnName: 'n', direction: 'desc' }, ctx(state));
    expect(state.client.value.loadingBatch).toBe(true);
    expect(fake.calls.filter((c) => c.name === 'select').length).toBe(1);
    finishSelect!();
    await flush();
    await flush();
    expect(state.persisted.value.allResultsAvailable).toBe(true);
    expect(state.client.value.loadingBatch).toBe(false);
    expect(shown(state).rows.length).toBe(30);
    expect(firstCell(state)).toBe('29');
    const read = fake.calls.filter((c) => c.name === 'select')[1].args as { query: string };
    expect(read.query).toMatch(/ORDER BY TRY_CAST\("0" AS BIGINT\) desc/);
  });

  it('keeps page 21 of 1,001 rows loading until the file is complete, then shows its one row', async () => {
    const state = newState('SELECT 1001');
    await run(state);
    await logic.setPage(21, ctx(state));
    expect(state.client.value).toMatchObject({ loadingBatch: true });
    expect(shown(state).rows).toEqual([]);
    finishSelect!();
    await vi.waitFor(() => expect(shown(state).rows).toEqual([['1000']]), settled);
    expect(state.client.value.loadingBatch).toBe(false);
    expect(shown(state)).toMatchObject({ page: 21, rows: [['1000']], showingRowsFrom: 1001, showingRowsTo: 1001 });
  });

  it.each([
    ['20 of 3,000 rows', 3000, 20],
    ['none of one row', 1, 0]
  ])('reads the page from the file when the event carries a shorter prefix (%s)', async (_, total, carried) => {
    carriedRows = carried;
    const state = newState(`SELECT ${total}`);
    await run(state);
    // The prefix does not hold page 1: it waits for the file, not for more events.
    expect(state.client.value.loadingBatch).toBe(true);
    expect(fake.calls.filter((c) => c.name === 'select').length).toBe(1);
    finishSelect!();
    await vi.waitFor(() => expect(shown(state).rows.length).toBe(Math.min(total, 50)), settled);
    const reads = fake.calls.filter((c) => c.name === 'select').slice(1) as { args: { query: string } }[];
    expect(reads.length).toBe(1);
    expect(reads[0].args.query).toMatch(new RegExp(`LIMIT ${Math.min(total, 1000)}( OFFSET 0)?$`));
    expect(state.client.value.loadingBatch).toBe(false);
    expect(shown(state)).toMatchObject({ page: 1, showingRowsFrom: 1, showingRowsTo: Math.min(total, 50) });
    expect(shown(state).rows.map((r) => r[0])).toEqual(Array.from({ length: Math.min(total, 50) }, (_, i) => String(i)));
    if (total > 50) {
      // The batch read from the file serves the next page.
      await logic.setPage(2, ctx(state));
      expect(fake.calls.filter((c) => c.name === 'select').length).toBe(2);
      expect(shown(state)).toMatchObject({ showingRowsFrom: 51, showingRowsTo: 100 });
      expect(firstCell(state)).toBe('50');
    }
  });

  it('applies only the newest page request when an older read finishes last', async () => {
    const state = newState('SELECT 5000');
    await run(state);
    finishSelect!();
    await flush();
    embeddedDelays = [30, 0];
    const slow = logic.setPage(41, ctx(state)); // batch 2000..3000, answers last
    const fast = logic.setPage(61, ctx(state)); // batch 3000..4000
    await Promise.all([slow, fast]);
    expect(shown(state)).toMatchObject({ page: 61, showingRowsFrom: 3001 });
    expect(firstCell(state)).toBe('3000');
    expect(state.client.value.loadedResult).toMatchObject({ rowsFrom: 3000, rowsTo: 4000 });
  });

  it('surfaces a select that fails after its first page as the view error, with nothing left loading', async () => {
    const state = newState('SELECT 1001');
    await run(state);
    await logic.setPage(21, ctx(state));
    failSelect!('could not write result file');
    await flush();
    expect(state.persisted.value).toMatchObject({ executionState: 'error', error: { code: 'other', message: 'could not write result file' } });
    expect(state.client.value.loadingBatch).toBe(false);
    expect(shown(state).rows).toEqual([]);
  });

  it('records a cancelled run as successful and leaves no error', async () => {
    install(() => 'never');
    fake.handlers.select = (a) => new Promise((_, reject) => (failSelect = reject)).then(() => a);
    const state = newState('SELECT pg_sleep(60)');
    const running = run(state);
    await flush();
    expect(state.persisted.value.executionState).toBe('running');
    await logic.cancelExecution({ state });
    expect(await running).toEqual({ status: 'abort' });
    expect(state.persisted.value).toMatchObject({ executionState: 'none', error: undefined });
    expect(history).toMatchObject([{ query: 'SELECT pg_sleep(60)', successful: true, connId: 'pg1' }]);
  });

  it('exports the shown result by position with its own engine, and answers "Please run a query first." before any result', async () => {
    const state = newState('SELECT 3');
    const args = { state, options: { format: 'csv', header: true }, filePath: '/tmp/x.csv', mode: 'file' as const, dir: 'Cache' as const };
    expect(await logic.exportResults(args)).toEqual({ ok: false, error: { type: 'error', message: 'Please run a query first.' } });
    expect(exports).toEqual([]);
    await run(state);
    expect(await logic.exportResults(args)).toEqual({ ok: true, data: null });
    expect(exports).toMatchObject([
      { dbType: 'postgresql', operationId: state.persisted.value.operationId, totalRows: 3, columns: [{ name: 'n', mappedName: '0', rawType: { type: 'int4' } }] }
    ]);
  });

  it('ends a statement without columns as success with noDataReturned and no table', async () => {
    install(() => 'ddl');
    const state = newState('CREATE TABLE t (a int)');
    expect(await run(state)).toEqual({ status: 'success' });
    expect(state.persisted.value.noDataReturned?.queryFinishedAt).toBeTruthy();
    expect(state.client.value.dbTable).toBeUndefined();
    expect(history).toMatchObject([{ successful: true }]);
  });

  it('deletes the previous file once the next run has finished; a failed preprocessing keeps it', async () => {
    const state = newState('SELECT 10');
    await run(state);
    const first = state.persisted.value.operationId;
    finishSelect!();
    await logic.execute({ state, persistType: 'cache', preprocessQuery: async () => ({ ok: false, error: 'template error' }) });
    expect(state.persisted.value).toMatchObject({ executionState: 'error', error: { message: 'template error' } });
    expect(files.has(first)).toBe(true);
    await run(state);
    await flush();
    expect(files.has(first)).toBe(false);
    expect(fake.calls.filter((c) => c.name === 'clear_result_cache')).toMatchObject([{ args: { operationId: first, dir: 'Cache' } }]);
  });

  it('a result whose table cannot be made writes no history, keeps the previous file and drops its own', async () => {
    const state = newState('SELECT 10');
    await run(state);
    const first = state.persisted.value.operationId;
    finishSelect!();
    history.length = 0;
    const made = vi.spyOn(QueryCacheDbEntity, 'instantiate').mockResolvedValueOnce({ ok: false, error: 'Could not read the result file' });
    const second = run(state);
    expect(await second).toEqual({ status: 'error' });
    made.mockRestore();
    expect(state.persisted.value).toMatchObject({ executionState: 'error', error: { message: 'Could not read the result file' }, operationId: first });
    expect(history).toEqual([]);
    expect(files.has(first)).toBe(true);
    finishSelect!();
    await flush();
    await flush();
    expect([...files.keys()]).toEqual([first]);
  });

  it.each([
    ['an empty text is not sent', '', { status: 'abort' }, 'none', 0],
    ['a text of blanks is sent', '   ', { status: 'success' }, 'success', 1],
    ['a database error is kept', 'ERR', { status: 'error' }, 'error', 1]
  ])('%s', async (_, query, status, executionState, selects) => {
    const state = newState(query);
    expect(await run(state)).toEqual(status);
    expect(state.persisted.value.executionState).toBe(executionState);
    expect(fake.calls.filter((c) => c.name === 'select').length).toBe(selects);
  });

  it('asks for a database when the view has none, and for a file that was deleted answers "Could not load query result"', async () => {
    const none = makeDefaultQueryViewState({ query: 'SELECT 1' });
    expect(await run(none)).toEqual({ status: 'error' });
    expect(none.persisted.value.error).toEqual({ code: 'error', message: 'Please select a database' });

    const state = newState('SELECT 1030');
    await run(state);
    finishSelect!();
    await flush();
    files.clear();
    await logic.setPage(21, ctx(state));
    expect(state.persisted.value).toMatchObject({ executionState: 'error', error: { message: 'Could not load query result' } });
  });

  it('reads a DuckDB result by position with the worker\'s casts, two columns of one name kept apart', async () => {
    fake.handlers.get_duckdb_query_cache_type_casts = (a) =>
      (a.columns as { mapped_name: string }[]).map((c) => `TRY_CAST(${c.mapped_name} AS BIGINT)`);
    const duck = connected('duck1', 'duckdb', new NativeCommands());
    const state = makeDefaultQueryViewState({ conn: { db: duck, isSessionDb: false }, query: 'SELECT 1030' });
    await run(state);
    finishSelect!();
    await flush();
    await logic.setPage(21, ctx(state));
    const read = fake.calls.filter((c) => c.name === 'select').at(-1)!.args as { connId: string; query: string };
    expect(read.connId).toBe('embedded_duckdb');
    expect(read.query).toMatch(
      /^SELECT TRY_CAST\("0" AS BIGINT\) AS n FROM read_parquet\('\/fake\/cache\/results\/[0-9a-f-]+', file_row_number = true\) WHERE file_row_number >= 1000 AND file_row_number < 1030 LIMIT 30$/
    );
  });

  it('selects a result with two columns of one name by their positions', async () => {
    const embedded = getEmbeddedDuckdb({ commands: new NativeCommands() });
    const cols = ['id', 'id', 'name'].map((name) => ({ name, type: 'text', oid: 25, is_binary: false }));
    const id = '0b6f1d2e-5a7c-4e8b-9f10-2a3b4c5d6e7f';
    const entity = await QueryCacheDbEntity.instantiate(embedded, id, { connId: 'pg1', dbType: 'postgresql' }, cols, 'Persistent');
    if (!entity.ok) throw new Error(entity.error);
    const table = await DbTable.getInstance(entity.data);
    if (!table.ok) throw new Error(table.error.message);
    expect(await table.data.buildQuery({ persistResultsConfig: { persist: false }, page: 2 })).toEqual({
      ok: true,
      data: {
        query: `SELECT "0" AS id, "1" AS id, "2" AS name FROM read_parquet('/fake/data/results/${id}', file_row_number = true) WHERE file_row_number >= 50 AND file_row_number < 100 LIMIT 50`,
        bindValues: []
      }
    });
  });

  it.each([
    [undefined, 'ansi'],
    ['chdb', 'clickhouse'],
    ['postgresql', 'postgresql'],
    ['duckdb', 'duckdb']
  ] as const)('formats SQL of %s in the %s dialect', (type, dialect) => {
    expect(formatDialect(type)).toBe(dialect);
  });
});
