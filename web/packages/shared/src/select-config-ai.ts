// The assistant's reduced form of select configurations and filters: columns by
// name only, no ids, "none" values as null. Converts both ways.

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

