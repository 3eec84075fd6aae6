// The assistant's reduced form of select configurations and filters: columns by
// name only, no ids, "none" values as null. Converts both ways.

import { columnKey, type LogicalColumn } from './column';
import { isQuickDateRangeType, type DateTimeJson, type QuickDateRangeType } from './dates';
import { filterComparators, filterInputKind, randomId, type Filter, type FilterComparator } from './filter';
import { err, ok, type Result } from './result';
import {
  aggregations,
  binningUnit,
  isDateBinningUnit,
  visualizationTypes,
  type Aggregation,
  type Binning,
  type ColumnValue,
  type CompareToType,
  type DateBinningUnit,
  type DateRangeWithColumn,
  type Dimension,
  type Metric,
  type SelectConfig,
  type Visualization
} from './select-config';
import { DEFAULT_TIMEZONE } from './timezone';

export type BinningForAi = DateBinningUnit | null;
export interface ColumnRefForAi {
  columnName: string;
  binning: BinningForAi;
}
export type MetricForAi =
  | { type: 'generic'; aggregation: 'count_star'; breakdown: ColumnRefForAi | null }
  | { type: 'column_specific'; columnName: string; aggregation: Aggregation | null; binning: BinningForAi; breakdown: ColumnRefForAi | null };
export type CompareToForAi = Exclude<CompareToType, 'none'> | null;
export type DateRangeForAi =
  | null
  | { columnName: string; compareTo: CompareToForAi; timezone: string | null; start: DateTimeJson; end: DateTimeJson }
  | { type: QuickDateRangeType; timezone?: string; columnName: string; compareTo: CompareToForAi }
  | { type: 'matchesInput'; inputName: string; columnName: string; compareTo: CompareToForAi };
export interface SelectConfigForAi {
  visualization: Visualization;
  metrics: MetricForAi[];
  dimensions: ColumnRefForAi[];
  dateRange: DateRangeForAi;
}

const nameOf = (c: LogicalColumn) => columnKey(c);
const binningForAi = (b: Binning | undefined): BinningForAi => binningUnit(b) ?? null;
const refForAi = (v: ColumnValue | undefined): ColumnRefForAi | null => (v ? { columnName: nameOf(v.column), binning: binningForAi(v.binning) } : null);
const compareToForAi = (t: CompareToType): CompareToForAi => (t === 'none' ? null : t);

export function selectConfigToSelectConfigForAi(config: SelectConfig): SelectConfigForAi {
  const metrics = config.metrics.map(({ value: m }): MetricForAi =>
    m.type === 'generic'
      ? { type: 'generic', aggregation: 'count_star', breakdown: refForAi(m.breakdown) }
      : {
          type: 'column_specific',
          columnName: nameOf(m.column),
          aggregation: m.aggregation ?? null,
          binning: binningForAi(m.binning),
          breakdown: refForAi(m.breakdown)
        }
  );
  const range = config.dateRange;
  let dateRange: DateRangeForAi;
  if (range.type === 'none') dateRange = null;
  else if (range.type === 'fixedCustomRange')
    dateRange = {
      columnName: nameOf(range.column),
      compareTo: compareToForAi(range.compareTo.type),
      timezone: range.timezone ?? null,
      start: range.from,
      end: range.to
    };
  else {
    const { column, compareTo, ...rest } = range;
    dateRange = { ...rest, columnName: nameOf(column), compareTo: compareToForAi(compareTo.type) } as DateRangeForAi;
  }
  return {
    visualization: config.visualization,
    metrics,
    dimensions: config.dimensions.map((d) => refForAi(d.value)!),
    dateRange
  };
}

export type ColumnResolver = (ref: ColumnRefForAi) => Result<ColumnValue, string>;

export function dataTableAiCompletionToSelectConfig(ai: SelectConfigForAi, resolve: ColumnResolver): Result<SelectConfig, string> {
  const metrics: Metric[] = [];
  for (const m of ai.metrics) {
    let breakdown: ColumnValue | undefined;
    if (m.breakdown) {
      const b = resolve(m.breakdown);
      if (!b.ok) return b;
      breakdown = b.data;
    }
    if (m.type === 'generic') {
      metrics.push({ id: randomId(), value: breakdown ? { type: 'generic', aggregation: 'count_star', breakdown } : { type: 'generic', aggregation: 'count_star' } });
      continue;
    }
    const c = resolve({ columnName: m.columnName, binning: m.binning });
    if (!c.ok) return c;
    const value: Metric['value'] = { type: 'column_specific', ...c.data };
    if (m.aggregation) value.aggregation = m.aggregation;
    if (breakdown) value.breakdown = breakdown;
    metrics.push({ id: randomId(), value });
  }
  const dimensions: Dimension[] = [];
  for (const d of ai.dimensions) {
    const c = resolve(d);
    if (!c.ok) return c;
    dimensions.push({ id: randomId(), value: c.data });
  }
  const r = ai.dateRange;
  let dateRange: DateRangeWithColumn;
  if (!r) dateRange = { type: 'none', compareTo: { type: 'none' } };
  else {
    const c = resolve({ columnName: r.columnName, binning: null });
    if (!c.ok) return c;
    const compareTo = { type: (r.compareTo ?? 'none') as CompareToType };
    const column = c.data.column;
    if ('inputName' in r) dateRange = { type: 'matchesInput', inputName: r.inputName, column, compareTo };
    else if ('start' in r)
      dateRange = { type: 'fixedCustomRange', from: r.start, to: r.end, timezone: r.timezone ?? DEFAULT_TIMEZONE, column, compareTo };
    else dateRange = { type: r.type, timezone: r.timezone || DEFAULT_TIMEZONE, column, compareTo };
  }
  return ok({ visualization: ai.visualization, metrics, dimensions, dateRange });
}

export type FilterForAi = { columnName: string; comparator: FilterComparator; value?: string; listValues?: string[] };

export function filtersToFiltersForAi(filters: readonly Filter[]): FilterForAi[] {
  return filters.map((f) => {
    const base = { columnName: nameOf(f.column), comparator: f.comparator };
    const kind = filterInputKind(f.comparator);
    if (kind === 'list') return { ...base, listValues: f.listValues };
    if (kind === 'value') return { ...base, value: f.value ?? '' };
    return base;
  });
}

export function filtersForAiToFilters(filters: readonly FilterForAi[], columns: readonly LogicalColumn[]): Result<Filter[], string> {
  const out: Filter[] = [];
  for (const f of filters) {
    const column = columns.find((c) => nameOf(c) === f.columnName) ?? columns.find((c) => c.name === f.columnName);
    if (!column) return err(`Column ${f.columnName} not found in table columns`);
    const kind = filterInputKind(f.comparator);
    const filter: Filter = { id: randomId(), applied: true, column, comparator: f.comparator, listValues: [] };
    if (kind === 'list') filter.listValues = f.listValues ?? [];
    if (kind === 'value') filter.value = f.value;
    out.push(filter);
  }
  return ok(out);
}


// ---- reading the assistant's proposals ----

type Read<T> = { success: true; data: T } | { success: false; error: string };
const bad = (error: string): { success: false; error: string } => ({ success: false, error });
const good = <T>(data: T): Read<T> => ({ success: true, data });
const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

function readBinning(v: unknown, path: string): Read<BinningForAi> {
  if (v === undefined || v === null) return good(null);
  return isDateBinningUnit(v) ? good(v) : bad(`${path}.binning is invalid`);
}

function readRef(v: unknown, path: string): Read<ColumnRefForAi> {
  if (!isRecord(v) || typeof v.columnName !== 'string') return bad(`${path}.columnName must be text`);
  const binning = readBinning(v.binning, path);
  return binning.success ? good({ columnName: v.columnName, binning: binning.data }) : binning;
}

function readMetric(v: unknown, path: string): Read<MetricForAi> {
  if (!isRecord(v)) return bad(`${path} must be an object`);
  let breakdown: ColumnRefForAi | null = null;
  if (v.breakdown !== undefined && v.breakdown !== null) {
    const b = readRef(v.breakdown, `${path}.breakdown`);
    if (!b.success) return b;
    breakdown = b.data;
  }
  if (v.type === 'generic') return v.aggregation === 'count_star' ? good({ type: 'generic', aggregation: 'count_star', breakdown }) : bad(`${path}.aggregation must be count_star`);
  if (v.type !== 'column_specific') return bad(`${path}.type is invalid`);
  const ref = readRef(v, path);
  if (!ref.success) return ref;
  const aggregation = v.aggregation ?? null;
  if (aggregation !== null && !(aggregations as readonly unknown[]).includes(aggregation)) return bad(`${path}.aggregation is invalid`);
  return good({ type: 'column_specific', columnName: ref.data.columnName, aggregation: aggregation as Aggregation | null, binning: ref.data.binning, breakdown });
}

const isWhole = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v);
function readDateTime(v: unknown, path: string): Read<DateTimeJson> {
  if (!isRecord(v) || !['year', 'month', 'day', 'hour', 'minute', 'second'].every((k) => isWhole(v[k]))) return bad(`${path} must be a date-time of whole numbers`);
  const { year, month, day, hour, minute, second } = v as unknown as DateTimeJson;
  return good({ year, month, day, hour, minute, second });
}

function readDateRange(v: unknown): Read<DateRangeForAi> {
  if (v === undefined || v === null) return good(null);
  if (!isRecord(v) || typeof v.columnName !== 'string') return bad('dateRange.columnName must be text');
  const compareTo = v.compareTo ?? null;
  if (compareTo !== null && compareTo !== 'previousPeriod' && compareTo !== 'previousYear') return bad('dateRange.compareTo is invalid');
  const base = { columnName: v.columnName, compareTo: compareTo as CompareToForAi };
  if (v.type === 'matchesInput') return typeof v.inputName === 'string' ? good({ type: 'matchesInput', inputName: v.inputName, ...base }) : bad('dateRange.inputName must be text');
  if (v.start !== undefined) {
    const start = readDateTime(v.start, 'dateRange.start');
    if (!start.success) return start;
    const end = readDateTime(v.end, 'dateRange.end');
    if (!end.success) return end;
    if (v.timezone !== undefined && v.timezone !== null && typeof v.timezone !== 'string') return bad('dateRange.timezone must be text or null');
    return good({ ...base, timezone: (v.timezone as string | null | undefined) ?? null, start: start.data, end: end.data });
  }
  if (!isQuickDateRangeType(v.type)) return bad('dateRange.type is invalid');
  if (v.timezone !== undefined && v.timezone !== null && typeof v.timezone !== 'string') return bad('dateRange.timezone must be text or null');
  return good({ type: v.type, ...(typeof v.timezone === 'string' ? { timezone: v.timezone } : {}), ...base });
}

function readVisualization(v: unknown): Read<Visualization> {
  if (!isRecord(v) || !(visualizationTypes as readonly unknown[]).includes(v.type)) return bad('visualization.type is invalid');
  if (v.type === 'bar') return good({ type: 'bar', stackBars: typeof v.stackBars === 'boolean' ? v.stackBars : true });
  if (v.type === 'scoreCard') return good({ type: 'scoreCard', invertColors: typeof v.invertColors === 'boolean' ? v.invertColors : false });
  return good({ type: v.type as 'table' | 'line' | 'pie' | 'scatter' });
}

/** Every entry read, or (leniently) the ones that read; strictly, the first failure. */
function readList<T>(v: unknown, path: string, read: (e: unknown, path: string) => Read<T>, lenient: boolean): Read<T[]> {
  if (v === undefined || v === null) return lenient ? good([]) : bad(`${path} must be a list`);
  if (!Array.isArray(v)) return lenient ? good([]) : bad(`${path} must be a list`);
  const out: T[] = [];
  for (const [i, e] of v.entries()) {
    const r = read(e, `${path}[${i}]`);
    if (r.success) out.push(r.data);
    else if (!lenient) return r;
  }
  return good(out);
}

function readFilter(v: unknown, path: string): Read<FilterForAi> {
  if (!isRecord(v) || typeof v.columnName !== 'string') return bad(`${path}.columnName must be text`);
  if (!(filterComparators as readonly unknown[]).includes(v.comparator)) return bad(`${path}.comparator is invalid`);
  const comparator = v.comparator as FilterComparator;
  const kind = filterInputKind(comparator);
  if (kind === 'list')
    return Array.isArray(v.listValues) && v.listValues.every((x) => typeof x === 'string')
      ? good({ columnName: v.columnName, comparator, listValues: v.listValues as string[] })
      : bad(`${path}.listValues must be a list of text`);
  if (kind === 'value') return typeof v.value === 'string' ? good({ columnName: v.columnName, comparator, value: v.value }) : bad(`${path}.value must be text`);
  return good({ columnName: v.columnName, comparator });
}

function readSelectConfigForAi(value: unknown, lenient: boolean): Read<SelectConfigForAi & { filters: FilterForAi[] }> {
  if (!isRecord(value)) return bad('The configuration must be an object');
  const visualization = readVisualization(value.visualization);
  const metrics = readList(value.metrics, 'metrics', readMetric, lenient);
  const dimensions = readList(value.dimensions, 'dimensions', readRef, lenient);
  const dateRange = readDateRange(value.dateRange);
  const filters = readList(value.filters, 'filters', readFilter, lenient);
  if (lenient)
    return good({
      visualization: visualization.success ? visualization.data : { type: 'table' },
      metrics: metrics.success ? metrics.data : [],
      dimensions: dimensions.success ? dimensions.data : [],
      dateRange: dateRange.success ? dateRange.data : null,
      filters: filters.success ? filters.data : []
    });
  for (const r of [visualization, metrics, dimensions, dateRange, filters]) if (!r.success) return r;
  return good({
    visualization: (visualization as { data: Visualization }).data,
    metrics: (metrics as { data: MetricForAi[] }).data,
    dimensions: (dimensions as { data: ColumnRefForAi[] }).data,
    dateRange: (dateRange as { data: DateRangeForAi }).data,
    filters: (filters as { data: FilterForAi[] }).data
  });
}

/** The assistant's selection and filters of a finished proposal; any member out of form fails the read. */
export const selectConfigSchemaForAi = { safeParse: (value: unknown) => readSelectConfigForAi(value, false) };

/**
 * A proposal still being written: a missing or invalid visualization is a
 * table, invalid metrics, dimensions and filters are dropped (a missing list
 * is empty), a missing or invalid date range is none.
 */
export const partialSelectConfigSchemaForAi = { safeParse: (value: unknown) => readSelectConfigForAi(value, true) };
