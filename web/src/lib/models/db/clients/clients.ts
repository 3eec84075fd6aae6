// What differs between the engines, in one table: fixed capabilities, the mapping
// from raw column types to logical types, escapers, the SQL builder form and a few
// engine-specific operations. Code asks this table instead of testing engine types.

import {
  ok,
  type Column,
  type DbError,
  type DbResult,
  type DbType,
  type LogicalColumn,
  type LogicalType,
  type TypeInfo
} from '@veltrane/shared';
import {
  backtickIdent,
  chdbIdent,
  chdbLiteral,
  duckdbLiteral,
  isSqliteBlobLiteral,
  mysqlLiteral,
  sqliteLiteral,
  type MysqlEscapeText
} from '$lib/models/db/clients/escapers';
import { ident as pgIdent, literal as pgLiteral, type LiteralInput } from '$lib/models/pg-format';
import {
  makeBindParamSqlBuilder,
  makeClientEscapedSqlBuilder,
  type FragmentBuilderParams,
  type LiteralEscaper,
  type SqlBuilderParams,
  type SqlFragment
} from '$lib/models/sql-builder';
import { makeSqlFuncsFor } from '$lib/models/sql-functions';

export interface ClientConfig {
  supportsFullJoin: boolean;
  supportsTransactions: boolean;
  supportsCatalogs: boolean;
  fetchColumnTypesFromInformationSchema: boolean;
  rawTypeToLogicalType: (raw: TypeInfo) => LogicalType;
  formatOidToReadableName?: (oid: number) => string | undefined;
  makeLocalFileIdentifier?: (path: string) => Promise<string>;
  overrideErrorCode?: (error: DbError) => DbError['code'];
}

function byName(table: Partial<Record<LogicalType, string[]>>): Map<string, LogicalType> {
  const m = new Map<string, LogicalType>();
  for (const [type, names] of Object.entries(table)) for (const n of names ?? []) m.set(n, type as LogicalType);
  return m;
}

const PG_TYPES = byName({
  integer: ['int2', 'int4', 'smallint', 'integer', 'serial', 'serial2', 'serial4', 'smallserial'],
  hugeint: ['bigserial', 'bigint', 'serial8', 'int8'],
  float: ['decimal', 'numeric', 'real', 'double precision', 'float4', 'float8'],
  text: ['character varying', 'varchar', 'character', 'char', 'bpchar', 'text'],
  boolean: ['boolean', 'bool'],
  timestamp: ['timestamp', 'timestamp without time zone'],
  timestampTz: ['timestamp with time zone', 'timestamptz'],
  date: ['date']
});
const MYSQL_TYPES = byName({
  integer: ['tinyint', 'smallint', 'mediumint', 'int', 'boolean', 'bool'],
  hugeint: ['bigint'],
  float: ['decimal', 'float', 'double', 'double precision'],
  text: ['char', 'varchar', 'tinytext', 'text', 'mediumtext', 'longtext', 'json'],
  other: ['tinyblob', 'blob', 'mediumblob', 'longblob'],
  date: ['date'],
  timestamp: ['datetime', 'timestamp']
});
const MYSQL_CODES = new Map<number, LogicalType>([
  ...[1, 2, 3, 9].map((c) => [c, 'integer'] as const),
  [8, 'hugeint'],
  ...[0, 246, 4, 5].map((c) => [c, 'float'] as const),
  ...[254, 253, 15, 249, 250, 251, 252, 245].map((c) => [c, 'text'] as const),
  [10, 'date'],
  [14, 'date'],
  ...[12, 18, 7, 17].map((c) => [c, 'timestamp'] as const)
]);
const SQLITE_TYPES = byName({
  hugeint: ['int', 'integer', 'tinyint', 'smallint', 'mediumint', 'unsigned', 'int2', 'int8', 'bigint'],
  float: ['real', 'double', 'float', 'numeric', 'decimal'],
  text: ['text', 'char', 'character', 'varchar', 'nchar', 'nvarchar', 'clob'],
  other: ['blob'],
  boolean: ['boolean'],
  date: ['date'],
  timestamp: ['datetime']
});
const DUCKDB_TYPES = byName({
  integer: ['int8', 'long', 'integer', 'int4', 'int', 'signed', 'smallint', 'int2', 'short', 'tinyint', 'int1', 'uinteger', 'usmallint', 'utinyint'],
  hugeint: ['bigint', 'ubigint', 'hugeint', 'uhugeint'],
  float: ['double', 'float8', 'float', 'float4', 'real', 'decimal', 'numeric'],
  text: ['varchar', 'char', 'bpchar', 'text', 'string', 'json', 'uuid'],
  boolean: ['boolean', 'bool', 'logical'],
  timestamp: ['timestamp', 'timestamp_s', 'timestamp_ms', 'timestamp_ns', 'datetime'],
  timestampTz: ['timestamp with time zone', 'timestamptz'],
  date: ['date']
});
const CHDB_TYPES = byName({
  integer: ['int8', 'int16', 'int32', 'uint8', 'uint16', 'uint32'],
  hugeint: ['int64', 'uint64', 'int128', 'int256', 'uint128', 'uint256'],
  float: ['float32', 'float64', 'decimal'],
  text: ['string', 'fixedstring', 'uuid', 'ipv4', 'ipv6'],
  boolean: ['boolean', 'bool'],
  timestamp: ['datetime', 'datetime64'],
  date: ['date', 'date32']
});

const lookup = (m: Map<string, LogicalType>, name: string | null | undefined): LogicalType =>
  (name !== null && name !== undefined && m.get(name)) || 'other';
const cutAtParen = (name: string) => name.split('(')[0].trim();

export const MysqlOidFieldTypes: Record<string, number> = {
  DECIMAL: 0, TINY: 1, SHORT: 2, LONG: 3, FLOAT: 4, DOUBLE: 5, NULL: 6, TIMESTAMP: 7, LONGLONG: 8, INT24: 9,
  DATE: 10, TIME: 11, DATETIME: 12, YEAR: 13, NEWDATE: 14, VARCHAR: 15, BIT: 16, TIMESTAMP2: 17, DATETIME2: 18,
  TIME2: 19, JSON: 245, NEWDECIMAL: 246, ENUM: 247, SET: 248, TINY_BLOB: 249, MEDIUM_BLOB: 250, LONG_BLOB: 251,
  BLOB: 252, VAR_STRING: 253, STRING: 254, GEOMETRY: 255
};
const MYSQL_CODE_NAMES = new Map(Object.entries(MysqlOidFieldTypes).map(([n, c]) => [c, n]));

const DUCKDB_MISSING_TABLE = /.*Catalog Error: Table with name .* does not exist.*/s;

export const clients: Record<DbType, ClientConfig> = {
  postgresql: {
    supportsFullJoin: true,
    supportsTransactions: true,
    supportsCatalogs: false,
    fetchColumnTypesFromInformationSchema: false,
    rawTypeToLogicalType: (raw) => lookup(PG_TYPES, raw.type?.toLowerCase())
  },
  mysql: {
    supportsFullJoin: false,
    supportsTransactions: true,
    supportsCatalogs: false,
    fetchColumnTypesFromInformationSchema: false,
    rawTypeToLogicalType: (raw) => {
      if (raw.type) return lookup(MYSQL_TYPES, raw.type.toLowerCase());
      return (raw.oid !== null && raw.oid !== undefined && MYSQL_CODES.get(raw.oid)) || 'other';
    },
    formatOidToReadableName: (oid) => MYSQL_CODE_NAMES.get(oid)
  },
  sqlite: {
    supportsFullJoin: true,
    supportsTransactions: true,
    supportsCatalogs: false,
    fetchColumnTypesFromInformationSchema: false,
    rawTypeToLogicalType: (raw) => lookup(SQLITE_TYPES, raw.type ? cutAtParen(raw.type.toLowerCase()) : undefined)
  },
  duckdb: {
    supportsFullJoin: true,
    supportsTransactions: true,
    supportsCatalogs: true,
    fetchColumnTypesFromInformationSchema: false,
    rawTypeToLogicalType: (raw) => {
      const name = raw.type?.toLowerCase();
      if (name?.startsWith('decimal(')) return 'float';
      return lookup(DUCKDB_TYPES, name);
    },
    makeLocalFileIdentifier: async (path) => pgIdent(path),
    overrideErrorCode: (e) => (DUCKDB_MISSING_TABLE.test(e.message) ? 'table_not_found' : e.code)
  },
  chdb: {
    supportsFullJoin: true,
    supportsTransactions: false,
    supportsCatalogs: false,
    fetchColumnTypesFromInformationSchema: true,
    rawTypeToLogicalType: (raw) => {
      const name = plainTypeName(raw);
      return name === undefined ? 'other' : lookup(CHDB_TYPES, cutAtParen(name));
    },
    makeLocalFileIdentifier: async (path) => `file(${chdbLiteral(path)})`
  }
};

export function columnToLogicalColumn(column: Column, type: DbType, mappedName?: string): LogicalColumn {
  const rawType: TypeInfo = { is_binary: column.is_binary, oid: column.oid, type: column.type };
  const out: LogicalColumn = { name: column.name, rawType, logicalType: clients[type].rawTypeToLogicalType(rawType) };
  if (mappedName !== undefined) out.mappedName = mappedName;
  return out;
}

/** Identifier escaper per engine; `$` stays bare only where PostgreSQL reads it. */
export function identifierEscaper(type: DbType): (name: string) => string {
  if (type === 'mysql') return backtickIdent;
  if (type === 'chdb') return chdbIdent;
  const allowDollar = type === 'postgresql';
  return (name) => pgIdent(name, { allowDollar });
}

export interface EscaperDeps {
  /** The native MySQL text escape of this connection; required for MySQL. */
  mysqlEscapeText?: MysqlEscapeText;
}

export function literalEscaper(type: DbType, deps: EscaperDeps = {}): LiteralEscaper {
  switch (type) {
    case 'postgresql':
      return (v, c) => ok(pgLiteral(v, c));
    case 'sqlite':
      return (v, c) => ok(sqliteLiteral(v, c));
    case 'duckdb':
      return (v, c) => ok(duckdbLiteral(v, c));
    case 'chdb':
      return (v, c) => ok(chdbLiteral(v, c));
    case 'mysql': {
      const escape = deps.mysqlEscapeText;
      if (!escape) throw new Error('A MySQL connection needs its native text escaper');
      return (v: LiteralInput, c?: TypeInfo, clientId?: string) => mysqlLiteral(v, c, escape, clientId);
    }
  }
}

/** Whether a literal depends on the session that runs it (MySQL's sql_mode decides how text is escaped). */
export const literalsDependOnClient = (type: DbType): boolean => type === 'mysql';

/**
 * The connection's SQL builder parameters for statements that run on
 * `clientId` (the default client without it): every literal and escaped bind
 * value they make is escaped for that client's session.
 */
export function makeSqlBuilderParams(type: DbType, deps: EscaperDeps = {}, clientId?: string): SqlBuilderParams {
  const identEsc = identifierEscaper(type);
  const escape = literalEscaper(type, deps);
  const literalEsc: LiteralEscaper = (v, c) => escape(v, c, clientId);
  const funcs = makeSqlFuncsFor(type);
  switch (type) {
    case 'postgresql':
      return makeBindParamSqlBuilder(identEsc, literalEsc, 'numberedDollar', funcs, { explicitCast: true });
    case 'sqlite':
      return makeBindParamSqlBuilder(identEsc, literalEsc, 'numberedDollar', funcs, {
        explicitCast: false,
        bindOverride: (param) => (isSqliteBlobLiteral(param.value, param.castTo) ? param.value : undefined)
      });
    default:
      return makeClientEscapedSqlBuilder(identEsc, literalEsc, funcs);
  }
}

export function defaultSchema(type: DbType, database?: string): string {
  switch (type) {
    case 'postgresql':
      return 'public';
    case 'mysql':
      return database ?? '';
    case 'sqlite':
    case 'duckdb':
      return 'main';
    case 'chdb':
      return 'default';
  }
}

/** The statement a MySQL client runs after connecting, so unqualified names resolve. */
export function mysqlAfterConnectBatch(database: string): string {
  return `USE ${backtickIdent(database)}`;
}

const MYSQL_DECIMAL_CODES = new Set([0, 246]);
const DECIMAL_TYPE = /^(?:numeric|decimal)\s*(?:\(\s*(\d+)\s*(?:,\s*(\d+)\s*)?\))?$/;
// DuckDB's widest exact decimal.
const DUCKDB_MAX_DECIMAL_PRECISION = 38;

/** The raw type name in lower case without one enclosing Nullable(...). */
function plainTypeName(raw: TypeInfo): string | undefined {
  let name = raw.type?.toLowerCase().trim();
  if (name?.startsWith('nullable(') && name.endsWith(')')) name = name.slice('nullable('.length, -1).trim();
  return name || undefined;
}

/**
 * The DuckDB type that holds a cached exact decimal without rounding: DECIMAL
 * of the column's own precision where the type names one DuckDB can hold;
 * undefined (stay text) otherwise. Not a decimal: null.
 */
function exactDecimalCacheType(raw: TypeInfo): string | undefined | null {
  const name = plainTypeName(raw);
  if (!name) return raw.oid !== null && raw.oid !== undefined && MYSQL_DECIMAL_CODES.has(raw.oid) ? undefined : null;
  const m = DECIMAL_TYPE.exec(name);
  if (!m) return null;
  if (m[1] === undefined) return undefined;
  const precision = Number(m[1]);
  const scale = Number(m[2] ?? 0);
  return precision >= 1 && precision <= DUCKDB_MAX_DECIMAL_PRECISION && scale <= precision ? `DECIMAL(${precision}, ${scale})` : undefined;
}

// Widest integer of each logical integer kind: the unsigned 32-bit integers
// (chDB UInt32, MySQL INT UNSIGNED behind type code 3) need BIGINT, the
// unsigned 64-bit ones and the 128-bit ones HUGEINT, chDB's UInt128 UHUGEINT.
// chDB's 256-bit integers fit no DuckDB integer: they stay text.
const WIDE_INTEGERS: Record<string, string | undefined> = { uint128: 'UHUGEINT', int256: undefined, uint256: undefined };
// A 256-bit integer's text padded so that text order is numeric order:
// negatives first with their digits complemented, then the rest.
const INT256_DIGITS = 78;

function integerCacheType(column: LogicalColumn): string | undefined {
  const plain = plainTypeName(column.rawType);
  const name = plain === undefined ? undefined : cutAtParen(plain);
  if (name !== undefined && name in WIDE_INTEGERS) return WIDE_INTEGERS[name];
  return column.logicalType === 'integer' ? 'BIGINT' : 'HUGEINT';
}

function timestampCacheType(raw: TypeInfo): string {
  // chDB's DateTime64 keeps up to nanoseconds; DuckDB's TIMESTAMP only micro.
  const m = /^datetime64\s*\(\s*(\d+)/.exec(plainTypeName(raw) ?? '');
  return m && Number(m[1]) > 6 ? 'TIMESTAMP_NS' : 'TIMESTAMP';
}

/**
 * What a cached column is read back as. `compare`: only to order rows (a
 * sort), so values DuckDB cannot convert order as NULL instead of failing
 * the read, and exact decimals compare as doubles. `export`: numbers and
 * booleans get their type back, dates and times keep the engine's text
 * (DuckDB would drop a BC era, refuse MySQL's zero dates and move every
 * zoned time to its own zone). `value`: everything typed, for SQL on the
 * result.
 */
export type QueryCacheCastPurpose = 'compare' | 'export' | 'value';

/**
 * The DuckDB type a cached text column of a result of `engine` is read back
 * as, one that holds every value of the column; undefined: it stays text.
 * SQLite enforces no declared type (an INTEGER column may hold 1.5 or text):
 * its cells keep their own text in exports. MySQL writes dates and
 * times at a fixed width, so their text orders them, zero dates included.
 */
export function queryCacheCastType(column: LogicalColumn, engine: DbType, purpose: QueryCacheCastPurpose): string | undefined {
  const compare = purpose === 'compare';
  const logical = column.logicalType;
  if (engine === 'sqlite') {
    if (purpose === 'export') return undefined;
    if (compare && (logical === 'integer' || logical === 'hugeint')) return 'DOUBLE';
    // SQL on the result gets the declared types, a decimal as a double: no
    // SQLite column holds its values to a declared precision.
    if (logical === 'float') return 'DOUBLE';
  }
  if (logical === 'integer' || logical === 'hugeint') return integerCacheType(column);
  if (logical === 'float') {
    const exact = compare ? null : exactDecimalCacheType(column.rawType);
    return exact === null ? 'DOUBLE' : exact;
  }
  if (logical === 'boolean') return 'BOOLEAN';
  if (purpose === 'export' || (engine === 'mysql' && compare)) return undefined;
  if (logical === 'date') return 'DATE';
  if (logical === 'timestamp') return timestampCacheType(column.rawType);
  if (logical === 'timestampTz') return 'TIMESTAMPTZ';
  return undefined;
}

/** Wraps a cached text column so DuckDB reads it as `queryCacheCastType` says. */
export function queryCacheLogicalTypeCast(
  c: SqlFragment,
  column: LogicalColumn,
  engine: DbType,
  p: FragmentBuilderParams,
  purpose: QueryCacheCastPurpose = 'value'
): SqlFragment {
  const type = queryCacheCastType(column, engine, purpose);
  if (purpose === 'compare') {
    if (type) return p.fragment`TRY_CAST(${c} AS ${p.raw(type)})`;
    if (engine === 'sqlite' || !(column.logicalType === 'integer' || column.logicalType === 'hugeint')) return c;
    const digits = p.raw(String(INT256_DIGITS));
    return p.fragment`CASE WHEN starts_with(${c}, '-') THEN '0' || translate(lpad(substr(${c}, 2), ${digits}, '0'), '0123456789', '9876543210') ELSE '1' || lpad(${c}, ${digits}, '0') END`;
  }
  return type ? p.fragment`CAST(${c} AS ${p.raw(type)})` : c;
}

export type { DbResult };
