import { describe, expect, it } from 'vitest';
import { makeSqlBuilderParams, queryCacheLogicalTypeCast } from '$lib/models/db/clients/clients';
import { type DateUnit } from '$lib/models/sql-builder';
import { type DbType, type LogicalType } from '@veltrane/shared';
import { col } from '../../../packages/shared/tests/support/fixtures';

const escapeText = async (t: string) => ({ ok: true as const, data: t });
const builder = (t: DbType) => makeSqlBuilderParams(t, { mysqlEscapeText: escapeText });
const render = async (t: DbType, build: (p: ReturnType<typeof builder>) => Parameters<ReturnType<typeof builder>['sql']>[1]) => {
  const p = builder(t);
  const r = await p.sql`${build(p)}`;
  if (!r.ok) throw new Error(r.error.message);
  return r.data;
};

describe('dateAdd of one quarter back', () => {
  it.each([
    ['postgresql', "c + INTERVAL '-3 month'", []],
    ['duckdb', "c + INTERVAL '-3 month'", []],
    ['sqlite', "datetime(c, $1, 'floor')", ['-3 months']],
    ['mysql', 'DATE_ADD(c, INTERVAL -1 quarter)', []],
    ['chdb', 'c + INTERVAL -1 quarter', []]
  ] as const)('%s', async (type, query, bindValues) => {
    expect(await render(type, (p) => p.funcs.dateAdd(p.fragment`c`, 'quarter', -1))).toEqual({ query, bindValues });
  });
});

describe('unit checks', () => {
  it.each(['mysql', 'sqlite', 'chdb', 'postgresql', 'duckdb'] as const)('%s refuses a unit outside the date units in a series', (type) => {
    const p = builder(type);
    expect(() => p.funcs.dateSeries('week' as DateUnit, 'd', 'date', '2024-01-01', '2024-02-01')).toThrow('Unsupported unit: week');
  });
  it.each(['mysql', 'chdb'] as const)('%s refuses it in dateAdd', (type) => {
    const p = builder(type);
    expect(() => p.funcs.dateAdd(p.fragment`c`, 'week' as DateUnit, 1)).toThrow('Unsupported unit: week');
  });
});

describe('casts', () => {
  it('casts an integer column to temporal as epoch seconds and leaves same-category columns alone', async () => {
    expect((await render('postgresql', (p) => p.funcs.castToTypeCategory(p.fragment`n`, 'integer', 'temporal'))).query).toBe('to_timestamp(n)');
    expect((await render('sqlite', (p) => p.funcs.castToTypeCategory(p.fragment`n`, 'float', 'temporal'))).query).toBe("datetime(n, 'unixepoch')");
    expect((await render('postgresql', (p) => p.funcs.castToTypeCategory(p.fragment`t`, 'timestamp', 'temporal'))).query).toBe('t');
  });

  it('writes empty string-cast parts for text on every engine', () => {
    for (const t of ['postgresql', 'mysql', 'sqlite', 'duckdb', 'chdb'] as const)
      expect(builder(t).funcs.fromStringCastTemplate('text')).toEqual({ before: '', after: '' });
  });

  it.each([
    ['date', 'CAST("0" AS DATE)'],
    ['timestampTz', 'CAST("0" AS TIMESTAMPTZ)'],
    ['hugeint', 'CAST("0" AS HUGEINT)'],
    ['boolean', 'CAST("0" AS BOOLEAN)'],
    ['text', '"0"'],
    ['other', '"0"']
  ] as [LogicalType, string][])('casts a cached %s column for DuckDB', async (type, query) => {
    expect((await render('duckdb', (p) => queryCacheLogicalTypeCast(p.fragment`${p.ident('0')}`, col('x', type), 'postgresql', p))).query).toBe(query);
  });
});

describe('PostgreSQL date series', () => {
  it('steps three months for quarters', async () => {
    const r = await render('postgresql', (p) => p.funcs.dateSeries('quarter', '_veltrane_dates', 'date', '2024-02-10', '2024-11-03'));
    expect(r.query).toContain("INTERVAL '3 month'");
    expect(r.bindValues).toEqual(['quarter', '2024-02-10', 'quarter', '2024-11-03']);
  });
});
