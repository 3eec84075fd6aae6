// PostgreSQL-style quoting of identifiers and literals. The identifier rule is
// shared by PostgreSQL, SQLite and DuckDB (chDB builds on it); the literal rule by PostgreSQL
// and DuckDB. Guarantees: the output is one token the engine reads back as the
// given name or value.

import type { TypeInfo } from '@veltrane/shared';

// Compared in upper case; a bare name that is one of these would parse as a keyword.
const RESERVED = new Set(
  (
    'AES128 AES256 ALL ALLOWOVERWRITE ANALYSE ANALYZE AND ANY ARRAY AS ASC ASYMMETRIC AUTHORIZATION BACKUP ' +
    'BETWEEN BINARY BLANKSASNULL BOTH BYTEDICT CASE CAST CHECK COLLATE COLUMN CONSTRAINT CREATE CREDENTIALS ' +
    'CROSS CURRENT_CATALOG CURRENT_DATE CURRENT_ROLE CURRENT_TIME CURRENT_TIMESTAMP CURRENT_USER ' +
    'CURRENT_USER_ID DEFAULT DEFERRABLE DEFLATE DEFRAG DELTA DELTA32K DESC DISABLE DISTINCT DO ELSE ' +
    'EMPTYASNULL ENABLE ENCODE ENCRYPT ENCRYPTION END EXCEPT EXPLICIT FALSE FETCH FOR FOREIGN FREEZE FROM ' +
    'FULL GLOBALDICT256 GLOBALDICT64K GRANT GROUP GZIP HAVING IDENTITY IGNORE ILIKE IN INITIALLY INNER ' +
    'INTERSECT INTO IS ISNULL JOIN LATERAL LEADING LEFT LIKE LIMIT LOCALTIME LOCALTIMESTAMP LUN LUNS LZO ' +
    'LZOP MINUS MOSTLY13 MOSTLY32 MOSTLY8 NATURAL NEW NOT NOTNULL NULL NULLS OFF OFFLINE OFFSET OLD ON ONLY ' +
    'OPEN OR ORDER OUTER OVERLAPS PARALLEL PARTITION PERCENT PLACING PRIMARY RAW READRATIO RECOVER ' +
    'REFERENCES REJECTLOG RESORT RESTORE RETURNING RIGHT SELECT SESSION_USER SIMILAR SOME SYMMETRIC SYSDATE ' +
    'SYSTEM TABLE TAG TDES TEXT255 TEXT32K THEN TO TOP TRAILING TRUE TRUNCATECOLUMNS UNION UNIQUE USER ' +
    'USING VARIADIC VERBOSE WALLET WHEN WHERE WINDOW WITH WITHOUT'
  ).split(' ')
);

export const reservedWordCount = RESERVED.size;

export interface IdentOptions {
  /** PostgreSQL reads `$` inside a bare name; the other engines do not, so it is quoted there. */
  allowDollar?: boolean;
}

/** Quotes a name unless it is a plain lower-case name that is not reserved. */
export function ident(name: string | null | undefined, opts: IdentOptions = {}): string {
  if (name === null || name === undefined) throw new Error('SQL identifier cannot be null or undefined');
  const bare = opts.allowDollar ? /^[a-z_][a-z0-9_$]*$/ : /^[a-z_][a-z0-9_]*$/;
  if (bare.test(name) && !RESERVED.has(name.toUpperCase())) return name;
  return '"' + name.replaceAll('"', '""') + '"';
}

export type LiteralInput = string | number | boolean | null | undefined;

function quoteText(text: string): string {
  const body = "'" + text.replaceAll("'", "''").replaceAll('\\', '\\\\') + "'";
  return text.includes('\\') ? 'E' + body : body;
}

function numberText(n: number): string {
  if (n === Infinity) return "'Infinity'";
  if (n === -Infinity) return "'-Infinity'";
  if (Number.isNaN(n)) return "'NaN'";
  return String(n);
}

/** PostgreSQL literal, with `::type` appended when a cast type is given. */
export function literal(value: LiteralInput, castTo?: TypeInfo | null): string {
  let text: string;
  if (value === null || value === undefined) text = 'NULL';
  else if (typeof value === 'number') text = numberText(value);
  else if (typeof value === 'boolean') text = value ? "'t'" : "'f'";
  else text = quoteText(String(value));
  const type = castTo?.type;
  return type ? `${text}::${type}` : text;
}
