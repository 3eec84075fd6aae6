import { describe, expect, it } from 'vitest';
import { transformSelectConfig, type LogicalColumn, type SelectConfig } from '@veltrane/shared';
import { activeFilterCount } from '$lib/models/views/data-table/data-table-state';
import {
  backspaceInEmptyField,
  changedListValues,
  newFilter,
  setToEmptyList,
  typedFilterValue,
  withComparator,
  withDateRange,
  withVisualization
} from '$lib/models/views/data-table/query-builder';

const col = (name: string, logicalType: LogicalColumn['logicalType']): LogicalColumn => ({ name, rawType: { type: null, oid: null, is_binary: null }, logicalType });
const columns = [col('region', 'text'), col('created_at', 'timestamp'), col('amount', 'float')];
const table: SelectConfig = { visualization: { type: 'table' }, metrics: [], dimensions: [], dateRange: { type: 'none', compareTo: { type: 'none' } } };

describe('editing filters', () => {
  it('typing applies a filter, clearing the text un-applies it, and the row stays', () => {
    const typed = typedFilterValue(newFilter(columns), 'EU');
    expect(typed).toMatchObject({ value: 'EU', applied: true, comparator: '=' });
    expect(typedFilterValue(typed, '')).toMatchObject({ value: '', applied: false });
  });

  it('Backspace in the empty field of a filter set to the empty string un-applies it', () => {
    const empty = { ...newFilter(columns), value: '', applied: true };
    expect(backspaceInEmptyField(empty).applied).toBe(false);
    expect(backspaceInEmptyField({ ...empty, value: 'x' }).applied).toBe(true);
  });

  it('an empty list set on purpose is applied; an unchanged list changes nothing', () => {
    const inList = withComparator({ ...newFilter(columns), value: 'x' }, 'IN');
    expect(inList.value).toBeUndefined();
    expect(setToEmptyList(inList)).toMatchObject({ listValues: [], applied: true });
    expect(changedListValues(inList, [])).toBe(inList);
    expect(changedListValues(inList, ['EU']).applied).toBe(true);
    expect(withComparator({ ...inList, listValues: ['EU'] }, '=').listValues).toEqual([]);
  });

  it('counts two applied filters and a date range as 3', () => {
    const f = typedFilterValue(newFilter(columns), 'a');
    const config: SelectConfig = { ...table, dateRange: { type: 'today', timezone: 'Etc/UTC', column: columns[1], compareTo: { type: 'none' } } };
    expect(activeFilterCount({ filters: [f, f, newFilter(columns)], selectConfig: config })).toBe(3);
  });
});

describe('editing the configuration', () => {
  it('a chart gets a dimension and a count of rows when it has none; a temporal dimension starts unbinned', () => {
    const bar = withVisualization(table, 'bar', [columns[1]]);
    expect(bar.visualization).toEqual({ type: 'bar', stackBars: true });
    expect(bar.dimensions.map((d) => d.value)).toEqual([{ column: columns[1], typeCategory: 'temporal', binning: { type: 'date', by: 'no binning' } }]);
    expect(bar.metrics.map((m) => m.value)).toEqual([{ type: 'generic', aggregation: 'count_star' }]);
    expect(withVisualization(table, 'scoreCard', columns).dimensions).toEqual([]);
  });

  it('three dimensions switched to a bar chart are applied as the first one only', () => {
    const three = { ...table, dimensions: columns.map((c, i) => ({ id: String(i), value: { column: c, typeCategory: 'categorical' as const } })) };
    const applied = transformSelectConfig(withVisualization(three, 'bar', columns), 'postgresql');
    expect(applied.dimensions.map((d) => d.value.column.name)).toEqual(['region']);
  });

  it('a new date range takes the first temporal column, and "none" drops the comparison', () => {
    const ranged = withDateRange(table, { type: 'last_7_days', timezone: 'Etc/UTC' }, columns);
    expect(ranged.dateRange).toMatchObject({ type: 'last_7_days', column: { name: 'created_at' }, compareTo: { type: 'none' } });
    const compared = { ...ranged, dateRange: { ...ranged.dateRange, compareTo: { type: 'previousYear' as const } } } as SelectConfig;
    expect(withDateRange(compared, { type: 'none' }, columns).dateRange).toEqual({ type: 'none', compareTo: { type: 'none' }, timezone: undefined });
  });
});
