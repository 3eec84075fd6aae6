// Table-explorer queries built from select configurations and run on every engine
// against small fixture tables with known answers.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { clients, columnToLogicalColumn } from '$lib/models/db/clients/clients';
import { defaultPreprocessSelectConfig } from '$lib/models/select-config';
import {
  getLimitAndOffset,
  getQuery,
  tableSqlEntity,
  totalRowCountQuery,
  type SortByDef
} from '$lib/models/db/select-config-sql';
import {
  type DbType,
  type FilterComparator,
  type LogicalColumn,
  type SelectConfig
} from '@veltrane/shared';
import { type SqlFragment } from '$lib/models/sql-builder';
import { engineTypes, openEngine, runSql, type Engine, type Row } from '../support/engines';
import { categoricalDim, countRows, filter, metric, temporalDim } from '../../packages/shared/tests/support/fixtures';

type ColumnSpec = [name: string, types: Record<DbType, string>];
const T = (pg: string, mysql: string, sqlite: string, duckdb: string, chdb: string): Record<DbType, string> => ({ postgresql: pg, mysql, sqlite, duckdb, chdb });

const ordersColumns: ColumnSpec[] = [
  ['id', T('int4', 'int', 'INTEGER', 'INTEGER', 'Int32')],
  ['created_at', T('timestamp', 'datetime', 'DATETIME', 'TIMESTAMP', 'DateTime')],
  ['amount', T('float8', 'double', 'REAL', 'DOUBLE', 'Float64')],
  ['region', T('text', 'varchar', 'TEXT', 'VARCHAR', 'String')]
];
const orders: (string | number)[][] = [
  [1, '2025-06-10 10:00:00', 10, 'eu'],
  [2, '2025-06-01 00:00:00', 5, 'us'],
  [3, '2025-05-20 12:00:00', 7, 'eu'],
  [4, '2024-06-20 08:00:00', 3, 'us'],
  [5, '2024-06-10 09:00:00', 4, 'eu'],
  [6, '2023-07-01 00:00:00', 2, 'us'],
  [7, '2022-01-01 00:00:00', 100, 'eu'],
  [8, '2023-08-01 00:00:00', 1, 'apac'],
  [9, '2025-05-01 00:00:00', 6, 'us'],
  [10, '2025-06-11 09:00:00', 2, 'us']
];
const itemsColumns: ColumnSpec[] = [
  ['id', T('int4', 'int', 'INTEGER', 'INTEGER', 'Int32')],
  ['name', T('text', 'varchar', 'TEXT', 'VARCHAR', 'String')],
  ['qty', T('int4', 'int', 'INTEGER', 'INTEGER', 'Int32')],
  ['price', T('float8', 'double', 'REAL', 'DOUBLE', 'Float64')],
  ['note', T('text', 'varchar', 'TEXT', 'VARCHAR', 'Nullable(String)')]
];
const items: (string | number | null)[][] = [
  [1, 'Foo', 5, 1.5, 'a%b'],
  [2, 'foobar', 10, 2.5, null],
  [3, 'Bar_1', 15, 3.5, 'x_y'],
  [4, 'baz', 20, 4.5, 'back\\slash'],
  [5, "it's", 25, 5.5, 'q']
];

function ddl(type: DbType, table: string, columns: ColumnSpec[]): string {
  const ddlType = (t: string) => (type === 'mysql' && t === 'varchar' ? 'varchar(40)' : t);
  const cols = columns.map(([n, types], i) => `${n} ${ddlType(types[type])}${i === 0 && type !== 'chdb' ? ' PRIMARY KEY' : ''}`).join(', ');
  return `CREATE TABLE ${table} (${cols})${type === 'chdb' ? ' ENGINE = MergeTree ORDER BY id' : ''}`;
}

// Rows are written through the engine's own literal escaper.
async function insert(engine: Engine, table: string, rows: (string | number | null)[][]): Promise<string> {
  const p = engine.builder;
  const values = rows.map((r) => p.fragment`(${joinValues(p, r)})`);
  const r = await p.sql`INSERT INTO ${p.raw(table)} VALUES ${joinList(p, values)}`;
  if (!r.ok) throw new Error(r.error.message);
  return r.data.query;
}
const joinList = (p: Engine['builder'], xs: SqlFragment[]) => xs.reduce((acc, x, i) => (i === 0 ? x : p.fragment`${acc}, ${x}`));
const joinValues = (p: Engine['builder'], r: (string | number | null)[]) => joinList(p, r.map((v) => p.fragment`${p.literal(v)}`));

const june14 = new Date('2025-06-14T10:00:00Z');
const num = (v: string | null) => (v === null ? null : Number(v));
const day = (v: string | null) => (v === null ? null : v.slice(0, 10));

describe.each(engineTypes)('%s', (type: DbType) => {
  let engine: Engine;
  let ordersCols: LogicalColumn[];
  let itemsCols: LogicalColumn[];
  const byName = (cols: LogicalColumn[], name: string) => cols.find((c) => c.name === name)!;

  beforeAll(async () => {
    engine = await openEngine(type);
    await engine.exec([ddl(type, engine.table('orders'), ordersColumns), ddl(type, engine.table('items'), itemsColumns)]);
    await engine.exec([await insert(engine, engine.table('orders'), orders), await insert(engine, engine.table('items'), items)]);
    const logical = (specs: ColumnSpec[]) => specs.map(([name, types]) => columnToLogicalColumn({ name, type: types[type] }, type));
    ordersCols = logical(ordersColumns);
    itemsCols = logical(itemsColumns);
  }, 60000);
  afterAll(async () => engine?.close());

  async function run(
    table: 'orders' | 'items',
    config: SelectConfig,
    opts: { now?: Date; filters?: ReturnType<typeof filter>[]; sort?: SortByDef; page?: number; count?: boolean } = {}
  ): Promise<Row[]> {
    const applied = defaultPreprocessSelectConfig(config, opts.now ?? june14);
    if (!applied.ok) throw new Error(applied.error);
    const cols = table === 'orders' ? ordersCols : itemsCols;
    const { limit, offset } = getLimitAndOffset(undefined, opts.page ?? 1, config.visualization.type);
    const input = {
      entity: tableSqlEntity(engine.table(table), type, clients[type].supportsFullJoin),
      primaryKeys: ['id'],
      config: applied.data,
      filters: opts.filters ?? [],
      sort: opts.sort,
      limit,
      offset,
      allColumns: cols
    };
    const q = opts.count ? totalRowCountQuery(engine.builder, input) : getQuery(engine.builder, input);
    if (!q.ok) throw new Error(q.error.message);
    return runSql(engine, engine.builder.sql`${q.data}`);
  }

  const tableConfig = (over: Partial<SelectConfig> = {}): SelectConfig => ({
    visualization: { type: 'table' },
    metrics: [],
    dimensions: [],
    dateRange: { type: 'none', compareTo: { type: 'none' } },
    ...over
  });

  it('selects every column in key order, one page at a time', async () => {
    const rows = await run('orders', tableConfig());
    expect(rows.map((r) => num(r.id))).toEqual(orders.map((o) => o[0]));
    expect(Object.keys(rows[0])).toEqual(['id', 'created_at', 'amount', 'region']);
    expect(await run('orders', tableConfig(), { page: 2 })).toEqual([]);
    expect((await run('orders', tableConfig(), { count: true })).map((r) => num(r.total_rows))).toEqual([10]);
    const count = totalRowCountQuery(engine.builder, {
      entity: tableSqlEntity(engine.table('items'), type, clients[type].supportsFullJoin),
      primaryKeys: ['id'],
      config: { ...tableConfig(), dateRange: { type: 'none', compareTo: { type: 'none' } } },
      filters: [filter(byName(itemsCols, 'qty'), '>', '10')],
      limit: 1,
      offset: 0,
      allColumns: itemsCols
    });
    if (!count.ok) throw new Error(count.error.message);
    const text = await engine.builder.sql`${count.data}`;
    if (!text.ok) throw new Error(text.error.message);
    expect((await engine.query(text.data)).map((r) => num(r.total_rows))).toEqual([3]);
  });

  it('sorts by result position', async () => {
    const rows = await run('orders', tableConfig(), { sort: { columnIdx: 2, columnName: 'amount', direction: 'desc' } });
    expect(rows.map((r) => num(r.amount))).toEqual([100, 10, 7, 6, 5, 4, 3, 2, 2, 1]);
  });

  const filterCases: [string, FilterComparator, string | null, string[], number[]][] = [
    ['qty', '=', '10', [], [2]],
    ['qty', '!=', '10', [], [1, 3, 4, 5]],
    ['qty', '<', '15', [], [1, 2]],
    ['qty', '>=', '15', [], [3, 4, 5]],
    ['price', '>', '2', [], [2, 3, 4, 5]],
    ['price', '<=', '1.5', [], [1]],
    ['name', '=', "it's", [], [5]],
    ['name', 'LIKE', '%oo%', [], [1, 2]],
    ['name', 'NOT LIKE', '%oo%', [], [3, 4, 5]],
    ['name', 'Contains text', 'FOO', [], [1, 2]],
    ['name', 'Not contains text', 'foo', [], [3, 4, 5]],
    ['name', 'Contains text (case-sensitive)', 'oob', [], [2]],
    ['note', 'Contains text (case-sensitive)', '%', [], [1]],
    ['note', 'Contains text (case-sensitive)', '_', [], [3]],
    ['note', 'Contains text (case-sensitive)', '\\', [], [4]],
    ['note', 'Not contains text (case-sensitive)', '%', [], [3, 4, 5]],
    ['note', 'Contains text', 'K\\S', [], [4]],
    ['id', 'IN', null, ['1', '3'], [1, 3]],
    ['name', 'IN', null, ["it's", 'baz'], [4, 5]],
    ['id', 'NOT IN', null, ['1'], [2, 3, 4, 5]],
    ['id', 'IN', null, [], []],
    ['id', 'NOT IN', null, [], [1, 2, 3, 4, 5]],
    ['note', 'IS NULL', null, [], [2]],
    ['note', 'IS NOT NULL', null, [], [1, 3, 4, 5]]
  ];
  it.each(filterCases)('filter %s %s %j %j', async (column, comparator, value, list, ids) => {
    const rows = await run('items', tableConfig(), { filters: [filter(byName(itemsCols, column), comparator, value, list)] });
    expect(rows.map((r) => num(r.id))).toEqual(ids);
  });

  it('combines filters with AND and skips filters that are not applied', async () => {
    const f1 = filter(byName(itemsCols, 'qty'), '>', '5');
    const f2 = filter(byName(itemsCols, 'name'), 'Contains text', 'a');
    const off = { ...filter(byName(itemsCols, 'id'), '=', '3'), applied: false };
    const rows = await run('items', tableConfig(), { filters: [f1, f2, off] });
    expect(rows.map((r) => num(r.id))).toEqual([2, 3, 4]);
  });

  it('compares monthly sums with the previous year over a date series', async () => {
    const createdAt = byName(ordersCols, 'created_at');
    const rows = await run('orders', {
      visualization: { type: 'line' },
      dimensions: [temporalDim(createdAt, 'month')],
      metrics: [metric(byName(ordersCols, 'amount'), 'sum')],
      dateRange: { type: 'last_12_months', timezone: 'Etc/UTC', column: createdAt, compareTo: { type: 'previousYear' } }
    });
    expect(rows).toHaveLength(13);
    const months = rows.map((r) => day(r.created_at));
    expect(months[0]).toBe('2024-06-01');
    expect(months[12]).toBe('2025-06-01');
    // The comparison date is the same month a year before.
    expect(rows.map((r) => day(r.created_at_comparison))).toEqual(months.map((m) => `${Number(m!.slice(0, 4)) - 1}${m!.slice(4)}`));
    const withData = rows
      .filter((r) => r.sum_amount !== null || r.sum_amount_comparison !== null)
      .map((r) => [day(r.created_at), num(r.sum_amount), num(r.sum_amount_comparison)]);
    expect(withData).toEqual([
      ['2024-06-01', 3, null],
      ['2024-07-01', null, 2],
      ['2024-08-01', null, 1],
      ['2025-05-01', 13, null],
      ['2025-06-01', 17, null]
    ]);
  });

  it('keeps only months with data without a comparison', async () => {
    const createdAt = byName(ordersCols, 'created_at');
    const rows = await run('orders', {
      visualization: { type: 'bar', stackBars: true },
      dimensions: [temporalDim(createdAt, 'month')],
      metrics: [metric(byName(ordersCols, 'amount'), 'sum')],
      dateRange: { type: 'last_12_months', timezone: 'Etc/UTC', column: createdAt, compareTo: { type: 'none' } }
    });
    expect(rows.map((r) => [day(r.created_at), num(r.sum_amount)])).toEqual([
      ['2024-06-01', 3],
      ['2025-05-01', 13],
      ['2025-06-01', 17]
    ]);
  });

  it('compares per region, keeping a region found only in the comparison period', async () => {
    const rows = await run('orders', {
      visualization: { type: 'table' },
      dimensions: [categoricalDim(byName(ordersCols, 'region'))],
      metrics: [metric(byName(ordersCols, 'amount'), 'sum')],
      dateRange: { type: 'last_12_months', timezone: 'Etc/UTC', column: byName(ordersCols, 'created_at'), compareTo: { type: 'previousYear' } }
    });
    const got = rows.map((r) => [r.region, num(r.sum_amount), r.region_comparison, num(r.sum_amount_comparison)]);
    expect(got.sort((a, b) => String(a[2]).localeCompare(String(b[2])))).toEqual([
      [null, null, 'apac', 1],
      ['eu', 17, 'eu', 4],
      ['us', 16, 'us', 2]
    ]);
  });

  it('gives a score card one row with both periods', async () => {
    const rows = await run('orders', {
      visualization: { type: 'scoreCard', invertColors: false },
      dimensions: [],
      metrics: [metric(byName(ordersCols, 'amount'), 'sum')],
      dateRange: { type: 'last_30_days', timezone: 'Etc/UTC', column: byName(ordersCols, 'created_at'), compareTo: { type: 'previousPeriod' } }
    });
    expect(rows.map((r) => [num(r.sum_amount), num(r.sum_amount_comparison)])).toEqual([[24, 6]]);
  });

  it('compares whole days of the range zone, not of UTC', async () => {
    // 15:00 UTC is still June 10 in New York; the day's end there is already June 11 in UTC.
    const rows = await run(
      'orders',
      tableConfig({
        metrics: [countRows()],
        dateRange: { type: 'today', timezone: 'America/New_York', column: byName(ordersCols, 'created_at'), compareTo: { type: 'none' } }
      }),
      { now: new Date('2025-06-10T15:00:00Z') }
    );
    expect(rows.map((r) => num(r.count))).toEqual([1]);
  });

  it('groups by a binned dimension with counts and distinct counts', async () => {
    const rows = await run(
      'orders',
      tableConfig({
        dimensions: [temporalDim(byName(ordersCols, 'created_at'), 'year')],
        metrics: [countRows(), metric(byName(ordersCols, 'region'), 'count_distinct', undefined, 'm2', 'categorical')]
      })
    );
    expect(rows.map((r) => [day(r.created_at), num(r.count), num(r.count_distinct_region)])).toEqual([
      ['2022-01-01', 1, 1],
      ['2023-01-01', 2, 2],
      ['2024-01-01', 2, 2],
      ['2025-01-01', 5, 2]
    ]);
  });
});

describe('duckdb pivots', () => {
  let engine: Engine;
  let cols: LogicalColumn[];
  const byName = (name: string) => cols.find((c) => c.name === name)!;
  beforeAll(async () => {
    engine = await openEngine('duckdb');
    await engine.exec([ddl('duckdb', engine.table('orders'), ordersColumns), await insert(engine, engine.table('orders'), orders)]);
    cols = ordersColumns.map(([name, types]) => columnToLogicalColumn({ name, type: types.duckdb }, 'duckdb'));
  });
  afterAll(async () => engine?.close());

  async function run(config: SelectConfig): Promise<Row[]> {
    const applied = defaultPreprocessSelectConfig(config, june14);
    if (!applied.ok) throw new Error(applied.error);
    const q = getQuery(engine.builder, {
      entity: tableSqlEntity(engine.table('orders'), 'duckdb', true),
      primaryKeys: ['id'],
      config: applied.data,
      filters: [],
      limit: 2000,
      offset: 0,
      allColumns: cols
    });
    if (!q.ok) throw new Error(q.error.message);
    return runSql(engine, engine.builder.sql`${q.data}`);
  }

  it('pivots monthly counts by region with the previous period beside them', async () => {
    const createdAt = byName('created_at');
    const rows = await run({
      visualization: { type: 'bar', stackBars: true },
      dimensions: [temporalDim(createdAt, 'month')],
      metrics: [countRows({ column: byName('region'), typeCategory: 'categorical' })],
      dateRange: { type: 'last_30_days', timezone: 'Etc/UTC', column: createdAt, compareTo: { type: 'previousPeriod' } }
    });
    expect(rows.map((r) => ({ ...r, created_at: day(r.created_at), created_at_comparison: day(r.created_at_comparison) }))).toEqual([
      { created_at: '2025-05-01', eu_count_by_region: '1', us_count_by_region: '0', created_at_comparison: '2025-04-01', us_count_by_region_comparison: null },
      { created_at: '2025-06-01', eu_count_by_region: '1', us_count_by_region: '2', created_at_comparison: '2025-05-01', us_count_by_region_comparison: '1' }
    ]);
  });

  it('pivots a sum without dimensions into one row', async () => {
    const rows = await run({
      visualization: { type: 'table' },
      dimensions: [],
      metrics: [metric(byName('amount'), 'sum', { column: byName('region'), typeCategory: 'categorical' })],
      dateRange: { type: 'none', compareTo: { type: 'none' } }
    });
    expect(rows.map((r) => Object.fromEntries(Object.entries(r).map(([k, v]) => [k, num(v)])))).toEqual([
      { apac_sum_amount_by_region: 1, eu_sum_amount_by_region: 121, us_sum_amount_by_region: 18 }
    ]);
  });
});
