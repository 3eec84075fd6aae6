// Per-engine SQL dialect functions: date truncation and shifts, casts between type
// categories, string-cast templates, boolean and date-bound constants, date series
// and (DuckDB only) the pivoted breakdown query. Every name goes through `ident`,
// every value through `bind` or `literal`; only fixed keywords are raw text.

import { logicalTypeToCategory, unexpected, type DbType, type LogicalType, type TypeCategory } from '@veltrane/shared';
import {
  isDateUnit,
  joinFragments,
  type DateUnit,
  type MakeSqlFuncsParams,
  type SqlFragment
} from '$lib/models/sql-builder';

export interface StringCastTemplate {
  before: string;
  after: string;
}

export interface BreakdownSelectColumn {
  fragment: SqlFragment;
  alias: string;
  isGroupBy: boolean;
  isDateRange: boolean;
}
export interface BreakdownGroupByColumn {
  fragment: SqlFragment;
  alias: string;
}
export interface Breakdown {
  groupBy: BreakdownGroupByColumn;
  select: {
    fragment?: SqlFragment;
    alias: string;
    makeAggregate: (columnName: string | undefined) => SqlFragment;
  };
}
export interface BreakdownQueryInput {
  selectCols: BreakdownSelectColumn[];
  groupByCols: BreakdownGroupByColumn[];
  breakdowns: Breakdown[];
  /** Already escaped table expression. */
  entityIdentifier: string;
  where: SqlFragment | { kind: 'empty' };
}

export interface SqlFunctions {
  dateTrunc(c: SqlFragment, unit: DateUnit): SqlFragment;
  dateAdd(c: SqlFragment, unit: DateUnit, amount: number): SqlFragment;
  toDate(c: SqlFragment): SqlFragment;
  atTimezone(c: SqlFragment, timezone: string): SqlFragment;
  parseTimestampBestEffort(c: SqlFragment): SqlFragment;
  toNullable(c: SqlFragment): SqlFragment;
  castToTypeCategory(c: SqlFragment, source: LogicalType, target: TypeCategory): SqlFragment;
  fromStringCastTemplate(target: Exclude<LogicalType, 'other'>): StringCastTemplate;
  breakdownQuery?: (input: BreakdownQueryInput) => SqlFragment;
  dateSeries(unit: DateUnit, cteName: string, columnName: string, start: string, end: string): SqlFragment;
  true: SqlFragment;
  false: SqlFragment;
  maxDate: SqlFragment;
  minDate: SqlFragment;
  maxTimestamp: SqlFragment;
  minTimestamp: SqlFragment;
  maxTimestampTz: SqlFragment;
  minTimestampTz: SqlFragment;
}

type CastTable = Record<Exclude<LogicalType, 'other'>, [string, string]>;

function templates(table: CastTable) {
  return (target: Exclude<LogicalType, 'other'>): StringCastTemplate => {
    const entry = table[target];
    if (!entry) unexpected(`No string cast for logical type ${target}`);
    return { before: entry[0], after: entry[1] };
  };
}

function checkUnit(unit: string): asserts unit is DateUnit {
  if (!isDateUnit(unit)) unexpected(`Unsupported unit: ${unit}`);
}

interface Constants {
  true: string;
  false: string;
  maxDate: string;
  minDate: string;
  maxTimestamp: string;
  minTimestamp: string;
  maxTimestampTz: string;
  minTimestampTz: string;
}

function constants(p: MakeSqlFuncsParams, c: Constants) {
  const r = (t: string) => p.fragment`${p.raw(t)}`;
  return {
    true: r(c.true),
    false: r(c.false),
    maxDate: r(c.maxDate),
    minDate: r(c.minDate),
    maxTimestamp: r(c.maxTimestamp),
    minTimestamp: r(c.minTimestamp),
    maxTimestampTz: r(c.maxTimestampTz),
    minTimestampTz: r(c.minTimestampTz)
  };
}

const sameCategory = (source: LogicalType, target: TypeCategory) => logicalTypeToCategory(source) === target;
const isNumberType = (t: LogicalType) => t === 'integer' || t === 'float';

// 0 .. 99999 from five one-digit tables, for engines without a series function.
function digitNumbers(p: MakeSqlFuncsParams): SqlFragment {
  const digits = Array.from({ length: 10 }, (_, i) => `SELECT ${i} AS N`).join(' UNION ALL ');
  const names = ['a', 'b', 'c', 'd', 'e'];
  const sum = names.map((n, i) => (i === 0 ? `${n}.N` : `${n}.N * ${10 ** i}`)).join(' + ');
  const from = names.map((n) => `(${digits}) ${n}`).join(' CROSS JOIN ');
  return p.fragment`(SELECT ${p.raw(sum)} AS num FROM ${p.raw(from)}) nums`;
}

function makePostgresFuncs(p: MakeSqlFuncsParams): SqlFunctions {
  const { fragment: f, ident, literal, bind } = p;
  const shift = (unit: DateUnit, n: number) => (unit === 'quarter' ? `${3 * n} month` : `${n} ${unit}`);
  return {
    dateTrunc: (c, unit) => f`DATE_TRUNC(${literal(unit)}, ${c})`,
    dateAdd: (c, unit, n) => f`${c} + INTERVAL ${literal(shift(unit, n))}`,
    toDate: (c) => f`CAST(${c} AS date)`,
    atTimezone: (c, z) => f`${c} AT TIME ZONE ${bind(z)}`,
    parseTimestampBestEffort: (c) => f`CAST(${c} AS timestamp with time zone)`,
    toNullable: (c) => c,
    castToTypeCategory: (c, source, target) => {
      if (sameCategory(source, target)) return c;
      if (target === 'temporal') return isNumberType(source) ? f`to_timestamp(${c})` : f`CAST(${c} AS timestamptz)`;
      if (target === 'numeric') return f`CAST(${c} AS double precision)`;
      return f`CAST(${c} AS text)`;
    },
    fromStringCastTemplate: templates({
      integer: ['', '::integer'],
      hugeint: ['', '::bigint'],
      float: ['', '::double precision'],
      boolean: ['', '::boolean'],
      timestampTz: ['', '::timestamptz'],
      timestamp: ['', '::timestamp'],
      date: ['', '::date'],
      text: ['', '']
    }),
    dateSeries: (unit, cte, col, start, end) => {
      checkUnit(unit);
      const step = unit === 'quarter' ? '3 month' : `1 ${unit}`;
      return f`${ident(cte)} AS (
  SELECT CAST(a.date AS DATE) AS ${ident(col)} FROM (SELECT GENERATE_SERIES(DATE_TRUNC(${bind(unit)}, ${bind(start)}::DATE), DATE_TRUNC(${bind(unit)}, ${bind(end)}::DATE), INTERVAL ${literal(step)}) AS date) AS a
)`;
    },
    ...constants(p, {
      true: 'true',
      false: 'false',
      maxDate: "'infinity'",
      minDate: "'-infinity'",
      maxTimestamp: "'infinity'",
      minTimestamp: "'-infinity'",
      maxTimestampTz: "'infinity'",
      minTimestampTz: "'-infinity'"
    })
  };
}

function makeMysqlFuncs(p: MakeSqlFuncsParams): SqlFunctions {
  const { fragment: f, ident, bind, raw } = p;
  const dateTrunc = (c: SqlFragment, unit: DateUnit): SqlFragment => {
    switch (unit) {
      case 'year':
        return f`DATE(DATE_FORMAT(${c}, '%Y-01-01'))`;
      case 'month':
        return f`DATE(DATE_FORMAT(${c}, '%Y-%m-01'))`;
      case 'day':
        return f`DATE(DATE_FORMAT(${c}, '%Y-%m-%d'))`;
      case 'quarter':
        return f`MAKEDATE(YEAR(${c}), 1) + INTERVAL QUARTER(${c}) QUARTER - INTERVAL 1 QUARTER`;
    }
    return unexpected(`Unsupported unit: ${unit}`);
  };
  return {
    dateTrunc,
    dateAdd: (c, unit, n) => {
      checkUnit(unit);
      return f`DATE_ADD(${c}, INTERVAL ${bind(n)} ${raw(unit)})`;
    },
    toDate: (c) => f`DATE(${c})`,
    // Converting needs the server's time-zone tables, and no MySQL type is zone-aware.
    atTimezone: (c) => c,
    parseTimestampBestEffort: (c) => f`CAST(${c} AS DATETIME(6))`,
    toNullable: (c) => c,
    castToTypeCategory: (c, source, target) => {
      if (sameCategory(source, target)) return c;
      if (target === 'temporal') return isNumberType(source) ? f`FROM_UNIXTIME(${c})` : f`CAST(${c} AS DATETIME(6))`;
      if (target === 'numeric') return f`CAST(${c} AS double)`;
      return f`CAST(${c} AS CHAR)`;
    },
    fromStringCastTemplate: templates({
      integer: ['CAST(', ' AS SIGNED)'],
      // CAST takes SIGNED (64 bits) and DOUBLE, not the column type names BIGINT and DOUBLE PRECISION.
      hugeint: ['CAST(', ' AS SIGNED)'],
      float: ['CAST(', ' AS DOUBLE)'],
      boolean: ['IF(LOWER(', ") = 'true', 1, 0)"],
      timestampTz: ['CAST(', ' AS DATETIME(6))'],
      timestamp: ['CAST(', ' AS DATETIME(6))'],
      date: ['CAST(', ' AS DATE)'],
      text: ['', '']
    }),
    dateSeries: (unit, cte, col, start, end) => {
      checkUnit(unit);
      const first = dateTrunc(f`CAST(${bind(start)} AS DATE)`, unit);
      return f`${ident(cte)} AS (
  SELECT * FROM (SELECT DATE_ADD(${first}, INTERVAL nums.num ${raw(unit)}) AS ${ident(col)} FROM ${digitNumbers(p)}) dates WHERE ${ident(col)} <= CAST(${bind(end)} AS DATE) ORDER BY 1
)`;
    },
    ...constants(p, {
      true: 'true',
      false: 'false',
      maxDate: "CAST('9999-12-31' AS DATE)",
      minDate: "CAST('1000-01-01' AS DATE)",
      maxTimestamp: "CAST('9999-12-31 23:59:59' AS DATETIME(6))",
      minTimestamp: "CAST('1000-01-01 00:00:00' AS DATETIME(6))",
      maxTimestampTz: "CAST('9999-12-31 23:59:59' AS DATETIME(6))",
      minTimestampTz: "CAST('1000-01-01 00:00:00' AS DATETIME(6))"
    })
  };
}

function makeSqliteFuncs(p: MakeSqlFuncsParams): SqlFunctions {
  const { fragment: f, ident, bind, literal, raw } = p;
  const dateTrunc = (c: SqlFragment, unit: DateUnit): SqlFragment => {
    switch (unit) {
      case 'year':
        return f`DATE(${c}, 'start of year')`;
      case 'month':
        return f`DATE(${c}, 'start of month')`;
      case 'day':
        return f`DATE(${c}, 'start of day')`;
      case 'quarter':
        return f`DATE(${c}, 'start of month', '-' || ((CAST(strftime('%m', ${c}) AS INTEGER) - 1) % 3) || ' months')`;
    }
    return unexpected(`Unsupported unit: ${unit}`);
  };
  return {
    dateTrunc,
    // 'floor' keeps a shift to a missing day (Feb 30) on the month's last day.
    dateAdd: (c, unit, n) => f`datetime(${c}, ${bind(unit === 'quarter' ? `${3 * n} months` : `${n} ${unit}`)}, 'floor')`,
    toDate: (c) => f`date(${c})`,
    atTimezone: (c) => c,
    parseTimestampBestEffort: (c) => f`datetime(${c})`,
    toNullable: (c) => c,
    castToTypeCategory: (c, source, target) => {
      if (sameCategory(source, target)) return c;
      // A bare number would be read as a Julian day; numbers are seconds since the epoch.
      if (target === 'temporal') return isNumberType(source) ? f`datetime(${c}, 'unixepoch')` : f`datetime(${c})`;
      if (target === 'numeric') return f`CAST(${c} AS double)`;
      return f`CAST(${c} AS text)`;
    },
    fromStringCastTemplate: templates({
      integer: ['CAST(', ' AS INTEGER)'],
      hugeint: ['CAST(', ' AS BIGINT)'],
      float: ['CAST(', ' AS REAL)'],
      boolean: ['CASE WHEN LOWER(', ") = 'true' THEN 1 ELSE 0 END"],
      timestampTz: ['datetime(', ')'],
      timestamp: ['datetime(', ')'],
      date: ['date(', ')'],
      text: ['', '']
    }),
    dateSeries: (unit, cte, col, start, end) => {
      checkUnit(unit);
      const first = dateTrunc(f`date(${bind(start)})`, unit);
      const k = unit === 'quarter' ? '(nums.num * 3)' : 'nums.num';
      const unitText = unit === 'quarter' ? ' months' : ` ${unit}`;
      return f`${ident(cte)} AS (
  SELECT * FROM (SELECT date(${first}, '+' || ${raw(k)} || ${literal(unitText)}) AS ${ident(col)} FROM ${digitNumbers(p)}) dates WHERE ${ident(col)} <= date(${bind(end)}) ORDER BY 1
)`;
    },
    ...constants(p, {
      true: 'true',
      false: 'false',
      maxDate: "date('9999-12-31')",
      minDate: "date('0001-01-01')",
      maxTimestamp: "datetime('9999-12-31 23:59:59')",
      minTimestamp: "datetime('0001-01-01 00:00:00')",
      maxTimestampTz: "datetime('9999-12-31 23:59:59')",
      minTimestampTz: "datetime('0001-01-01 00:00:00')"
    })
  };
}

function makeDuckdbFuncs(p: MakeSqlFuncsParams): SqlFunctions {
  const { fragment: f, ident, bind, literal, raw } = p;
  const pg = makePostgresFuncs(p);
  const I = (name: string) => f`${ident(name)}`;
  const breakdownQuery = (input: BreakdownQueryInput): SqlFragment => {
    const { selectCols, groupByCols, breakdowns, entityIdentifier, where } = input;
    const entity = raw(entityIdentifier);
    if (breakdowns.length === 0) unexpected('breakdowns.length === 0 in breakdownQuery');
    if (groupByCols.length === 0) {
      if (selectCols.length > 1 && breakdowns.length !== 1)
        unexpected('groupByCols.length === 0 and selectCols.length > 1 and breakdowns.length !== 1 in breakdownQuery');
      const b = breakdowns[0];
      const base = [f`${b.groupBy.fragment} AS ${ident(b.groupBy.alias)}`];
      if (b.select.fragment) base.push(f`${b.select.fragment} AS ${ident(b.select.alias)}`);
      return f`WITH _veltrane_base_data AS (SELECT ${joinFragments(', ', base)} FROM ${entity} ${where})
PIVOT _veltrane_base_data ON ${ident(b.groupBy.alias)} USING ${b.select.makeAggregate(b.select.alias)} AS ${ident(b.select.alias)}`;
    }
    const k = groupByCols.length;
    const selectList = joinFragments(', ', selectCols.map((c) => f`${c.fragment} AS ${ident(c.alias)}`));
    const groupList = joinFragments(', ', groupByCols.map((c) => c.fragment));
    const parts = [f`(SELECT ${selectList} FROM ${entity} ${where} GROUP BY ${groupList})`];
    const tmpGroupNames = groupByCols.map((_, i) => I(String(i)));
    for (const b of breakdowns) {
      const base = groupByCols.map((c, i) => f`${c.fragment} AS ${ident(String(i))}`);
      base.push(f`${b.groupBy.fragment} AS ${ident(String(k))}`);
      if (b.select.fragment) base.push(f`${b.select.fragment} AS ${ident(String(k + 1))}`);
      const renamed = groupByCols.map((c, i) => f`${ident(String(i))} AS ${ident(c.alias)}`);
      const using = joinFragments(', ', groupByCols.map((c) => I(c.alias)));
      parts.push(
        f`JOIN ( WITH _veltrane_base_data AS ( SELECT ${joinFragments(', ', base)} FROM ${entity} ${where} ), _veltrane_pivot AS ( PIVOT _veltrane_base_data ON ${ident(String(k))} USING ${b.select.makeAggregate(String(k + 1))} AS ${ident(b.select.alias)} GROUP BY ${joinFragments(', ', tmpGroupNames)} ) SELECT ${joinFragments(', ', renamed)}, * EXCLUDE (${joinFragments(', ', tmpGroupNames)}) FROM _veltrane_pivot ) USING (${using})`
      );
    }
    return f`SELECT * FROM ${joinFragments(' ', parts)}`;
  };
  return {
    ...pg,
    dateTrunc: (c, unit) => f`DATE_TRUNC(${bind(unit)}, ${c})`,
    toDate: (c) => f`CAST(${c} AS DATE)`,
    parseTimestampBestEffort: (c) => f`CAST(${c} AS TIMESTAMP)`,
    castToTypeCategory: (c, source, target) => {
      if (sameCategory(source, target)) return c;
      if (target === 'temporal') return isNumberType(source) ? f`to_timestamp(${c})` : f`CAST(${c} AS timestamptz)`;
      if (target === 'numeric') return f`CAST(${c} AS double)`;
      return f`CAST(${c} AS text)`;
    },
    fromStringCastTemplate: templates({
      integer: ['', '::integer'],
      hugeint: ['', '::hugeint'],
      float: ['', '::double'],
      boolean: ['', '::boolean'],
      timestampTz: ['', '::timestamptz'],
      timestamp: ['', '::timestamp'],
      date: ['', '::date'],
      text: ['', '']
    }),
    breakdownQuery,
    dateSeries: (unit, cte, col, start, end) => {
      checkUnit(unit);
      return f`${ident(cte)} AS (
  SELECT CAST(#1 AS DATE) AS ${ident(col)} FROM generate_series(DATE_TRUNC(${bind(unit)}, ${bind(start)}::DATE), DATE_TRUNC(${bind(unit)}, ${bind(end)}::DATE), INTERVAL ${literal(`1 ${unit}`)})
)`;
    },
    ...constants(p, {
      true: 'TRUE',
      false: 'FALSE',
      maxDate: "'infinity'::DATE",
      minDate: "'-infinity'::DATE",
      maxTimestamp: "'infinity'::TIMESTAMP",
      minTimestamp: "'-infinity'::TIMESTAMP",
      maxTimestampTz: "'infinity'::TIMESTAMP WITH TIME ZONE",
      minTimestampTz: "'-infinity'::TIMESTAMP WITH TIME ZONE"
    })
  };
}

function makeChdbFuncs(p: MakeSqlFuncsParams): SqlFunctions {
  const { fragment: f, ident, bind, raw } = p;
  const dateTrunc = (c: SqlFragment, unit: DateUnit): SqlFragment => {
    switch (unit) {
      case 'year':
        return f`toStartOfYear(${c})`;
      case 'quarter':
        return f`toStartOfQuarter(${c})`;
      case 'month':
        return f`toStartOfMonth(${c})`;
      case 'day':
        return f`toStartOfDay(${c})`;
    }
    return unexpected(`Unsupported unit: ${unit}`);
  };
  return {
    dateTrunc,
    dateAdd: (c, unit, n) => {
      checkUnit(unit);
      return f`${c} + INTERVAL ${bind(n)} ${raw(unit)}`;
    },
    toDate: (c) => f`toDate(${c})`,
    atTimezone: (c, z) => f`toDateTime(${c}, ${bind(z)})`,
    parseTimestampBestEffort: (c) => f`parseDateTime64BestEffort(${c})`,
    toNullable: (c) => f`toNullable(${c})`,
    castToTypeCategory: (c, source, target) => {
      if (sameCategory(source, target)) return c;
      if (target === 'temporal') return f`toDateTime(${c})`;
      if (target === 'numeric') return f`toFloat64(${c})`;
      return f`toString(${c})`;
    },
    fromStringCastTemplate: templates({
      integer: ['toInt256(', ')'],
      hugeint: ['toInt256(', ')'],
      float: ['toFloat64(', ')'],
      boolean: ['toBool(', ')'],
      timestampTz: ['toDateTime(', ')'],
      timestamp: ['toDateTime(', ')'],
      date: ['toDate(', ')'],
      text: ['', '']
    }),
    dateSeries: (unit, cte, col, start, end) => {
      checkUnit(unit);
      const s = dateTrunc(f`parseDateTime64BestEffort(${bind(start)})`, unit);
      const s2 = dateTrunc(f`parseDateTime64BestEffort(${bind(start)})`, unit);
      const e = dateTrunc(f`parseDateTime64BestEffort(${bind(end)})`, unit);
      const s3 = dateTrunc(f`parseDateTime64BestEffort(${bind(start)})`, unit);
      const e2 = dateTrunc(f`parseDateTime64BestEffort(${bind(end)})`, unit);
      // Dates past the type's end wrap around into the range; stop at the last unit instead.
      return f`${ident(cte)} AS (
  SELECT distinct date FROM (SELECT toDate(${s} + INTERVAL nums.number ${raw(unit)}) AS ${ident(col)} FROM numbers(100000) nums WHERE nums.number <= dateDiff(${raw(`'${unit}'`)}, ${s3}, ${e2})) dates WHERE ${ident(col)} between ${s2} and ${e} ORDER BY date
)`;
    },
    ...constants(p, {
      true: 'true',
      false: 'false',
      maxDate: "toDate('2149-06-06')",
      minDate: "toDate('1970-01-01')",
      maxTimestamp: "toDateTime('2106-02-07 06:28:15')",
      minTimestamp: "toDateTime('1970-01-01 00:00:00')",
      maxTimestampTz: "toDateTime('2106-02-07 06:28:15')",
      minTimestampTz: "toDateTime('1970-01-01 00:00:00')"
    })
  };
}

const FACTORIES: Record<DbType, (p: MakeSqlFuncsParams) => SqlFunctions> = {
  postgresql: makePostgresFuncs,
  mysql: makeMysqlFuncs,
  sqlite: makeSqliteFuncs,
  duckdb: makeDuckdbFuncs,
  chdb: makeChdbFuncs
};

export function makeSqlFuncsFor(type: DbType): (p: MakeSqlFuncsParams) => SqlFunctions {
  return FACTORIES[type];
}
