import { describe, expect, it } from 'vitest';
import { backtickIdent, mysqlLiteral } from '$lib/models/db/clients/escapers';
import {
  clients,
  columnToLogicalColumn,
  identifierEscaper,
  literalEscaper,
  mysqlAfterConnectBatch
} from '$lib/models/db/clients/clients';
import { err, ok, type DbType, type TypeInfo } from '@veltrane/shared';
import { ident } from '$lib/models/pg-format';

describe('identifier quoting', () => {
  it.each([
    ['my_table', 'my_table'],
    ['MyTable', '"MyTable"'],
    ['1abc', '"1abc"'],
    ['user', '"user"'],
    ['a b', '"a b"'],
    ['a"b', '"a""b"'],
    ['', '""']
  ])('%j -> %s', (name, out) => expect(ident(name)).toBe(out));

  it('leaves a name with $ bare only on PostgreSQL', () => {
    expect(identifierEscaper('postgresql')('col$1')).toBe('col$1');
    for (const t of ['sqlite', 'duckdb', 'chdb'] as const) expect(identifierEscaper(t)('col$1')).toBe('"col$1"');
    expect(identifierEscaper('chdb')('Events')).toBe('"Events"');
    expect(identifierEscaper('chdb')('events')).toBe('events');
  });

  // chDB reads backslash escapes inside quoted names: a bare trailing backslash would eat the closing quote.
  it.each([
    ['a\\', '"a\\\\"'],
    ['a"b', '"a\\"b"'],
    ['\\"', '"\\\\\\""']
  ])('quotes %j for chDB as %s', (name, out) => expect(identifierEscaper('chdb')(name)).toBe(out));

  it('refuses a missing name', () => {
    expect(() => ident(undefined)).toThrow('SQL identifier cannot be null or undefined');
  });

  // A name is one identifier, dots and all; only its parts, quoted one by one, make a qualified name.
  it.each([
    ['plain', '`plain`'],
    ['a.b', '`a.b`'],
    ['my.table', '`my.table`'],
    ['.', '`.`'],
    ['a..b.', '`a..b.`'],
    ['a`b', '`a``b`'],
    ['a`.`b', '`a``.``b`'],
    ['`', '````'],
    ['', '``']
  ])('backticks %j as %s', (name, out) => {
    expect(backtickIdent(name)).toBe(out);
    expect(identifierEscaper('mysql')(name)).toBe(out);
  });

  it('qualifies a MySQL name only from its parts', () => {
    const quote = identifierEscaper('mysql');
    expect([quote('my.db'), quote('my.table')].join('.')).toBe('`my.db`.`my.table`');
    expect(mysqlAfterConnectBatch('shop.eu')).toBe('USE `shop.eu`');
  });
});

describe('literal quoting', () => {
  const cases: [DbType, unknown, TypeInfo | undefined, string][] = [
    ['postgresql', "it's", undefined, "'it''s'"],
    ['postgresql', 'a\\b', undefined, "E'a\\\\b'"],
    ['postgresql', true, undefined, "'t'"],
    ['postgresql', 5, { type: 'int8' }, '5::int8'],
    ['postgresql', null, { type: 'int4' }, 'NULL::int4'],
    ['postgresql', Infinity, undefined, "'Infinity'"],
    ['postgresql', NaN, undefined, "'NaN'"],
    ['duckdb', null, { type: 'int4' }, 'NULL'],
    ['duckdb', 'x', { type: 'int4' }, "'x'::int4"],
    ['sqlite', 'a\\b', undefined, "'a\\b'"],
    ['sqlite', true, undefined, 'true'],
    ['sqlite', "X'0A1B'", { type: 'BLOB' }, "X'0A1B'"],
    ['sqlite', "X'0a1b'", { type: 'Blob' }, "X'0a1b'"],
    ['sqlite', "X'0G'", { type: 'BLOB' }, "'X''0G'''"],
    // Empty binary values as each engine shows them.
    ['sqlite', "X''", { type: 'BLOB' }, "X''"],
    ['postgresql', '\\x', { type: 'bytea' }, "E'\\\\x'::bytea"],
    ['duckdb', '', { type: 'BLOB' }, "''::BLOB"],
    ['sqlite', 'x', { type: 'int' }, "'x'"],
    ['chdb', 'a\\b', undefined, "'a\\\\b'"],
    ['chdb', '2024-01-01', { type: 'DateTime' }, "'2024-01-01'::DateTime"],
    ['chdb', '{"a":"b"}', { type: 'Map(String, String)' }, "'{\"a\":\"b\"}'"],
    ['chdb', '{}', { type: "Object('json')" }, "'{}'"],
    ['chdb', -Infinity, undefined, "'-inf'"],
    ['chdb', 7, { type: 'DateTime' }, '7']
  ];
  it.each(cases)('%s %j %j -> %s', async (type, value, castTo, out) => {
    expect(await literalEscaper(type)(value as string, castTo)).toEqual(ok(out));
  });
});

describe('MySQL literal quoting around the native escape', () => {
  // Stands in for the client library's escape: backslash-escapes quotes.
  const escapeText = async (t: string) => ok(t.replaceAll("'", "\\'"));
  it.each([
    ['42', { type: 'int' }, '42'],
    ['4.5', { type: 'decimal' }, '4.5'],
    ['-4', { type: 'int' }, "'-4'"],
    [' 7 ', { oid: 3 }, '7'],
    ['TRUE', { type: 'tinyint' }, 'TRUE'],
    ['0xFF', { is_binary: true }, '0xFF'],
    ['0xZZ', { type: 'varbinary' }, "'0xZZ'"],
    // An empty binary value is shown as 0x.
    ['0x', { is_binary: true, oid: 252 }, "X''"],
    ['0x', { type: 'varbinary' }, "X''"],
    ['0x', { type: 'varchar' }, "'0x'"],
    ['POINT(1 2)', { type: 'point' }, "ST_GeomFromText('POINT(1 2)')"],
    ['101', { type: 'bit' }, "b'101'"],
    ['101', { oid: 16 }, "b'101'"],
    ["it's", undefined, "'it\\'s'"]
  ] as [string, TypeInfo | undefined, string][])('%j %j -> %s', async (value, castTo, out) => {
    expect(await mysqlLiteral(value, castTo, escapeText)).toEqual(ok(out));
  });

  it('writes null, numbers and booleans without asking the native side', async () => {
    const never = async (): Promise<never> => {
      throw new Error('not called');
    };
    expect(await mysqlLiteral(null, undefined, never)).toEqual(ok('NULL'));
    expect(await mysqlLiteral(3.5, undefined, never)).toEqual(ok('3.5'));
    expect(await mysqlLiteral(false, undefined, never)).toEqual(ok('false'));
    expect((await mysqlLiteral(Infinity, undefined, never)).ok).toBe(false);
  });

  it('passes a failing native escape on', async () => {
    const failing = async () => err({ code: 'connection_lost' as const, message: 'connection lost' });
    expect(await mysqlLiteral('x', undefined, failing)).toEqual(err({ code: 'connection_lost', message: 'connection lost' }));
  });
});

describe('raw type to logical type', () => {
  it.each([
    ['postgresql', { type: 'int4' }, 'integer'],
    ['postgresql', { type: 'timestamp with time zone' }, 'timestampTz'],
    ['postgresql', { type: 'jsonb' }, 'other'],
    ['postgresql', {}, 'other'],
    ['mysql', { type: 'BIGINT', oid: 3 }, 'hugeint'],
    ['mysql', { type: 'geometry', oid: 3 }, 'other'],
    ['mysql', { oid: 246 }, 'float'],
    ['mysql', { oid: 18 }, 'timestamp'],
    ['mysql', { oid: 999 }, 'other'],
    ['sqlite', { type: 'VARCHAR(20)' }, 'text'],
    ['sqlite', { type: ' INTEGER ' }, 'hugeint'],
    ['duckdb', { type: 'DECIMAL(18,3)' }, 'float'],
    ['duckdb', { type: 'INTERVAL' }, 'other'],
    ['duckdb', { type: 'TIMESTAMP WITH TIME ZONE' }, 'timestampTz'],
    ['chdb', { type: 'Nullable(String)' }, 'text'],
    ['chdb', { type: 'LowCardinality(String)' }, 'other'],
    ['chdb', { type: "DateTime64(3, 'UTC')" }, 'timestamp'],
    ['chdb', { type: 'Date32' }, 'date']
  ] as [DbType, TypeInfo, string][])('%s %j -> %s', (type, raw, out) => {
    expect(clients[type].rawTypeToLogicalType(raw)).toBe(out);
  });

  it('builds a logical column from a result column', () => {
    expect(columnToLogicalColumn({ name: 'a', type: 'int8', oid: 20, is_binary: false }, 'postgresql', '0')).toEqual({
      name: 'a',
      rawType: { is_binary: false, oid: 20, type: 'int8' },
      logicalType: 'hugeint',
      mappedName: '0'
    });
  });
});

describe('engine specifics', () => {
  it('maps a DuckDB missing-table message to table_not_found and keeps other codes', () => {
    const o = clients.duckdb.overrideErrorCode!;
    expect(o({ code: 'other', message: 'Catalog Error: Table with name foo does not exist!\nDid you mean "bar"?' })).toBe('table_not_found');
    expect(o({ code: 'other', message: 'Binder Error: Referenced column "x" not found' })).toBe('other');
  });

  it('names MySQL field-type codes', () => {
    expect(clients.mysql.formatOidToReadableName!(246)).toBe('NEWDECIMAL');
    expect(clients.mysql.formatOidToReadableName!(77)).toBeUndefined();
  });

  it('makes local file identifiers', async () => {
    expect(await clients.duckdb.makeLocalFileIdentifier!('/data/x.csv')).toBe('"/data/x.csv"');
    expect(await clients.chdb.makeLocalFileIdentifier!("/data/it's.csv")).toBe("file('/data/it''s.csv')");
  });
});
