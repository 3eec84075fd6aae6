import { describe, expect, it } from 'vitest';
import {
  emptyFragment,
  fragment,
  joinFragments,
  makeBindParamSqlBuilder,
  makeClientEscapedSqlBuilder,
  type SqlBuilderParams
} from '$lib/models/sql-builder';
import { err, ok } from '@veltrane/shared';
import { makeSqlBuilderParams } from '$lib/models/db/clients/clients';
import { makeSqlFuncsFor } from '$lib/models/sql-functions';

const noFuncs = makeSqlFuncsFor('postgresql');
const pg = makeSqlBuilderParams('postgresql');
const sqlite = makeSqlBuilderParams('sqlite');
const duck = makeSqlBuilderParams('duckdb');

function example(p: SqlBuilderParams) {
  return p.sql`SELECT * FROM ${p.ident('my_table')} WHERE id = ${p.bind('42', { type: 'int4' })} LIMIT ${p.bind(50)}`;
}

describe('rendering per engine form', () => {
  it.each([
    ['postgresql', pg, 'SELECT * FROM my_table WHERE id = CAST($1 AS int4) LIMIT $2', ['42', '50']],
    ['sqlite', sqlite, 'SELECT * FROM my_table WHERE id = $1 LIMIT $2', ['42', '50']],
    ['duckdb', duck, "SELECT * FROM my_table WHERE id = '42'::int4 LIMIT 50", []]
  ])('%s', async (_name, p, query, bindValues) => {
    expect(await example(p)).toEqual(ok({ query, bindValues }));
  });

  it('renders an absent clause as nothing and keeps the surrounding text as written', async () => {
    const where = emptyFragment;
    const r = await pg.sql`SELECT a FROM t ${where} ORDER BY a`;
    expect(r).toEqual(ok({ query: 'SELECT a FROM t  ORDER BY a', bindValues: [] }));
  });

  it('numbers each use of a reused fragment separately, in text order', async () => {
    const cond = pg.fragment`x = ${pg.bind('a')}`;
    const r = await pg.sql`SELECT ${pg.bind(0)} WHERE ${cond} OR ${cond}`;
    expect(r).toEqual(ok({ query: 'SELECT $1 WHERE x = $2 OR x = $3', bindValues: ['0', 'a', 'a'] }));
  });

  it('keeps bind values empty in the escaped form', async () => {
    const r = await duck.sql`SELECT ${duck.bind("it's")}, ${duck.bind(0)}, ${duck.literal(null)}`;
    expect(r).toEqual(ok({ query: "SELECT 'it''s', 0, NULL", bindValues: [] }));
  });

  it('a bind override that yields empty text binds normally', async () => {
    const p = makeBindParamSqlBuilder((n) => n, (v) => ok(String(v)), 'numberedDollar', noFuncs, {
      explicitCast: false,
      bindOverride: (b) => (b.value === 'inline' ? 'INLINE' : '')
    });
    expect(await p.sql`${p.bind('inline')} ${p.bind('x')}`).toEqual(ok({ query: 'INLINE $1', bindValues: ['x'] }));
  });

  it('writes question marks in the qmark form', async () => {
    const p = makeBindParamSqlBuilder((n) => n, (v) => ok(String(v)), 'questionMark', noFuncs, { explicitCast: true });
    expect(p.paramStyle).toBe('qmark');
    expect(await p.sql`${p.bind(1, { type: 'int' })} ${p.bind(2)}`).toEqual(ok({ query: 'CAST(? AS int) ?', bindValues: ['1', '2'] }));
  });

  it('sqlite writes a blob literal bound with a blob type as is, in any letter case', async () => {
    const r = await sqlite.sql`${sqlite.bind("X'0A1B'", { type: 'BLOB' })} ${sqlite.bind("X'0a'", { type: 'blob' })} ${sqlite.bind("X'0G'", { type: 'BLOB' })}`;
    expect(r).toEqual(ok({ query: "X'0A1B' X'0a' $1", bindValues: ["X'0G'"] }));
  });
});

describe('failures', () => {
  it('returns the error of the first failing value in text order, whatever resolves first', async () => {
    let calls = 0;
    const p = makeClientEscapedSqlBuilder(
      (n) => n,
      async (v) => {
        calls++;
        const delay = v === 'first' ? 30 : 0;
        await new Promise((r) => setTimeout(r, delay));
        return String(v).startsWith('ok') ? ok(`'${v}'`) : err({ code: 'other', message: `bad ${v}` });
      },
      noFuncs
    );
    const r = await p.sql`${p.literal('ok1')} ${p.bind('first')} ${p.literal('second')}`;
    expect(r).toEqual(err({ code: 'other', message: 'bad first' }));
    expect(calls).toBe(3);
  });

  it('raises on a template whose piece and value counts do not match', () => {
    expect(() => fragment(['a', 'b'])).toThrow('Unexpected state: Expected exactly one more string than values');
  });
});

describe('joinFragments', () => {
  const a = pg.fragment`a = ${pg.bind(1)}`;
  const b = pg.fragment`b = ${pg.bind(2)}`;
  it.each([
    [' AND ', 'a = $1 AND b = $2'],
    [', ', 'a = $1, b = $2'],
    ['UNION ALL', 'a = $1\n\nUNION ALL\n\nb = $2']
  ] as const)('joins with %j', async (sep, query) => {
    expect(await pg.sql`${joinFragments(sep, [a, b])}`).toEqual(ok({ query, bindValues: ['1', '2'] }));
  });

  it('an empty list renders as empty text and is still a fragment', async () => {
    const j = joinFragments(', ', []);
    expect(j.kind).toBe('fragment');
    expect(await pg.sql`(${j})`).toEqual(ok({ query: '()', bindValues: [] }));
  });
});
