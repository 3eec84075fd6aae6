import { beforeEach, describe, expect, it } from 'vitest';
import { identifierEscaper, makeSqlBuilderParams } from '$lib/models/db/clients/clients';
import { type LogicalColumn, type SelectConfig } from '@veltrane/shared';
import { type SafeSql } from '$lib/models/sql-builder';
import { ok } from '$lib/models/result';
import { changeTrackerFor } from '$lib/models/db/db-change-tracker';
import type { QueryDatabase } from '$lib/models/db/query-database';
import type { TableEntity } from '$lib/models/db/table-entity';
import { dataTablePersistedStateSchema, makeDefaultDataTableViewState, type DataTableViewState } from '$lib/models/views/data-table/data-table-state';
import { DataTableViewLogic } from '$lib/models/views/data-table/data-table-view-logic';
import { makeDataTableViewStateFromAiGeneration } from '$lib/models/views/data-table/data-table-from-ai';
import type { DataTableAiCompletion } from '$lib/models/views/data-table/table-comparison';

// A PostgreSQL-shaped connection over a table of `total` rows (id 1..total):
// each select answers the LIMIT and OFFSET it was given; a test can hold
// selects back (`gate`) or make them fail.
const builder = makeSqlBuilderParams('postgresql');
let total: number;
let sent: { kind: 'page' | 'count'; sql: SafeSql }[];
let gate: Promise<void> | undefined;
let failWith: string | undefined;
/** The first page arrives, then the rest of the result fails with this. */
let failAfterFirstPage: string | undefined;
let countGate: Promise<void> | undefined;
let countFailsWith: string | undefined;
let cancelled: string[];
let cleared: string[];

const bound = (sql: SafeSql, word: string) => {
  const m = new RegExp(`${word} \\$(\\d+)`).exec(sql.query);
  return m ? Number(sql.bindValues[Number(m[1]) - 1]) : undefined;
};

const db: QueryDatabase = {
  connId: 'pg1',
  type: 'postgresql',
  name: 'pg',
  sqlBuilder: builder,
  sqlBuilderFor: () => builder,
  escapeIdentifier: identifierEscaper('postgresql'),
  escapeLiteral: async () => ok("''"),
  isConnected: () => true,
  connect: async () => ok(null),
  executeBatch: async () => ok(null),
  selectAsObjects: async (build) => {
    const q = await build(builder);
    if (!q.ok) return q;
    sent.push({ kind: 'count', sql: q.data });
    if (countGate) await countGate;
    if (countFailsWith) return { ok: false, error: { code: 'other', message: countFailsWith } };
    return ok([{ total_rows: String(total) }]);
  },
  selectAsLists: async (build, opts = {}) => {
    const q = await build(builder);
    if (!q.ok) return q;
    sent.push({ kind: 'page', sql: q.data });
    const held = gate;
    if (held) await held;
    if (failWith) return { ok: false, error: { code: 'other', message: failWith } };
    const limit = bound(q.data, 'LIMIT') ?? total;
    const offset = bound(q.data, 'OFFSET') ?? 0;
    const n = Math.max(0, Math.min(limit, total - offset));
    const rows = Array.from({ length: n }, (_, i) => [String(offset + i + 1)]);
    if (failAfterFirstPage) {
      const message = failAfterFirstPage;
      setTimeout(() => opts.onResultsFailed?.({ code: 'other', message }), 0);
    } else opts.onAllResultsAvailable?.();
    return ok({
      operation_id: opts.operationId ?? 'op',
      columns: [{ name: 'id', type: 'int4', oid: 23, is_binary: false }],
      rows,
      total_rows: n,
      rows_from: 0,
      rows_to: n
    });
  },
  selectAsListsSqlsafe: async () => {
    throw new Error('not used');
  },
  runUserQuery: async () => {
    throw new Error('not used');
  },
  clearResultCache: async (id) => void cleared.push(id),
  changeTracker: (clientId) => changeTrackerFor(db as never, clientId)
};

const idColumn: LogicalColumn = { name: 'id', rawType: { type: 'int4', oid: 23, is_binary: false }, logicalType: 'integer' };
const createdAt: LogicalColumn = { name: 'created_at', rawType: { type: 'date', oid: 1082, is_binary: false }, logicalType: 'date' };
const entity: TableEntity = {
  db,
  identifier: '"public"."t"',
  displayName: 't',
  type: 'regular',
  entityType: 'table',
  disableEdits: false,
  canInsert: true,
  isSessionDb: false,
  listColumns: async () => ok([idColumn, createdAt]),
  listPrimaryKeyColumns: async () => ok(['id']),
  formatColumns: async (columns, p) => ok(columns.map((c) => ({ fragment: p.fragment`${p.ident(c.name)}`, alias: c.name })))
};

let logic: DataTableViewLogic;
let state: DataTableViewState;
const args = () => ({ state, dir: 'Cache' as const });
const shown = () => state.client.value.resultsToShow;
const pages = () => sent.filter((s) => s.kind === 'page');

beforeEach(() => {
  total = 120;
  sent = [];
  gate = undefined;
  failWith = undefined;
  failAfterFirstPage = undefined;
  countGate = undefined;
  countFailsWith = undefined;
  cancelled = [];
  cleared = [];
  logic = new DataTableViewLogic({
    commands: { cancelDbOperation: async ({ operationId }) => void cancelled.push(operationId) },
    connectDb: async () => undefined,
    clearResultCache: async (id) => void cleared.push(id),
    exporter: async () => ok(null)
  });
  state = makeDefaultDataTableViewState(entity, { db, isSessionDb: false });
});

const countMetric = { id: 'm', value: { type: 'generic' as const, aggregation: 'count_star' as const } };
const byCreatedAt = { id: 'd', value: { column: createdAt, typeCategory: 'temporal' as const, binning: { type: 'date' as const, by: 'month' as const } } };
const chart = (type: 'bar' | 'line' | 'table' | 'scoreCard'): SelectConfig => ({
  visualization: type === 'bar' ? { type, stackBars: true } : type === 'scoreCard' ? { type, invertColors: false } : { type },
  metrics: [countMetric],
  dimensions: type === 'scoreCard' ? [] : [byCreatedAt],
  dateRange: { type: 'none', compareTo: { type: 'none' } }
});

describe('running a data table', () => {
  it('pages a table of 120 rows as 1-50, 51-100, 101-120, counting on each page', async () => {
    expect(await logic.execute(args())).toEqual({ status: 'success' });
    const seen = [[shown().showingRowsFrom, shown().showingRowsTo, shown().totalRows]];
    await logic.nextResultsPage(args());
    seen.push([shown().showingRowsFrom, shown().showingRowsTo, shown().totalRows]);
    await logic.nextResultsPage(args());
    seen.push([shown().showingRowsFrom, shown().showingRowsTo, shown().totalRows]);
    expect(seen).toEqual([[1, 50, 120], [51, 100, 120], [101, 120, 120]]);
    expect(sent.map((s) => s.kind)).toEqual(['page', 'count', 'page', 'count', 'page', 'count']);
    expect(shown().rows[0].values).toEqual(['101']);
    expect(state.persisted.value).toMatchObject({ executionState: 'success', identifierColumns: ['id'] });
  });

  it('never sends a configuration that breaks rules, and shows every broken rule at once', async () => {
    state.persisted.update((p) => ({ ...p, selectConfig: { ...chart('scoreCard'), metrics: [countMetric, { ...countMetric, id: 'm2' }], dimensions: [byCreatedAt] } }));
    expect(await logic.execute(args())).toEqual({ status: 'error' });
    expect(sent).toEqual([]);
    expect(state.persisted.value.error?.message).toBe(
      'There must not be any dimension for Score card visualization; Score card requires exactly one metric'
    );
  });

  // A cancel ends the run idle and clears the error, whichever query it stopped.
  it.each([
    ['the page query', 'page' as const],
    ['the count query', 'count' as const]
  ])('ends a cancelled read idle, without an error: %s', async (_, held) => {
    let release!: () => void;
    const holding = new Promise<void>((r) => (release = r));
    if (held === 'page') gate = holding;
    else countGate = holding;
    const run = logic.execute(args());
    while (!sent.some((q) => q.kind === held)) await new Promise((r) => setTimeout(r, 0));
    if (held === 'page') failWith = 'operation_cancelled_by_user';
    else countFailsWith = 'operation_cancelled_by_user';
    await logic.cancelExecution(state);
    release();
    expect(await run).toEqual({ status: 'abort' });
    expect(state.persisted.value.executionState).toBe('none');
    expect(state.persisted.value.error).toBeUndefined();
    expect(cancelled).toHaveLength(1);
    expect(state.client.value.loading).toBe(false);
  });

  it('moves the page by one without reading it, never before the first', () => {
    const pages = [() => logic.decreasePage(state), () => logic.increasePage(state), () => logic.increasePage(state), () => logic.decreasePage(state)].map((move) => {
      move();
      return state.client.value.page;
    });
    expect(pages).toEqual([1, 2, 3, 2]);
    expect(state.persisted.value.executionState).toBe('none');
  });

  it('drops the answer of a read that a newer one overtook', async () => {
    await logic.execute(args());
    let release!: () => void;
    gate = new Promise((r) => (release = r));
    const older = logic.nextResultsPage(args());
    await new Promise((r) => setTimeout(r, 0));
    gate = undefined;
    await logic.nextResultsPage(args());
    release();
    expect(await older).toEqual({ status: 'abort' });
    expect([shown().showingRowsFrom, shown().showingRowsTo]).toEqual([101, 120]);
    expect(state.persisted.value.executionState).toBe('success');
  });

  it('shows a database error and a lost connection marks the view for a retry', async () => {
    failWith = 'relation "t" does not exist';
    expect(await logic.execute(args())).toEqual({ status: 'error' });
    expect(state.persisted.value.error).toMatchObject({ message: 'relation "t" does not exist' });
    logic.handleDbError(state, { code: 'connection_lost', message: 'server closed the connection' });
    expect(state.client.value.retryAfterReconnect).toBe(true);
  });
});

describe('applying query-builder changes', () => {
  const apply = (config: SelectConfig, filters = state.persisted.value.filters) => logic.applyQueryBuilderChanges(args(), filters, config);

  beforeEach(async () => {
    state.persisted.update((p) => ({ ...p, selectConfig: chart('bar'), sortBy: { columnIdx: 1, columnName: 'count', direction: 'desc' } }));
    await logic.execute(args());
  });

  it.each([
    ['bar to line keeps the data and the sort', chart('line'), false, true],
    ['bar to table fetches again and clears the sort', chart('table'), true, false],
    ['bar to score card changes the row limit', chart('scoreCard'), true, false],
    ['the same configuration changes nothing', chart('bar'), false, true]
  ])('%s', async (_, next, refetch, keepsSort) => {
    expect(await apply(next)).toEqual({ refetchData: refetch });
    expect(state.persisted.value.sortBy !== undefined).toBe(keepsSort);
    expect(state.persisted.value.selectConfig.visualization.type).toBe(next.visualization.type);
  });

  it('a new filter fetches again from page 1', async () => {
    state.client.update((c) => ({ ...c, page: 3 }));
    const filter = { id: 'f', applied: true, column: idColumn, comparator: '>' as const, value: '5', listValues: [] };
    expect(await apply(chart('bar'), [filter])).toEqual({ refetchData: true });
    expect(state.client.value.page).toBe(1);
    await logic.fetchPage(args());
    expect(pages().at(-1)!.sql.query).toMatch(/WHERE id > CAST\(\$\d+ AS int4\)/);
  });

  it('a date range whose input is gone is reset to none', async () => {
    const missing: SelectConfig = { ...chart('bar'), dateRange: { type: 'matchesInput', inputName: 'gone', column: createdAt, compareTo: { type: 'none' } } };
    await logic.applyQueryBuilderChanges(
      { ...args(), preprocessSelectConfig: (c) => (c.dateRange.type === 'matchesInput' ? { ok: false, error: { message: 'Date range input "gone" not found' } } : { ok: true, data: c as never }) },
      [],
      missing
    );
    expect(state.persisted.value.selectConfig.dateRange.type).toBe('none');
  });
});

describe('stale views and exports', () => {
  it('an invalidated view on an emptied page goes back to page 1', async () => {
    await logic.execute(args());
    logic.setPage(state, 3);
    await logic.fetchPage(args(), { dontRequireQueryRerun: true });
    total = 20;
    state.client.update((c) => ({ ...c, invalidateOnNextFocus: true }));
    await logic.doInvalidation(args());
    expect(state.client.value.page).toBe(1);
    expect([shown().showingRowsFrom, shown().showingRowsTo, shown().totalRows]).toEqual([1, 20, 20]);
  });

  it('an export without cached results runs a limited query and deletes its file afterwards', async () => {
    await logic.execute(args());
    const r = await logic.exportResults({ state, options: { limit: 10, format: 'csv' }, filePath: '/tmp/x.csv', mode: 'file' });
    expect(r.ok).toBe(true);
    expect(bound(pages().at(-1)!.sql, 'LIMIT')).toBe(10);
    expect(cleared).toHaveLength(1);
    expect((await logic.exportResults({ state, options: { format: 'csv' }, mode: 'clipboard' })).ok).toBe(false);
  });

  it('an export without cached results is cancelled with the view: its query runs under the stored operation id', async () => {
    await logic.execute(args());
    cancelled = [];
    let release!: () => void;
    gate = new Promise((r) => (release = r));
    const exporting = logic.exportResults({ state, options: { limit: 10, format: 'csv' }, filePath: '/tmp/x.csv', mode: 'file' });
    await new Promise((r) => setTimeout(r, 0));
    await logic.cancelExecution(state);
    release();
    await exporting;
    expect(cancelled).toEqual(cleared);
  });

  it('an export whose query fails after the first page reports the failure and deletes its file', async () => {
    await logic.execute(args());
    failAfterFirstPage = 'canceling statement due to statement timeout';
    const exported: unknown[] = [];
    logic = new DataTableViewLogic({
      commands: { cancelDbOperation: async () => {} },
      connectDb: async () => undefined,
      clearResultCache: async (id) => void cleared.push(id),
      exporter: async (a) => {
        exported.push(a);
        return ok(null);
      }
    });
    const r = await logic.exportResults({ state, options: { limit: 500, format: 'csv' }, filePath: 'orders.csv', mode: 'file' });
    expect(r).toEqual({ ok: false, error: { message: 'canceling statement due to statement timeout' } });
    expect(exported).toEqual([]);
    expect(cleared).toHaveLength(1);
  });

  it('previews the query of the current page with its parameters', async () => {
    const r = await logic.getSqlQueryPreview(args());
    expect(r.ok && r.data).toMatchObject({ dbType: 'postgresql', bindValues: ['50', '0'] });
    expect(r.ok && r.data.query).toMatch(/FROM "public"\."t"/);
  });
});

describe('a view state from an assistant proposal', () => {
  const completion = (over: Partial<DataTableAiCompletion> = {}): DataTableAiCompletion => ({
    visualization: { type: 'line' },
    metrics: [{ type: 'generic', aggregation: 'count_star', breakdown: null }],
    dimensions: [{ columnName: 'created_at', binning: 'month' }],
    dateRange: null,
    filters: [{ columnName: 'id', comparator: '>', value: '3' }],
    connectionId: 'db_pg1',
    entityIdentifier: 'public.t',
    blockName: 't',
    entityMeta: { catalog: '', schema: 'public', entity: 't' },
    dbType: 'postgresql',
    persist: { limit: null },
    ...over
  });
  const make = (c: DataTableAiCompletion) =>
    makeDataTableViewStateFromAiGeneration(logic, c, {
      connections: [{ db }],
      getSessionDb: async () => ({ ok: false, error: { code: 'other', message: 'no session here' } }),
      makeEntity: async () => ok(entity)
    });

  it('resolves the proposal against the table columns and persists without a limit', async () => {
    const r = await make(completion());
    expect(r.ok).toBe(true);
    if (!r.ok) return;
    const p = r.data.persisted.value;
    expect(p.persistResultsConfig).toEqual({ persist: true });
    expect(p.filters).toMatchObject([{ column: idColumn, comparator: '>', value: '3', applied: true }]);
    expect(p.selectConfig.dimensions[0].value).toEqual({ column: createdAt, typeCategory: 'temporal', binning: { type: 'date', by: 'month' } });
    expect(r.data.client.value.dbTable).toBeDefined();
  });

  it.each([
    ['an unknown connection', completion({ connectionId: 'db_nope' }), 'Invalid connectionId'],
    ['a column the table lacks', completion({ dimensions: [{ columnName: 'missing', binning: null }] }), 'Column not found: missing'],
    ['the session database outside a notebook', completion({ connectionId: 'sessiondb_x' }), 'no session here']
  ])('%s is refused', async (_, c, message) => {
    const r = await make(c);
    expect(r.ok ? undefined : r.error.message).toBe(message);
  });
});

describe('reading a stored data table state', () => {
  it('keeps what was saved and fills what an older save lacks', () => {
    const saved = { ...makeDefaultDataTableViewState(entity, undefined).persisted.value, selectConfig: chart('bar'), sortBy: null };
    const r = dataTablePersistedStateSchema.safeParse(JSON.parse(JSON.stringify(saved)));
    expect(r.success && r.data.selectConfig).toEqual(chart('bar'));
    const old = dataTablePersistedStateSchema.safeParse({ executionState: 'success' });
    expect(old.success && old.data).toMatchObject({ filters: [], persistResultsConfig: { persist: false }, collapsed: false });
  });

  it.each([
    ['an unknown state', { executionState: 'done' }, 'executionState is invalid'],
    ['a filter without its column', { filters: [{ id: 'f', applied: true, comparator: '=', listValues: [] }] }, 'filters are invalid'],
    ['a broken configuration', { selectConfig: { visualization: { type: 'map' } } }, 'selectConfig:']
  ])('refuses %s', (_, value, message) => {
    const r = dataTablePersistedStateSchema.safeParse(value);
    expect(r.success ? '' : r.error).toContain(message);
  });
});
