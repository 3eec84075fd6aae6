// @vitest-environment node
// The app database's migrations on a real SQLite with the real vector-search
// extensions of the bundle, reached through the same AppDb the page uses.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { createRequire } from 'node:module';
import { existsSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createAppDb, type AppDb } from '$lib/models/app-db';
import { latestMigration, runAppDbInit, runAppDbMigrations, type MigrationServices } from '$lib/models/app-db-migrations';
import { splitDetails } from '$lib/models/commands';
import { err, ok } from '$lib/models/result';
import type { DbConnectDetailsWithId, SavedConnection } from '$lib/models/native-types';

const webDir = resolve(fileURLToPath(new URL('../..', import.meta.url)));
const bundleDir = process.env.VELTRANE_BUNDLE_DIR ?? resolve(webDir, '../build/bundle');
// The SQLite binding is a dependency of the shared package's tests.
const Database = createRequire(join(webDir, 'packages/shared/package.json'))('better-sqlite3');

type Sqlite = InstanceType<typeof Database>;
let sqlite: Sqlite;
let appDb: AppDb;
let log: string[];
let killed: string[][];
let stores: Map<string, unknown>;
let legacy: DbConnectDetailsWithId[];
// Every statement that failed: each one reaches the native log as a failure.
let failedReads: string[];

function openAppDb(): AppDb {
  const text = (v: unknown) => (v === null || v === undefined ? null : Buffer.isBuffer(v) ? v.toString('hex') : String(v));
  return createAppDb({
    async executeBatch({ query }) {
      try {
        sqlite.exec(query);
        return ok(null);
      } catch (e) {
        return err({ code: 'other', message: (e as Error).message });
      }
    },
    async selectAsObjects({ query, bindValues }) {
      try {
        const stmt = sqlite.prepare(query);
        const columns = stmt.columns().map((c: { name: string }) => ({ name: c.name, type: null, oid: null, is_binary: false }));
        const rows = stmt.all(...bindValues).map((r: Record<string, unknown>) =>
          Object.fromEntries(Object.entries(r).map(([k, v]) => [k, text(v)]))
        );
        return ok({ columns, rows });
      } catch (e) {
        failedReads.push(query);
        return err({ code: 'other', message: (e as Error).message });
      }
    }
  } as Parameters<typeof createAppDb>[0]);
}

const services = (): MigrationServices => ({
  listSavedConnectionsLegacy: async () => legacy,
  async listSavedConnections(db) {
    const r = await db.selectAsObjects('SELECT * FROM connections');
    if (!r.ok) return r;
    return ok(
      r.data.rows.map(
        (row): SavedConnection => ({
          connId: row.conn_id!,
          details: { ...JSON.parse(row.extra_data ?? '{}'), name: row.name, type: row.type_ },
          workspaceId: row.workspace_id
        })
      )
    );
  },
  readStoreData: async (file) => stores.get(file),
  writeStoreData: async (file, data) => void stores.set(file, data),
  splitDetails,
  dockerKill: async ({ containerIds }) => void killed.push(containerIds),
  log: (m) => log.push(m)
});

const version = () => sqlite.prepare('SELECT version FROM _migration').all();
const names = (type: string) =>
  sqlite
    .prepare('SELECT name FROM sqlite_master WHERE type = ? ORDER BY name')
    .all(type)
    .map((r: { name: string }) => r.name);
const ran = () => log.filter((m) => m.startsWith('running migration')).map((m) => Number(m.split(' ')[2].replace('...', '')));

beforeEach(() => {
  for (const so of ['vector0.so', 'vss0.so']) {
    if (!existsSync(join(bundleDir, so))) throw new Error(`${so} missing in ${bundleDir}: build the bundle first`);
  }
  sqlite = new Database(':memory:');
  sqlite.loadExtension(join(bundleDir, 'vector0.so'));
  sqlite.loadExtension(join(bundleDir, 'vss0.so'));
  appDb = openAppDb();
  log = [];
  killed = [];
  stores = new Map();
  legacy = [];
  failedReads = [];
});
afterEach(() => sqlite.close());

describe('runAppDbMigrations', () => {
  it('builds the whole schema on a fresh database and records the last number once', async () => {
    await runAppDbMigrations(appDb, services());
    expect(ran()).toEqual([...Array(latestMigration + 1).keys()]);
    expect(log.filter((m) => m.endsWith('failed'))).toEqual([]);
    expect(failedReads).toEqual([]);
    expect(version()).toEqual([{ version: 14 }]);
    expect(names('table')).toEqual(
      expect.arrayContaining(['_migration', 'connections', 'documents', 'etl_connections', 'etl_runs',
        'notebook_environment_variables', 'query_favorites', 'query_history', 'workspaces'])
    );
    expect(names('table')).not.toContain('entities');
    expect(names('index')).toEqual(expect.arrayContaining(['idx_connection_name_workspace_id', 'idx_query_history_finished_at']));
    const cols = sqlite.prepare('PRAGMA table_info(connections)').all().map((c: { name: string }) => c.name);
    expect(cols).toEqual(['conn_id', 'name', 'type_', 'extra_data', 'workspace_id']);

    log = [];
    await runAppDbMigrations(appDb, services());
    expect(ran()).toEqual([]);
  });

  it.each([
    ['a failed read', 'SELECT version FROM _migration', async () => err({ code: 'other' as const, message: 'database disk image is malformed' })],
    ['an unreadable version', 'SELECT version FROM _migration', null]
  ])('stops on %s of the version instead of running every migration again', async (_, query, failure) => {
    await runAppDbMigrations(appDb, services());
    if (failure) {
      const real = appDb.selectAsObjects.bind(appDb);
      appDb = { ...appDb, selectAsObjects: (q, b) => (q === query ? failure() : real(q, b)) } as AppDb;
    } else {
      sqlite.exec("UPDATE _migration SET version = 'x'");
    }
    log = [];
    await expect(runAppDbMigrations(appDb, services())).rejects.toThrow(/version of the app database|invalid version/);
    expect(ran()).toEqual([]);
  });

  it.each([
    [12, [13, 14]],
    [14, []],
    [15, []]
  ])('from version %i runs %j', async (from, expected) => {
    await runAppDbMigrations(appDb, services());
    sqlite.exec(`UPDATE _migration SET version = ${from}`);
    log = [];
    await runAppDbMigrations(appDb, services());
    expect(ran()).toEqual(expected);
    expect(version()).toEqual([{ version: Math.max(from, 14) }]);
  });

  it('gives each connection of an earlier version a workspace of its own and imports its history', async () => {
    legacy = [
      { connId: 'c1', details: { name: 'Local PG', type: 'postgresql', host: 'localhost' } as never },
      { connId: 'c2', details: { name: "O'Brien", type: 'sqlite', path: '/x.db' } as never }
    ];
    stores.set('.query-history/.c1.json', [
      { query: 'select 1', finishedAt: 1700000000000, successful: true },
      { query: 'bad', finishedAt: 1700000000001, successful: false }
    ]);
    await runAppDbMigrations(appDb, services());
    expect(sqlite.prepare('SELECT id, name FROM workspaces ORDER BY id').all()).toEqual([
      { id: 'c1', name: 'Local PG' },
      { id: 'c2', name: "O'Brien" }
    ]);
    expect(sqlite.prepare('SELECT conn_id, workspace_id, extra_data FROM connections ORDER BY conn_id').all()).toEqual([
      { conn_id: 'c1', workspace_id: 'c1', extra_data: '{"host":"localhost"}' },
      { conn_id: 'c2', workspace_id: 'c2', extra_data: '{"path":"/x.db"}' }
    ]);
    expect(
      sqlite.prepare('SELECT conn_id, query, finished_at, successful FROM query_history ORDER BY finished_at').all()
    ).toEqual([
      { conn_id: 'c1', query: 'select 1', finished_at: 1700000000000, successful: 1 },
      { conn_id: 'c1', query: 'bad', finished_at: 1700000000001, successful: 0 }
    ]);
  });

  it('skips a failing migration for good and goes on with the next', async () => {
    await runAppDbMigrations(appDb, services());
    sqlite.exec(`DROP INDEX idx_connection_name_workspace_id;
      INSERT INTO workspaces (id, name) VALUES ('w', 'W');
      INSERT INTO connections (conn_id, name, type_, extra_data, workspace_id) VALUES ('a', 'same', 'sqlite', '{}', 'w'), ('b', 'same', 'sqlite', '{}', 'w');
      UPDATE _migration SET version = 11;`);
    log = [];
    await runAppDbMigrations(appDb, services());
    expect(log).toContain('migration 12 failed');
    expect(log).toContain('migration 13 successful');
    expect(names('index')).not.toContain('idx_connection_name_workspace_id');
    expect(version()).toEqual([{ version: 14 }]);
  });

  it('drops the chDB database sources and per-connection embeddings', async () => {
    await runAppDbMigrations(appDb, services());
    sqlite.exec(`INSERT INTO workspaces (id, name) VALUES ('w', 'W');
      INSERT INTO connections (conn_id, name, type_, extra_data, workspace_id) VALUES ('ch', 'CH', 'chdb', '{}', 'w'), ('ch2', 'CH2', 'chdb', '{}', 'w');
      CREATE TABLE "entities_ch" (identifier TEXT PRIMARY KEY, rawIdentifier TEXT, columns TEXT, embedding BLOB);
      CREATE VIRTUAL TABLE "vss_entities_ch" USING vss0(entity_embedding(1536));
      CREATE TRIGGER "vss_entities_delete_ch" AFTER DELETE ON "entities_ch" BEGIN DELETE FROM "vss_entities_ch" WHERE rowid = old.rowid; END;
      UPDATE _migration SET version = 10;`);
    const files = [{ id: '1', type: 'file', path: '/a.csv' }];
    stores.set('.external-sources/ch', [...files, { id: '2', type: 'postgresql', connId: 'p' }, { id: '3', type: 'sqlite', connId: 's' }]);
    const untouched = [{ id: '4', type: 's3', alias: 'x', path: 's3://b/k' }];
    stores.set('.external-sources/ch2', untouched);
    await runAppDbMigrations(appDb, services());
    expect(stores.get('.external-sources/ch')).toEqual(files);
    expect(stores.get('.external-sources/ch2')).toBe(untouched);
    expect(names('table').filter((n: string) => n.includes('entities'))).toEqual([]);
    expect(names('trigger')).toEqual([]);
    expect(version()).toEqual([{ version: 14 }]);
  });
});

describe('runAppDbInit', () => {
  it('kills the containers of runs left going and marks them failed; without any, docker is not asked', async () => {
    await runAppDbMigrations(appDb, services());
    expect((await runAppDbInit(appDb, services())).ok).toBe(true);
    expect(killed).toEqual([]);

    sqlite.exec(`INSERT INTO etl_connections (id, target_conn_id, destination_schema, source_config, source_catalog, source_spec, source_metadata, stream_selections, name)
        VALUES (1, 't', 's', '{}', '{}', '{}', '{}', '[]', 'n');
      INSERT INTO etl_runs (etl_connection_id, container_id, started_at, completion_status) VALUES
        (1, 'c-going', 1, NULL), (1, 'c-done', 1, 'success');`);
    expect((await runAppDbInit(appDb, services())).ok).toBe(true);
    expect(killed).toEqual([['c-going']]);
    expect(sqlite.prepare('SELECT container_id, completion_status FROM etl_runs ORDER BY container_id').all()).toEqual([
      { container_id: 'c-done', completion_status: 'success' },
      { container_id: 'c-going', completion_status: 'failed' }
    ]);
  });
});
