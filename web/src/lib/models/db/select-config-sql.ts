// Turns an applied select configuration, filters, a sort and a page into one query
// through the connection's SQL builder and dialect functions: column selection,
// grouping, ordering, limits, date series, comparison periods and pivots. Names are
// written through `ident`, values as bind parameters; only program-made keywords,
// positions and directions are raw text.

import {
  applyFilters,
  binningUnit,
  err,
  filterComparators,
  isSameColumn,
  logicalTypeToCategory,
  ok,
  supportsBreakdown,
  unexpected,
  visualizationLabel,
  type AppliedDateRange,
  type AppliedSelectConfig,
  type ColumnValue,
  type DateJson,
  type DbResult,
  type DbType,
  type Filter,
  type LogicalColumn,
  type TypeInfo,
  type VisualizationType
} from '@veltrane/shared';
import { diffDays } from '$lib/models/dates';
import {
  emptyFragment,
  joinFragments,
  type DateUnit,
  type EmptySqlFragment,
  type FragmentBuilderParams,
  type SafeSql,
  type SqlBuilderParams,
  type SqlFragment
} from '$lib/models/sql-builder';
import type { Breakdown, BreakdownGroupByColumn, BreakdownSelectColumn } from '$lib/models/sql-functions';

export const RESULTS_PER_PAGE = 50;

export const chartRowLimit: Record<VisualizationType, number | undefined> = {
  table: undefined,
  bar: 2000,
  line: 2000,
  scatter: 2000,
  pie: 2000,
  scoreCard: 1
};

export interface FormattedColumn {
  expr: SqlFragment;
  alias: string;
}

/** What the composition needs of the table, view or cached result it reads. */
export interface SqlEntity {
  /** Already escaped; written as raw text. */
  identifier: string;
  dbType: DbType;
  supportsFullJoin: boolean;
  /** A cached result: sorts address its columns by expression, not by position. */
  isQueryCache?: boolean;
  /**
   * A cached result's file read with each row's position in `file_row_number`
   * (escaped, raw text). A plain page of it (no filter, sort or grouping) is
   * read by position, so that only the row groups holding it are read, where
   * OFFSET reads every row before it.
   */
  rowNumberedIdentifier?: string;
  /**
   * The entity as the FROM item of a statement that may bind values, when it
   * differs from the identifier: a cached result's file by its bound path.
   */
  fromFragment?(p: FragmentBuilderParams, opts: { rowNumbers: boolean }): SqlFragment;
  formatColumns(columns: LogicalColumn[], p: FragmentBuilderParams, opts?: { typeCast?: boolean }): FormattedColumn[];
}

function fromItem(p: FragmentBuilderParams, entity: SqlEntity, rowNumbers = false): SqlFragment {
  if (entity.fromFragment) return entity.fromFragment(p, { rowNumbers });
  return p.fragment`${p.raw(rowNumbers ? entity.rowNumberedIdentifier! : entity.identifier)}`;
}

/** A table or view: each column as its escaped name, aliased by its name. */
export function tableSqlEntity(identifier: string, dbType: DbType, supportsFullJoin: boolean): SqlEntity {
  return {
    identifier,
    dbType,
    supportsFullJoin,
    formatColumns: (columns, p) => columns.map((c) => ({ expr: p.fragment`${p.ident(c.name)}`, alias: c.name }))
  };
}

export interface SortByDef {
  columnIdx: number;
  columnName: string;
  direction: 'asc' | 'desc';
}

export interface PersistConfig {
  enabled: boolean;
  limit?: number;
}

export function getLimitAndOffset(
  persist: PersistConfig | undefined,
  page: number,
  visualization: VisualizationType
): { limit?: number; offset?: number } {
  if (persist?.enabled) return { limit: persist.limit };
  const chartLimit = chartRowLimit[visualization];
  if (chartLimit !== undefined) return { limit: chartLimit, offset: 0 };
  return { limit: RESULTS_PER_PAGE, offset: Math.max(0, (page - 1) * RESULTS_PER_PAGE) };
}

export interface QueryInput {
  entity: SqlEntity;
  primaryKeys: string[];
  config: AppliedSelectConfig;
  filters: Filter[];
  sort?: SortByDef;
  limit?: number;
  offset?: number;
  allColumns: LogicalColumn[];
  /** Told when a sort cannot be applied and is dropped (crash reporting). */
  onDroppedSort?: (reason: string) => void;
}

export type Period = 'main' | 'comparison';

interface SelectCol extends BreakdownSelectColumn {}

const MAIN = '_veltrane_main_period';
const COMPARISON = '_veltrane_comparison_period';
const DATES = '_veltrane_dates';
const SUFFIX = '_comparison';

// ---- WHERE ----

// Types that may be written into SQL when a stored filter's column is no longer in the table.
const SAFE_TYPE_NAME = /^[A-Za-z_][A-Za-z0-9_]*(\s*\(\s*\d+(\s*,\s*\d+)?\s*\))?(\[\])?$/;
const MULTI_WORD_TYPES = new Set([
  'double precision', 'character varying', 'timestamp with time zone', 'timestamp without time zone',
  'time with time zone', 'time without time zone', 'bit varying'
]);
export const isSafeTypeName = (t: string) => SAFE_TYPE_NAME.test(t) || MULTI_WORD_TYPES.has(t.toLowerCase());

/** The cast type of a filter value: the live table's column type, else a stored one that passes the strict pattern. */
export function filterCastType(column: LogicalColumn, allColumns: readonly LogicalColumn[]): TypeInfo {
  const live = allColumns.find((c) => isSameColumn(c, column));
  if (live) return live.rawType;
  const { type, ...rest } = column.rawType;
  return type && isSafeTypeName(type) ? column.rawType : rest;
}

const VALUE_OPERATORS = new Set<string>(['=', '!=', '<', '>', '<=', '>=', 'LIKE', 'NOT LIKE']);

// SQLite and DuckDB have no default LIKE escape character; the others use backslash.
const LIKE_ESCAPE_CLAUSE: Record<DbType, string> = {
  postgresql: '',
  mysql: '',
  chdb: '',
  sqlite: " ESCAPE '\\'",
  duckdb: " ESCAPE '\\'"
};
export const escapeLikeText = (text: string) => text.replace(/[\\%_]/g, (c) => `\\${c}`);

const asDateJson = (iso: string): DateJson => ({ year: Number(iso.slice(0, 4)), month: Number(iso.slice(5, 7)), day: Number(iso.slice(8, 10)) });

function comparisonShift(range: AppliedDateRange): { unit: DateUnit; amount: number } {
  if (range.type === 'none') return unexpected('No comparison for an empty date range');
  if (range.compareTo.type === 'previousYear') return { unit: 'day', amount: -365 };
  switch (range.type) {
    case 'today':
    case 'yesterday':
      return { unit: 'day', amount: -1 };
    case 'last_7_days':
      return { unit: 'day', amount: -7 };
    case 'last_14_days':
      return { unit: 'day', amount: -14 };
    case 'last_30_days':
      return { unit: 'day', amount: -30 };
    case 'previous_month':
    case 'month_to_date':
      return { unit: 'month', amount: -1 };
    case 'previous_quarter':
    case 'quarter_to_date':
      return { unit: 'quarter', amount: -1 };
    // A year is 365 days: a calendar year would map Feb 28 and 29 to one day.
    case 'last_12_months':
    case 'previous_year':
    case 'year_to_date':
      return { unit: 'day', amount: -365 };
    case 'fixedCustomRange':
      return { unit: 'day', amount: -Math.max(1, 1 + diffDays(range.from, range.to)) };
  }
}

/** The temporal dimension on the date range's column, when it is date-binned. */
function dateRangeBinUnit(range: AppliedDateRange, config: AppliedSelectConfig): DateUnit | undefined {
  if (range.type === 'none') return undefined;
  const dim = config.dimensions.find((d) => d.value.typeCategory === 'temporal' && isSameColumn(d.value.column, range.column));
  return binningUnit(dim?.value.binning);
}

export function withDateDiffToComparisonDate(
  p: FragmentBuilderParams,
  range: AppliedDateRange,
  config: AppliedSelectConfig,
  date: SqlFragment
): SqlFragment {
  const { funcs } = p;
  const { unit, amount } = comparisonShift(range);
  const shifted = funcs.toDate(funcs.dateAdd(date, unit, amount));
  const bin = dateRangeBinUnit(range, config);
  return bin ? funcs.toDate(funcs.dateTrunc(shifted, bin)) : shifted;
}

export function getFilterSqlCondidion(
  p: FragmentBuilderParams,
  entity: SqlEntity,
  config: AppliedSelectConfig,
  filters: readonly Filter[],
  period: Period,
  allColumns: readonly LogicalColumn[] = []
): SqlFragment | EmptySqlFragment {
  const { fragment: f, funcs, bind, raw } = p;
  const range = config.dateRange;
  const conditions: SqlFragment[] = [];
  const format = (c: LogicalColumn) => entity.formatColumns([c], p)[0].expr;

  if (range.type !== 'none') {
    if (!range.computedValue) unexpected('Date range computed value is undefined');
    const wholeDays = range.type !== 'fixedCustomRange';
    // Whole-day ranges compare wall-clock dates of the range's zone: bind the date
    // itself, since reading a zoned bound as an instant would move it to another day.
    const bound = (text: string) => {
      const parsed = funcs.parseTimestampBestEffort(f`${bind(wholeDays ? text.slice(0, 10) : text)}`);
      const value = wholeDays ? funcs.toDate(parsed) : parsed;
      return period === 'comparison' ? withDateDiffToComparisonDate(p, range, config, value) : value;
    };
    let column = format(range.column);
    if (range.column.logicalType === 'timestampTz' && range.timezone) column = funcs.atTimezone(column, range.timezone);
    column = funcs.toDate(column);
    conditions.push(f`${column} BETWEEN ${bound(range.computedValue.start)} and ${bound(range.computedValue.end)}`);
  }

  const likeEscape = raw(LIKE_ESCAPE_CLAUSE[entity.dbType]);
  for (const filter of filters) {
    const c = format(filter.column);
    const value = filter.value ?? '';
    switch (filter.comparator) {
      case 'IN':
      case 'NOT IN': {
        if (filter.listValues.length === 0) {
          // "x IN ()" is a syntax error on most engines; an empty list matches nothing.
          conditions.push(filter.comparator === 'IN' ? funcs.false : funcs.true);
          break;
        }
        const list = joinFragments(', ', filter.listValues.map((v) => f`${bind(v)}`));
        conditions.push(f`${c} ${raw(filter.comparator)} (${list})`);
        break;
      }
      case 'Contains text (case-sensitive)':
      case 'Not contains text (case-sensitive)': {
        const op = filter.comparator.startsWith('Not') ? 'NOT LIKE' : 'LIKE';
        conditions.push(f`${c} ${raw(op)} ${bind(`%${escapeLikeText(value)}%`)}${likeEscape}`);
        break;
      }
      case 'Contains text':
      case 'Not contains text': {
        const op = filter.comparator.startsWith('Not') ? 'NOT LIKE' : 'LIKE';
        conditions.push(f`lower(${c}) ${raw(op)} ${bind(`%${escapeLikeText(value.toLowerCase())}%`)}${likeEscape}`);
        break;
      }
      case 'IS NULL':
      case 'IS NOT NULL':
        conditions.push(f`${c} ${raw(filter.comparator)}`);
        break;
      default: {
        // Written as raw text, so only the program's own operators pass.
        if (!VALUE_OPERATORS.has(filter.comparator)) unexpected(`Unknown filter comparator: ${filter.comparator}`);
        conditions.push(f`${c} ${raw(filter.comparator)} ${bind(value, filterCastType(filter.column, allColumns))}`);
      }
    }
  }
  if (conditions.length === 0) return emptyFragment;
  return f`WHERE ${joinFragments(' AND ', conditions)}`;
}

// ---- SELECT ----

const AGGREGATES = {
  count: (p: FragmentBuilderParams, c: SqlFragment) => p.fragment`count(${c})`,
  count_distinct: (p: FragmentBuilderParams, c: SqlFragment) => p.fragment`count(distinct ${c})`,
  sum: (p: FragmentBuilderParams, c: SqlFragment) => p.fragment`sum(${c})`,
  avg: (p: FragmentBuilderParams, c: SqlFragment) => p.fragment`avg(${c})`,
  min: (p: FragmentBuilderParams, c: SqlFragment) => p.fragment`min(${c})`,
  max: (p: FragmentBuilderParams, c: SqlFragment) => p.fragment`max(${c})`
};

function transformColumn(p: FragmentBuilderParams, cv: ColumnValue, expr: SqlFragment): SqlFragment {
  const { funcs } = p;
  const type = cv.column.logicalType;
  let out = expr;
  if (cv.typeCategory !== logicalTypeToCategory(type)) out = funcs.castToTypeCategory(out, type, cv.typeCategory);
  if (cv.binning) {
    if (type !== 'timestampTz' && type !== 'timestamp' && type !== 'date') out = funcs.parseTimestampBestEffort(out);
    const unit = binningUnit(cv.binning);
    if (unit) out = funcs.toDate(funcs.dateTrunc(out, unit));
  }
  return out;
}

function uniqueAliases<T extends { alias: string }>(cols: T[]): T[] {
  const taken = new Set<string>();
  return cols.map((c) => {
    let alias = c.alias;
    for (let n = 1; taken.has(alias); n++) alias = `${c.alias}_${n}`;
    taken.add(alias);
    return { ...c, alias };
  });
}

interface Selection {
  selectCols: SelectCol[];
  groupByCols: BreakdownGroupByColumn[];
  breakdowns: Breakdown[];
  summarized: boolean;
}

function buildSelection(p: FragmentBuilderParams, input: QueryInput): DbResult<Selection> {
  const { entity, config, allColumns } = input;
  const { fragment: f, ident } = p;
  const formatOne = (c: LogicalColumn) => entity.formatColumns([c], p)[0];
  const allFormatted = (): SelectCol[] =>
    entity.formatColumns(allColumns, p).map((c) => ({ fragment: c.expr, alias: c.alias, isGroupBy: false, isDateRange: false }));
  if (config.dimensions.length === 0 && config.metrics.length === 0)
    return ok({ selectCols: allFormatted(), groupByCols: [], breakdowns: [], summarized: false });

  const range = config.dateRange;
  const onRangeColumn = (c: LogicalColumn) => range.type !== 'none' && isSameColumn(c, range.column);
  const transformed = (cv: ColumnValue) => {
    const formatted = formatOne(cv.column);
    return { expr: transformColumn(p, cv, formatted.expr), alias: formatted.alias };
  };

  const groupBy = config.dimensions.map((d) => ({ ...transformed(d.value), isDateRange: onRangeColumn(d.value.column) }));
  const metricCols: SelectCol[] = [];
  const breakdowns: Breakdown[] = [];
  let aggregated = false;
  for (const { value: m } of config.metrics) {
    if (m.breakdown) {
      if (m.type === 'column_specific' && !m.aggregation)
        return err({
          code: 'other',
          message: `Breakdown requires an aggregation. Please select an aggregation for \`${m.column.mappedName ?? m.column.name}\``
        });
      const b = transformed(m.breakdown);
      let select: Breakdown['select'];
      if (m.type === 'generic') select = { alias: 'count', makeAggregate: () => f`count(*)` };
      else {
        const col = transformed(m);
        const agg = AGGREGATES[m.aggregation!];
        select = {
          fragment: col.expr,
          alias: `${m.aggregation}_${col.alias}`,
          makeAggregate: (name) => agg(p, name === undefined ? col.expr : f`${ident(name)}`)
        };
      }
      breakdowns.push({ groupBy: { fragment: b.expr, alias: b.alias }, select: { ...select, alias: `${select.alias}_by_${b.alias}` } });
      aggregated = true;
      continue;
    }
    if (m.type === 'generic') {
      metricCols.push({ fragment: f`count(*)`, alias: 'count', isGroupBy: false, isDateRange: false });
      aggregated = true;
    } else {
      const col = transformed(m);
      if (m.aggregation) {
        aggregated = true;
        metricCols.push({ fragment: AGGREGATES[m.aggregation](p, col.expr), alias: `${m.aggregation}_${col.alias}`, isGroupBy: false, isDateRange: false });
      } else metricCols.push({ fragment: col.expr, alias: col.alias, isGroupBy: false, isDateRange: false });
    }
  }
  const summarized = groupBy.length > 0 || breakdowns.length > 0 || aggregated;
  let selectCols: SelectCol[] = [
    ...groupBy.map((g) => ({ fragment: g.expr, alias: g.alias, isGroupBy: true, isDateRange: g.isDateRange })),
    ...metricCols
  ];
  if (selectCols.length === 0 && breakdowns.length === 0) selectCols = allFormatted();
  if (summarized) selectCols = uniqueAliases(selectCols);
  const groupByCols = selectCols.filter((c) => c.isGroupBy).map((c) => ({ fragment: c.fragment, alias: c.alias }));
  return ok({ selectCols, groupByCols, breakdowns, summarized });
}

// ---- clauses ----

function groupByClause(p: FragmentBuilderParams, sel: Selection): SqlFragment | EmptySqlFragment {
  if (sel.groupByCols.length === 0) return emptyFragment;
  return p.fragment`GROUP BY ${p.raw(sel.groupByCols.map((_, i) => String(i + 1)).join(', '))}`;
}

function orderByClause(p: FragmentBuilderParams, input: QueryInput, sel: Selection): SqlFragment | EmptySqlFragment {
  const { fragment: f, raw, ident } = p;
  const { sort, entity, allColumns } = input;
  // The sort comes from stored state: only a whole, non-negative position and a known direction are written.
  if (sort && Number.isInteger(sort.columnIdx) && sort.columnIdx >= 0 && (sort.direction === 'asc' || sort.direction === 'desc')) {
    if (!entity.isQueryCache) return f`ORDER BY ${raw(String(sort.columnIdx + 1))} ${raw(sort.direction)}`;
    const column = allColumns[sort.columnIdx];
    const selectsAll = sel.selectCols.length === allColumns.length && !sel.summarized;
    if (column && selectsAll) return f`ORDER BY ${entity.formatColumns([column], p, { typeCast: true })[0].expr} ${raw(sort.direction)}`;
    input.onDroppedSort?.(`Sort on column ${sort.columnIdx} dropped: the selection does not hold all columns`);
  } else if (sort) input.onDroppedSort?.(`Invalid sort dropped: ${JSON.stringify(sort)}`);
  if (!sel.summarized && input.primaryKeys.length > 0)
    return f`ORDER BY ${joinFragments(', ', input.primaryKeys.map((k) => f`${ident(k)}`))}`;
  if (sel.groupByCols.length > 0) return f`ORDER BY ${raw(sel.groupByCols.map((_, i) => String(i + 1)).join(', '))}`;
  return emptyFragment;
}

// ClickHouse lets an alias shadow the column of the same name everywhere in the
// query (WHERE, JOIN ON), and the composition aliases columns by their own names.
function queryOptions(p: FragmentBuilderParams, type: DbType): SqlFragment | EmptySqlFragment {
  return type === 'chdb' ? p.fragment`SETTINGS prefer_column_name_to_alias = 1` : emptyFragment;
}

function limitOffset(p: FragmentBuilderParams, input: QueryInput): SqlFragment[] {
  const out: SqlFragment[] = [];
  if (input.limit !== undefined && input.limit !== null) out.push(p.fragment`LIMIT ${p.bind(input.limit)}`);
  if (input.offset !== undefined && input.offset !== null) out.push(p.fragment`OFFSET ${p.bind(input.offset)}`);
  return out;
}

const present = (xs: (SqlFragment | EmptySqlFragment)[]): SqlFragment[] => xs.filter((x): x is SqlFragment => x.kind === 'fragment');
const spaced = (xs: (SqlFragment | EmptySqlFragment)[]) => joinFragments(' ', present(xs));

// ---- query ----

function breakdownChecks(p: FragmentBuilderParams, input: QueryInput, sel: Selection): DbResult<null> {
  const type = input.config.visualization.type;
  if (!p.funcs.breakdownQuery)
    return err({
      code: 'other',
      message: `Breakdown not supported by database type ${input.entity.dbType}. You may persist the query result in a notebook, then use the DuckDB session database for the breakdown.`
    });
  if (!supportsBreakdown(type, input.entity.dbType === 'chdb' ? 'clickhouse' : input.entity.dbType))
    return err({ code: 'other', message: `Breakdown not supported by visualization type \`${visualizationLabel(type)}\`.` });
  if (sel.groupByCols.length === 0 && sel.selectCols.length > 1)
    return err({ code: 'other', message: 'When a breakdown is configured, you must either select only exactly one metric or select a dimension.' });
  return ok(null);
}

export function getQuery(p: FragmentBuilderParams, input: QueryInput): DbResult<SqlFragment> {
  const filters = applyFilters(input.filters);
  // Filters come from stored documents: refuse an operator the program does not know.
  const unknown = filters.find((f) => !(filterComparators as readonly string[]).includes(f.comparator));
  if (unknown) return err({ code: 'other', message: `Unknown filter comparator: ${unknown.comparator}` });
  const selection = buildSelection(p, input);
  if (!selection.ok) return selection;
  const sel = selection.data;
  if (sel.breakdowns.length > 0) {
    const checked = breakdownChecks(p, input, sel);
    if (!checked.ok) return checked;
  }
  const { config } = input;
  const range = config.dateRange;
  const first = config.dimensions[0];
  const aligned = range.type !== 'none' && first !== undefined && isSameColumn(first.value.column, range.column);
  const seriesUnit = aligned ? binningUnit(first.value.binning) : undefined;
  const rangeSelectCol = sel.selectCols[0]?.isDateRange ? sel.selectCols[0] : undefined;
  const everyMetricAggregated = config.metrics.every((m) => m.value.type === 'generic' || m.value.aggregation);
  const comparing = range.type !== 'none' && range.compareTo.type !== 'none' && sel.summarized && everyMetricAggregated;
  const where = (period: Period) => getFilterSqlCondidion(p, input.entity, config, filters, period, input.allColumns);
  const series =
    seriesUnit && range.type !== 'none'
      ? p.funcs.dateSeries(seriesUnit, DATES, 'date', range.computedValue.start, range.computedValue.end)
      : undefined;
  const order = orderByClause(p, input, sel);
  const mainWhere = where('main');
  const byPosition = !comparing && !series && order.kind !== 'fragment' && mainWhere.kind !== 'fragment';
  if (byPosition && input.entity.rowNumberedIdentifier && !sel.summarized && sel.breakdowns.length === 0) {
    return ok(positionalPage(p, input, sel));
  }
  const tail = [order, ...limitOffset(p, input), queryOptions(p, input.entity.dbType)];
  if (comparing) return ok(comparisonQuery(p, input, sel, where, series, rangeSelectCol, tail));
  return ok(plainQuery(p, input, sel, mainWhere, series, rangeSelectCol, tail));
}

// The rows from position `offset` on, in file order. The upper bound keeps
// the scan off the row groups after the page too.
function positionalPage(p: FragmentBuilderParams, input: QueryInput, sel: Selection): SqlFragment {
  const { fragment: f, ident } = p;
  if (sel.selectCols.length === 0) unexpected('Nothing to select');
  const cols = joinFragments(', ', sel.selectCols.map((c) => f`${c.fragment} AS ${ident(c.alias)}`));
  const offset = input.offset ?? 0;
  const hasLimit = input.limit !== undefined && input.limit !== null;
  const bounds = present([
    offset > 0 ? f`file_row_number >= ${p.bind(offset)}` : emptyFragment,
    hasLimit ? f`file_row_number < ${p.bind(offset + input.limit!)}` : emptyFragment
  ]);
  const where = bounds.length > 0 ? f`WHERE ${joinFragments(' AND ', bounds)}` : emptyFragment;
  return spaced([f`SELECT ${cols} FROM ${fromItem(p, input.entity, true)}`, where, hasLimit ? f`LIMIT ${p.bind(input.limit!)}` : emptyFragment]);
}

function plainQuery(
  p: FragmentBuilderParams,
  input: QueryInput,
  sel: Selection,
  where: SqlFragment | EmptySqlFragment,
  series: SqlFragment | undefined,
  rangeSelectCol: SelectCol | undefined,
  tail: (SqlFragment | EmptySqlFragment)[]
): SqlFragment {
  const { fragment: f, ident, raw, funcs } = p;
  const entity = fromItem(p, input.entity);
  let body: SqlFragment;
  if (sel.breakdowns.length > 0) {
    body = funcs.breakdownQuery!({
      selectCols: sel.selectCols,
      groupByCols: sel.groupByCols,
      breakdowns: sel.breakdowns,
      entityIdentifier: input.entity.identifier,
      where
    });
  } else if (series) {
    if (!rangeSelectCol) unexpected('No date range select column found');
    const cols = joinFragments(
      ', ',
      sel.selectCols.map((c) => (c === rangeSelectCol ? f`${raw(DATES)}.date AS ${ident(c.alias)}` : f`${c.fragment} AS ${ident(c.alias)}`))
    );
    body = f`WITH ${series}\n${spaced([
      f`SELECT ${cols} FROM ${raw(DATES)} LEFT JOIN ${entity} ON ${raw(DATES)}.date = ${funcs.toDate(rangeSelectCol.fragment)}`,
      where,
      groupByClause(p, sel)
    ])}`;
  } else {
    if (sel.selectCols.length === 0) unexpected('Nothing to select');
    const cols = joinFragments(', ', sel.selectCols.map((c) => f`${c.fragment} AS ${ident(c.alias)}`));
    body = spaced([f`SELECT ${cols} FROM ${entity}`, where, groupByClause(p, sel)]);
  }
  return spaced([body, ...tail]);
}

function comparisonQuery(
  p: FragmentBuilderParams,
  input: QueryInput,
  sel: Selection,
  where: (period: Period) => SqlFragment | EmptySqlFragment,
  series: SqlFragment | undefined,
  rangeSelectCol: SelectCol | undefined,
  tail: (SqlFragment | EmptySqlFragment)[]
): SqlFragment {
  const { fragment: f, ident, raw, funcs } = p;
  const { config, entity } = input;
  const range = config.dateRange;
  const main = (alias: string) => f`${raw(MAIN)}.${ident(alias)}`;
  const comp = (alias: string) => f`${raw(COMPARISON)}.${ident(alias + SUFFIX)}`;
  const datesDate = f`${raw(DATES)}.date`;
  const shift = (d: SqlFragment) => withDateDiffToComparisonDate(p, range, config, d);

  let mainCte: SqlFragment;
  let compCte: SqlFragment;
  let outCols: SqlFragment;
  if (sel.breakdowns.length > 0) {
    const suffixed = {
      selectCols: sel.selectCols.map((c) => ({ ...c, alias: c.alias + SUFFIX })),
      groupByCols: sel.groupByCols.map((c) => ({ ...c, alias: c.alias + SUFFIX })),
      breakdowns: sel.breakdowns.map((b) => ({
        groupBy: { ...b.groupBy, alias: b.groupBy.alias + SUFFIX },
        select: { ...b.select, alias: b.select.alias + SUFFIX }
      }))
    };
    const pivot = funcs.breakdownQuery!;
    mainCte = pivot({ ...sel, entityIdentifier: entity.identifier, where: where('main') });
    compCte = pivot({ ...suffixed, entityIdentifier: entity.identifier, where: where('comparison') });
    if (rangeSelectCol) {
      if (entity.dbType !== 'duckdb' || !series) unexpected(`Breakdown not fully implemented for database type ${entity.dbType}.`);
      const a = rangeSelectCol.alias;
      outCols = f`${datesDate} AS ${ident(a)}, ${raw(MAIN)}.* EXCLUDE (${ident(a)}), ${shift(datesDate)} AS ${ident(a + SUFFIX)}, ${raw(COMPARISON)}.* EXCLUDE (${ident(a + SUFFIX)})`;
    } else outCols = f`*`;
  } else {
    const cteSelect = (suffix: string, period: Period) =>
      spaced([
        f`SELECT ${joinFragments(', ', sel.selectCols.map((c) => f`${funcs.toNullable(c.fragment)} AS ${ident(c.alias + suffix)}`))} FROM ${fromItem(p, entity)}`,
        where(period),
        groupByClause(p, sel)
      ]);
    mainCte = cteSelect('', 'main');
    compCte = cteSelect(SUFFIX, 'comparison');
    const mainOut = sel.selectCols.map((c) => f`${series && c === rangeSelectCol ? datesDate : main(c.alias)} AS ${ident(c.alias)}`);
    const compOut = sel.selectCols.map(
      (c) => f`${series && c === rangeSelectCol ? shift(datesDate) : comp(c.alias)} AS ${ident(c.alias + SUFFIX)}`
    );
    outCols = joinFragments(', ', [...mainOut, ...compOut]);
  }

  const ctes = f`${series ? f`${series}, ` : emptyFragment}${raw(MAIN)} AS (\n  ${mainCte}\n),\n${raw(COMPARISON)} AS (\n  ${compCte}\n)`;
  const tailText = spaced(tail);
  const groupCols = sel.selectCols.filter((c) => c.isGroupBy);

  if (groupCols.length === 0 && !series) {
    return f`\nWITH ${ctes}\nSELECT ${raw(MAIN)}.*, ${raw(COMPARISON)}.* FROM ${raw(MAIN)}, ${raw(COMPARISON)}${tailSep(tailText)}`;
  }
  const conditions = groupCols.map((c) => {
    if (c.isDateRange) {
      const mainDate = series ? datesDate : main(c.alias);
      return { cond: f`${shift(mainDate)} = ${funcs.toDate(comp(c.alias))}`, nullTest: f`${shift(main(c.alias))} IS NULL` };
    }
    return { cond: f`${main(c.alias)} = ${comp(c.alias)}`, nullTest: f`${main(c.alias)} IS NULL` };
  });
  const on = joinFragments(' AND ', conditions.map((c) => c.cond));
  let from: SqlFragment;
  if (series) {
    if (!rangeSelectCol) unexpected('No date range select column found');
    from = f`FROM ${raw(DATES)}\nLEFT JOIN ${raw(MAIN)} ON ${datesDate} = ${main(rangeSelectCol.alias)}\nLEFT JOIN ${raw(COMPARISON)} ON ${on}`;
  } else if (entity.supportsFullJoin) {
    from = f`FROM ${raw(MAIN)} FULL OUTER JOIN ${raw(COMPARISON)} ON ${on}`;
  } else {
    const nulls = joinFragments(' AND ', conditions.map((c) => c.nullTest));
    return f`\nWITH ${ctes}\nSELECT ${outCols} FROM ${raw(MAIN)} LEFT JOIN ${raw(COMPARISON)} ON ${on}${joinFragments('UNION ALL', [
      f``,
      f`SELECT ${outCols} FROM ${raw(COMPARISON)} LEFT JOIN ${raw(MAIN)} ON ${on} WHERE ${nulls}`
    ])}${tailSep(tailText)}`;
  }
  return f`\nWITH ${ctes}\nSELECT ${outCols}\n${from}${tailSep(tailText)}`;
}

const tailSep = (tail: SqlFragment): SqlFragment =>
  tail.pieces.length === 1 && tail.pieces[0] === '' ? tail : { kind: 'fragment', pieces: ['\n' + tail.pieces[0], ...tail.pieces.slice(1)], values: tail.values };

/** The count of all rows of a query without its limit and offset. */
export function totalRowCountQuery(p: FragmentBuilderParams, input: QueryInput): DbResult<SqlFragment> {
  const q = getQuery(p, { ...input, limit: undefined, offset: undefined });
  if (!q.ok) return q;
  return ok(p.fragment`SELECT count(*) AS total_rows FROM (${q.data}) AS q`);
}
