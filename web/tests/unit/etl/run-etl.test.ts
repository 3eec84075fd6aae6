// Saving and running a sync against an in-process SQLite app database, with
// the native commands and the target chDB connection stood in for: what is
// stored where, what the run gets, and how its outcome is recorded.
import { describe, expect, it } from 'vitest';
import { createRequire } from 'node:module';
import { cancelEtlRun, runEtl, runEndUnrecordedMessage, runStillGoingMessage, saveEtlConnection, type EtlDeps, type EtlSource, type SourceConfig } from '$lib/models/etl';
import { makeSqlBuilderParams } from '$lib/models/db/clients/clients';
import { err, ok, type Result } from '$lib/models/result';
import type { Database } from '$lib/models/db/db';
import type { EtlStore } from '$lib/models/etl-store';

// The test runs from the web folder, whose shared package holds the SQLite binding.
const require = createRequire(`${process.cwd()}/packages/shared/package.json`);
const Sqlite = require('better-sqlite3');

type Outcome = { Ok: { completion_status: 'success' | 'canceled'; state: string | null } } | { Err: string };

function harness(opts: { keychainFails?: boolean; startFails?: boolean; runEndUpdateFails?: boolean; notRegistered?: boolean } = {}) {
  const sqlite = new Sqlite(':memory:');
  sqlite.exec(`CREATE TABLE etl_connections (id INTEGER PRIMARY KEY, target_conn_id TEXT, source_config TEXT, source_catalog TEXT, source_spec TEXT,
      source_metadata TEXT, stream_selections TEXT, destination_schema TEXT, name TEXT, state TEXT, UNIQUE (target_conn_id, name));
    CREATE TABLE etl_runs (id INTEGER PRIMARY KEY, etl_connection_id INTEGER, container_id TEXT, started_at INTEGER, completed_at INTEGER,
      completion_status TEXT, error_message TEXT);`);
  const text = (r: Record<string, unknown>) => Object.fromEntries(Object.entries(r).map(([k, v]) => [k, v === null ? null : String(v)]));
  const appDb = {
    async selectAsObjects(template: (p: ReturnType<typeof makeSqlBuilderParams>) => unknown) {
      const built = (await template(makeSqlBuilderParams('sqlite'))) as { ok: true; data: { query: string; bindValues: (string | null)[] } };
      const params = Object.fromEntries(built.data.bindValues.map((v, i) => [String(i + 1), v]));
      try {
        if (opts.runEndUpdateFails && built.data.query.startsWith('UPDATE etl_runs SET completed_at')) throw new Error('database is locked');
        const stmt = sqlite.prepare(built.data.query);
        return ok(stmt.reader ? (stmt.all(params) as Record<string, unknown>[]).map(text) : (stmt.run(params), []));
      } catch (e) {
        return err({ code: 'other' as const, message: (e as Error).message });
      }
    }
  };
  const keychain = new Map<string, string>();
  const listeners = new Map<string, (o: Outcome) => void>();
  const started: Record<string, unknown>[] = [];
  const batches: string[] = [];
  const deps: EtlDeps = {
    commands: {
      checkDocker: async () => undefined,
      runEtlCheck: async () => ['{"type":"CONNECTION_STATUS","connectionStatus":{"status":"SUCCEEDED"}}'],
      runEtlDiscover: async () => [],
      runEtl: async (a: { etlConfig: unknown }) => {
        started.push(a.etlConfig as Record<string, unknown>);
        return opts.startFails ? err({ message: 'docker: image not found' }) : ok(null);
      },
      cancelEtlRun: async () => (opts.notRegistered ? err({ message: 'Already cancelled.' }) : ok(null)),
      loadKeyringPassword: async (id: string): Promise<Result<string>> => (keychain.has(id) ? ok(keychain.get(id)!) : err('no such entry')),
      setKeyringPassword: async (id: string, secret: string): Promise<Result<null>> => {
        if (opts.keychainFails) return err('The keyring is locked');
        keychain.set(id, secret);
        return ok(null);
      }
    } as unknown as EtlDeps['commands'],
    appDb: () => appDb,
    listenOnce: async (event, handler) => {
      listeners.set(event, handler as (o: Outcome) => void);
      return () => void listeners.delete(event);
    },
    sendEvent: () => undefined,
    now: () => 1_700_000_000_000,
    runsUnderWay: new Map()
  };
  const db = {
    connId: 'ch1',
    selectAsObjects: async () => ok([]),
    executeBatch: async (sql: string) => (batches.push(sql), ok(null)),
    triggerRefresh: () => undefined
  } as unknown as Database;
  const etlStore = { refresh: async () => ok(null) } as unknown as EtlStore;
  const finish = async (runId: string, outcome: Outcome) => {
    listeners.get(`etl_run:${runId}`)!(outcome);
    await new Promise((r) => setTimeout(r, 20));
  };
  const rows = (q: string) => sqlite.prepare(q).all();
  return { deps, db, etlStore, keychain, started, batches, finish, rows, listeners };
}

const source = { id: 'source-x', name: 'X', dockerRepository: 'airbyte/source-x', dockerImageTag: '1.2.3', icon: null } as unknown as EtlSource;
const v = (value: string, isPassword = false) => ({ type: 'value' as const, value, isPassword });
const config: SourceConfig = {
  type: 'object',
  properties: {
    host: v('h'),
    apps: { type: 'array', items: [{ type: 'object', properties: { name: v('a') } }, { type: 'object', properties: { name: v('b'), key: v('k&b', true) } }] }
  }
};
const catalog = { streams: [{ name: 'users', supported_sync_modes: ['full_refresh'] }, { name: 'all rows', supported_sync_modes: ['full_refresh'] }] };
const selections = {
  users: { syncMode: 'full_refresh' as const, destinationSyncMode: 'append' as const, enabled: true },
  'all rows': { syncMode: 'full_refresh' as const, destinationSyncMode: 'overwrite' as const, enabled: true }
};

// A sync of the test source into schema x. The connector describes its form
// under the member name its protocol gives, kept as sent.
const emptyConnectorForm = { connectionSpecification: {} };
const syncOf = (db: Database, name: string) => ({ db, source, sourceSpec: emptyConnectorForm, sourceConfig: config, catalog, streamSelections: selections, destinationSchema: 'x', name });

async function saved(h: ReturnType<typeof harness>, name = 'X sync') {
  const r = await saveEtlConnection(
    syncOf(h.db, name),
    h.deps
  );
  if (!r.ok) throw new Error(r.error.message);
  return r.data.etlConnectionId;
}

describe('saving and running a sync', () => {
  it('keeps the secrets in the keychain only, refuses a taken name, and takes the row back when the keychain fails', async () => {
    const h = harness();
    const id = await saved(h);
    expect(JSON.parse(h.keychain.get(`etl:${id}`)!)).toEqual({ apps: [null, { key: 'k&b' }] });
    expect(JSON.stringify(h.rows('SELECT * FROM etl_connections'))).not.toContain('k&b');
    const again = await saveEtlConnection(
      syncOf(h.db, 'X sync'),
      h.deps
    );
    expect(again).toEqual(err({ message: "A sync with name 'X sync' already exists. Please choose a different name." }));

    const locked = harness({ keychainFails: true });
    const r = await saveEtlConnection(
      syncOf(locked.db, 'Y'),
      locked.deps
    );
    expect(r).toEqual(err({ message: "The sync's secrets could not be saved to the keychain: The keyring is locked" }));
    expect(locked.rows('SELECT * FROM etl_connections')).toEqual([]);
  });

  it('runs with the merged secrets and the staging table of an overwrite stream, and keeps the state only from an Ok outcome', async () => {
    const h = harness();
    const id = await saved(h);
    const first = await runEtl({ etlConnectionId: id, db: h.db, etlStore: h.etlStore }, h.deps);
    if (!first.ok) throw new Error(first.error.message);
    const cfg = h.started[0];
    expect(JSON.parse(cfg.source_config as string)).toEqual({ host: 'h', apps: [{ name: 'a' }, { name: 'b', key: 'k&b' }] });
    expect(cfg.stream_to_raw_table_names).toEqual({ users: 'x._raw_users', 'all rows': 'x._raw__staging_all_rows' });
    expect('state' in cfg).toBe(false);
    // A second run waits for the first to end.
    expect(await runEtl({ etlConnectionId: id, db: h.db, etlStore: h.etlStore }, h.deps)).toEqual(err({ message: runStillGoingMessage }));

    await h.finish(first.data.runId, { Ok: { completion_status: 'success', state: '{"cursor":1}' } });
    expect(h.batches.at(-1)).toBe('EXCHANGE TABLES x._raw__staging_all_rows AND x._raw_all_rows; TRUNCATE x._raw__staging_all_rows;');
    const second = await runEtl({ etlConnectionId: id, db: h.db, etlStore: h.etlStore }, h.deps);
    if (!second.ok) throw new Error(second.error.message);
    expect(h.started[1].state).toBe('{"cursor":1}');
    const batchesBefore = h.batches.length;
    await h.finish(second.data.runId, { Err: 'connector exited with 1' });
    expect(h.batches.length).toBe(batchesBefore); // a failed run leaves the previous data in place
    const third = await runEtl({ etlConnectionId: id, db: h.db, etlStore: h.etlStore }, h.deps);
    if (!third.ok) throw new Error(third.error.message);
    await h.finish(third.data.runId, { Ok: { completion_status: 'canceled', state: 'null' } });
    expect(h.rows('SELECT completion_status, error_message, completed_at FROM etl_runs ORDER BY id')).toEqual([
      { completion_status: 'success', error_message: null, completed_at: 1_700_000_000_000 },
      { completion_status: 'failed', error_message: 'connector exited with 1', completed_at: 1_700_000_000_000 },
      { completion_status: 'canceled', error_message: null, completed_at: 1_700_000_000_000 }
    ]);
    expect(h.rows('SELECT state FROM etl_connections')).toEqual([{ state: 'null' }]);
  });

  it('marks a run that could not start failed at once and listens for its end no longer', async () => {
    const h = harness({ startFails: true });
    const id = await saved(h);
    expect(await runEtl({ etlConnectionId: id, db: h.db, etlStore: h.etlStore }, h.deps)).toEqual(err({ message: 'docker: image not found' }));
    expect(h.rows('SELECT completion_status, error_message FROM etl_runs')).toEqual([{ completion_status: 'failed', error_message: 'docker: image not found' }]);
    expect([...h.listeners.keys()]).toEqual([]);
  });

  // However a run's end got lost, the next "Run now" goes ahead and the lost one reads failed.
  it.each([
    ['the update recording its end failed', { runEndUpdateFails: true }, async (h: ReturnType<typeof harness>, runId: string) => h.finish(runId, { Ok: { completion_status: 'success', state: null } })],
    ['its task ended without its event, and Cancel found no run', { notRegistered: true }, async (h: ReturnType<typeof harness>, runId: string) => {
      expect(await cancelEtlRun(runId, h.deps)).toEqual(err({ message: 'Already cancelled.' }));
    }],
    ['it was left by an earlier start of the page', {}, async (h: ReturnType<typeof harness>) => void h.deps.runsUnderWay.clear()]
  ])('a run without a recorded end does not block its sync: %s', async (_, opts, loseEnd) => {
    const h = harness(opts);
    const id = await saved(h);
    const first = await runEtl({ etlConnectionId: id, db: h.db, etlStore: h.etlStore }, h.deps);
    if (!first.ok) throw new Error(first.error.message);
    await loseEnd(h, first.data.runId);
    const second = await runEtl({ etlConnectionId: id, db: h.db, etlStore: h.etlStore }, h.deps);
    expect(second.ok).toBe(true);
    expect(h.rows('SELECT completion_status, error_message FROM etl_runs ORDER BY id')).toEqual([
      { completion_status: 'failed', error_message: runEndUnrecordedMessage },
      { completion_status: null, error_message: null }
    ]);
  });

  it('a run cancelled from here stays under way until its end arrives', async () => {
    const h = harness();
    const id = await saved(h);
    const first = await runEtl({ etlConnectionId: id, db: h.db, etlStore: h.etlStore }, h.deps);
    if (!first.ok) throw new Error(first.error.message);
    expect((await cancelEtlRun(first.data.runId, h.deps)).ok).toBe(true);
    expect(await runEtl({ etlConnectionId: id, db: h.db, etlStore: h.etlStore }, h.deps)).toEqual(err({ message: runStillGoingMessage }));
    await h.finish(first.data.runId, { Ok: { completion_status: 'canceled', state: null } });
    expect(h.rows('SELECT completion_status FROM etl_runs')).toEqual([{ completion_status: 'canceled' }]);
  });
});
