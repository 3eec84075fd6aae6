// Select configurations: what a data table or chart shows of one table (a
// visualization, metrics, dimensions, a date range with an optional comparison).
// Validation collects one message per broken rule; the front end resolves the
// date range to absolute bounds before the configuration becomes SQL.

import type { LogicalColumn, TypeCategory } from './column';
import { typeCategories } from './column';
import { isQuickDateRangeType, type DateRangeBase, type DateTimeJson, type QuickDateRangeType } from './dates';
import { err, ok, type Result } from './result';
import { deepEqual } from './deep-equal';
import { sharedDbConfig, type BreakdownEngine } from './shared-db-config';

export type { BreakdownEngine };
import { DEFAULT_TIMEZONE, isValidTimezoneName } from './timezone';

export const visualizationTypes = ['table', 'line', 'bar', 'scoreCard', 'pie', 'scatter'] as const;
export type VisualizationType = (typeof visualizationTypes)[number];
export type Visualization =
  | { type: 'table' | 'line' | 'pie' | 'scatter' }
  | { type: 'bar'; stackBars: boolean }
  | { type: 'scoreCard'; invertColors: boolean };

export const aggregations = ['count', 'count_distinct', 'sum', 'avg', 'min', 'max'] as const;
export type Aggregation = (typeof aggregations)[number];

export const dateBinnings = ['no binning', 'day', 'month', 'quarter', 'year'] as const;
export type DateBinningBy = (typeof dateBinnings)[number];
export interface Binning {
  type: 'date';
  by: DateBinningBy;
}

export interface ColumnValue {
  column: LogicalColumn;
  typeCategory: TypeCategory;
  binning?: Binning;
}

export type MetricSelection =
  | { type: 'generic'; aggregation: 'count_star'; breakdown?: ColumnValue }
  | {
      type: 'column_specific';
      column: LogicalColumn;
      aggregation?: Aggregation;
      typeCategory: TypeCategory;
      binning?: Binning;
      breakdown?: ColumnValue;
    };

export interface Metric {
  id: string;
  value: MetricSelection;
}
export interface Dimension {
  id: string;
  value: ColumnValue;
}

export type CompareToType = 'none' | 'previousPeriod' | 'previousYear';
export interface CompareTo {
  type: CompareToType;
}

export type DateRangeWithColumn =
  | { type: 'none'; compareTo: { type: 'none' }; timezone?: string | null }
  | { type: QuickDateRangeType; timezone: string; column: LogicalColumn; compareTo: CompareTo }
  | {
      type: 'fixedCustomRange';
      from: DateTimeJson;
      to: DateTimeJson;
      timezone?: string | null;
      column: LogicalColumn;
      compareTo: CompareTo;
    }
  | { type: 'matchesInput'; inputName: string; column: LogicalColumn; compareTo: CompareTo };

export interface SelectConfig {
  visualization: Visualization;
  metrics: Metric[];
  dimensions: Dimension[];
  dateRange: DateRangeWithColumn;
}

export interface ComputedDateRange {
  start: string;
  end: string;
}
export type AppliedDateRange =
  | { type: 'none'; compareTo: { type: 'none' }; timezone?: string | null }
  | (Extract<DateRangeWithColumn, { type: QuickDateRangeType | 'fixedCustomRange' }> & { computedValue: ComputedDateRange });
export type AppliedSelectConfig = Omit<SelectConfig, 'dateRange'> & { dateRange: AppliedDateRange };

interface VisualizationInfo {
  label: string;
  metrics: 'any' | 'atLeastOne' | 'exactlyOne';
  dimensions: 'any' | 'exactlyOne' | 'none';
  metricLabel: string;
  addMetricLabel: string;
  dimensionLabel: string;
  breakdown: boolean;
  comparison: boolean;
}

export const visualizations: Record<VisualizationType, VisualizationInfo> = {
  table: { label: 'Table', metrics: 'any', dimensions: 'any', metricLabel: 'Metric', addMetricLabel: 'Add metric', dimensionLabel: 'Dimension', breakdown: true, comparison: true },
  line: { label: 'Line chart', metrics: 'atLeastOne', dimensions: 'exactlyOne', metricLabel: 'Y Axis', addMetricLabel: 'Add series', dimensionLabel: 'X Axis', breakdown: true, comparison: true },
  bar: { label: 'Bar chart', metrics: 'atLeastOne', dimensions: 'exactlyOne', metricLabel: 'Y Axis', addMetricLabel: 'Add series', dimensionLabel: 'X Axis', breakdown: true, comparison: true },
  scoreCard: { label: 'Score card', metrics: 'exactlyOne', dimensions: 'none', metricLabel: 'Metric', addMetricLabel: 'Add metric', dimensionLabel: 'Dimension', breakdown: false, comparison: true },
  pie: { label: 'Pie chart', metrics: 'exactlyOne', dimensions: 'exactlyOne', metricLabel: 'Metric', addMetricLabel: 'Add metric', dimensionLabel: 'Dimension', breakdown: false, comparison: false },
  scatter: { label: 'Scatter plot', metrics: 'atLeastOne', dimensions: 'exactlyOne', metricLabel: 'Y Axis', addMetricLabel: 'Add series', dimensionLabel: 'X Axis', breakdown: true, comparison: true }
};

export const addDimensionLabel = 'Add dimension';
export const visualizationLabel = (type: VisualizationType) => visualizations[type].label;

function withExplanation(base: string, label: string, plural: boolean): string {
  const word = plural ? `${base}s` : base;
  return label === base ? word : `${word} (${label})`;
}
export const metricLabelWithExplanation = (type: VisualizationType, plural = false) =>
  withExplanation('Metric', visualizations[type].metricLabel, plural);
export const dimensionLabelWithExplanation = (type: VisualizationType, plural = false) =>
  withExplanation('Dimension', visualizations[type].dimensionLabel, plural);

export function supportsBreakdown(visualization: VisualizationType, engine: BreakdownEngine): boolean {
  return sharedDbConfig[engine].supportsBreakdown && visualizations[visualization].breakdown;
}

export function defaultSelectConfig(): SelectConfig {
  return { visualization: { type: 'table' }, metrics: [], dimensions: [], dateRange: { type: 'none', compareTo: { type: 'none' } } };
}

export function isDefaultSelectConfig(config: SelectConfig): boolean {
  return deepEqual(config, defaultSelectConfig());
}

const hasBreakdown = (m: Metric) => m.value.breakdown !== undefined;

/** Cuts a configuration to what its visualization and engine allow. */
export function transformSelectConfig(config: SelectConfig, engine: BreakdownEngine): SelectConfig {
  const info = visualizations[config.visualization.type];
  let metrics = info.metrics === 'exactlyOne' ? config.metrics.slice(0, 1) : [...config.metrics];
  const dimensions =
    info.dimensions === 'none' ? [] : info.dimensions === 'exactlyOne' ? config.dimensions.slice(0, 1) : [...config.dimensions];
  if (!sharedDbConfig[engine].supportsBreakdown)
    metrics = metrics.map((m) => {
      if (!hasBreakdown(m)) return m;
      const value = { ...m.value };
      delete value.breakdown;
      return { ...m, value };
    });
  return { ...config, metrics, dimensions };
}

export interface RefinementContext {
  addIssue(issue: { message: string }): void;
}

export interface RefineOptions {
  /** Field names of a custom range's bounds: from/to, or start/end in the assistant form. */
  rangeFields?: [string, string];
}

const RANGE_LIMITS: [keyof DateTimeJson, number, number][] = [
  ['month', 1, 12],
  ['day', 1, 31],
  ['hour', 0, 23],
  ['minute', 0, 59],
  ['second', 0, 59]
];

/** Adds one issue per broken rule. */
export function refineSelectConfig(config: SelectConfig, engine: BreakdownEngine, ctx: RefinementContext, opts: RefineOptions = {}): void {
  const type = config.visualization.type;
  const V = visualizationLabel(type);
  const M = metricLabelWithExplanation(type, true).toLowerCase();
  const M1 = metricLabelWithExplanation(type).toLowerCase();
  const D = dimensionLabelWithExplanation(type).toLowerCase();
  const add = (message: string) => ctx.addIssue({ message });
  const { metrics, dimensions } = config;

  if (type === 'scoreCard' && dimensions.length > 0) add(`There must not be any dimension for ${V} visualization`);
  if (type === 'scoreCard' && metrics.length !== 1) add(`${V} requires exactly one metric`);
  if (type !== 'table' && type !== 'scoreCard' && dimensions.length !== 1) add(`${V} visualization requires exactly one ${D}`);
  if ((type === 'bar' || type === 'line' || type === 'scatter') && metrics.length === 0) add(`${V} requires at least one metric (Y-axis)`);
  if (dimensions.length > 0 && metrics.some((m) => m.value.type === 'column_specific' && !m.value.aggregation))
    add(`All ${M} must have an aggregation when a ${D} is specified`);
  if (metrics.some(hasBreakdown)) {
    if (!sharedDbConfig[engine].supportsBreakdown)
      add(
        'Breakdown is currently only supported by DuckDB connections.\n\nAs a workaround, you can use two notebook blocks. One to get the data from your database, then another using DuckDB to do the breakdown.'
      );
    if (!supportsBreakdown(type, engine)) add(`Breakdown not supported by visualization type \`${V}\``);
    if (dimensions.length === 0 && metrics.length > 1)
      add(`When a breakdown is configured, you must either select only one ${M1} or select at least one ${D}.`);
  }
  const range = config.dateRange;
  if (range.type !== 'none' && range.compareTo.type !== 'none' && !visualizations[type].comparison)
    add(`Date range "Compare To" is not allowed with ${V}.`);
  if (range.type === 'fixedCustomRange') {
    if (range.timezone !== undefined && range.timezone !== null && !isValidTimezoneName(range.timezone))
      add('dateRange.timezone must be a valid IANA timezone name or null.');
    const [fromName, toName] = opts.rangeFields ?? ['from', 'to'];
    for (const [field, value] of [[fromName, range.from], [toName, range.to]] as const)
      for (const [part, lo, hi] of RANGE_LIMITS)
        if (!(value[part] >= lo && value[part] <= hi)) add(`dateRange.${field}.${part} must be between ${lo} and ${hi} inclusive`);
  }
}

export const MAX_ISSUES_SHOWN = 99;

/** Validates a configuration for an engine; the messages of one run are joined by "; ". */
export function validateSelectConfig(value: unknown, engine: BreakdownEngine): Result<SelectConfig, string> {
  const parsed = selectConfigSchema.safeParse(value);
  if (!parsed.success) return err(parsed.error);
  const messages: string[] = [];
  refineSelectConfig(parsed.data, engine, { addIssue: ({ message }) => messages.push(message) });
  return messages.length ? err(messages.slice(0, MAX_ISSUES_SHOWN).join('; ')) : ok(parsed.data);
}

// ---- structural reading of stored configurations ----

type Parse<T> = { success: true; data: T } | { success: false; error: string };
const fail = (error: string): { success: false; error: string } => ({ success: false, error });
const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const isInt = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v);

function parseColumn(v: unknown, path: string): Parse<LogicalColumn> {
  if (!isObj(v) || typeof v.name !== 'string' || typeof v.logicalType !== 'string' || !isObj(v.rawType))
    return fail(`${path} must be a column`);
  if (v.mappedName !== undefined && typeof v.mappedName !== 'string') return fail(`${path}.mappedName must be text`);
  return { success: true, data: v as unknown as LogicalColumn };
}

function parseBinning(v: unknown, path: string): Parse<Binning | undefined> {
  if (v === undefined) return { success: true, data: undefined };
  if (!isObj(v) || v.type !== 'date' || !(dateBinnings as readonly unknown[]).includes(v.by)) return fail(`${path} is not a binning`);
  return { success: true, data: { type: 'date', by: v.by as DateBinningBy } };
}

function parseColumnValue(v: unknown, path: string): Parse<ColumnValue> {
  if (!isObj(v)) return fail(`${path} must be an object`);
  const column = parseColumn(v.column, `${path}.column`);
  if (!column.success) return column;
  if (!(typeCategories as readonly unknown[]).includes(v.typeCategory)) return fail(`${path}.typeCategory is invalid`);
  const binning = parseBinning(v.binning, `${path}.binning`);
  if (!binning.success) return binning;
  const out: ColumnValue = { column: column.data, typeCategory: v.typeCategory as TypeCategory };
  if (binning.data) out.binning = binning.data;
  return { success: true, data: out };
}

function parseMetric(v: unknown, path: string): Parse<Metric> {
  if (!isObj(v) || typeof v.id !== 'string' || !isObj(v.value)) return fail(`${path} must be a metric`);
  const m = v.value;
  let breakdown: ColumnValue | undefined;
  if (m.breakdown !== undefined) {
    const b = parseColumnValue(m.breakdown, `${path}.value.breakdown`);
    if (!b.success) return b;
    breakdown = b.data;
  }
  if (m.type === 'generic') {
    if (m.aggregation !== 'count_star') return fail(`${path}.value.aggregation must be count_star`);
    const value: MetricSelection = { type: 'generic', aggregation: 'count_star' };
    if (breakdown) value.breakdown = breakdown;
    return { success: true, data: { id: v.id, value } };
  }
  if (m.type !== 'column_specific') return fail(`${path}.value.type is invalid`);
  const cv = parseColumnValue(m, `${path}.value`);
  if (!cv.success) return cv;
  if (m.aggregation !== undefined && !(aggregations as readonly unknown[]).includes(m.aggregation))
    return fail(`${path}.value.aggregation is invalid`);
  const value: MetricSelection = { type: 'column_specific', ...cv.data };
  if (m.aggregation !== undefined) value.aggregation = m.aggregation as Aggregation;
  if (breakdown) value.breakdown = breakdown;
  return { success: true, data: { id: v.id, value } };
}

function parseDateTime(v: unknown, path: string): Parse<DateTimeJson> {
  if (!isObj(v) || !['year', 'month', 'day', 'hour', 'minute', 'second'].every((k) => isInt(v[k])))
    return fail(`${path} must be a date-time of whole numbers`);
  const { year, month, day, hour, minute, second } = v as unknown as DateTimeJson;
  return { success: true, data: { year, month, day, hour, minute, second } };
}

function parseCompareTo(v: unknown, path: string): Parse<CompareTo> {
  if (!isObj(v) || !['none', 'previousPeriod', 'previousYear'].includes(v.type as string)) return fail(`${path} is invalid`);
  return { success: true, data: { type: v.type as CompareToType } };
}

function parseDateRange(v: unknown): Parse<DateRangeWithColumn> {
  const path = 'dateRange';
  if (!isObj(v)) return fail(`${path} must be an object`);
  const tz = v.timezone;
  if (tz !== undefined && tz !== null && typeof tz !== 'string') return fail(`${path}.timezone must be text`);
  if (v.type === 'none') {
    const out: DateRangeWithColumn = { type: 'none', compareTo: { type: 'none' } };
    if (tz !== undefined) out.timezone = tz as string | null;
    return { success: true, data: out };
  }
  const column = parseColumn(v.column, `${path}.column`);
  if (!column.success) return column;
  const compareTo = parseCompareTo(v.compareTo, `${path}.compareTo`);
  if (!compareTo.success) return compareTo;
  if (isQuickDateRangeType(v.type))
    return { success: true, data: { type: v.type, timezone: (tz as string) || DEFAULT_TIMEZONE, column: column.data, compareTo: compareTo.data } };
  if (v.type === 'fixedCustomRange') {
    const from = parseDateTime(v.from, `${path}.from`);
    if (!from.success) return from;
    const to = parseDateTime(v.to, `${path}.to`);
    if (!to.success) return to;
    const out: DateRangeWithColumn = { type: 'fixedCustomRange', from: from.data, to: to.data, column: column.data, compareTo: compareTo.data };
    if (tz !== undefined) out.timezone = tz as string | null;
    return { success: true, data: out };
  }
  if (v.type === 'matchesInput') {
    if (typeof v.inputName !== 'string') return fail(`${path}.inputName must be text`);
    return { success: true, data: { type: 'matchesInput', inputName: v.inputName, column: column.data, compareTo: compareTo.data } };
  }
  return fail(`${path}.type is invalid`);
}

function parseVisualization(v: unknown): Parse<Visualization> {
  if (!isObj(v) || !(visualizationTypes as readonly unknown[]).includes(v.type)) return fail('visualization.type is invalid');
  if (v.type === 'bar') return { success: true, data: { type: 'bar', stackBars: typeof v.stackBars === 'boolean' ? v.stackBars : true } };
  if (v.type === 'scoreCard')
    return { success: true, data: { type: 'scoreCard', invertColors: typeof v.invertColors === 'boolean' ? v.invertColors : false } };
  return { success: true, data: { type: v.type as 'table' | 'line' | 'pie' | 'scatter' } };
}

function parseList<T>(v: unknown, path: string, item: (x: unknown, p: string) => Parse<T>): Parse<T[]> {
  if (!Array.isArray(v)) return fail(`${path} must be a list`);
  const out: T[] = [];
  for (const [i, x] of v.entries()) {
    const r = item(x, `${path}.${i}`);
    if (!r.success) return r;
    out.push(r.data);
  }
  return { success: true, data: out };
}

/** Reads a stored configuration, filling defaults; refuses anything of the wrong shape. */
export const selectConfigSchema = {
  safeParse(v: unknown): Parse<SelectConfig> {
    if (!isObj(v)) return fail('select configuration must be an object');
    const visualization = parseVisualization(v.visualization);
    if (!visualization.success) return visualization;
    const metrics = parseList(v.metrics, 'metrics', parseMetric);
    if (!metrics.success) return metrics;
    const dimensions = parseList(v.dimensions, 'dimensions', (x, p) => {
      if (!isObj(x) || typeof x.id !== 'string') return fail(`${p} must be a dimension`);
      const value = parseColumnValue(x.value, `${p}.value`);
      return value.success ? { success: true, data: { id: x.id, value: value.data } } : value;
    });
    if (!dimensions.success) return dimensions;
    const dateRange = parseDateRange(v.dateRange);
    if (!dateRange.success) return dateRange;
    return {
      success: true,
      data: { visualization: visualization.data, metrics: metrics.data, dimensions: dimensions.data, dateRange: dateRange.data }
    };
  }
};

/** A binning that groups by a date unit. */
export type DateBinningUnit = Exclude<DateBinningBy, 'no binning'>;
export const isDateBinningUnit = (u: unknown): u is DateBinningUnit => u !== 'no binning' && (dateBinnings as readonly unknown[]).includes(u);

/** The date unit of a binning, or nothing for no binning. */
export function binningUnit(b: Binning | undefined): DateBinningUnit | undefined {
  return b && b.by !== 'no binning' ? b.by : undefined;
}
