// The query builder's defaults and edits of a select configuration and its
// filters: what a new filter, dimension or metric starts as, what a change of
// visualization or date range brings along, and how typing applies a filter.
import {
  filterInputKind,
  logicalTypeToCategory,
  randomId,
  visualizations,
  type ColumnValue,
  type Dimension,
  type Filter,
  type FilterComparator,
  type LogicalColumn,
  type Metric,
  type MetricSelection,
  type SelectConfig,
  type Visualization,
  type VisualizationType
} from '@veltrane/shared';

/** An empty column of type "other", for a table without columns. */
export const emptyColumn = (): LogicalColumn => ({ name: '', rawType: { type: null, oid: null, is_binary: null }, logicalType: 'other' });

export function newFilter(columns: LogicalColumn[]): Filter {
  return { id: randomId(), applied: false, column: columns[0] ?? emptyColumn(), comparator: '=', value: undefined, listValues: [] };
}

/** A column as selected: its category, and for a temporal column no binning yet. */
export function columnValue(column: LogicalColumn): ColumnValue {
  const typeCategory = logicalTypeToCategory(column.logicalType);
  return typeCategory === 'temporal' ? { column, typeCategory, binning: { type: 'date', by: 'no binning' } } : { column, typeCategory };
}

/** A changed column or category: temporal values get "no binning", others none. */
export function withColumnOrCategory(value: ColumnValue, change: { column?: LogicalColumn; typeCategory?: ColumnValue['typeCategory'] }): ColumnValue {
  const column = change.column ?? value.column;
  const typeCategory = change.typeCategory ?? (change.column ? logicalTypeToCategory(change.column.logicalType) : value.typeCategory);
  return typeCategory === 'temporal' ? { column, typeCategory, binning: { type: 'date', by: 'no binning' } } : { column, typeCategory };
}

export function defaultDimension(columns: LogicalColumn[]): Dimension {
  const first = columns[0];
  return { id: randomId(), value: first ? columnValue(first) : { column: emptyColumn(), typeCategory: 'categorical' } };
}

export const countOfRows = (): MetricSelection => ({ type: 'generic', aggregation: 'count_star' });
export const defaultMetric = (): Metric => ({ id: randomId(), value: countOfRows() });

/** A metric on a column: its category, no aggregation; a temporal one with no binning. */
export function columnMetric(column: LogicalColumn): MetricSelection {
  const v = columnValue(column);
  return { type: 'column_specific', column, typeCategory: v.typeCategory, ...(v.binning ? { binning: v.binning } : {}) };
}

export function visualizationFor(type: VisualizationType, previous: Visualization): Visualization {
  if (type === 'bar') return { type, stackBars: previous.type === 'bar' ? previous.stackBars : true };
  if (type === 'scoreCard') return { type, invertColors: previous.type === 'scoreCard' ? previous.invertColors : false };
  return { type };
}

/** A new visualization brings a dimension and a count of rows when it needs them and has none. */
export function withVisualization(config: SelectConfig, type: VisualizationType, columns: LogicalColumn[]): SelectConfig {
  const info = visualizations[type];
  const dimensions = info.dimensions === 'exactlyOne' && config.dimensions.length === 0 ? [defaultDimension(columns)] : config.dimensions;
  const metrics = info.metrics !== 'any' && config.metrics.length === 0 ? [defaultMetric()] : config.metrics;
  return { ...config, visualization: visualizationFor(type, config.visualization), dimensions, metrics };
}

/** The column a date range gets when it has none: the first temporal column, else the first column. */
export function defaultDateRangeColumn(columns: LogicalColumn[]): LogicalColumn {
  return columns.find((c) => logicalTypeToCategory(c.logicalType) === 'temporal') ?? columns[0] ?? emptyColumn();
}

/** The picker's range as the configuration's: "none" drops the comparison; a new range gets a column. */
export function withDateRange(
  config: SelectConfig,
  range: { type: string } & Record<string, unknown>,
  columns: LogicalColumn[]
): SelectConfig {
  if (range.type === 'none') return { ...config, dateRange: { type: 'none', compareTo: { type: 'none' }, timezone: range.timezone as string | undefined } };
  const before = config.dateRange;
  const column = (range.column as LogicalColumn | undefined) ?? (before.type !== 'none' ? before.column : defaultDateRangeColumn(columns));
  const compareTo = before.type !== 'none' ? before.compareTo : { type: 'none' as const };
  return { ...config, dateRange: { ...range, column, compareTo } as SelectConfig['dateRange'] };
}

/** Typing into a value filter: a non-empty text applies it, an empty one un-applies it. */
export const typedFilterValue = (f: Filter, text: string): Filter => ({ ...f, value: text, applied: text !== '' });

/** Backspace in an empty field of an applied filter (set to the empty string) un-applies it. */
export const backspaceInEmptyField = (f: Filter): Filter => (f.applied && (f.value ?? '') === '' ? { ...f, applied: false } : f);

export const setToEmptyString = (f: Filter): Filter => ({ ...f, value: '', applied: true });
export const setToEmptyList = (f: Filter): Filter => ({ ...f, listValues: [], applied: true });

export function changedListValues(f: Filter, list: string[]): Filter {
  if (JSON.stringify(list) === JSON.stringify(f.listValues)) return f;
  return { ...f, listValues: list, applied: list.length > 0 };
}

/** A list comparator clears the value, any other the list. */
export function withComparator(f: Filter, comparator: FilterComparator): Filter {
  const kind = filterInputKind(comparator);
  return kind === 'list' ? { ...f, comparator, value: undefined } : { ...f, comparator, listValues: [] };
}

export const comparisonOptions = [
  { value: 'none', label: 'None' },
  { value: 'previousPeriod', label: 'Previous period' },
  { value: 'previousYear', label: 'Previous year' }
] as const;

export const aggregationLabels = { count: 'Count', count_distinct: 'Count distinct', sum: 'Sum', avg: 'Avg', min: 'Min', max: 'Max' } as const;
/** In the order the category select offers them. */
export const typeCategoryLabels = { categorical: 'Categorical', numeric: 'Numeric', temporal: 'Datetime' } as const;
export const timeUnitLabels = { day: 'Day', month: 'Month', quarter: 'Quarter', year: 'Year' } as const;
