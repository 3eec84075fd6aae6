import { describe, expect, it } from 'vitest';
import type { LogicalColumn, SelectConfig } from '@veltrane/shared';
import {
  echartOptions,
  scoreCardTexts,
  seriesColumns,
  transformDataForChart,
  type TooltipGroup
} from '$lib/models/views/chart/chart-data';

const col = (name: string, logicalType: LogicalColumn['logicalType'] = 'integer', mappedName?: string): LogicalColumn => ({
  name,
  rawType: { type: 'int4', oid: null, is_binary: false },
  logicalType,
  ...(mappedName !== undefined ? { mappedName } : {})
});
const column = { name: 'created_at', rawType: { type: 'date' }, logicalType: 'date' } as LogicalColumn;
const range = (compare: 'none' | 'previousPeriod' | 'previousYear'): SelectConfig['dateRange'] =>
  compare === 'none'
    ? { type: 'none', compareTo: { type: 'none' } }
    : { type: 'last_30_days', timezone: 'Etc/UTC', column, compareTo: { type: compare } };
const metric = (id: string) => ({ id, value: { type: 'generic' as const, aggregation: 'count_star' as const } });
const config = (over: Partial<SelectConfig> & { compare?: 'none' | 'previousPeriod' | 'previousYear' } = {}): SelectConfig => ({
  visualization: { type: 'line' },
  metrics: [metric('m1')],
  dimensions: [{ id: 'd1', value: { column, typeCategory: 'temporal', binning: { type: 'date', by: 'month' } } }],
  dateRange: range(over.compare ?? 'none'),
  ...over
});
const names = (cs: LogicalColumn[]) => cs.map((c) => c.name);

describe('pairing main and comparison columns', () => {
  it('gives both periods every pivot value column, with nulls where a period had none', () => {
    const columns = ['created_at', 'A', 'B', 'created_at_comparison', 'B_comparison', 'C_comparison'].map((n) => col(n));
    const r = transformDataForChart(columns, [['2024-01', '1', '2', '2023-01', '3', '4']], config({ compare: 'previousPeriod' }));
    expect(names(r.columns)).toEqual(['created_at', 'A', 'B', 'C', 'created_at_comparison', 'A_comparison', 'B_comparison', 'C_comparison']);
    expect(r.rows).toEqual([['2024-01', '1', '2', null, '2023-01', null, '3', '4']]);
  });

  it.each([
    ['already paired columns', ['x', 'm', 'x_comparison', 'm_comparison'], ['x', 'm', 'x_comparison', 'm_comparison']],
    ['numbered suffixes count as paired', ['x', 'm', 'x_comparison_1', 'm_comparison_2'], ['x', 'm', 'x_comparison_1', 'm_comparison_2']],
    ['a missing comparison column is added', ['x', 'm', 'n', 'x_comparison', 'm_comparison'], ['x', 'm', 'n', 'x_comparison', 'm_comparison', 'n_comparison']]
  ])('%s', (_, input, expected) => {
    const r = transformDataForChart(input.map((n) => col(n)), [], config({ compare: 'previousYear' }));
    expect(names(r.columns)).toEqual(expected);
  });

  it('suffixes the mapped names of added columns too', () => {
    const r = transformDataForChart([col('x', 'integer', '0'), col('m', 'integer', '1'), col('x_comparison', 'integer', '2')], [], config({ compare: 'previousYear' }));
    expect(r.columns.map((c) => c.mappedName)).toEqual(['0', '1', '2', '1_comparison']);
  });

  it('leaves results without a comparison as they are', () => {
    const columns = [col('x'), col('x_comparison')];
    expect(transformDataForChart(columns, [['1', '2']], config()).columns).toBe(columns);
  });
});

describe('chart options', () => {
  const rows = [['2024-01-01', '1', '2', '3']];
  const three = [col('created_at', 'date'), col('a'), col('b'), col('c')];

  it('shows a legend and no y-axis name for three metrics, the metric name and no legend for one', () => {
    const many = echartOptions(three, rows, config()) as { legend: { show: boolean }; yAxis: { name?: string } };
    expect(many.legend.show).toBe(true);
    expect(many.yAxis.name).toBeUndefined();
    const one = echartOptions(three.slice(0, 2), [['2024-01-01', '1']], config()) as typeof many;
    expect(one.legend.show).toBe(false);
    expect(one.yAxis.name).toBe('a');
  });

  it('names comparison series after their period and colours them like their main series, transparent', () => {
    const columns = [col('created_at', 'date'), col('a'), col('created_at_comparison', 'date'), col('a_comparison')];
    const o = echartOptions(columns, [['2024-01-01', '1', '2023-01-01', '2']], config({ compare: 'previousYear' })) as {
      series: { name: string; color: string; encode: { y: number } }[];
    };
    expect(o.series.map((s) => [s.name, s.encode.y, s.color])).toEqual([
      ['a', 1, '#6366f1'],
      ['a (previous year)', 3, 'rgba(99, 102, 241, 0.3)']
    ]);
  });

  it('stacks bars per period and draws nothing without rows', () => {
    const bar = config({ visualization: { type: 'bar', stackBars: true } });
    const o = echartOptions(three, rows, bar) as { series: { stack?: string }[] };
    expect(o.series.map((s) => s.stack)).toEqual(['main', 'main', 'main']);
    expect(echartOptions(three, [], bar)).toBeUndefined();
  });

  // A time or value axis has no place for a NULL group; a category axis names it.
  it.each<[LogicalColumn['logicalType'], string[][]]>([
    ['date', [['2024-01-01', '1'], ['2024-02-01', '2']]],
    ['integer', [['1', '1'], ['2', '2']]],
    ['text', [['EU', '1'], ['US', '2'], ['NULL', '7000']]]
  ])('draws the NULL group of a %s dimension as its axis allows', (type, drawn) => {
    const rows: (string | null)[][] = [...drawn.filter((r) => r[0] !== 'NULL'), [null, '7000']];
    const o = echartOptions([col('x', type), col('count')], rows, config()) as { dataset: { source: unknown[] } };
    expect(o.dataset.source).toEqual(drawn);
  });

  it('needs the comparison column of the dimension when there is a dimension', () => {
    expect(() => seriesColumns([col('x'), col('m'), col('m_comparison')], config({ compare: 'previousPeriod' }))).toThrow(
      'Could not find comparison group by column'
    );
  });

  it('hands the tooltip its periods: main series under the row\'s x value, comparison series under the comparison x', () => {
    const columns = [col('day', 'date'), col('n'), col('day_comparison', 'date'), col('n_comparison')];
    const seen: TooltipGroup[][] = [];
    const o = echartOptions(columns, [['2024-01-02', '5', '2023-01-02', null]], config({ compare: 'previousYear' }), (g) => {
      seen.push(g);
      return '';
    }) as { tooltip: { formatter: (p: unknown) => string } };
    const row = ['2024-01-02', '5', '2023-01-02', null];
    o.tooltip.formatter([
      { seriesIndex: 0, seriesName: 'n', color: '#111', value: row },
      { seriesIndex: 1, seriesName: 'n (previous year)', color: '#222', value: row }
    ]);
    o.tooltip.formatter({ seriesIndex: 0, seriesName: 'n', color: '#111', value: [null, '5', null, null] });
    expect(seen).toEqual([
      [
        { title: '2024-01-02', entries: [{ label: 'n', value: '5', color: '#111' }] },
        { title: '2023-01-02', entries: [{ label: 'n', value: 'NULL', color: '#222' }] }
      ],
      [
        { title: 'Main period', entries: [{ label: 'n', value: '5', color: '#111' }] },
        { title: 'Previous period', entries: [] }
      ]
    ]);
  });
});

describe('score card', () => {
  const card = (compare: 'none' | 'previousPeriod' | 'previousYear', invertColors = false) =>
    config({ visualization: { type: 'scoreCard', invertColors }, dimensions: [], compare });

  it.each([
    ['a fall shows red with the comparison below', ['80', '100'], card('previousPeriod'), { text: '-20%', color: 'red', srText: 'Decreased by' }, 'vs. previous period: 100'],
    ['inverted colours make the fall green', ['80', '100'], card('previousPeriod', true), { text: '-20%', color: 'green' }, 'vs. previous period: 100'],
    ['a change rounds to two decimals', ['1', '3'], card('previousYear'), { text: '-66.67%', direction: 'down' }, 'vs. previous year: 3'],
    ['no change reads as an increase', ['5', '5'], card('previousYear'), { text: '0%', direction: 'up', srText: 'Increased by' }, 'vs. previous year: 5'],
    ['a zero comparison gives no percentage', ['7', '0'], card('previousPeriod'), undefined, 'Previous period: 0'],
    ['a missing value gives no percentage', [null, '4'], card('previousYear'), undefined, 'Previous year: 4']
  ])('%s', (_, row, c, change, line) => {
    const t = scoreCardTexts([row], c);
    if (change) expect(t.change).toMatchObject(change);
    else expect(t.change).toBeUndefined();
    expect(t.comparisonLine).toBe(line);
  });

  it('shows only the value without a comparison', () => {
    expect(scoreCardTexts([['42']], card('none'))).toEqual({ value: '42' });
  });
});
