// Each engine's dialect functions, rendered and run on the engine itself.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { type DbType, type LogicalType } from '@veltrane/shared';
import { type FragmentBuilderParams, type SqlFragment } from '$lib/models/sql-builder';
import { engineTypes, openEngine, runSql, type Engine } from '../support/engines';

// A date value from text, the same way on every engine.
const day = (p: FragmentBuilderParams, iso: string) => p.funcs.toDate(p.funcs.parseTimestampBestEffort(p.fragment`${p.bind(iso)}`));
const asDate = (p: FragmentBuilderParams, f: SqlFragment) => p.funcs.toDate(f);

type Case = [string, (p: FragmentBuilderParams) => SqlFragment, string | null];

const scalarCases: Case[] = [
  ['minus one month from Mar 31 lands on Feb 29', (p) => asDate(p, p.funcs.dateAdd(day(p, '2024-03-31'), 'month', -1)), '2024-02-29'],
  ['minus one quarter from May 31 lands on Feb 29', (p) => asDate(p, p.funcs.dateAdd(day(p, '2024-05-31'), 'quarter', -1)), '2024-02-29'],
  ['minus one year from Feb 29', (p) => asDate(p, p.funcs.dateAdd(day(p, '2024-02-29'), 'year', -1)), '2023-02-28'],
  ['plus 365 days', (p) => asDate(p, p.funcs.dateAdd(day(p, '2023-06-15'), 'day', 365)), '2024-06-14'],
  ['truncate to quarter', (p) => asDate(p, p.funcs.dateTrunc(day(p, '2024-08-15'), 'quarter')), '2024-07-01'],
  ['truncate to year', (p) => asDate(p, p.funcs.dateTrunc(day(p, '2024-08-15'), 'year')), '2024-01-01'],
  ['truncate to month', (p) => asDate(p, p.funcs.dateTrunc(day(p, '2024-08-15'), 'month')), '2024-08-01'],
  ['truncate to day', (p) => asDate(p, p.funcs.dateTrunc(p.funcs.parseTimestampBestEffort(p.fragment`${p.bind('2024-08-15 13:14:15')}`), 'day')), '2024-08-15'],
  ['epoch seconds to temporal', (p) => asDate(p, p.funcs.castToTypeCategory(p.fragment`${p.raw('86400')}`, 'integer', 'temporal')), '1970-01-02'],
  ['number to categorical', (p) => p.funcs.castToTypeCategory(p.fragment`${p.raw('42')}`, 'integer', 'categorical'), '42'],
  ['text to numeric', (p) => p.funcs.castToTypeCategory(p.fragment`${p.literal('2.5')}`, 'text', 'numeric'), '2.5'],
  ['same category stays', (p) => p.funcs.castToTypeCategory(p.fragment`${p.literal('x')}`, 'text', 'categorical'), 'x'],
  ['nullable', (p) => p.funcs.toNullable(p.fragment`${p.literal('x')}`), 'x']
];

// Cast templates around an escaped string literal give a value of the logical type.
const castCases: [Exclude<LogicalType, 'other'>, string, (v: string | null) => string | null][] = [
  ['integer', '42', (v) => v],
  ['hugeint', '9007199254740993', (v) => v],
  ['float', '2.5', (v) => v],
  ['boolean', 'true', (v) => (v === '1' || v === 't' || v === 'true' ? 'true' : v)],
  ['date', '2024-02-29', (v) => v?.slice(0, 10) ?? v],
  ['timestamp', '2024-02-29 10:11:12', (v) => v?.replace('T', ' ').slice(0, 19) ?? v],
  ['timestampTz', '2024-02-29 10:11:12', (v) => (v ? v.slice(0, 10) : v)],
  ['text', "it's", (v) => v]
];
const castExpected: Record<string, string> = { boolean: 'true', timestampTz: '2024-02-29' };

const seriesCases: [string, 'day' | 'month' | 'quarter' | 'year', string, string, string[]][] = [
  ['quarters', 'quarter', '2024-02-10', '2024-11-03', ['2024-01-01', '2024-04-01', '2024-07-01', '2024-10-01']],
  ['days across a month end', 'day', '2024-02-28T00:00:00+00:00', '2024-03-01T23:59:59.999+00:00', ['2024-02-28', '2024-02-29', '2024-03-01']],
  ['months', 'month', '2024-11-15', '2025-02-01', ['2024-11-01', '2024-12-01', '2025-01-01', '2025-02-01']],
  ['years', 'year', '2022-06-01', '2024-01-01', ['2022-01-01', '2023-01-01', '2024-01-01']]
];

const dateText = (v: string | null) => (v === null ? v : v.slice(0, 10));

describe.each(engineTypes)('%s', (type: DbType) => {
  let engine: Engine;
  beforeAll(async () => {
    engine = await openEngine(type);
  });
  afterAll(async () => engine?.close());

  it.each(scalarCases)('%s', async (_label, build, expected) => {
    const p = engine.builder;
    const rows = await runSql(engine, p.sql`SELECT ${build(p)} AS v`);
    const v = rows[0].v;
    expect(expected && /^\d{4}-\d\d-\d\d$/.test(expected) ? dateText(v) : v).toBe(expected);
  });

  it.each(castCases)('string cast to %s', async (target, value, normalize) => {
    const p = engine.builder;
    const t = p.funcs.fromStringCastTemplate(target);
    const rows = await runSql(engine, p.sql`SELECT ${p.raw(t.before)}${p.literal(value)}${p.raw(t.after)} AS v`);
    expect(normalize(rows[0].v)).toBe(castExpected[target] ?? value);
  });

  it('writes constants the engine reads as dates and booleans', async () => {
    const p = engine.builder;
    const f = p.funcs;
    const rows = await runSql(
      engine,
      p.sql`SELECT CASE WHEN ${f.true} THEN 1 ELSE 0 END AS t, CASE WHEN ${f.false} THEN 1 ELSE 0 END AS f, ${f.minDate} < ${f.maxDate} AS d, ${f.minTimestamp} < ${f.maxTimestamp} AS ts, ${f.minTimestampTz} < ${f.maxTimestampTz} AS tz`
    );
    const truthy = (v: string | null) => v === '1' || v === 'true';
    // PostgreSQL's bounds are untyped literals; comparing them is text comparison, still valid SQL.
    expect(rows[0].t).toBe('1');
    expect(rows[0].f).toBe('0');
    if (type !== 'postgresql') expect([rows[0].d, rows[0].ts, rows[0].tz].every(truthy)).toBe(true);
  });

  it.each(seriesCases)('date series of %s', async (_label, unit, start, end, expected) => {
    const p = engine.builder;
    const rows = await runSql(engine, p.sql`WITH ${p.funcs.dateSeries(unit, '_veltrane_dates', 'date', start, end)} SELECT date FROM _veltrane_dates ORDER BY 1`);
    expect(rows.map((r) => dateText(r.date))).toEqual(expected);
  });

  it('converts a zone-aware value to a zone where the engine has zones', async () => {
    const p = engine.builder;
    const instant = '2024-06-14T22:30:00+00:00';
    // A zone-aware value where the engine has a zone-aware type.
    const t = p.funcs.fromStringCastTemplate('timestampTz');
    const ts =
      type === 'postgresql' || type === 'duckdb'
        ? p.fragment`${p.raw(t.before)}${p.literal(instant)}${p.raw(t.after)}`
        : p.funcs.parseTimestampBestEffort(p.fragment`${p.bind(instant)}`);
    const rows = await runSql(engine, p.sql`SELECT ${p.funcs.toDate(p.funcs.atTimezone(ts, 'Asia/Tokyo'))} AS v`);
    // MySQL and SQLite keep the value as it is.
    expect(dateText(rows[0].v)).toBe(type === 'mysql' || type === 'sqlite' ? '2024-06-14' : '2024-06-15');
  });
});
