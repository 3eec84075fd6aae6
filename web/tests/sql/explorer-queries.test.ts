// @vitest-environment node
// The table explorer's queries on the real engines: the data-table view logic
// builds each page, count and chart query of a fixture table exactly as the
// screen does, and the engine's answer must be what the user asked for.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { engineTypes, openEngine, type Engine } from '../support/engines';
import { columnToLogicalColumn } from '$lib/models/db/clients/clients';
import { type DbType, type LogicalColumn, type SelectConfig } from '@veltrane/shared';
import { ok } from '$lib/models/result';
import type { QueryDatabase } from '$lib/models/db/query-database';
import { engineDatabase } from '../support/engine-database';
import type { TableEntity } from '$lib/models/db/table-entity';
import { makeDefaultDataTableViewState, type DataTableViewState } from '$lib/models/views/data-table/data-table-state';
import { DataTableViewLogic } from '$lib/models/views/data-table/data-table-view-logic';
import { newFilter, typedFilterValue, withComparator } from '$lib/models/views/data-table/query-builder';

// Twelve orders, two a month from January to June 2024, in three regions.
const rows = Array.from({ length: 12 }, (_, i) => ({
  id: i + 1,
  region: ['EU', 'US', 'APAC'][i % 3],
  amount: (i + 1) * 10,
  created_at: `2024-0${Math.floor(i / 2) + 1}-${i % 2 === 0 ? '05' : '20'}`
}));

const fixture: Record<DbType, { ddl: (t: string) => string; types: [string, string, string, string] }> = {
  postgresql: { ddl: (t) => `CREATE TABLE ${t} (id int4 PRIMARY KEY, region text, amount float8, created_at date)`, types: ['int4', 'text', 'float8', 'date'] },
  mysql: { ddl: (t) => `CREATE TABLE ${t} (id int PRIMARY KEY, region varchar(10), amount double, created_at date)`, types: ['INT', 'VARCHAR', 'DOUBLE', 'DATE'] },
  sqlite: { ddl: (t) => `CREATE TABLE ${t} (id INTEGER PRIMARY KEY, region TEXT, amount REAL, created_at DATE)`, types: ['INTEGER', 'TEXT', 'REAL', 'DATE'] },
  duckdb: { ddl: (t) => `CREATE TABLE ${t} (id INTEGER PRIMARY KEY, region VARCHAR, amount DOUBLE, created_at DATE)`, types: ['INTEGER', 'VARCHAR', 'DOUBLE', 'DATE'] },
  chdb: { ddl: (t) => `CREATE TABLE ${t} (id Int32, region String, amount Float64, created_at Date) ENGINE = MergeTree ORDER BY id`, types: ['Int32', 'String', 'Float64', 'Date'] }
};

const num = (v: string | null | undefined) => (v === null || v === undefined ? null : Number(v));
const day = (v: string | null | undefined) => (v ? v.slice(0, 10) : null);

describe.each(engineTypes)('explorer queries on %s', (type) => {
  let engine: Engine;
  let columns: LogicalColumn[];
  let entity: TableEntity;
  let db: QueryDatabase;
  const sent: string[] = [];
  const logic = new DataTableViewLogic({ commands: { cancelDbOperation: async () => {} }, connectDb: async () => undefined });
  let state: DataTableViewState;
  const args = () => ({ state, dir: 'Cache' as const });
  const shown = () => state.client.value.resultsToShow;
  const cells = () => shown().rows.map((r) => r.values);

  beforeAll(async () => {
    engine = await openEngine(type);
    const table = engine.table('explorer_orders');
    const values = rows.map((r) => `(${r.id}, '${r.region}', ${r.amount}, '${r.created_at}')`).join(', ');
    await engine.exec([fixture[type].ddl(table), `INSERT INTO ${table} (id, region, amount, created_at) VALUES ${values}`]);
    db = engineDatabase(engine, sent);
    const names = ['id', 'region', 'amount', 'created_at'];
    columns = names.map((name, i) => columnToLogicalColumn({ name, type: fixture[type].types[i], oid: null, is_binary: false }, type));
    entity = {
      db,
      identifier: table,
      displayName: 'explorer_orders',
      type: 'regular',
      entityType: 'table',
      disableEdits: false,
      canInsert: true,
      isSessionDb: false,
      listColumns: async () => ok(columns),
      listPrimaryKeyColumns: async () => ok(type === 'chdb' ? [] : ['id']),
      formatColumns: async (cs, p) => ok(cs.map((c) => ({ fragment: p.fragment`${p.ident(c.name)}`, alias: c.name })))
    };
  });
  afterAll(() => engine?.close());

  const fresh = () => {
    state = makeDefaultDataTableViewState(entity, { db, isSessionDb: false });
  };
  const col = (name: string) => columns.find((c) => c.name === name)!;
  const apply = async (config: SelectConfig, filters = state.persisted.value.filters) => {
    const { refetchData } = await logic.applyQueryBuilderChanges(args(), filters, config);
    if (refetchData) expect(await logic.fetchPage(args())).toEqual({ status: 'success' });
  };
  const countMetric = { id: 'm1', value: { type: 'generic' as const, aggregation: 'count_star' as const } };
  const sumAmount = { id: 'm2', value: { type: 'column_specific' as const, column: undefined as unknown as LogicalColumn, typeCategory: 'numeric' as const, aggregation: 'sum' as const } };
  const quarter = {
    type: 'fixedCustomRange' as const,
    from: { year: 2024, month: 4, day: 1, hour: 0, minute: 0, second: 0 },
    to: { year: 2024, month: 6, day: 30, hour: 23, minute: 59, second: 59 },
    timezone: null
  };

  it('pages the table in key order and filters it by a text and a number', async () => {
    fresh();
    expect(await logic.execute(args())).toEqual({ status: 'success' });
    expect(shown().totalRows).toBe(12);
    expect(cells().map((r) => num(r[0]))).toEqual(rows.map((r) => r.id));

    const contains = typedFilterValue(withComparator({ ...newFilter(columns), column: col('region') }, 'Contains text'), 'Eu');
    const above = typedFilterValue({ ...newFilter(columns), column: col('amount'), comparator: '>' }, '30');
    await apply(state.persisted.value.selectConfig, [contains, above]);
    expect(cells().map((r) => num(r[0]))).toEqual([4, 7, 10]);
    expect(shown().totalRows).toBe(3);
  });

  it('groups rows into a bar chart of counts and sums per region', async () => {
    fresh();
    await logic.execute(args());
    await apply({
      visualization: { type: 'bar', stackBars: true },
      metrics: [countMetric, { ...sumAmount, value: { ...sumAmount.value, column: col('amount') } }],
      dimensions: [{ id: 'd', value: { column: col('region'), typeCategory: 'categorical' } }],
      dateRange: { type: 'none', compareTo: { type: 'none' } }
    });
    const byRegion = Object.fromEntries(cells().map((r) => [r[0], [num(r[1]), num(r[2])]]));
    expect(byRegion).toEqual({ EU: [4, 220], US: [4, 260], APAC: [4, 300] });
  });

  it('draws a daily line over a custom quarter beside the previous period, one row per day', async () => {
    fresh();
    await logic.execute(args());
    await apply({
      visualization: { type: 'line' },
      metrics: [countMetric],
      dimensions: [{ id: 'd', value: { column: col('created_at'), typeCategory: 'temporal', binning: { type: 'date', by: 'day' } } }],
      dateRange: { ...quarter, column: col('created_at'), compareTo: { type: 'previousPeriod' } }
    });
    expect(shown().columns.map((c) => c.name)).toEqual(['created_at', 'count', 'created_at_comparison', 'count_comparison']);
    // The series holds every day of the quarter; the previous period is the 91 days before it.
    expect(cells()).toHaveLength(91);
    const iso = (t: number) => new Date(t).toISOString().slice(0, 10);
    const countOn = (d: string) => rows.filter((r) => r.created_at === d).length || null;
    const expected = Array.from({ length: 91 }, (_, i) => {
      const t = Date.UTC(2024, 3, 1 + i);
      const previous = iso(t - 91 * 86_400_000);
      return [iso(t), countOn(iso(t)), previous, countOn(previous)];
    });
    expect(cells().map((r) => [day(r[0]), num(r[1]), day(r[2]), num(r[3])])).toEqual(expected);
    expect(expected.filter((r) => r[1] !== null && r[3] !== null).length).toBeGreaterThan(0);
  });

  it('sums a score card over the quarter and its previous period', async () => {
    fresh();
    await logic.execute(args());
    await apply({
      visualization: { type: 'scoreCard', invertColors: false },
      metrics: [{ ...sumAmount, value: { ...sumAmount.value, column: col('amount') } }],
      dimensions: [],
      dateRange: { ...quarter, column: col('created_at'), compareTo: { type: 'previousPeriod' } }
    });
    expect(cells().map((r) => r.map(num))).toEqual([[570, 210]]);
  });

  it('previews the page query it runs', async () => {
    fresh();
    const r = await logic.getSqlQueryPreview(args());
    expect(r.ok).toBe(true);
    if (!r.ok) return;
    const answer = await engine.query({ query: r.data.query, bindValues: r.data.bindValues });
    expect(answer).toHaveLength(12);
    // Bind values travel separately on PostgreSQL and SQLite; the others get them escaped into the text.
    expect(r.data.bindValues.length > 0).toBe(type === 'postgresql' || type === 'sqlite');
  });
});
