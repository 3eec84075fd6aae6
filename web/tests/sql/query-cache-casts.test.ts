// The casts that read a cached text column back in DuckDB, run in DuckDB on
// each engine's extreme values: an export keeps every value (and its digits),
// a sort orders by value and never fails the read.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  columnToLogicalColumn,
  makeSqlBuilderParams,
  queryCacheLogicalTypeCast,
  type QueryCacheCastPurpose
} from '$lib/models/db/clients/clients';
import { duckdbLiteral } from '$lib/models/db/clients/escapers';
import { type Column, type DbType } from '@veltrane/shared';
import { openEngine, type Engine } from '../support/engines';

const int256Min = '-57896044618658097711785492504343953926634992332820282019728792003956564819968';
const int256Max = '57896044618658097711785492504343953926634992332820282019728792003956564819967';
const uint256Max = '115792089237316195423570985008687907853269984665640564039457584007913129639935';

// Values in ascending order of value; `exported` where DuckDB writes a typed value otherwise.
const cases: { engine: DbType; column: Column; values: string[]; exported?: string[] }[] = [
  { engine: 'chdb', column: { name: 'u32', type: 'UInt32' }, values: ['0', '7', '4000000000', '4294967295'] },
  { engine: 'mysql', column: { name: 'int_unsigned', type: null, oid: 3 }, values: ['-2147483648', '9', '4294967295'] },
  { engine: 'mysql', column: { name: 'bigint_unsigned', type: null, oid: 8 }, values: ['-9223372036854775808', '18446744073709551615'] },
  { engine: 'chdb', column: { name: 'u64', type: 'Nullable(UInt64)' }, values: ['2', '18446744073709551615'] },
  {
    engine: 'chdb',
    column: { name: 'i128', type: 'Int128' },
    values: ['-170141183460469231731687303715884105728', '-1', '170141183460469231731687303715884105727']
  },
  { engine: 'chdb', column: { name: 'u128', type: 'UInt128' }, values: ['0', '340282366920938463463374607431768211455'] },
  { engine: 'chdb', column: { name: 'i256', type: 'Int256' }, values: [int256Min, '-10', '-9', '0', '9', '10', int256Max] },
  { engine: 'chdb', column: { name: 'u256', type: 'UInt256' }, values: ['3', '20', uint256Max] },
  { engine: 'postgresql', column: { name: 'i8', type: 'int8' }, values: ['-9223372036854775808', '9223372036854775807'] },
  // SQLite enforces no declared type: the cells are kept as written.
  { engine: 'sqlite', column: { name: 'price', type: 'DECIMAL(10,2)' }, values: ['1.005', '2.50', '123456789012.5'] },
  { engine: 'sqlite', column: { name: 'n', type: 'INTEGER' }, values: ['-3', '1.5', '9223372036854775807'] },
  { engine: 'chdb', column: { name: 'wide', type: 'Decimal(76, 10)' }, values: ['-1.0000000000', '123456789012345678901234567890123456789012345678901234567890.1234567890'] },
  { engine: 'chdb', column: { name: 'd', type: 'Decimal(9, 2)' }, values: ['-0.50', '10.00'] },
  { engine: 'postgresql', column: { name: 'f8', type: 'float8' }, values: ['-Infinity', '-1.5', '1e+100', 'Infinity'], exported: ['-inf', '-1.5', '1e+100', 'inf'] },
  { engine: 'postgresql', column: { name: 'b', type: 'bool' }, values: ['f', 't'], exported: ['false', 'true'] },
  // Dates and times keep the engine's text in an export: DuckDB would drop the era, refuse zero dates, move zones.
  { engine: 'postgresql', column: { name: 'day', type: 'date' }, values: ['0044-03-15 BC', '2024-02-29'] },
  { engine: 'mysql', column: { name: 'day', type: null, oid: 10 }, values: ['0000-00-00', '2024-02-29'] },
  { engine: 'postgresql', column: { name: 'at', type: 'timestamptz' }, values: ['2024-01-02 03:04:05+01', '2024-01-02 03:04:05+00'] },
  { engine: 'chdb', column: { name: 'ns', type: 'DateTime64(9)' }, values: ['2024-01-02 03:04:05.123456788', '2024-01-02 03:04:05.123456789'] }
];

let duckdb: Engine;
beforeAll(async () => {
  duckdb = await openEngine('duckdb');
});
afterAll(() => duckdb?.close());

async function read(engine: DbType, column: Column, values: string[], purpose: QueryCacheCastPurpose, order: 'asc' | 'desc' | '') {
  const p = makeSqlBuilderParams('duckdb');
  const cast = queryCacheLogicalTypeCast(p.fragment`"0"`, columnToLogicalColumn(column, engine), engine, p, purpose);
  const rendered = await p.sql`${cast}`;
  if (!rendered.ok) throw new Error(rendered.error.message);
  // A shuffled file of text cells, with a NULL, as the native side writes it.
  const rows = [...values].reverse().map((v) => `(${duckdbLiteral(v)})`);
  const sql =
    `SELECT "0" AS v, CAST(${rendered.data.query} AS VARCHAR) AS c FROM (VALUES ${rows.join(', ')}, (NULL)) t("0")` +
    (order ? ` ORDER BY ${rendered.data.query} ${order} NULLS LAST` : '');
  return (await duckdb.query({ query: sql, bindValues: [] })).map((r) => ({ v: r.v, c: r.c }));
}

describe('query-cache casts', () => {
  it.each(cases.map((c) => [`${c.engine} ${c.column.type ?? `code ${c.column.oid}`}`, c] as const))(
    '%s: an export keeps every value, a sort orders by value',
    async (_, { engine, column, values, exported }) => {
      const all = await read(engine, column, values, 'export', '');
      expect(all.map((r) => r.c)).toEqual([...[...(exported ?? values)].reverse(), null]);
      for (const order of ['asc', 'desc'] as const) {
        const sorted = (await read(engine, column, values, 'compare', order)).map((r) => r.v);
        const expected = order === 'asc' ? values : [...values].reverse();
        // Values DuckDB cannot read as the type (a zero date) order with the NULLs.
        expect(sorted.filter((v) => v !== null && !v.startsWith('0000'))).toEqual(expected.filter((v) => !v.startsWith('0000')));
      }
    }
  );

  it('reads a UInt32 beyond INTEGER as a typed value for SQL on the result', async () => {
    expect((await read('chdb', { name: 'u32', type: 'UInt32' }, ['4000000000'], 'value', '')).map((r) => r.c)).toEqual(['4000000000', null]);
  });
});
