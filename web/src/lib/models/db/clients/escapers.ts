// Per-engine literal and identifier escapers other than the PostgreSQL ones:
// SQLite, chDB (literals and identifiers), DuckDB, MySQL backtick identifiers and MySQL literals (whose text
// escape is done by the native MySQL client library, handed in by the caller).

import { ok, otherError, type DbResult, type TypeInfo } from '@veltrane/shared';
import { ident as pgIdent, literal as pgLiteral, type LiteralInput } from '$lib/models/pg-format';

// X'…' with hex digits; SQLite itself insists on an even count and reports an
// odd one as its own error. X'' is the empty blob, as an empty blob is shown.
const BLOB_LITERAL = /^X'[0-9A-Fa-f]*'$/;

/** The SQLite blob rule, used by both the literal escaper and the builder's bind override. */
export function isSqliteBlobLiteral(value: unknown, castTo?: TypeInfo | null): value is string {
  return typeof value === 'string' && castTo?.type?.toLowerCase() === 'blob' && BLOB_LITERAL.test(value);
}

export function sqliteLiteral(value: LiteralInput, castTo?: TypeInfo | null): string {
  if (isSqliteBlobLiteral(value, castTo)) return value;
  if (value === null || value === undefined) return 'NULL';
  if (typeof value === 'number') return numberOrNull(value);
  if (typeof value === 'boolean') return value ? 'true' : 'false';
  return "'" + String(value).replaceAll("'", "''") + "'";
}

// SQLite has no literal for infinities or NaN: a bare "Infinity" would read as a
// column name. Infinities overflow to ±Inf from 9e999; NaN has no value, so NULL.
function numberOrNull(n: number): string {
  if (n === Infinity) return '9e999';
  if (n === -Infinity) return '-9e999';
  if (Number.isNaN(n)) return 'NULL';
  return String(n);
}

export function chdbLiteral(value: LiteralInput, castTo?: TypeInfo | null): string {
  if (value === null || value === undefined) return 'NULL';
  if (typeof value === 'number') {
    if (value === Infinity) return "'inf'";
    if (value === -Infinity) return "'-inf'";
    if (Number.isNaN(value)) return "'nan'";
    return String(value);
  }
  if (typeof value === 'boolean') return value ? 'true' : 'false';
  const text = "'" + String(value).replaceAll("'", "''").replaceAll('\\', '\\\\') + "'";
  const type = castTo?.type;
  // JSON objects, maps and tuples stay plain text, which chDB converts on insertion.
  if (!type || type === "Object('json')" || type.startsWith('Map(') || type.startsWith('Tuple(')) return text;
  return `${text}::${type}`;
}

/**
 * chDB identifier: bare where the PostgreSQL rule leaves it bare, otherwise in
 * double quotes with backslashes and quotes backslash-escaped. chDB reads a
 * backslash inside a quoted name as an escape, so doubling the quote alone
 * would let a name ending in a backslash close the quote early.
 */
export function chdbIdent(name: string): string {
  const plain = pgIdent(name);
  if (!plain.startsWith('"')) return plain;
  return '"' + name.replaceAll('\\', '\\\\').replaceAll('"', '\\"') + '"';
}

export function duckdbLiteral(value: LiteralInput, castTo?: TypeInfo | null): string {
  if (value === null || value === undefined) return 'NULL';
  return pgLiteral(value, castTo);
}

/**
 * MySQL identifier: the whole name in backticks, as one identifier, whatever it
 * holds ("my.table" is a table of that name). A qualified name is written by the
 * caller from its parts, each quoted on its own.
 */
export function backtickIdent(name: string): string {
  return '`' + name.replaceAll('`', '``') + '`';
}

/** Escapes text with the MySQL client library of a live client (the native side): the default one without `clientId`. */
export type MysqlEscapeText = (text: string, clientId?: string) => Promise<DbResult<string>>;

const GEOMETRY_TYPES = new Set([
  'geometry', 'point', 'linestring', 'polygon', 'multipoint', 'multilinestring', 'multipolygon',
  'geometrycollection', 'geomcollection'
]);
const NUMERIC_CODES = new Set([0, 1, 2, 3, 4, 5, 8, 9, 246]);
const NUMERIC_TYPES = new Set(['tinyint', 'smallint', 'mediumint', 'int', 'bigint', 'decimal', 'numeric', 'float', 'double', 'bit']);

/** MySQL literal: the text escape comes from the native side, the quoting rules are applied here. */
export async function mysqlLiteral(
  value: LiteralInput,
  castTo: TypeInfo | null | undefined,
  escapeText: MysqlEscapeText,
  clientId?: string
): Promise<DbResult<string>> {
  if (value === null || value === undefined) return ok('NULL');
  if (typeof value === 'number') {
    // MySQL doubles hold no infinity or NaN; refuse rather than write a wrong value.
    if (!Number.isFinite(value)) return otherError(`MySQL has no literal for ${value}`);
    return ok(String(value));
  }
  if (typeof value === 'boolean') return ok(value ? 'true' : 'false');
  const escaped = await escapeText(String(value), clientId);
  if (!escaped.ok) return escaped;
  return ok(quoteMysqlEscaped(escaped.data, castTo));
}

function quoteMysqlEscaped(escaped: string, castTo: TypeInfo | null | undefined): string {
  const type = castTo?.type ?? undefined;
  const code = castTo?.oid ?? undefined;
  if (type || code !== undefined) {
    if (code === 255 || (type !== undefined && GEOMETRY_TYPES.has(type))) return `ST_GeomFromText('${escaped}')`;
    if (code === 16 || type === 'bit') return `b'${escaped}'`;
    if ((code !== undefined && NUMERIC_CODES.has(code)) || (type !== undefined && NUMERIC_TYPES.has(type))) {
      const trimmed = escaped.trim();
      if (/^(true|false)$/i.test(trimmed) || /^[0-9]+(\.[0-9]+)?$/.test(trimmed)) return trimmed;
    }
  }
  const trimmed = escaped.trim();
  const binary = castTo?.is_binary === true || type === 'binary' || type === 'varbinary';
  // "0x" alone is how an empty binary value is shown; MySQL spells it X''.
  if (binary && trimmed === '0x') return "X''";
  if (binary && /^0x[0-9A-Fa-f]+$/.test(trimmed)) return trimmed;
  return `'${escaped}'`;
}
