import { describe, expect, it } from 'vitest';
import {
  defaultSelectConfig,
  dimensionLabelWithExplanation,
  isDefaultSelectConfig,
  metricLabelWithExplanation,
  refineSelectConfig,
  selectConfigSchema,
  supportsBreakdown,
  transformSelectConfig,
  validateSelectConfig,
  type BreakdownEngine,
  type DateRangeWithColumn,
  type SelectConfig
} from '../src/select-config';
import { categoricalDim, col, countRows, metric, temporalDim } from './support/fixtures';

const createdAt = col('created_at', 'timestamp', 'timestamp');
const amount = col('amount', 'float', 'float8');
const region = col('region', 'text', 'text');
const breakdown = { column: region, typeCategory: 'categorical' as const };

const config = (over: Partial<SelectConfig>): SelectConfig => ({ ...defaultSelectConfig(), ...over });
const messages = (c: SelectConfig, engine: BreakdownEngine = 'duckdb') => {
  const out: string[] = [];
  refineSelectConfig(c, engine, { addIssue: ({ message }) => out.push(message) });
  return out;
};
const custom = (from: Partial<Record<string, number>>, to: Partial<Record<string, number>>, timezone?: string | null): DateRangeWithColumn => ({
  type: 'fixedCustomRange',
  from: { year: 2024, month: 1, day: 1, hour: 0, minute: 0, second: 0, ...from },
  to: { year: 2024, month: 1, day: 2, hour: 0, minute: 0, second: 0, ...to },
  timezone,
  column: createdAt,
  compareTo: { type: 'none' }
});

describe('refineSelectConfig', () => {
  const duckOnly =
    'Breakdown is currently only supported by DuckDB connections.\n\nAs a workaround, you can use two notebook blocks. One to get the data from your database, then another using DuckDB to do the breakdown.';
  const cases: [string, SelectConfig, BreakdownEngine, string[]][] = [
    ['a valid table', config({ metrics: [metric(amount, 'sum')], dimensions: [categoricalDim(region)] }), 'postgresql', []],
    [
      'a pie with a date range and no comparison',
      config({
        visualization: { type: 'pie' },
        metrics: [countRows()],
        dimensions: [categoricalDim(region)],
        dateRange: { type: 'today', timezone: 'Etc/UTC', column: createdAt, compareTo: { type: 'none' } }
      }),
      'postgresql',
      []
    ],
    [
      'a pie compared with the previous year',
      config({
        visualization: { type: 'pie' },
        metrics: [countRows()],
        dimensions: [categoricalDim(region)],
        dateRange: { type: 'today', timezone: 'Etc/UTC', column: createdAt, compareTo: { type: 'previousYear' } }
      }),
      'postgresql',
      ['Date range "Compare To" is not allowed with Pie chart.']
    ],
    [
      'a table metric without aggregation beside a dimension',
      config({ metrics: [metric(amount)], dimensions: [categoricalDim(region)] }),
      'postgresql',
      ['All metrics must have an aggregation when a dimension is specified']
    ],
    [
      'a line chart metric without aggregation',
      config({ visualization: { type: 'line' }, metrics: [metric(amount)], dimensions: [temporalDim(createdAt, 'day')] }),
      'postgresql',
      ['All metrics (y axis) must have an aggregation when a dimension (x axis) is specified']
    ],
    [
      'a line chart breakdown on PostgreSQL',
      config({ visualization: { type: 'line' }, metrics: [countRows(breakdown)], dimensions: [temporalDim(createdAt, 'day')] }),
      'postgresql',
      [duckOnly, 'Breakdown not supported by visualization type `Line chart`']
    ],
    [
      'a score card with two metrics and a dimension',
      config({ visualization: { type: 'scoreCard', invertColors: false }, metrics: [countRows(), metric(amount, 'sum')], dimensions: [categoricalDim(region)] }),
      'duckdb',
      ['There must not be any dimension for Score card visualization', 'Score card requires exactly one metric']
    ],
    [
      'a bar chart without metrics or dimension',
      config({ visualization: { type: 'bar', stackBars: true } }),
      'duckdb',
      ['Bar chart visualization requires exactly one dimension (x axis)', 'Bar chart requires at least one metric (Y-axis)']
    ],
    [
      'a pie breakdown on DuckDB',
      config({ visualization: { type: 'pie' }, metrics: [countRows(breakdown)], dimensions: [categoricalDim(region)] }),
      'duckdb',
      ['Breakdown not supported by visualization type `Pie chart`']
    ],
    [
      'a breakdown with two metrics and no dimension',
      config({ metrics: [countRows(breakdown), metric(amount, 'sum')] }),
      'duckdb',
      ['When a breakdown is configured, you must either select only one metric or select at least one dimension.']
    ],
    ['a custom range with to.hour 24', config({ dateRange: custom({}, { hour: 24 }) }), 'duckdb', ['dateRange.to.hour must be between 0 and 23 inclusive']],
    [
      'a custom range with bad parts and zone',
      config({ dateRange: custom({ month: 13, second: 60 }, { day: 0, minute: -1 }, 'Mars/Base') }),
      'duckdb',
      [
        'dateRange.timezone must be a valid IANA timezone name or null.',
        'dateRange.from.month must be between 1 and 12 inclusive',
        'dateRange.from.second must be between 0 and 59 inclusive',
        'dateRange.to.day must be between 1 and 31 inclusive',
        'dateRange.to.minute must be between 0 and 59 inclusive'
      ]
    ]
  ];
  it.each(cases)('%s', (_label, c, engine, expected) => expect(messages(c, engine)).toEqual(expected));

  it('names the assistant form fields start and end', () => {
    const out: string[] = [];
    refineSelectConfig(config({ dateRange: custom({ hour: 25 }, {}) }), 'duckdb', { addIssue: ({ message }) => out.push(message) }, { rangeFields: ['start', 'end'] });
    expect(out).toEqual(['dateRange.start.hour must be between 0 and 23 inclusive']);
  });

  it('joins the messages of one run with "; "', () => {
    const c = config({ visualization: { type: 'scoreCard', invertColors: false }, metrics: [], dimensions: [categoricalDim(region)] });
    expect(validateSelectConfig(c, 'duckdb')).toEqual({
      ok: false,
      error: 'There must not be any dimension for Score card visualization; Score card requires exactly one metric'
    });
  });
});

describe('labels and breakdown support', () => {
  it.each([
    ['table', false, 'Metric', 'Dimension'],
    ['line', false, 'Metric (Y Axis)', 'Dimension (X Axis)'],
    ['bar', true, 'Metrics (Y Axis)', 'Dimensions (X Axis)'],
    ['pie', true, 'Metrics', 'Dimensions']
  ] as const)('%s plural=%s', (type, plural, m, d) => {
    expect(metricLabelWithExplanation(type, plural)).toBe(m);
    expect(dimensionLabelWithExplanation(type, plural)).toBe(d);
  });

  it('supports breakdowns only on DuckDB and only for table, line, bar and scatter', () => {
    expect(['table', 'line', 'bar', 'scatter', 'pie', 'scoreCard'].filter((v) => supportsBreakdown(v as 'table', 'duckdb'))).toEqual(['table', 'line', 'bar', 'scatter']);
    for (const e of ['postgresql', 'mysql', 'sqlite', 'clickhouse', 'chdb'] as const) expect(supportsBreakdown('table', e)).toBe(false);
  });
});

describe('transformSelectConfig', () => {
  const dims = [categoricalDim(region, 'a'), temporalDim(createdAt, 'day', 'b'), categoricalDim(amount, 'c')];
  const metrics = [metric(amount, 'sum', breakdown, 'm1'), countRows(undefined, 'm2')];
  it('keeps the first metric and dimension for a pie', () => {
    const t = transformSelectConfig(config({ visualization: { type: 'pie' }, dimensions: dims, metrics }), 'duckdb');
    expect(t.dimensions.map((d) => d.id)).toEqual(['a']);
    expect(t.metrics.map((m) => m.id)).toEqual(['m1']);
    expect(t.metrics[0].value.breakdown).toEqual(breakdown);
  });
  it('drops dimensions for a score card and breakdowns where the engine has none, on a copy', () => {
    const original = config({ visualization: { type: 'scoreCard', invertColors: true }, dimensions: dims, metrics });
    const t = transformSelectConfig(original, 'postgresql');
    expect(t.dimensions).toEqual([]);
    expect(t.metrics[0].value.breakdown).toBeUndefined();
    expect(original.metrics[0].value.breakdown).toEqual(breakdown);
  });
});

describe('schema and defaults', () => {
  it('recognises the default configuration', () => {
    expect(isDefaultSelectConfig(defaultSelectConfig())).toBe(true);
    expect(isDefaultSelectConfig(config({ metrics: [countRows()] }))).toBe(false);
  });

  it('fills defaults of stored configurations', () => {
    const parsed = selectConfigSchema.safeParse({
      visualization: { type: 'bar' },
      metrics: [],
      dimensions: [],
      dateRange: { type: 'last_7_days', column: createdAt, compareTo: { type: 'none' } }
    });
    expect(parsed.success && parsed.data.visualization).toEqual({ type: 'bar', stackBars: true });
    expect(parsed.success && parsed.data.dateRange).toMatchObject({ timezone: 'Etc/UTC' });
  });

  it.each([
    ['an unknown visualization', { visualization: { type: 'map' }, metrics: [], dimensions: [], dateRange: { type: 'none', compareTo: { type: 'none' } } }],
    ['an unknown aggregation', { visualization: { type: 'table' }, metrics: [{ id: 'x', value: { type: 'column_specific', column: amount, typeCategory: 'numeric', aggregation: 'median' } }], dimensions: [], dateRange: { type: 'none', compareTo: { type: 'none' } } }],
    ['a fractional hour', { visualization: { type: 'table' }, metrics: [], dimensions: [], dateRange: { ...custom({ hour: 1.5 }, {}) } }]
  ])('refuses %s', (_label, value) => expect(selectConfigSchema.safeParse(value).success).toBe(false));
});
