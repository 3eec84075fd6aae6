// The assistant's reduced form of select configurations and filters: columns by
// name only, no ids, "none" values as null. Converts both ways and reads partial
// assistant output leniently.

import { columnKey, type LogicalColumn } from './column';
import { isQuickDateRangeType, type DateTimeJson, type QuickDateRangeType } from './dates';
import { filterInputKind, randomId, type Filter, type FilterComparator } from './filter';
import { err, ok, type Result } from './result';
import {
  aggregations,
  binningUnit,
  visualizationTypes,
  type Aggregation,
  type Binning,
  type ColumnValue,
  type CompareToType,
  type DateRangeWithColumn,
  type Dimension,
  type Metric,
  type SelectConfig,
  type Visualization
} from './select-config';
import type { DateUnit } from './sql-builder';
import { DEFAULT_TIMEZONE } from './timezone';

export type BinningForAi = DateUnit | null;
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

// ---- lenient reading of partial assistant output ----

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const BIN_UNITS = ['day', 'month', 'quarter', 'year'];
const isBinning = (v: unknown): v is BinningForAi => v === null || v === undefined || BIN_UNITS.includes(v as string);
const isRef = (v: unknown): v is ColumnRefForAi => isObj(v) && typeof v.columnName === 'string' && isBinning(v.binning);
const isCompare = (v: unknown) => v === null || v === undefined || v === 'previousPeriod' || v === 'previousYear';
const isDateTime = (v: unknown): v is DateTimeJson =>
  isObj(v) && ['year', 'month', 'day', 'hour', 'minute', 'second'].every((k) => Number.isInteger(v[k]));

function readRef(v: unknown): ColumnRefForAi {
  const r = v as Record<string, unknown>;
  return { columnName: r.columnName as string, binning: (r.binning ?? null) as BinningForAi };
}

function readMetric(v: unknown): MetricForAi | undefined {
  if (!isObj(v)) return undefined;
  const breakdown = v.breakdown === null || v.breakdown === undefined ? null : isRef(v.breakdown) ? readRef(v.breakdown) : undefined;
  if (breakdown === undefined) return undefined;
  if (v.type === 'generic' && v.aggregation === 'count_star') return { type: 'generic', aggregation: 'count_star', breakdown };
  if (v.type !== 'column_specific' || typeof v.columnName !== 'string' || !isBinning(v.binning)) return undefined;
  const aggregation = v.aggregation ?? null;
  if (aggregation !== null && !(aggregations as readonly unknown[]).includes(aggregation)) return undefined;
  return { type: 'column_specific', columnName: v.columnName, aggregation: aggregation as Aggregation | null, binning: (v.binning ?? null) as BinningForAi, breakdown };
}

function readDateRange(v: unknown): DateRangeForAi {
  if (!isObj(v) || typeof v.columnName !== 'string' || !isCompare(v.compareTo)) return null;
  const compareTo = (v.compareTo ?? null) as CompareToForAi;
  if (typeof v.inputName === 'string') return { type: 'matchesInput', inputName: v.inputName, columnName: v.columnName, compareTo };
  if (v.start !== undefined) {
    if (!isDateTime(v.start) || !isDateTime(v.end)) return null;
    const timezone = typeof v.timezone === 'string' ? v.timezone : null;
    return { columnName: v.columnName, compareTo, timezone, start: v.start, end: v.end };
  }
  if (!isQuickDateRangeType(v.type)) return null;
  const range: DateRangeForAi = { type: v.type, columnName: v.columnName, compareTo };
  if (typeof v.timezone === 'string') range.timezone = v.timezone;
  return range;
}

function readVisualization(v: unknown): Visualization {
  if (!isObj(v) || !(visualizationTypes as readonly unknown[]).includes(v.type)) return { type: 'table' };
  if (v.type === 'bar') return { type: 'bar', stackBars: typeof v.stackBars === 'boolean' ? v.stackBars : true };
  if (v.type === 'scoreCard') return { type: 'scoreCard', invertColors: typeof v.invertColors === 'boolean' ? v.invertColors : false };
  return { type: v.type as 'table' };
}

export const partialSelectConfigSchemaForAi = {
  parse(v: unknown): SelectConfigForAi {
    const o = isObj(v) ? v : {};
    const list = (x: unknown) => (Array.isArray(x) ? x : []);
    return {
      visualization: readVisualization(o.visualization),
      metrics: list(o.metrics).map(readMetric).filter((m): m is MetricForAi => m !== undefined),
      dimensions: list(o.dimensions).filter(isRef).map(readRef),
      dateRange: readDateRange(o.dateRange)
    };
  }
};

