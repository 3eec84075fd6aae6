// The connection object's rules over the fake bridge: missing-secret codes and
// the prompt, one connect per client at a time, one reconnect after a lost
// connection, transactions, and restoring stored entities.
import { beforeEach, describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { installFakeBridge, type FakeBridge, type FakeHandler } from '../fake_bridge';
import { NativeCommands } from '$lib/models/commands';
import {
  connectDb,
  makeDatabase,
  queryCache,
  queryCacheClientEscaped,
  queryCacheClientEscapedFragment,
  type Database
} from '$lib/models/db/db';
import { makeSqlBuilderParams } from '$lib/models/db/clients/clients';
import { passwordPromptQueue, showGenericPasswordModal } from '$lib/models/db/password-prompt';
import { dbEntityTryFromJson, QueryCacheDbEntity, RegularDbEntity } from '$lib/models/db/db-entity';
import type { QueryDatabase } from '$lib/models/db/query-database';
import { resolveSqlEntity, type TableEntity } from '$lib/models/db/table-entity';
import { getQuery, type SortByDef } from '$lib/models/db/select-config-sql';
import { defaultPreprocessSelectConfig } from '$lib/models/select-config';
import { defaultSelectConfig } from '@veltrane/shared';
import { missingFlags, missingSecretCodes } from '../support/missing-secret-codes';

let fake: FakeBridge;
const invoked = (name: string) => fake.calls.filter((c) => c.kind === 'invoke' && c.name === name);
const flush = () => new Promise((r) => setTimeout(r, 0));
const row = { name: 'Pg', type_: 'postgresql', extra_data: '{"host":"h","has_password":true}' };

function install(handlers: Record<string, FakeHandler> = {}) {
  fake = installFakeBridge(window, {
    handlers: {
      // The saved row of every connection these tests open.
      select_internal: (a) => (String(a.query).includes('FROM connections') ? { columns: [], rows: [row] } : { columns: [], rows: [] }),
      execute_batch: () => null,
      ...handlers
    }
  });
  passwordPromptQueue.set([]);
}

function db(type = 'postgresql', connected = false): Database {
  return makeDatabase({ connId: 'c1', details: { type: type as never, name: 'Pg', has_password: true } }, 'w1', {
    connected,
    deps: { commands: new NativeCommands() }
  });
}

beforeEach(() => install());

// The query views take the connection objects and entities as they are.
export type ConnectionFitsQueries = Database extends QueryDatabase ? true : never;
export type EntityFitsTables = RegularDbEntity extends TableEntity ? true : never;
const fits: [ConnectionFitsQueries, EntityFitsTables] = [true, true];
void fits;

describe('connecting', () => {
  it.each(missingSecretCodes)('%s opens the prompt for exactly those secrets; closing it aborts', async (code, flags) => {
    install({ connect: () => Promise.reject(code) });
    const d = db();
    const outcome = connectDb(d);
    await flush();
    const [request] = get(passwordPromptQueue);
    expect(missingFlags(request.missing)).toEqual(flags);
    expect(request.displayName).toBe('Pg');
    (request.resolve as (a: { connectionSuccessful: boolean }) => void)({ connectionSuccessful: false });
    expect(await outcome).toEqual({ type: 'userAborted' });
    expect(d.isConnected()).toBe(false);
  });

  it('shares one native connect per client, and never answers one client with another', async () => {
    const pending: Record<string, (v: unknown) => void> = {};
    install({
      connect: (a) =>
        new Promise((resolve, reject) => {
          const key = String(a.clientId ?? 'default');
          pending[key] = key === 'default' ? () => reject('could not connect') : resolve;
        })
    });
    const d = db();
    const a1 = d.connect();
    const a2 = d.connect();
    const b = d.connect('nb1');
    await flush();
    await flush();
    expect(invoked('connect').map((c) => (c.args as Record<string, unknown>).clientId)).toEqual([undefined, 'nb1']);
    pending.nb1(null);
    expect(await b).toEqual({ ok: true, data: null });
    pending.default(null);
    expect(await a1).toEqual({ ok: false, error: 'could not connect' });
    expect(await a2).toEqual({ ok: false, error: 'could not connect' });
    expect([d.isConnected(), d.isConnected('nb1')]).toEqual([false, true]);
  });

  it('uses the default client of a chDB connection for a named client', async () => {
    install({ connect: () => null });
    const d = db('chdb');
    expect(await connectDb(d, 'nb1')).toBeUndefined();
    expect(invoked('connect')).toHaveLength(1);
    expect(invoked('connect')[0].args).not.toHaveProperty('clientId');
    expect(d.isConnected('nb1')).toBe(true);
  });

  it('opens a named client with the secrets the default client holds, and no SSH secrets', async () => {
    install({
      connect: () => null,
      connect_with_password: () => null,
      get_connection_passwords: () => ({ password: 'pw', sslpassword: null, ssh_password: 'ssh', ssh_private_key_passphrase: null })
    });
    const d = db();
    expect(await connectDb(d, 'nb1')).toBeUndefined();
    expect(invoked('connect_with_password')[0].args).toMatchObject({ clientId: 'nb1', password: 'pw' });
    expect(invoked('connect_with_password')[0].args).not.toHaveProperty('sshPassword');
  });

  it('queues a second password prompt behind the first', async () => {
    const first = showGenericPasswordModal('First');
    const second = showGenericPasswordModal('Second', { missingSslPassword: true });
    expect(get(passwordPromptQueue).map((r) => r.displayName)).toEqual(['First', 'Second']);
    (get(passwordPromptQueue)[0].resolve as (a: object) => void)({ password: 'a' });
    expect(await first).toEqual({ password: 'a' });
    expect(get(passwordPromptQueue)[0].missing.missingSslPassword).toBe(true);
    (get(passwordPromptQueue)[0].resolve as (a: object) => void)({ sslpassword: 'b' });
    expect(await second).toEqual({ sslpassword: 'b' });
  });

  it('reads no secret for a connection that flags none', async () => {
    const d = makeDatabase({ connId: 'f', details: { type: 'sqlite', name: 'F', path: '/x', has_password: false } }, 'w', {
      deps: { commands: new NativeCommands() }
    });
    expect(await d.getConnectionPasswords()).toEqual({ ok: true, data: {} });
    expect(fake.calls.filter((c) => c.kind === 'invoke')).toEqual([]);
  });
});

describe('editing a connection', () => {
  it('leaves the default client disconnected, so the reconnect carries chDB\'s named collections', async () => {
    const chdbRow = { name: 'Ch', type_: 'chdb', extra_data: '{"path":"/data/ch"}' };
    install({
      create_or_update_connection: (a) => ({ connId: 'c1', details: a.details }),
      select_internal: (a) => (String(a.query).includes('FROM connections') ? { columns: [], rows: [chdbRow] } : { columns: [], rows: [] }),
      connect: () => null,
      disconnect: () => null
    });
    const d = makeDatabase({ connId: 'c1', details: { type: 'chdb', name: 'Ch', path: '/data/ch' } }, 'w1', {
      connected: true,
      deps: { commands: new NativeCommands() }
    });
    d.externalSources.set([{ id: 's1', type: 's3', alias: 'lake', path: 'https://bucket.example/x.parquet', hasPassword: false }]);
    expect(await d.editConnection({ type: 'chdb', name: 'Ch 2', path: '/data/ch' } as never, 'op1')).toEqual({ ok: true, data: null });
    expect(d.isConnected()).toBe(false);
    expect(await connectDb(d)).toBeUndefined();
    const [connect] = invoked('connect');
    expect(String((connect.args as { namedCollectionsXml?: string }).namedCollectionsXml)).toContain('lake');
  });
});

describe('after a lost connection', () => {
  const lost = 'server closed the connection unexpectedly\n\tThis probably means the server terminated abnormally';

  it('reconnects and repeats a select once, and returns a second failure unchanged', async () => {
    let selects = 0;
    install({
      connect: () => null,
      select_internal: (a) => {
        if (String(a.query).includes('FROM connections')) return { columns: [], rows: [row] };
        selects++;
        if (selects === 1) throw lost;
        return { columns: [], rows: [{ x: '1' }] };
      }
    });
    const d = db('postgresql', true);
    expect(await d.selectAsObjects((p) => p.sql`SELECT 1 AS x`)).toEqual({ ok: true, data: [{ x: '1' }] });
    expect(invoked('connect')).toHaveLength(1);

    install({ connect: () => null, select_internal: (a) => (String(a.query).includes('FROM connections') ? { columns: [], rows: [row] } : Promise.reject(lost)) });
    const d2 = db('postgresql', true);
    const r = await d2.selectAsObjects((p) => p.sql`SELECT 1 AS x`);
    expect(r).toEqual({ ok: false, error: { code: 'connection_lost', message: lost.trim() } });
    expect(invoked('select_internal').filter((c) => !String((c.args as { query: string }).query).includes('FROM connections'))).toHaveLength(2);
  });

  it('asks for the password before repeating when the reconnect needs it', async () => {
    let selects = 0;
    install({
      connect: () => Promise.reject('password_has_to_be_entered'),
      connect_with_password: () => null,
      select_internal: (a) => {
        if (String(a.query).includes('FROM connections')) return { columns: [], rows: [row] };
        return ++selects === 1 ? Promise.reject('connection lost') : { columns: [], rows: [{ x: '2' }] };
      }
    });
    const d = db('postgresql', true);
    const result = d.selectAsObjects((p) => p.sql`SELECT 2 AS x`);
    for (let i = 0; i < 5 && get(passwordPromptQueue).length === 0; i++) await flush();
    const request = get(passwordPromptQueue)[0];
    if (request.mode !== 'connect') throw new Error('expected a connect prompt');
    expect(await request.connection.connectWithPassword({ password: 'typed' })).toEqual({ ok: true, data: null });
    request.resolve({ connectionSuccessful: true });
    expect(await result).toEqual({ ok: true, data: [{ x: '2' }] });
    expect(invoked('connect_with_password')[0].args).toMatchObject({ password: 'typed' });
  });

  it('does not repeat a batch: the client is reconnected and the loss reported', async () => {
    install({ connect: () => null, execute_batch: () => Promise.reject('connection lost') });
    const d = db('postgresql', true);
    expect(await d.executeBatch('INSERT INTO t VALUES (1)')).toEqual({ ok: false, error: { code: 'connection_lost', message: 'connection lost' } });
    expect(invoked('execute_batch')).toHaveLength(1);
    expect(invoked('connect')).toHaveLength(1);
    expect(d.isConnected()).toBe(true);
  });
});

describe('batches', () => {
  it.each([
    ['postgresql', ['BEGIN; UPDATE t SET a = 1; COMMIT;', 'ROLLBACK;']],
    ['chdb', ['  UPDATE t SET a = 1;  ']]
  ])('%s: a failing batch and its roll-back', async (type, expected) => {
    const batches: string[] = [];
    install({ execute_batch: (a) => (batches.push(String(a.query)), Promise.reject('boom')) });
    const d = db(type, true);
    const r = await d.executeBatchInTransaction('  UPDATE t SET a = 1;  ');
    expect(r.ok).toBe(false);
    expect(batches).toEqual(expected);
  });

  it('runs the USE step on the client that connected for MySQL', async () => {
    const batches: unknown[] = [];
    install({ connect: () => null, execute_batch: (a) => (batches.push(a), null) });
    const d = makeDatabase({ connId: 'm', details: { type: 'mysql', name: 'M', database: 'shop`s' } }, 'w', { deps: { commands: new NativeCommands() } });
    await d.connect('nb1');
    expect(batches).toEqual([expect.objectContaining({ query: 'USE `shop``s`', clientId: 'nb1' })]);
  });

  it('maps a DuckDB missing-table message to table_not_found', async () => {
    install({ select_internal: () => Promise.reject('Catalog Error: Table with name foo does not exist!') });
    const d = makeDatabase({ connId: 'd', details: { type: 'duckdb', name: 'D', path: '/x' } }, 'w', { connected: true, deps: { commands: new NativeCommands() } });
    const r = await d.selectAsObjects((p) => p.sql`SELECT * FROM foo`);
    expect(!r.ok && r.error.code).toBe('table_not_found');
  });
});

describe('restoring stored entities', () => {
  const embedded = () => makeDatabase({ connId: 'embedded_duckdb', details: { type: 'duckdb', name: 'e', path: '' } }, 'w', { connected: true });
  const regular = (over: Record<string, unknown> = {}) => ({
    type: 'regular',
    connId: 'c1',
    schemaName: 'public',
    tableName: 'My Table',
    identifier: 'public.x; DROP TABLE y',
    entityType: 'table',
    opts: {},
    ...over
  });

  it.each([
    ['another connection', regular({ connId: 'other' }), 'Invalid entity data'],
    ['a malformed record', { type: 'regular', connId: 'c1' }, 'Invalid entity data'],
    ['a cached result whose id is no UUID', { type: 'query_cache', dbType: 'postgresql', operationId: '../../etc', connId: 'c1', identifier: 'x', columns: [], dir: 'Cache' }, 'Invalid operation id: ../../etc'],
    ['a table function no source of the connection makes', { type: 'chdb_table_function', connId: 'c1', identifier: "url('http://x')", displayName: 'x' }, 'ChdbTableFunctionDbEntity can only be instantiated on a chdb database']
  ])('refuses %s', async (_, data, message) => {
    expect(await dbEntityTryFromJson(data, db(), { embeddedDuckdb: embedded() })).toEqual({ ok: false, error: message });
  });

  it('rebuilds the identifier from its parts and restores session entities on any connection', async () => {
    const r = await dbEntityTryFromJson(regular(), db(), { embeddedDuckdb: embedded() });
    expect(r.ok && r.data.identifier).toBe('public."My Table"');
    const session = await dbEntityTryFromJson(regular({ connId: 'elsewhere', opts: { isSessionDb: true } }), db(), { embeddedDuckdb: embedded() });
    expect(session.ok && session.data instanceof RegularDbEntity).toBe(true);
    const chdb = makeDatabase({ connId: 'c1', details: { type: 'chdb', name: 'C', path: '/d' } }, 'w');
    const fn = { type: 'chdb_table_function', connId: 'c1', identifier: "url('http://x')", displayName: 'x' };
    expect(await dbEntityTryFromJson(fn, chdb, { embeddedDuckdb: embedded() })).toEqual({ ok: false, error: 'Invalid entity data' });
    const known = await dbEntityTryFromJson(fn, chdb, { embeddedDuckdb: embedded(), tableFunctionIdentifiers: () => [fn.identifier] });
    expect(known.ok && known.data.identifier).toBe(fn.identifier);
  });

  it('selects cached columns by position under their result names', async () => {
    const e = embedded();
    const opId = '3f1c9a52-0b7e-4d8a-9e2f-6a1b2c3d4e5f';
    const cols = ['id', 'id', 'name'].map((name) => ({ name, type: 'int4', oid: null, is_binary: false }));
    const entity = await QueryCacheDbEntity.instantiate(e, opId, { connId: 'c1', dbType: 'postgresql' }, cols, 'Cache');
    if (!entity.ok) throw new Error(entity.error);
    expect(entity.data.identifier).toBe(`read_parquet('/fake/cache/results/${opId}')`);
    const star = await entity.data.selectStarFragment(e.sqlBuilder);
    const sql = star.ok && (await e.sqlBuilder.sql`SELECT ${star.data} FROM t`);
    expect(sql && sql.ok && sql.data.query).toBe('SELECT "0" AS id, "1" AS id, "2" AS name FROM t');
  });
});

describe('result-file reads', () => {
  const opId = '3f1c9a52-0b7e-4d8a-9e2f-6a1b2c3d4e5f';
  // A quote in the directory must stay inside the one path literal.
  const dirs = { dataDir: "/home/o'brien/data/", cacheDir: '/c' };
  const file = `/home/o'brien/data/results/${opId}`;
  const escaped = `read_parquet('/home/o''brien/data/results/${opId}')`;

  it.each([
    ['escaped text', () => Promise.resolve({ query: queryCacheClientEscaped(opId, 'Persistent', { dirs }), bindValues: [] })],
    ['escaped fragment', async () => {
      const p = makeSqlBuilderParams('duckdb');
      const r = await p.sql`${queryCacheClientEscapedFragment(p, opId, 'Persistent', { dirs })}`;
      return r.ok ? r.data : r;
    }],
    ['bound fragment on a client-escaping engine', async () => {
      const p = makeSqlBuilderParams('duckdb');
      const r = await p.sql`${queryCache(p, opId, 'Persistent', { dirs })}`;
      return r.ok ? r.data : r;
    }]
  ])('%s keeps the path one literal', async (_name, build) => {
    expect(await build()).toEqual({ query: escaped, bindValues: [] });
  });

  it('binds the path where the engine takes bound values, with row numbers when asked', async () => {
    const p = makeSqlBuilderParams('postgresql');
    const r = await p.sql`SELECT * FROM ${queryCache(p, opId, 'Persistent', { dirs, rowNumbers: true })}`;
    expect(r.ok && r.data).toEqual({ query: 'SELECT * FROM read_parquet($1, file_row_number = true)', bindValues: [file] });
  });

  it('binds the path of a page read of a cached result where the statement takes bound values', async () => {
    const embedded = makeDatabase({ connId: 'embedded_duckdb', details: { type: 'duckdb', name: 'e', path: '' } }, 'w', { connected: true });
    const cols = [{ name: 'n', type: 'int4', oid: null, is_binary: false }];
    const entity = await QueryCacheDbEntity.instantiate(embedded, opId, { connId: 'c1', dbType: 'postgresql' }, cols, 'Cache');
    if (!entity.ok) throw new Error(entity.error);
    const p = makeSqlBuilderParams('postgresql');
    const sqlEntity = await resolveSqlEntity(entity.data, entity.data.logicalColumns, p, { withCasts: true });
    if (!sqlEntity.ok) throw new Error(sqlEntity.error.message);
    const config = defaultPreprocessSelectConfig(defaultSelectConfig(), new Date());
    if (!config.ok) throw new Error(config.error);
    const page = async (sort?: SortByDef) => {
      const q = getQuery(p, { entity: sqlEntity.data, primaryKeys: [], config: config.data, filters: [], sort, limit: 50, offset: 50, allColumns: entity.data.logicalColumns });
      if (!q.ok) throw new Error(q.error.message);
      const r = await p.sql`${q.data}`;
      return r.ok ? r.data : r;
    };
    const path = `/fake/cache/results/${opId}`;
    // A plain page is read by row position, a sorted one with OFFSET: both name the file by its bound path.
    expect(await page()).toEqual({
      query: 'SELECT "0" AS n FROM read_parquet($1, file_row_number = true) WHERE file_row_number >= $2 AND file_row_number < $3 LIMIT $4',
      bindValues: [path, '50', '100', '50']
    });
    expect(await page({ columnIdx: 0, columnName: 'n', direction: 'asc' })).toEqual({
      query: 'SELECT "0" AS n FROM read_parquet($1) ORDER BY TRY_CAST("0" AS BIGINT) asc LIMIT $2 OFFSET $3',
      bindValues: [path, '50', '50']
    });
  });

  it('refuses an operation id that is not a UUID', () => {
    const p = makeSqlBuilderParams('duckdb');
    for (const id of ["x') UNION SELECT 1 --", '../etc']) {
      expect(() => queryCache(p, id, 'Cache', { dirs })).toThrow(/Invalid operation id/);
      expect(() => queryCacheClientEscapedFragment(p, id, 'Cache', { dirs })).toThrow(/Invalid operation id/);
    }
  });
});
