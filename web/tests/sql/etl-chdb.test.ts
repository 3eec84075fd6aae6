// @vitest-environment node
// The import target tables and the external-source table functions on the
// real chDB engine: typed views over raw records, deduplication, the staging
// table of an "overwrite" stream, file and SQLite sources, and PostgreSQL
// through a named collection against the test PostgreSQL.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { createRequire } from 'node:module';
import { bundleDir, endKestrun, openEngine } from '../support/engines';
import { engineDatabase } from '../support/engine-database';
import { ChdbTableFunctionDbEntity } from '$lib/models/db/db-entity';
import { makeDefaultDataTableViewState } from '$lib/models/views/data-table/data-table-state';
import { DataTableViewLogic } from '$lib/models/views/data-table/data-table-view-logic';
import { prepareTablesSql, publishStagingSql } from '$lib/models/etl/target-tables';
import { NamedCollectionManager } from '$lib/models/chdb/named-collection-manager';
import { makeIdentifierForExternalNonDbSource, makeTableIdentifierForExternalDbSource } from '$lib/models/external-sources';
import type { ConfiguredStream } from '$lib/models/etl/types';
import type { Database } from '$lib/models/db/db';

// The SQL test clients live in the shared package's dependencies.
const require = createRequire(new URL('../../packages/shared/package.json', import.meta.url));
const Sqlite = require('better-sqlite3');
const pg = require('pg');
interface PgClient {
  connect(): Promise<void>;
  query(q: string): Promise<unknown>;
  end(): Promise<void>;
}

const need = (name: string): string => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set: source the test services' environment first`);
  return v;
};

/** A kestrun worker started with a named-collections document, as a chDB connect does. */
async function startChdb(namedCollectionsXml: string) {
  const child = spawn(path.join(bundleDir(), 'kestrun'), [], { env: { ...process.env, in_memory: 'true', named_collections: namedCollectionsXml } });
  child.stderr.resume();
  const pending = new Map<string, (d: Record<string, unknown>) => void>();
  let started!: (d: unknown) => void;
  const ready = new Promise((r) => (started = r));
  createInterface({ input: child.stdout }).on('line', (line) => {
    if (!line.trim()) return;
    const msg = JSON.parse(line) as { id: string; data: Record<string, Record<string, unknown>> };
    if (msg.data.Ok && 'WorkerStarted' in msg.data.Ok) return started(msg.data.Ok.WorkerStarted);
    pending.get(msg.id)?.(msg.data);
  });
  const result = (await ready) as Record<string, unknown>;
  if (!('Ok' in result)) throw new Error(`kestrun did not start: ${JSON.stringify(result)}`);
  const run = (query: string) =>
    new Promise<string[][]>((resolve, reject) => {
      const id = randomUUID();
      pending.set(id, (d) => {
        const e = d.Err as { GenericError?: string } | undefined;
        if (e) return reject(new Error(`${e.GenericError ?? JSON.stringify(e)}\n${query}`));
        const bytes = (d.Ok as { QueryReturn: number[] | null }).QueryReturn ?? [];
        const text = Buffer.from(bytes).toString('utf8');
        resolve(text.trim() === '' ? [] : (JSON.parse(text) as { data: string[][] }).data);
      });
      child.stdin.write(JSON.stringify({ id, data: { QueryReturn: { query, format: 'JSONCompactStrings', multiquery: true } } }) + '\n');
    });
  return { run, close: () => endKestrun(child) };
}

const NULL = '\u1d3a\u1d41\u1d38\u1d38';
const stream = (name: string, mode: ConfiguredStream['destination_sync_mode'], extra: Partial<ConfiguredStream> = {}): ConfiguredStream => ({
  stream: {
    name,
    json_schema: {
      required: ['id'],
      properties: {
        id: { type: 'integer' },
        name: { type: ['string', 'null'] },
        seen: { type: ['string', 'null'], format: 'date-time' },
        score: { type: 'number' },
        tags: { type: 'array' }
      }
    }
  },
  sync_mode: 'incremental',
  destination_sync_mode: mode,
  ...extra
});

describe('import target tables on chDB', () => {
  let chdb: Awaited<ReturnType<typeof startChdb>>;
  beforeAll(async () => {
    chdb = await startChdb('<clickhouse><named_collections></named_collections></clickhouse>');
  });
  afterAll(() => chdb?.close());

  const insert = (table: string, rows: [string, string, number][]) =>
    chdb.run(
      `INSERT INTO ${table} (_raw_id, _data, _extracted_at) VALUES ` +
        rows.map(([id, data, at]) => `('${id}', '${data.replaceAll("'", "''")}', fromUnixTimestamp64Milli(${at}))`).join(', ')
    );

  it('types the view, reports unconvertible values and keeps the latest row per key', async () => {
    const catalog = { streams: [stream('Order Items', 'append_dedup', { primary_key: [['id']] }), stream('plain', 'append')] };
    const sql = prepareTablesSql('5', 'shop', catalog);
    if (!sql.ok) throw new Error(sql.error);
    await chdb.run(sql.data);
    await chdb.run(sql.data); // a second preparation leaves the tables as they are
    await insert('shop._raw_order_items', [
      [randomUUID(), '{"id":1,"name":"old","seen":"2024-01-02T03:04:05Z","score":1.5,"tags":["a"]}', 1000],
      [randomUUID(), '{"id":1,"name":"new","seen":"not a date","score":"x","tags":[]}', 2000],
      [randomUUID(), '{"id":2,"seen":null,"score":2}', 1500]
    ]);
    const rows = await chdb.run('SELECT id, name, score, seen, tags, _conversion_errors FROM shop.order_items ORDER BY id');
    expect(rows).toEqual([
      ['1', 'new', NULL, NULL, '[]', 'Could not convert column score to expected type. Could not convert column seen to expected type.'],
      ['2', NULL, '2', NULL, NULL, NULL]
    ]);
    const comments = await chdb.run("SELECT name, comment FROM system.tables WHERE database = 'shop' ORDER BY name");
    expect(comments).toEqual([
      ['_raw_order_items', 'veltrane_etl_conn_id=5'],
      ['_raw_plain', 'veltrane_etl_conn_id=5'],
      ['order_items', 'veltrane_etl_conn_id=5'],
      ['plain', 'veltrane_etl_conn_id=5']
    ]);
  });

  it.each([
    ['one key field', [['id']]],
    ['two key fields', [['id'], ['name']]]
  ])('never merges records whose key did not convert (%s)', async (_case, primaryKey) => {
    const schema = `dedup_${primaryKey.length}`;
    const sql = prepareTablesSql('8', schema, { streams: [stream('items', 'append_dedup', { primary_key: primaryKey })] });
    if (!sql.ok) throw new Error(sql.error);
    await chdb.run(sql.data);
    await insert(`${schema}._raw_items`, [
      [randomUUID(), '{"id":"a","name":"x"}', 1000],
      [randomUUID(), '{"id":"b","name":"x"}', 1000],
      [randomUUID(), '{"name":"x"}', 1000],
      [randomUUID(), '{"id":7,"name":"x"}', 1000],
      [randomUUID(), '{"id":7,"name":"x"}', 2000]
    ]);
    const rows = await chdb.run(`SELECT id, _conversion_errors FROM ${schema}.items ORDER BY id NULLS FIRST`);
    const failed = [NULL, 'Could not convert column id to expected type.'];
    expect(rows).toEqual([failed, failed, failed, ['7', NULL]]);
  });

  it('keeps the previous data of an overwrite stream until a run succeeds', async () => {
    const catalog = { streams: [stream('users', 'overwrite')] };
    const sql = prepareTablesSql('6', 'crm', catalog);
    if (!sql.ok) throw new Error(sql.error);
    const runOnce = async (ids: number[], succeed: boolean) => {
      await chdb.run(sql.data);
      await insert('crm._raw__staging_users', ids.map((id) => [randomUUID(), `{"id":${id},"score":1}`, 1]));
      if (succeed) await chdb.run(publishStagingSql('crm', catalog)!);
      return (await chdb.run('SELECT id FROM crm.users ORDER BY id')).map((r) => r[0]);
    };
    expect(await runOnce([1, 2], true)).toEqual(['1', '2']);
    expect(await runOnce([3], false)).toEqual(['1', '2']);
    expect(await runOnce([4], true)).toEqual(['4']);
    expect(await chdb.run('SELECT count() FROM crm._raw__staging_users')).toEqual([['0']]);
  });
});

describe('external sources on chDB', () => {
  let dir: string;
  let pgClient: PgClient | undefined;
  const schema = `veltrane_ext_${process.pid}`;
  beforeAll(() => {
    dir = mkdtempSync(path.join(tmpdir(), 'veltrane-ext-'));
  });
  afterAll(async () => {
    rmSync(dir, { recursive: true, force: true });
    if (pgClient) {
      await pgClient.query(`DROP SCHEMA IF EXISTS ${schema} CASCADE`);
      await pgClient.end();
    }
  });

  it('reads a file source and a SQLite source through their table functions', async () => {
    const csv = path.join(dir, "it's data.csv");
    writeFileSync(csv, 'a,b\n1,x\n2,y\n');
    const liteFile = path.join(dir, 'lite.db');
    const lite = new Sqlite(liteFile);
    lite.exec("CREATE TABLE t (n INTEGER, s TEXT); INSERT INTO t VALUES (7, 'q''s')");
    lite.close();
    const chdb = await startChdb('<clickhouse><named_collections></named_collections></clickhouse>');
    try {
      const file = makeIdentifierForExternalNonDbSource({ id: '1', type: 'file', path: csv, format: 'CSVWithNames', structure: 'a Int32, b String' });
      expect(await chdb.run(`SELECT a, b FROM ${file} ORDER BY a`)).toEqual([['1', 'x'], ['2', 'y']]);
      const conn = { info: { details: { path: liteFile } } } as unknown as Database;
      const table = makeTableIdentifierForExternalDbSource({ id: '2', type: 'sqlite', conn }, { schema: 'main', table: 't' });
      expect(await chdb.run(`SELECT n, s FROM ${table}`)).toEqual([['7', "q's"]]);
    } finally {
      await chdb.close();
    }
  });

  it('reads a PostgreSQL table through a named collection whose password needs escaping', async () => {
    const password = `p&<>'"w${process.pid}`;
    const user = `veltrane_ext_user_${process.pid}`;
    const client: PgClient = new pg.Client({
      host: need('VELTRANE_TEST_PG_HOST'),
      port: Number(need('VELTRANE_TEST_PG_PORT')),
      user: need('VELTRANE_TEST_PG_USER'),
      database: need('VELTRANE_TEST_PG_DB'),
      password: process.env.VELTRANE_TEST_PG_PASSWORD
    });
    pgClient = client;
    await client.connect();
    await client.query(`DROP ROLE IF EXISTS ${user}`);
    await client.query(`CREATE ROLE ${user} LOGIN PASSWORD '${password.replaceAll("'", "''")}'`);
    await client.query(`CREATE SCHEMA ${schema} AUTHORIZATION ${user}`);
    await client.query(`CREATE TABLE ${schema}.orders (id int, note text); INSERT INTO ${schema}.orders VALUES (1, 'first'); ALTER TABLE ${schema}.orders OWNER TO ${user}`);
    const conn = {
      defaultSchema: 'public',
      info: { details: { user, host: need('VELTRANE_TEST_PG_HOST'), port: Number(need('VELTRANE_TEST_PG_PORT')), database: need('VELTRANE_TEST_PG_DB') } }
    } as unknown as Database;
    const source = { id: '3', type: 'postgresql', conn, alias: 'shop' } as const;
    const manager = new NamedCollectionManager({ loadPassword: async () => password, send: async () => {} });
    const chdb = await startChdb(await manager.buildAll([source]));
    try {
      const table = makeTableIdentifierForExternalDbSource(source, { schema, table: 'orders' });
      expect(await chdb.run(`SELECT id, note FROM ${table}`)).toEqual([['1', 'first']]);
    } finally {
      await chdb.close();
      await client.query(`DROP SCHEMA ${schema} CASCADE`);
      await client.query(`DROP ROLE ${user}`);
    }
  });
});

describe('attached sources in the explorer on chDB', () => {
  let dir: string;
  beforeAll(() => {
    dir = mkdtempSync(path.join(tmpdir(), 'veltrane-ext-explorer-'));
  });
  afterAll(() => rmSync(dir, { recursive: true, force: true }));

  it('reads the columns of a file and a SQLite table by DESCRIBE and pages them', async () => {
    const csv = path.join(dir, 'sales.csv');
    writeFileSync(csv, 'id,region,amount\n1,EU,9.5\n2,US,\n3,EU,4\n');
    const liteFile = path.join(dir, 'shop.db');
    const lite = new Sqlite(liteFile);
    lite.exec("CREATE TABLE items (sku TEXT, qty INTEGER); INSERT INTO items VALUES ('a''b', 2), ('c', 5)");
    lite.close();
    const engine = await openEngine('chdb');
    try {
      const db = engineDatabase(engine, []) as unknown as Database;
      const logic = new DataTableViewLogic({ commands: { cancelDbOperation: async () => {} }, connectDb: async () => undefined });
      const sqlite = { info: { details: { path: liteFile } } } as unknown as Database;
      const cases = [
        {
          text: makeIdentifierForExternalNonDbSource({ id: '1', type: 'file', path: csv, format: 'CSVWithNames' }),
          columns: [['id', 'Nullable(Int64)', 'hugeint'], ['region', 'Nullable(String)', 'text'], ['amount', 'Nullable(Float64)', 'float']],
          rows: [['1', 'EU', '9.5'], ['2', 'US', null], ['3', 'EU', '4']]
        },
        {
          text: makeTableIdentifierForExternalDbSource({ id: '2', type: 'sqlite', conn: sqlite }, { schema: 'main', table: 'items' }),
          columns: [['sku', 'Nullable(String)', 'text'], ['qty', 'Nullable(Int64)', 'hugeint']],
          rows: [["a'b", '2'], ['c', '5']]
        }
      ];
      for (const c of cases) {
        const entity = new ChdbTableFunctionDbEntity(c.text, db, 'shown');
        const columns = await entity.listColumns();
        if (!columns.ok) throw new Error(columns.error.message);
        expect(columns.data.map((col) => [col.name, col.rawType.type, col.logicalType])).toEqual(c.columns);
        const state = makeDefaultDataTableViewState(entity, { db, isSessionDb: false });
        expect(await logic.execute({ state, dir: 'Cache' })).toEqual({ status: 'success' });
        const shown = state.client.value.resultsToShow;
        expect(shown.totalRows).toBe(c.rows.length);
        expect(shown.rows.map((r) => r.values.map((v) => (v === null ? null : String(v))))).toEqual(c.rows);
      }
    } finally {
      await engine.close();
    }
  });
});
