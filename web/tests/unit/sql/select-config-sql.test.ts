import { describe, expect, it, vi } from 'vitest';
import { defaultPreprocessSelectConfig } from '$lib/models/select-config';
import {
  defaultSelectConfig,
  ok,
  type AppliedSelectConfig,
  type DbType,
  type Filter,
  type LogicalColumn,
  type SelectConfig
} from '@veltrane/shared';
import {
  getLimitAndOffset,
  getQuery,
  tableSqlEntity,
  totalRowCountQuery,
  type QueryInput,
  type SortByDef,
  type SqlEntity
} from '$lib/models/db/select-config-sql';
import { makeSqlBuilderParams } from '$lib/models/db/clients/clients';
import { categoricalDim, col, countRows, filter, metric, temporalDim } from '../../../packages/shared/tests/support/fixtures';

const id = col('id', 'integer', 'int4');
const createdAt = col('created_at', 'timestamp', 'timestamp');
const amount = col('amount', 'float', 'float8');
const region = col('region', 'text', 'text');
const all = [id, createdAt, amount, region];
const now = new Date('2025-06-14T10:00:00Z');
const escapeText = async (t: string) => ok(t.replaceAll("'", "\\'"));

function applied(c: Partial<SelectConfig>): AppliedSelectConfig {
  const r = defaultPreprocessSelectConfig({ ...defaultSelectConfig(), ...c }, now);
  if (!r.ok) throw new Error(r.error);
  return r.data;
}

async function render(
  c: Partial<SelectConfig>,
  opts: {
    type?: DbType;
    entity?: SqlEntity;
    filters?: Filter[];
    sort?: SortByDef;
    limit?: number;
    offset?: number;
    primaryKeys?: string[];
    columns?: LogicalColumn[];
    onDroppedSort?: (r: string) => void;
  } = {}
) {
  const type = opts.type ?? 'postgresql';
  const p = makeSqlBuilderParams(type, { mysqlEscapeText: escapeText });
  const input: QueryInput = {
    entity: opts.entity ?? tableSqlEntity('t', type, type !== 'mysql'),
    primaryKeys: opts.primaryKeys ?? [],
    config: applied(c),
    filters: opts.filters ?? [],
    sort: opts.sort,
    limit: opts.limit,
    offset: opts.offset,
    allColumns: opts.columns ?? all,
    onDroppedSort: opts.onDroppedSort
  };
  const q = getQuery(p, input);
  if (!q.ok) return q;
  return p.sql`${q.data}`;
}
const text = async (...args: Parameters<typeof render>) => {
  const r = await render(...args);
  if (!r.ok) throw new Error(r.error.message);
  return r.data;
};

describe('selecting and ordering', () => {
  it('selects every column ordered by the primary key, a page of 50', async () => {
    const { limit, offset } = getLimitAndOffset(undefined, 3, 'table');
    expect(await text({}, { primaryKeys: ['id'], limit, offset })).toEqual({
      query: 'SELECT id AS id, created_at AS created_at, amount AS amount, region AS region FROM t ORDER BY id LIMIT $1 OFFSET $2',
      bindValues: ['50', '100']
    });
  });

  it.each([
    [undefined, 1, 'line', { limit: 2000, offset: 0 }],
    [undefined, 4, 'scoreCard', { limit: 1, offset: 0 }],
    [undefined, 0, 'table', { limit: 50, offset: 0 }],
    [{ enabled: true, limit: 10000 }, 5, 'table', { limit: 10000 }],
    [{ enabled: true }, 5, 'bar', { limit: undefined }]
  ] as const)('limits %j page %s %s', (persist, page, vis, expected) => {
    expect(getLimitAndOffset(persist, page, vis)).toEqual(expected);
  });

  it('sorts a grouped query by result position', async () => {
    const r = await text(
      { dimensions: [categoricalDim(region)], metrics: [countRows(), metric(amount, 'sum')] },
      { sort: { columnIdx: 2, columnName: 'sum_amount', direction: 'desc' } }
    );
    expect(r.query).toBe('SELECT region AS region, count(*) AS count, sum(amount) AS sum_amount FROM t GROUP BY 1 ORDER BY 3 desc');
  });

  it.each([
    [{ columnIdx: -1, columnName: 'x', direction: 'asc' }],
    [{ columnIdx: 1.5, columnName: 'x', direction: 'asc' }],
    [{ columnIdx: '1; DROP TABLE t' as unknown as number, columnName: 'x', direction: 'asc' }],
    [{ columnIdx: 1, columnName: 'x', direction: 'desc; DROP TABLE t' as 'desc' }]
  ])('drops a sort it cannot write safely: %j', async (sort) => {
    const dropped = vi.fn();
    const r = await text({}, { sort: sort as SortByDef, primaryKeys: ['id'], onDroppedSort: dropped });
    expect(r.query).toMatch(/ORDER BY id$/);
    expect(dropped).toHaveBeenCalledOnce();
  });

  it('makes summarized aliases unique and keeps unsummarized ones', async () => {
    const summed = await text({ metrics: [metric(amount, 'sum', undefined, 'a'), metric(amount, 'sum', undefined, 'b'), metric(amount, 'sum', undefined, 'c')] });
    expect(summed.query).toBe('SELECT sum(amount) AS sum_amount, sum(amount) AS sum_amount_1, sum(amount) AS sum_amount_2 FROM t');
    const plain = await text({ metrics: [metric(amount, undefined, undefined, 'a'), metric(amount, undefined, undefined, 'b')] }, { primaryKeys: ['id'] });
    expect(plain.query).toBe('SELECT amount AS amount, amount AS amount FROM t ORDER BY id');
  });

  it('quotes aliases through the engine identifier escaper', async () => {
    const odd = col('Order "Id"', 'integer', 'int4');
    expect((await text({}, { columns: [odd] })).query).toBe('SELECT "Order ""Id""" AS "Order ""Id""" FROM t');
    expect((await text({}, { columns: [odd], type: 'mysql' })).query).toBe('SELECT `Order "Id"` AS `Order "Id"` FROM t');
  });

  it('casts a dimension to another category and parses text before binning', async () => {
    const label = col('label', 'text', 'text');
    const r = await text({
      dimensions: [
        { id: 'a', value: { column: id, typeCategory: 'categorical' } },
        { id: 'b', value: { column: label, typeCategory: 'temporal', binning: { type: 'date', by: 'month' } } }
      ],
      metrics: [countRows()]
    });
    expect(r.query).toBe(
      "SELECT CAST(id AS text) AS id, CAST(DATE_TRUNC('month', CAST(CAST(label AS timestamptz) AS timestamp with time zone)) AS date) AS label, count(*) AS count FROM t GROUP BY 1, 2 ORDER BY 1, 2"
    );
  });

  it('reads a plain page of a cached result by row position, anything else with OFFSET', async () => {
    const cache: SqlEntity = {
      ...tableSqlEntity("read_parquet('f')", 'duckdb', true),
      isQueryCache: true,
      rowNumberedIdentifier: "read_parquet('f', file_row_number = true)"
    };
    const page = { type: 'duckdb' as const, entity: cache, columns: [id], limit: 1000 };
    const cases: [string, Parameters<typeof text>, { query: string; bindValues: string[] }][] = [
      ['deep', [{}, { ...page, offset: 749000 }], {
        query: "SELECT id AS id FROM read_parquet('f', file_row_number = true) WHERE file_row_number >= 749000 AND file_row_number < 750000 LIMIT 1000",
        bindValues: []
      }],
      ['first', [{}, { ...page, offset: 0 }], {
        query: "SELECT id AS id FROM read_parquet('f', file_row_number = true) WHERE file_row_number < 1000 LIMIT 1000",
        bindValues: []
      }],
      ['filtered', [{}, { ...page, offset: 1000, filters: [filter(id, '>', '5')] }], {
        query: "SELECT id AS id FROM read_parquet('f') WHERE id > '5'::int4 LIMIT 1000 OFFSET 1000",
        bindValues: []
      }],
      ['sorted', [{}, { ...page, offset: 1000, sort: { columnIdx: 0, columnName: 'id', direction: 'desc' } }], {
        query: "SELECT id AS id FROM read_parquet('f') ORDER BY id desc LIMIT 1000 OFFSET 1000",
        bindValues: []
      }],
      ['summarized', [{ metrics: [countRows()] }, { ...page, offset: 1000 }], {
        query: "SELECT count(*) AS count FROM read_parquet('f') LIMIT 1000 OFFSET 1000",
        bindValues: []
      }]
    ];
    for (const [name, args, expected] of cases) expect(await text(...args), name).toEqual(expected);
  });

  it('counts the rows of the query without its page', async () => {
    const p = makeSqlBuilderParams('postgresql');
    const q = totalRowCountQuery(p, {
      entity: tableSqlEntity('t', 'postgresql', true),
      primaryKeys: ['id'],
      config: applied({}),
      filters: [],
      limit: 50,
      offset: 0,
      allColumns: [id]
    });
    expect(q.ok && (await p.sql`${q.data}`)).toEqual(ok({ query: 'SELECT count(*) AS total_rows FROM (SELECT id AS id FROM t ORDER BY id) AS q', bindValues: [] }));
  });
});

describe('date ranges', () => {
  const range = (type: 'last_7_days', compare: 'none' | 'previousPeriod' = 'none') =>
    ({ type, timezone: 'Etc/UTC', column: createdAt, compareTo: { type: compare } }) as const;

  it('filters without a series when the range column is not the first dimension', async () => {
    const r = await text({ dimensions: [categoricalDim(region), temporalDim(createdAt, 'day')], metrics: [countRows()], dateRange: range('last_7_days') });
    expect(r.query).not.toContain('_veltrane_dates');
    expect(r.query).toContain('WHERE CAST(created_at AS date) BETWEEN CAST(CAST($1 AS timestamp with time zone) AS date) and CAST(CAST($2 AS timestamp with time zone) AS date)');
    expect(r.bindValues).toEqual(['2025-06-08', '2025-06-14']);
  });

  it('keeps the time of day of a custom range and compares whole dates otherwise', async () => {
    const r = await text({
      metrics: [countRows()],
      dateRange: {
        type: 'fixedCustomRange',
        from: { year: 2025, month: 1, day: 1, hour: 6, minute: 0, second: 0 },
        to: { year: 2025, month: 1, day: 2, hour: 18, minute: 30, second: 0 },
        timezone: 'Europe/Berlin',
        column: createdAt,
        compareTo: { type: 'none' }
      }
    });
    expect(r.query).toBe(
      'SELECT count(*) AS count FROM t WHERE CAST(created_at AS date) BETWEEN CAST($1 AS timestamp with time zone) and CAST($2 AS timestamp with time zone)'
    );
    expect(r.bindValues).toEqual(['2025-01-01T06:00:00+01:00', '2025-01-02T18:30:00+01:00']);
  });

  it('converts a zone-aware column to the range zone', async () => {
    const tz = col('ts', 'timestampTz', 'timestamptz');
    const r = await text({ metrics: [countRows()], dateRange: { type: 'today', timezone: 'Asia/Tokyo', column: tz, compareTo: { type: 'none' } } });
    expect(r.query).toContain('WHERE CAST(ts AT TIME ZONE $1 AS date) BETWEEN');
    expect(r.bindValues[0]).toBe('Asia/Tokyo');
  });

  it('shifts a custom range by its own length, at least one day', async () => {
    const r = await text({
      dimensions: [categoricalDim(region)],
      metrics: [countRows()],
      dateRange: {
        type: 'fixedCustomRange',
        from: { year: 2025, month: 1, day: 1, hour: 0, minute: 0, second: 0 },
        to: { year: 2025, month: 1, day: 10, hour: 0, minute: 0, second: 0 },
        column: createdAt,
        compareTo: { type: 'previousPeriod' }
      }
    });
    expect(r.query).toContain("INTERVAL '-10 day'");
  });

  it('writes the plain query when a metric has no aggregation', async () => {
    const r = await text({ metrics: [countRows(), metric(amount)], dateRange: range('last_7_days', 'previousPeriod') });
    expect(r.query).not.toContain('_comparison');
  });

  it('joins the periods with FULL OUTER JOIN, or a UNION ALL of two left joins on MySQL', async () => {
    const c = { dimensions: [categoricalDim(region)], metrics: [countRows()], dateRange: range('last_7_days', 'previousPeriod') };
    const pg = await text(c);
    expect(pg.query).toContain('FROM _veltrane_main_period FULL OUTER JOIN _veltrane_comparison_period ON _veltrane_main_period.region = _veltrane_comparison_period.region_comparison');
    const my = await text(c, { type: 'mysql' });
    expect(my.query).toContain(
      'FROM _veltrane_main_period LEFT JOIN _veltrane_comparison_period ON _veltrane_main_period.`region` = _veltrane_comparison_period.`region_comparison`\n\nUNION ALL\n\nSELECT'
    );
    expect(my.query).toContain('FROM _veltrane_comparison_period LEFT JOIN _veltrane_main_period ON _veltrane_main_period.`region` = _veltrane_comparison_period.`region_comparison` WHERE _veltrane_main_period.`region` IS NULL');
  });

  it('selects one row of both periods for a score card', async () => {
    const r = await text({ visualization: { type: 'scoreCard', invertColors: false }, metrics: [countRows()], dateRange: range('last_7_days', 'previousPeriod') }, { limit: 1, offset: 0 });
    expect(r.query.split('\n').slice(-2)).toEqual([
      'SELECT _veltrane_main_period.*, _veltrane_comparison_period.* FROM _veltrane_main_period, _veltrane_comparison_period',
      'LIMIT $5 OFFSET $6'
    ]);
  });

  it('raises when an applied range lacks its bounds', async () => {
    const c = applied({ metrics: [countRows()] });
    c.dateRange = { type: 'today', timezone: 'Etc/UTC', column: createdAt, compareTo: { type: 'none' } } as AppliedSelectConfig['dateRange'];
    const p = makeSqlBuilderParams('postgresql');
    expect(() => getQuery(p, { entity: tableSqlEntity('t', 'postgresql', true), primaryKeys: [], config: c, filters: [], allColumns: all })).toThrow(
      'Date range computed value is undefined'
    );
  });
});

describe('filters', () => {
  it('binds a case-folded substring for Contains text', async () => {
    const r = await text({}, { filters: [filter(region, 'Contains text', 'Foo')] });
    expect(r.query).toMatch(/WHERE lower\(region\) LIKE \$1$/);
    expect(r.bindValues).toEqual(['%foo%']);
  });

  it('escapes LIKE wildcards of a substring, with an ESCAPE clause where the engine needs one', async () => {
    const f = [filter(region, 'Contains text (case-sensitive)', '50%_a\\b')];
    expect((await text({}, { filters: f })).bindValues).toEqual(['%50\\%\\_a\\\\b%']);
    expect((await text({}, { filters: f, type: 'sqlite' })).query).toMatch(/LIKE \$1 ESCAPE '\\'$/);
  });

  it('writes an empty IN list as false and an empty NOT IN list as true', async () => {
    expect((await text({}, { filters: [filter(id, 'IN', null, [])] })).query).toMatch(/WHERE false$/);
    expect((await text({}, { filters: [filter(id, 'NOT IN', null, [])], type: 'duckdb' })).query).toMatch(/WHERE TRUE$/);
  });

  it('casts a value to the live column type, and to a stored one only when it is a plain type name', async () => {
    const gone = (type: string) => ({ ...col('gone', 'text', type) });
    const live = await text({}, { filters: [filter({ ...id, rawType: { type: 'int4); DROP TABLE t; --' } }, '=', '1')] });
    expect(live.query).toMatch(/WHERE id = CAST\(\$1 AS int4\)$/);
    expect((await text({}, { filters: [filter(gone('varchar(20)'), '=', 'x')] })).query).toMatch(/CAST\(\$1 AS varchar\(20\)\)$/);
    expect((await text({}, { filters: [filter(gone('int4) OR (1=1'), '=', 'x')] })).query).toMatch(/gone = \$1$/);
  });

  it('refuses a stored comparator it does not know', async () => {
    const bad = { ...filter(id, '=', '1'), comparator: '= 1 OR 1 =' as '=' };
    expect(await render({}, { filters: [bad] })).toEqual({ ok: false, error: { code: 'other', message: 'Unknown filter comparator: = 1 OR 1 =' } });
  });

  it('writes an absent value as empty text', async () => {
    expect((await text({}, { filters: [filter(region, '=', null)] })).bindValues).toEqual(['']);
  });
});

describe('breakdowns', () => {
  const b = { column: region, typeCategory: 'categorical' as const };
  it.each([
    ['postgresql', { visualization: { type: 'bar' as const, stackBars: true }, dimensions: [temporalDim(createdAt, 'month')], metrics: [countRows(b)] },
      'Breakdown not supported by database type postgresql. You may persist the query result in a notebook, then use the DuckDB session database for the breakdown.'],
    ['duckdb', { visualization: { type: 'pie' as const }, dimensions: [categoricalDim(region)], metrics: [countRows(b)] },
      'Breakdown not supported by visualization type `Pie chart`.'],
    ['duckdb', { metrics: [countRows(b), metric(amount, 'sum', undefined, 'x'), metric(amount, 'max', undefined, 'y')] },
      'When a breakdown is configured, you must either select only exactly one metric or select a dimension.'],
    ['duckdb', { metrics: [metric(amount, undefined, b)] }, 'Breakdown requires an aggregation. Please select an aggregation for `amount`']
  ] as const)('%s refuses %#', async (type, c, message) => {
    expect(await render(c as unknown as Partial<SelectConfig>, { type })).toEqual({ ok: false, error: { code: 'other', message } });
  });
});
