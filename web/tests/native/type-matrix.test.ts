// @vitest-environment node
// Every engine's column types along the whole result road, through the real
// native side (the command bridge, the test services' PostgreSQL and
// MariaDB, SQLite, DuckDB through the Python worker, chDB through kestrun):
// the console's select, a page read back from the result file, a sort of
// each column both ways, and the CSV, JSON and Markdown exports. Every value
// is compared with the engine's own text of it.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { CommandBridge } from '../support/command-bridge';
import { startPageBridge } from '../support/page-bridge';
import { mysqlServiceDetails } from '../support/service-details';
import { commands } from '$lib/models/platform';
import { connectQueryDb, Database, getEmbeddedDuckdb } from '$lib/models/db/db';
import { QueryViewLogic, makeDefaultQueryViewState, type QueryViewState } from '$lib/models/views/query';
import { defaultExportDeps, exportResultFile, type ExportResultsOptions } from '$lib/models/workspace/export-results';
import type { DbType } from '@veltrane/shared';

function need(name: string): string {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: source the test services' environment first`);
  return value;
}

/**
 * One column type: its DDL type, values as SQL expressions in ascending order
 * (one NULL row is added), and how a sort orders them: by value as listed,
 * or by text (types read back as text).
 */
interface TypeCase {
  type: string;
  values: string[];
  order?: 'listed' | 'text';
  /** The engine's text of the column, when its plain text cast is not it. */
  text?: (column: string) => string;
  /** A CSV or JSON export writes the value typed: a number, a double or a boolean, in DuckDB's spelling. */
  typed?: 'number' | 'boolean' | 'double';
  /** A JSON export writes the value as the JSON DuckDB makes of it (DuckDB's nested types). */
  json?: 'value';
  /** Values that no DuckDB type can order (a zero date, text in an SQLite INTEGER): they sort with the NULLs. */
  unordered?: string[];
  /** How the native side spells the engine's text where it differs (see the notes at the end). */
  native?: (text: string) => string;
}

const oneMb = 1024 * 1024;
const int256Max = '57896044618658097711785492504343953926634992332820282019728792003956564819967';
const uint256Max = '115792089237316195423570985008687907853269984665640564039457584007913129639935';

// DuckDB writes doubles in its own spelling: nan, inf, -inf.
const duckDouble = (t: string) => ({ NaN: 'nan', Infinity: 'inf', '-Infinity': '-inf', nan: 'nan', inf: 'inf', '-inf': '-inf' })[t] ?? t;
const duckBool = (t: string) => (['t', '1', 'true'].includes(t) ? 'true' : 'false');
// The same double, however spelled (1e+100, 1e100; NaN, nan).
const sameDouble = (a: string, b: string) => {
  const n = (t: string) => Number(duckDouble(t).replace('inf', 'Infinity').replace('nan', 'NaN'));
  return Object.is(n(a), n(b));
};
// The same decimal, digit for digit, trailing zeros of the fraction aside (DuckDB writes the declared scale).
const sameDecimal = (a: string, b: string) => {
  const norm = (t: string) => (/^-?\d+\.\d*$/.test(t) ? t.replace(/0+$/, '').replace(/\.$/, '') : t);
  return norm(a) === norm(b);
};

const engines: Record<DbType, { textCast: (c: string) => string; table: (cols: string) => string[]; cases: TypeCase[] }> = {
  postgresql: {
    textCast: (c) => `(${c})::text`,
    table: (cols) => [`DROP TABLE IF EXISTS type_matrix`, `DROP TYPE IF EXISTS matrix_mood`, `CREATE TYPE matrix_mood AS ENUM ('sad', 'ok', 'happy')`, `CREATE TABLE type_matrix (${cols})`],
    cases: [
      { type: 'smallint', values: ['-32768', '0', '32767'], typed: 'number' },
      { type: 'integer', values: ['-2147483648', '2147483647'], typed: 'number' },
      { type: 'bigint', values: ['-9223372036854775808', '9223372036854775807'], typed: 'number' },
      { type: 'numeric(10,2)', values: ['-12345678.90', '0.05', '1.10'] },
      { type: 'numeric', values: ["'-Infinity'", '-0.000000000000000000000000000001', '0', '1234567890123456789012345678901234567890.0123456789', "'Infinity'", "'NaN'"] },
      { type: 'real', values: ["'-Infinity'", '-1.5', '3.4028235e+38', "'Infinity'", "'NaN'"], typed: 'double' },
      { type: 'double precision', values: ["'-Infinity'", '-1.7976931348623157e308', '0.1', "'Infinity'", "'NaN'"], typed: 'double' },
      { type: 'text', values: ["''", "'a'", `E'tab\\there\\nline'`, "'|pipe|'", "'😀'", `repeat('x', ${oneMb})`], order: 'text' },
      { type: 'bytea', values: ["'\\x00ff'::bytea", "'abc'::bytea"], order: 'text' },
      // PostgreSQL writes its booleans t and f; its text cast spells them out.
      { type: 'boolean', values: ['false', 'true'], typed: 'boolean', text: (c) => `CASE WHEN ${c} IS NULL THEN NULL WHEN ${c} THEN 't' ELSE 'f' END` },
      { type: 'date', values: ["'0044-03-15 BC'", "'2024-02-29'", "'infinity'"] },
      { type: 'time', values: ["'00:00:00'", "'23:59:59.999999'"], order: 'text' },
      { type: 'timetz', values: ["'12:00:00+02'"], order: 'text' },
      { type: 'timestamp', values: ["'2024-01-02 03:04:05.123456'", "'2024-12-31 23:59:59'"] },
      { type: 'timestamptz', values: ["'2024-01-02 03:04:05+01'", "'2024-01-02 03:04:05+00'"] },
      { type: 'interval', values: ["'1 day'", "'1 year 2 mons'"], order: 'text' },
      { type: 'json', values: [`'{"a": [1, 2]}'`], order: 'text' },
      { type: 'jsonb', values: [`'{"b": null}'`], order: 'text' },
      { type: 'uuid', values: ["'00000000-0000-0000-0000-000000000000'", "'ffffffff-ffff-ffff-ffff-ffffffffffff'"], order: 'text' },
      { type: 'integer[]', values: ["'{1,2,3}'", "'{}'"], order: 'text' },
      { type: 'matrix_mood', values: ["'happy'", "'sad'"], order: 'text' },
      { type: 'point', values: ["'(1,2)'"], order: 'text' }
    ]
  },
  mysql: {
    textCast: (c) => `CAST(${c} AS CHAR)`,
    table: (cols) => ['DROP TABLE IF EXISTS type_matrix', `CREATE TABLE type_matrix (${cols}) CHARACTER SET utf8mb4`],
    cases: [
      { type: 'TINYINT', values: ['-128', '127'], typed: 'number' },
      { type: 'TINYINT UNSIGNED', values: ['0', '255'], typed: 'number' },
      { type: 'SMALLINT', values: ['-32768', '32767'], typed: 'number' },
      { type: 'MEDIUMINT UNSIGNED', values: ['0', '16777215'], typed: 'number' },
      { type: 'INT', values: ['-2147483648', '2147483647'], typed: 'number' },
      { type: 'INT UNSIGNED', values: ['0', '4000000000', '4294967295'], typed: 'number' },
      { type: 'BIGINT', values: ['-9223372036854775808', '9223372036854775807'], typed: 'number' },
      { type: 'BIGINT UNSIGNED', values: ['0', '18446744073709551615'], typed: 'number' },
      { type: 'DECIMAL(10,2)', values: ['-12345678.90', '0.05', '1.10'] },
      { type: 'DECIMAL(65,30)', values: ['-1', '12345678901234567890123456789012345.123456789012345678901234567890'] },
      { type: 'FLOAT', values: ['-1.5', '3.14159'], typed: 'double' },
      { type: 'DOUBLE', values: ['-1.7976931348623157e308', '0.1', '1e100'], typed: 'double' },
      { type: 'VARCHAR(20)', values: ["''", "CONCAT('a', CHAR(0), 'b')", "'|pipe|'", "'😀'"], order: 'text' },
      { type: 'LONGTEXT', values: [`REPEAT('y', ${oneMb})`], order: 'text' },
      // Bytes are shown in hexadecimal, whatever they hold; bits as binary digits.
      { type: 'VARBINARY(8)', values: ["X'00FF'", "'abc'"], order: 'text', text: (c) => `CONCAT('0x', LOWER(HEX(${c})))` },
      { type: 'BIT(8)', values: ["b'101'"], order: 'text', text: (c) => `LPAD(BIN(${c}), 8, '0')` },
      { type: 'BOOLEAN', values: ['0', '1'], typed: 'number' },
      { type: 'DATE', values: ["'0000-00-00'", "'1000-01-01'", "'2024-02-29'"] },
      { type: 'TIME(6)', values: ["'-838:59:59'", "'838:59:59'"], order: 'text' },
      { type: 'DATETIME(6)', values: ["'1000-01-01 00:00:00'", "'2024-01-02 03:04:05.123456'"] },
      { type: 'TIMESTAMP NULL', values: ["'2024-01-02 03:04:05'"] },
      { type: 'YEAR', values: ['1901', '2155'], order: 'text' },
      { type: 'JSON', values: [`'{"a": [1, 2]}'`], order: 'text' },
      { type: 'UUID', values: ["'00000000-0000-0000-0000-000000000000'", "'ffffffff-ffff-ffff-ffff-ffffffffffff'"], order: 'text' },
      { type: "ENUM('sad', 'ok')", values: ["'ok'", "'sad'"], order: 'text' },
      { type: "SET('a', 'b')", values: ["'a,b'"], order: 'text' },
      { type: 'POINT', values: ['POINT(1, 2)'], order: 'text', text: (c) => `ST_AsText(${c})` }
    ]
  },
  sqlite: {
    textCast: (c) => `CAST(${c} AS TEXT)`,
    table: (cols) => ['DROP TABLE IF EXISTS type_matrix', `CREATE TABLE type_matrix (${cols})`],
    cases: [
      // SQLite keeps what it is given whatever the declared type.
      { type: 'INTEGER', values: ['-9223372036854775808', '1.5', '9223372036854775807', "'abc'"], unordered: ['abc'] },
      { type: 'REAL', values: ['-9e999', '-1.5', '0.1', '1.0 / 3', '9e999'], native: (t) => ({ Inf: 'inf', '-Inf': '-inf' })[t] ?? String(Number(t)) },
      { type: 'DECIMAL(10,2)', values: ["'1.005'", "'2.50'", "'123456789012.5'"] },
      { type: 'TEXT', values: ["''", "'a' || char(0) || 'b'", "'|pipe|'", "'😀'"], order: 'text' },
      { type: 'BLOB', values: ["X'00FF'"], order: 'text', text: (c) => `CASE WHEN ${c} IS NULL THEN NULL ELSE 'X''' || lower(hex(${c})) || '''' END` },
      { type: 'BOOLEAN', values: ['0', '1'] },
      { type: 'DATE', values: ["'2024-02-29'"] },
      { type: 'DATETIME', values: ["'2024-01-02 03:04:05'", "'2024-01-02T03:04:06Z'"] },
      { type: 'JSON', values: [`'{"a": [1, 2]}'`], order: 'text' }
    ]
  },
  duckdb: {
    textCast: (c) => `CAST(${c} AS VARCHAR)`,
    table: (cols) => ['DROP TABLE IF EXISTS type_matrix', 'DROP TYPE IF EXISTS matrix_mood', "CREATE TYPE matrix_mood AS ENUM ('sad', 'ok')", `CREATE TABLE type_matrix (${cols})`],
    cases: [
      { type: 'TINYINT', values: ['-128', '127'], typed: 'number' },
      { type: 'UTINYINT', values: ['255'], typed: 'number' },
      { type: 'INTEGER', values: ['-2147483648', '2147483647'], typed: 'number' },
      { type: 'UINTEGER', values: ['4294967295'], typed: 'number' },
      { type: 'BIGINT', values: ['-9223372036854775808', '9223372036854775807'], typed: 'number' },
      { type: 'UBIGINT', values: ['18446744073709551615'], typed: 'number' },
      { type: 'HUGEINT', values: ['-170141183460469231731687303715884105728', '170141183460469231731687303715884105727'], typed: 'number' },
      { type: 'UHUGEINT', values: ['340282366920938463463374607431768211455'], typed: 'number' },
      { type: 'DECIMAL(18,3)', values: ['-1.500', '123456789012345.678'], typed: 'number' },
      { type: 'DECIMAL(38,10)', values: ['1234567890123456789012345678.0123456789'], typed: 'number' },
      { type: 'DOUBLE', values: ["'-inf'", '-1.5', '0.1', "'inf'", "'nan'"], typed: 'double' },
      { type: 'VARCHAR', values: ["''", "'a' || chr(0) || 'b'", "'|pipe|'", "'😀'"], order: 'text' },
      { type: 'BLOB', values: ["'\\x00\\xFF'::BLOB"], order: 'text' },
      { type: 'BOOLEAN', values: ['false', 'true'], typed: 'boolean' },
      { type: 'DATE', values: ["'2024-02-29'"] },
      { type: 'TIME', values: ["'23:59:59.999999'"], order: 'text' },
      { type: 'TIMESTAMP', values: ["'2024-01-02 03:04:05.123456'"] },
      { type: 'TIMESTAMPTZ', values: ["'2024-01-02 03:04:05+00'"] },
      { type: 'INTERVAL', values: ["INTERVAL 1 DAY"], order: 'text' },
      { type: 'JSON', values: [`'{"a": [1, 2]}'`], order: 'text', json: 'value' },
      { type: 'UUID', values: ["'00000000-0000-0000-0000-000000000000'"], order: 'text' },
      { type: 'INTEGER[]', values: ['[1, 2, 3]'], order: 'text', json: 'value' },
      { type: 'matrix_mood', values: ["'ok'", "'sad'"], order: 'text' },
      { type: 'STRUCT(a INTEGER, b VARCHAR)', values: ["{'a': 1, 'b': 'x'}"], order: 'text', json: 'value' },
      { type: 'MAP(VARCHAR, INTEGER)', values: ["MAP {'k': 1}"], order: 'text', json: 'value' }
    ]
  },
  chdb: {
    textCast: (c) => `toString(${c})`,
    table: (cols) => ['DROP TABLE IF EXISTS type_matrix', `CREATE TABLE type_matrix (${cols}) ENGINE = MergeTree ORDER BY id`],
    cases: [
      { type: 'Nullable(Int8)', values: ['-128', '127'], typed: 'number' },
      { type: 'Nullable(UInt8)', values: ['255'], typed: 'number' },
      { type: 'Nullable(Int32)', values: ['-2147483648', '2147483647'], typed: 'number' },
      { type: 'Nullable(UInt32)', values: ['0', '4000000000', '4294967295'], typed: 'number' },
      { type: 'Nullable(Int64)', values: ['-9223372036854775808', '9223372036854775807'], typed: 'number' },
      { type: 'Nullable(UInt64)', values: ['18446744073709551615'], typed: 'number' },
      { type: 'Nullable(Int128)', values: ['-170141183460469231731687303715884105728', '170141183460469231731687303715884105727'], typed: 'number' },
      { type: 'Nullable(UInt128)', values: ['340282366920938463463374607431768211455'], typed: 'number' },
      { type: 'Nullable(Int256)', values: [`-${int256Max}`, '-10', '-9', '9', int256Max] },
      { type: 'Nullable(UInt256)', values: ['3', '20', uint256Max] },
      { type: 'Nullable(Decimal(9, 2))', values: ['-0.5', '10'], typed: 'number' },
      { type: 'Nullable(Decimal(76, 20))', values: ['-1', '12345678901234567890123456789012345678901234567890.12345678901234567890'] },
      { type: 'Nullable(Float32)', values: ['-inf', '-1.5', 'inf', 'nan'], typed: 'double' },
      { type: 'Nullable(Float64)', values: ['-inf', '-1.7976931348623157e308', '0.1', 'inf', 'nan'], typed: 'double' },
      { type: 'Nullable(String)', values: ["''", "concat('a', char(0), 'b')", "'|pipe|'", "'😀'"], order: 'text' },
      { type: 'Nullable(FixedString(4))', values: ["'abcd'"], order: 'text' },
      { type: 'Nullable(Bool)', values: ['false', 'true'], typed: 'boolean' },
      { type: 'Nullable(Date)', values: ["'1970-01-01'", "'2149-06-06'"] },
      { type: 'Nullable(Date32)', values: ["'1900-01-01'", "'2299-12-31'"] },
      { type: 'Nullable(DateTime)', values: ["'2024-01-02 03:04:05'"] },
      { type: 'Nullable(DateTime64(9))', values: ["'2024-01-02 03:04:05.123456788'", "'2024-01-02 03:04:05.123456789'"] },
      { type: 'Nullable(UUID)', values: ["'00000000-0000-0000-0000-000000000000'"], order: 'text' },
      { type: 'Nullable(IPv4)', values: ["'10.0.0.1'"], order: 'text' },
      // Arrays, maps, tuples and points cannot be Nullable: their empty value stands for NULL.
      { type: 'Array(Int32)', values: ['[]', '[1, 2]'], order: 'text' },
      { type: "Nullable(Enum8('sad' = 1, 'ok' = 2))", values: ["'ok'", "'sad'"], order: 'text' },
      { type: 'Map(String, Int32)', values: ["map('k', 1)"], order: 'text' },
      { type: 'Tuple(Int32, String)', values: ["(1, 'x')"], order: 'text' },
      { type: 'Point', values: ['(1.5, 2)'], order: 'text' }
    ]
  }
};

const columnName = (i: number) => `c${i}`;
const sortKeyText = (a: string, b: string) => Buffer.compare(Buffer.from(a), Buffer.from(b));

let nb: CommandBridge;
let out: string;
let logic: QueryViewLogic;
let workspaceId: string;

beforeAll(async () => {
  nb = await startPageBridge();
  const ws = await commands.createWorkspace('Types');
  if (!ws.ok) throw new Error(ws.error.message);
  workspaceId = ws.data.id;
  out = mkdtempSync(join(tmpdir(), 'veltrane-types-'));
  const embedded = getEmbeddedDuckdb();
  logic = new QueryViewLogic({
    commands,
    embeddedDuckdb: () => embedded,
    connectDb: connectQueryDb,
    exporter: (request) => exportResultFile(request, defaultExportDeps(commands))
  });
}, 120_000);
afterAll(async () => {
  await nb?.stop();
  if (out) rmSync(out, { recursive: true, force: true });
});

function details(type: DbType): Record<string, unknown> {
  switch (type) {
    case 'postgresql':
      return {
        host: need('VELTRANE_TEST_PG_HOST'),
        port: Number(need('VELTRANE_TEST_PG_PORT')),
        user: need('VELTRANE_TEST_PG_USER'),
        database: need('VELTRANE_TEST_PG_DB'),
        password: process.env.VELTRANE_TEST_PG_PASSWORD,
        sslmode: 'prefer'
      };
    case 'mysql':
      return mysqlServiceDetails();
    case 'sqlite':
      return { path: join(out, 'matrix.sqlite') };
    case 'duckdb':
      return { path: join(out, 'matrix.duckdb') };
    case 'chdb':
      return { path: join(out, 'matrix-chdb') };
  }
}

/** The fixture: one column per type, row i holding each column's i-th value, and a row of NULLs. */
function fixture(type: DbType): string[] {
  const { cases, table } = engines[type];
  const rows = Math.max(...cases.map((c) => c.values.length)) + 1;
  const idType = type === 'chdb' ? 'Int32' : 'INTEGER';
  const statements = table([`id ${idType}`, ...cases.map((c, i) => `${columnName(i)} ${c.type}`)].join(', '));
  for (let r = 0; r < rows; r++) {
    const cells = cases.map((c) => c.values[r] ?? (c.type.startsWith('Nullable') || type !== 'chdb' ? 'NULL' : `defaultValueOfTypeName('${c.type}')`));
    const columns = ['id', ...cases.map((_, i) => columnName(i))].join(', ');
    statements.push(`INSERT INTO type_matrix (${columns}) VALUES (${[String(r), ...cells].join(', ')})`);
  }
  return statements;
}

type Cell = string | null | undefined;

/** DuckDB's CSV: fields split by commas, quoted with doubled quotes where needed. */
function parseCsv(text: string): string[][] {
  const rows: string[][] = [];
  let row: string[] = [];
  let field = '';
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const ch = text[i];
    if (quoted) {
      if (ch === '"' && text[i + 1] === '"') (field += '"'), i++;
      else if (ch === '"') quoted = false;
      else field += ch;
    } else if (ch === '"') quoted = true;
    else if (ch === ',') row.push(field), (field = '');
    else if (ch === '\n') row.push(field), rows.push(row), (row = []), (field = '');
    else field += ch;
  }
  if (field !== '' || row.length > 0) row.push(field), rows.push(row);
  return rows;
}

/** A JSON array of objects, each member kept as its raw text (numbers keep every digit, nested values whole). */
function parseJsonRows(text: string): Record<string, string>[] {
  let i = 0;
  const space = () => {
    while (/\s/.test(text[i] ?? '')) i++;
  };
  const string = () => {
    const start = i++;
    while (text[i] !== '"') i += text[i] === '\\' ? 2 : 1;
    return text.slice(start, ++i);
  };
  const value = (): string => {
    space();
    const start = i;
    if (text[i] === '"') return string();
    if (text[i] === '{' || text[i] === '[') {
      let depth = 0;
      do {
        if (text[i] === '"') string();
        else {
          if (text[i] === '{' || text[i] === '[') depth++;
          if (text[i] === '}' || text[i] === ']') depth--;
          i++;
        }
      } while (depth > 0);
      return text.slice(start, i);
    }
    while (i < text.length && !/[,}\]\s]/.test(text[i])) i++;
    return text.slice(start, i);
  };
  const rows: Record<string, string>[] = [];
  space();
  i++; // [
  for (space(); text[i] === '{'; space()) {
    i++;
    const row: Record<string, string> = {};
    for (space(); text[i] !== '}'; space()) {
      const key = JSON.parse(string()) as string;
      space();
      i++; // :
      row[key] = value();
      space();
      if (text[i] === ',') i++;
    }
    i++;
    rows.push(row);
    space();
    if (text[i] === ',') i++;
  }
  return rows;
}

function parseMarkdown(text: string): string[][] {
  return text
    .trimEnd()
    .split('\n')
    .slice(2)
    .map((line) =>
      line
        .slice(2, -2)
        .split(/(?<!\\) \| /)
        .map((c) => c.replaceAll('\\|', '|').replaceAll('<br>', '\n'))
    );
}

async function run(state: QueryViewState) {
  const r = await logic.execute({ state, persistType: 'cache' });
  expect(r.status, JSON.stringify(state.persisted.value.error)).toBe('success');
  // Sorts and exports read the complete file.
  for (let i = 0; i < 200 && !state.persisted.value.allResultsAvailable; i++) await new Promise((res) => setTimeout(res, 25));
}

describe.each(Object.keys(engines) as DbType[])('%s types', (type) => {
  const { cases, textCast } = engines[type];
  let db: Database;
  let engineText: Cell[][];
  let engineJson: Cell[][] = [];

  beforeAll(async () => {
    const created = await Database.createConnection({ type, name: `matrix ${type}`, ...details(type) }, workspaceId, `create-${type}`);
    if (!created.ok) throw new Error(created.error);
    db = created.data;
    for (const s of fixture(type)) {
      const r = await db.executeBatch(s);
      if (!r.ok) throw new Error(`${s.slice(0, 200)}: ${r.error.message}`);
    }
    // The engine's own text of every value, as text columns.
    const list = cases.map((c, i) => `${(c.text ?? textCast)(columnName(i))} AS ${columnName(i)}`).join(', ');
    const r = await db.selectAsObjects((p) => p.sql`${p.raw(`SELECT id AS id, ${list} FROM type_matrix ORDER BY id`)}`);
    if (!r.ok) throw new Error(r.error.message);
    engineText = r.data.map((row) => cases.map((_, i) => row[columnName(i)] as Cell));
    // The JSON DuckDB makes of its nested values.
    const nested = cases.map((c, i) => (c.json === 'value' ? `CAST(to_json(${columnName(i)}) AS VARCHAR)` : 'NULL') + ` AS ${columnName(i)}`);
    if (cases.some((c) => c.json === 'value')) {
      const j = await db.selectAsObjects((p) => p.sql`${p.raw(`SELECT ${nested.join(', ')} FROM type_matrix ORDER BY id`)}`);
      if (!j.ok) throw new Error(j.error.message);
      engineJson = j.data.map((row) => cases.map((_, i) => row[columnName(i)] as Cell));
    }
  }, 120_000);

  it('reads, sorts and exports every value as the engine writes it', async () => {
    const problems: string[] = [];
    const state = makeDefaultQueryViewState({ conn: { db, isSessionDb: false }, query: 'SELECT * FROM type_matrix ORDER BY id' });
    await run(state);
    const columns = state.persisted.value.columns;
    const page = () => state.client.value.resultsToShow.rows;
    const ctx = { state, dir: 'Cache' as const };
    const show = (v: Cell) => (v === null || v === undefined ? 'NULL' : JSON.stringify(v.length > 80 ? `${v.slice(0, 80)}...(${v.length})` : v));
    const check = (where: string, i: number, row: number, got: Cell, want: Cell, same = (a: string, b: string) => a === b) => {
      const g = got ?? null;
      const w = want ?? null;
      if (g === null || w === null ? g !== w : !same(g, w)) problems.push(`${cases[i].type} ${where} row ${row}: ${show(got)} instead of ${show(want)}`);
    };
    // The text the native side shows for a value: the engine's, but for the spellings noted.
    const shownText = (r: number, i: number): string | null => {
      const t = engineText[r][i];
      return t === null || t === undefined ? null : (cases[i].native?.(t) ?? t);
    };

    // The page the console shows, read back from the result file.
    await logic.setPage(1, ctx, { refetchBatch: true });
    expect(state.persisted.value.error).toBeUndefined();
    page().forEach((cells, r) => cases.forEach((_, i) => check('page', i, r, cells[i + 1], shownText(r, i))));

    // Each column sorted both ways: the values in order, those DuckDB cannot order among the NULLs.
    for (const [i, c] of cases.entries()) {
      if (c.values.length < 2) continue;
      for (const direction of ['asc', 'desc'] as const) {
        await logic.sortBy({ columnIdx: i + 1, columnName: columnName(i), direction }, ctx);
        const err = state.persisted.value.error;
        if (err) {
          problems.push(`${c.type} sort ${direction}: ${err.message}`);
          continue;
        }
        const orderable = (v: Cell): v is string => v !== null && v !== undefined && !(c.unordered ?? []).includes(v);
        const got = page().map((cells) => cells[i + 1]).filter(orderable);
        let want = engineText.map((_, r) => shownText(r, i)).filter(orderable);
        if (c.order === 'text') want = [...want].sort(sortKeyText);
        if (direction === 'desc') want = [...want].reverse();
        if (JSON.stringify(got) !== JSON.stringify(want)) problems.push(`${c.type} sort ${direction}: ${JSON.stringify(got).slice(0, 300)}`);
      }
    }
    await logic.sortBy(undefined, ctx);

    const exportAs = async (options: ExportResultsOptions, ext: string) => {
      const filePath = join(out, `${type}.${ext}`);
      const r = await logic.exportResults({ state, filePath, options, mode: 'file', dir: 'Cache' });
      if (!r.ok) {
        problems.push(`export ${ext}: ${r.error.message}`);
        return undefined;
      }
      return readFileSync(filePath, 'utf8');
    };
    // A typed value in CSV or JSON: the same number, double or truth value, in DuckDB's spelling.
    const sameTyped = (i: number) => {
      const typed = cases[i].typed;
      if (typed === 'number') return (a: string, b: string) => sameDecimal(a, b);
      if (typed === 'double') return (a: string, b: string) => sameDouble(a, b);
      if (typed === 'boolean') return (a: string, b: string) => a === duckBool(b);
      return undefined;
    };

    const csv = await exportAs({ format: 'csv', header: true }, 'csv');
    if (csv !== undefined) {
      const [header, ...rows] = parseCsv(csv);
      expect(header).toEqual(columns.map((c) => c.name));
      rows.forEach((cells, r) =>
        cases.forEach((_, i) => {
          const want = shownText(r, i);
          // A CSV field cannot tell NULL from an empty text.
          check('csv', i, r, cells[i + 1] === '' && want === null ? null : cells[i + 1], want, sameTyped(i));
        })
      );
    }
    const json = await exportAs({ format: 'json' }, 'json');
    if (json !== undefined) {
      parseJsonRows(json).forEach((obj, r) =>
        cases.forEach((c, i) => {
          const token = obj[columnName(i)];
          const want = shownText(r, i);
          if (want === null) return check('json', i, r, token, 'null');
          if (c.json === 'value') return check('json', i, r, token, engineJson[r][i], (a, b) => JSON.stringify(JSON.parse(a)) === JSON.stringify(JSON.parse(b)));
          const quoted = token.startsWith('"');
          const finite = c.typed !== 'double' || Number.isFinite(Number(duckDouble(want).replace('inf', 'Infinity')));
          // JSON has no NaN or infinity: such doubles are strings, every other typed value a bare token.
          if (c.typed && quoted === finite) problems.push(`${c.type} json row ${r}: ${token} is ${quoted ? 'a string' : 'bare'}`);
          check('json', i, r, quoted ? (JSON.parse(token) as string) : token, want, sameTyped(i));
        })
      );
    }
    const md = await exportAs({ format: 'md' }, 'md');
    if (md !== undefined)
      parseMarkdown(md).forEach((cells, r) => cases.forEach((_, i) => check('md', i, r, cells[i + 1], shownText(r, i) ?? 'NULL')));

    expect(problems).toEqual([]);
  }, 240_000);
});

// Where a form differs from the engine's own text, and why:
// - CSV and JSON exports write numbers and booleans typed, as DuckDB spells
//   them: PostgreSQL's t and f become true and false, doubles read 1e+100,
//   nan and inf; a decimal with a declared scale keeps it (chDB writes 10 for
//   a Decimal(9, 2) ten, the export 10.00). JSON has no NaN or infinity: such
//   doubles are JSON strings. Markdown tables keep the engine's text.
// - The native side writes an SQLite real as the shortest text that reads
//   back as the same double (SQLite itself writes 17 digits: 0.33333333333333332)
//   and infinities as inf; MySQL bytes that are not UTF-8 text in
//   hexadecimal, and bits as binary digits.
// - Sorts order text by its bytes, not by the engine's collation (a
//   PostgreSQL enum by its text, not its declaration); values DuckDB cannot
//   read as the column's type (text in an SQLite INTEGER column) sort with the
//   NULLs.
// - chDB arrays, maps, tuples and points cannot be NULL; DuckDB has no
//   geometry without its spatial extension, which the app does not ship.
