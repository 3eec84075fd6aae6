import { describe, expect, it } from 'vitest';
import { logicalTypeToCategory } from '../src/column';
import { err, ok } from '../src/result';
import type { SelectConfig } from '../src/select-config';
import {
  dataTableAiCompletionToSelectConfig,
  filtersForAiToFilters,
  filtersToFiltersForAi,
  selectConfigToSelectConfigForAi,
  type ColumnResolver
} from '../src/select-config-ai';
import { categoricalDim, col, countRows, filter, metric, temporalDim } from './support/fixtures';

const createdAt = col('created_at', 'timestamp', 'timestamp');
const amount = { ...col('amount', 'float', 'float8'), mappedName: '1' };
const region = col('region', 'text', 'text');
const columns = [createdAt, amount, region];

const resolve: ColumnResolver = ({ columnName, binning }) => {
  const column = columns.find((c) => (c.mappedName ?? c.name) === columnName);
  if (!column) return err(`Unknown column ${columnName}`);
  const value = { column, typeCategory: logicalTypeToCategory(column.logicalType) };
  return ok(binning ? { ...value, binning: { type: 'date' as const, by: binning } } : value);
};

const config: SelectConfig = {
  visualization: { type: 'bar', stackBars: false },
  metrics: [countRows({ column: region, typeCategory: 'categorical' }), metric(amount, 'sum')],
  dimensions: [temporalDim(createdAt, 'month')],
  dateRange: { type: 'last_30_days', timezone: 'Europe/Berlin', column: createdAt, compareTo: { type: 'previousYear' } }
};

describe('assistant form', () => {
  it('names columns only and writes absent values as null', () => {
    expect(selectConfigToSelectConfigForAi(config)).toEqual({
      visualization: { type: 'bar', stackBars: false },
      metrics: [
        { type: 'generic', aggregation: 'count_star', breakdown: { columnName: 'region', binning: null } },
        { type: 'column_specific', columnName: '1', aggregation: 'sum', binning: null, breakdown: null }
      ],
      dimensions: [{ columnName: 'created_at', binning: 'month' }],
      dateRange: { type: 'last_30_days', timezone: 'Europe/Berlin', columnName: 'created_at', compareTo: 'previousYear' }
    });
  });

  it('comes back to the same configuration, with new ids', () => {
    const back = dataTableAiCompletionToSelectConfig(selectConfigToSelectConfigForAi(config), resolve);
    if (!back.ok) throw new Error(back.error);
    const withoutIds = (c: SelectConfig) => ({ ...c, metrics: c.metrics.map((m) => m.value), dimensions: c.dimensions.map((d) => d.value) });
    expect(withoutIds(back.data)).toEqual(withoutIds(config));
    expect(back.data.metrics[0].id).not.toBe(config.metrics[0].id);
  });

  it('reads custom ranges, input references and missing ranges', () => {
    const from = { year: 2024, month: 1, day: 1, hour: 0, minute: 0, second: 0 };
    const base = { visualization: { type: 'table' as const }, metrics: [], dimensions: [] };
    const custom = dataTableAiCompletionToSelectConfig({ ...base, dateRange: { columnName: 'created_at', compareTo: null, timezone: null, start: from, end: from } }, resolve);
    expect(custom.ok && custom.data.dateRange).toEqual({ type: 'fixedCustomRange', from, to: from, timezone: 'Etc/UTC', column: createdAt, compareTo: { type: 'none' } });
    const input = dataTableAiCompletionToSelectConfig({ ...base, dateRange: { type: 'matchesInput', inputName: 'p', columnName: 'created_at', compareTo: 'previousPeriod' } }, resolve);
    expect(input.ok && input.data.dateRange).toEqual({ type: 'matchesInput', inputName: 'p', column: createdAt, compareTo: { type: 'previousPeriod' } });
    const none = dataTableAiCompletionToSelectConfig({ ...base, dateRange: null }, resolve);
    expect(none.ok && none.data.dateRange).toEqual({ type: 'none', compareTo: { type: 'none' } });
  });

  it('returns the first resolver error', () => {
    const ai = selectConfigToSelectConfigForAi({ ...config, dimensions: [categoricalDim({ ...region, name: 'nope' })] });
    expect(dataTableAiCompletionToSelectConfig(ai, resolve)).toEqual({ ok: false, error: 'Unknown column nope' });
  });
});

describe('filters in the assistant form', () => {
  const filters = [filter(region, 'IN', null, ['eu']), filter(amount, '>', null), filter(region, 'IS NULL')];
  it('keeps only the input of each comparator', () => {
    expect(filtersToFiltersForAi(filters)).toEqual([
      { columnName: 'region', comparator: 'IN', listValues: ['eu'] },
      { columnName: '1', comparator: '>', value: '' },
      { columnName: 'region', comparator: 'IS NULL' }
    ]);
  });

  it('finds columns by name and applies every filter', () => {
    const r = filtersForAiToFilters(filtersToFiltersForAi(filters), columns);
    expect(r.ok && r.data.map(({ id: _id, ...f }) => f)).toEqual([
      { applied: true, column: region, comparator: 'IN', listValues: ['eu'] },
      { applied: true, column: amount, comparator: '>', value: '', listValues: [] },
      { applied: true, column: region, comparator: 'IS NULL', listValues: [] }
    ]);
    expect(filtersForAiToFilters([{ columnName: 'zzz', comparator: '=' }], columns)).toEqual({ ok: false, error: 'Column zzz not found in table columns' });
  });
});
