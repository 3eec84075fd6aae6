// Small configurations and columns shared by the SQL tests.
import type { LogicalColumn, LogicalType, TypeCategory } from '../../src/column';
import type { Filter, FilterComparator } from '../../src/filter';
import type { AppliedSelectConfig, ColumnValue, Metric, Dimension, DateBinningBy } from '../../src/select-config';

export const col = (name: string, logicalType: LogicalType, type?: string): LogicalColumn => ({
  name,
  rawType: { type: type ?? null },
  logicalType
});

export const temporalDim = (column: LogicalColumn, by: DateBinningBy, id = 'd1'): Dimension => ({
  id,
  value: { column, typeCategory: 'temporal', binning: { type: 'date', by } }
});
export const categoricalDim = (column: LogicalColumn, id = 'd2'): Dimension => ({
  id,
  value: { column, typeCategory: 'categorical' }
});
export const metric = (
  column: LogicalColumn,
  aggregation?: 'sum' | 'count' | 'avg' | 'min' | 'max' | 'count_distinct',
  breakdown?: ColumnValue,
  id = 'm1',
  typeCategory: TypeCategory = 'numeric'
): Metric => {
  const value: Metric['value'] = { type: 'column_specific', column, typeCategory };
  if (aggregation) value.aggregation = aggregation;
  if (breakdown) value.breakdown = breakdown;
  return { id, value };
};
export const countRows = (breakdown?: ColumnValue, id = 'm0'): Metric => ({
  id,
  value: breakdown ? { type: 'generic', aggregation: 'count_star', breakdown } : { type: 'generic', aggregation: 'count_star' }
});

export const noRange: AppliedSelectConfig['dateRange'] = { type: 'none', compareTo: { type: 'none' } };

export const filter = (column: LogicalColumn, comparator: FilterComparator, value?: string | null, listValues: string[] = []): Filter => ({
  id: Math.random().toString(36).slice(2),
  applied: true,
  column,
  comparator,
  value,
  listValues
});
