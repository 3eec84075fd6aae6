// The schema of app.db and how it grows: numbered migrations, each committed
// together with its version record, and the clean-up that runs on every
// start. A failed migration is logged and skipped; the next one records a
// higher number, so it is never retried.
import type { AppDb } from './app-db';
import { sqliteLiteral } from '$lib/models/db/clients/escapers';
import { uuidv4, errorText } from './helpers';
import type { DbResult } from './result';
import type { DbConnectDetailsLoad, DbConnectDetailsWithId, SavedConnection } from './native-types';

/** What the migrations need besides the database itself. */
export interface MigrationServices {
  listSavedConnectionsLegacy(): Promise<DbConnectDetailsWithId[]>;
  listSavedConnections(appDb: AppDb): Promise<DbResult<SavedConnection[]>>;
  /** The "data" value of a store file, undefined when the file or the key is absent. */
  readStoreData(fileName: string): Promise<unknown>;
  writeStoreData(fileName: string, data: unknown): Promise<void>;
  splitDetails(details: DbConnectDetailsLoad): { name: string; type: string; extraData: string };
  dockerKill(args: { containerIds: string[] }): Promise<void>;
  log(message: string): void;
}

type MigrationRun = (db: AppDb, services: MigrationServices, version: number) => Promise<boolean>;

interface Migration {
  version: number;
  run: MigrationRun;
}

/** Runs a migration's SQL and its version record as one transaction. */
async function runMigrationQuery(db: AppDb, sql: string, version: number): Promise<boolean> {
  const statement = sql.trim().replace(/;$/, '');
  const record =
    `INSERT INTO _migration (id, version) VALUES (0, ${sqliteLiteral(String(version))}) ` +
    'ON CONFLICT(id) DO UPDATE SET version=excluded.version';
  const r = await db.executeInTransaction([statement, record]);
  return r.ok;
}

const sql =
  (text: string): MigrationRun =>
  (db, _services, version) =>
    runMigrationQuery(db, text, version);

const entitiesTriggers = `
CREATE TRIGGER vss_entities_insert AFTER INSERT ON entities WHEN new.embedding IS NOT NULL BEGIN
  INSERT INTO vss_entities (rowid, entity_embedding) VALUES (new.rowid, new.embedding);
END;
CREATE TRIGGER vss_entities_update AFTER UPDATE OF embedding ON entities WHEN new.embedding IS NOT NULL BEGIN
  DELETE FROM vss_entities WHERE rowid = new.rowid;
  INSERT INTO vss_entities (rowid, entity_embedding) VALUES (new.rowid, new.embedding);
END;
CREATE TRIGGER vss_entities_delete AFTER DELETE ON entities BEGIN
  DELETE FROM vss_entities WHERE rowid = old.rowid;
END`;

async function importLegacyConnections(db: AppDb, services: MigrationServices, version: number) {
  let legacy: DbConnectDetailsWithId[] = [];
  try {
    legacy = await services.listSavedConnectionsLegacy();
  } catch (e) {
    services.log(`no connections of an earlier version to import: ${errorText(e)}`);
  }
  for (const { connId, details } of legacy) {
    const { name, type, extraData } = services.splitDetails(details);
    // One transaction each: a bad row must not keep the others out.
    await db.executeInTransaction([
      'INSERT INTO connections (conn_id, name, type_, extra_data) VALUES (' +
        [connId, name, type, extraData].map((v) => sqliteLiteral(v)).join(', ') +
        ')'
    ]);
  }
  return runMigrationQuery(db, 'SELECT 1', version);
}

interface LegacyHistoryEntry {
  query: string;
  finishedAt: number;
  successful: boolean;
}

async function importLegacyQueryHistory(db: AppDb, services: MigrationServices, version: number) {
  const connections = await db.selectAsObjects('SELECT conn_id FROM connections');
  for (const row of connections.ok ? connections.data.rows : []) {
    const connId = row.conn_id;
    if (!connId) continue;
    try {
      const entries = await services.readStoreData(`.query-history/.${connId}.json`);
      if (!Array.isArray(entries) || entries.length === 0) continue;
      const valid = (entries as LegacyHistoryEntry[]).filter((e) => typeof e?.query === 'string');
      if (valid.length === 0) continue;
      const values = valid.map(
        (e) =>
          '(' +
          [uuidv4(), connId, String(e.query), Math.trunc(Number(e.finishedAt)), Boolean(e.successful)]
            .map((v) => sqliteLiteral(v))
            .join(', ') +
          ')'
      );
      await db.executeInTransaction([
        `INSERT INTO query_history (id, conn_id, query, finished_at, successful) VALUES ${values.join(', ')}`
      ]);
    } catch (e) {
      services.log(`query history of ${connId} not imported: ${errorText(e)}`);
    }
  }
  return runMigrationQuery(db, 'SELECT 1', version);
}

async function dropDatabaseSourcesOfChdb(db: AppDb, services: MigrationServices, version: number) {
  const saved = await services.listSavedConnections(db);
  if (saved.ok) {
    for (const { connId, details } of saved.data) {
      if (details.type !== 'chdb') continue;
      const file = `.external-sources/${connId}`;
      try {
        const sources = await services.readStoreData(file);
        if (!Array.isArray(sources)) continue;
        const kept = sources.filter((s) => !['postgresql', 'sqlite'].includes((s as { type?: string })?.type ?? ''));
        if (kept.length !== sources.length) await services.writeStoreData(file, kept);
      } catch (e) {
        services.log(`sources of ${connId} not rewritten: ${errorText(e)}`);
      }
    }
  }
  return runMigrationQuery(db, 'SELECT 1', version);
}

async function dropPerConnectionEmbeddings(db: AppDb, _services: MigrationServices, version: number) {
  const found = await db.selectAsObjects(
    "SELECT type, name FROM sqlite_master WHERE (type = 'table' AND (name LIKE 'entities_%' OR name LIKE 'vss_entities_%')) " +
      "OR (type = 'trigger' AND (name LIKE 'vss_entities_insert_%' OR name LIKE 'vss_entities_update_%' OR name LIKE 'vss_entities_delete_%'))"
  );
  if (!found.ok) return false;
  const drops = found.data.rows.map(
    (r) => `DROP ${r.type === 'trigger' ? 'TRIGGER' : 'TABLE'} IF EXISTS ${sqliteLiteral(r.name ?? '')};`
  );
  return runMigrationQuery(db, drops.length ? drops.join('\n') : 'SELECT 1', version);
}

export const migrations: Migration[] = [
  { version: 0, run: sql(`
CREATE TABLE _migration (id INTEGER PRIMARY KEY CHECK (id = 0), version INTEGER);
CREATE TABLE entities (conn_id TEXT, identifier TEXT, columns TEXT, embedding BLOB, PRIMARY KEY (conn_id, identifier));
CREATE VIRTUAL TABLE vss_entities USING vss0(entity_embedding(1536));
${entitiesTriggers}`) },
  { version: 1, run: sql(`
CREATE TABLE etl_connections (
  id INTEGER PRIMARY KEY,
  target_conn_id TEXT NOT NULL,
  destination_schema TEXT NOT NULL,
  source_config TEXT NOT NULL,
  source_catalog TEXT NOT NULL,
  source_spec TEXT NOT NULL,
  source_metadata TEXT NOT NULL,
  stream_selections TEXT NOT NULL,
  name TEXT NOT NULL,
  state TEXT,
  UNIQUE(target_conn_id, name)
);
CREATE INDEX index__etl_connections__target_conn_id ON etl_connections (target_conn_id);
CREATE TABLE etl_runs (
  id INTEGER PRIMARY KEY,
  etl_connection_id INTEGER NOT NULL,
  container_id TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  completed_at INTEGER,
  completion_status TEXT CHECK(completion_status IN ('success', 'failed', 'canceled')),
  error_message TEXT,
  FOREIGN KEY (etl_connection_id) REFERENCES etl_connections(id)
)`) },
  { version: 2, run: sql('DROP TABLE IF EXISTS entities; DROP TABLE IF EXISTS vss_entities') },
  { version: 3, run: sql('SELECT 1') },
  { version: 4, run: sql(`
CREATE TABLE IF NOT EXISTS query_favorites (
  id INTEGER PRIMARY KEY NOT NULL,
  conn_id TEXT NOT NULL,
  name TEXT NOT NULL,
  query TEXT NOT NULL,
  created_at TEXT DEFAULT CURRENT_TIMESTAMP NOT NULL,
  updated_at TEXT DEFAULT CURRENT_TIMESTAMP NOT NULL
)`) },
  { version: 5, run: sql(`
CREATE TABLE IF NOT EXISTS connections (
  conn_id TEXT PRIMARY KEY NOT NULL,
  name TEXT NOT NULL,
  type_ TEXT NOT NULL,
  extra_data TEXT
)`) },
  { version: 6, run: importLegacyConnections },
  { version: 7, run: sql(`
CREATE TABLE IF NOT EXISTS workspaces (
  id TEXT PRIMARY KEY NOT NULL,
  name TEXT NOT NULL,
  created_at TEXT DEFAULT CURRENT_TIMESTAMP NOT NULL
);
INSERT INTO workspaces (id, name) SELECT conn_id, name FROM connections;
CREATE TABLE connections_new (
  conn_id TEXT PRIMARY KEY NOT NULL,
  name TEXT NOT NULL,
  type_ TEXT NOT NULL,
  extra_data TEXT,
  workspace_id TEXT NOT NULL REFERENCES workspaces(id)
);
INSERT INTO connections_new (conn_id, name, type_, extra_data, workspace_id)
  SELECT conn_id, name, type_, extra_data, conn_id FROM connections;
DROP TABLE connections;
ALTER TABLE connections_new RENAME TO connections`) },
  { version: 8, run: sql(`
CREATE TABLE IF NOT EXISTS query_history (
  id TEXT PRIMARY KEY NOT NULL,
  conn_id TEXT NOT NULL REFERENCES connections(conn_id),
  query TEXT NOT NULL,
  finished_at INTEGER NOT NULL,
  successful BOOLEAN NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_query_history_finished_at ON query_history (finished_at)`) },
  { version: 9, run: importLegacyQueryHistory },
  { version: 10, run: sql(`
CREATE TABLE IF NOT EXISTS documents (
  id TEXT PRIMARY KEY NOT NULL,
  name TEXT,
  document TEXT,
  created_at TEXT DEFAULT CURRENT_TIMESTAMP NOT NULL,
  updated_at TEXT DEFAULT CURRENT_TIMESTAMP NOT NULL,
  runtime TEXT DEFAULT '{"type":"lite"}' NOT NULL,
  workspace_id TEXT NOT NULL REFERENCES workspaces(id)
)`) },
  { version: 11, run: dropDatabaseSourcesOfChdb },
  { version: 12, run: sql('CREATE UNIQUE INDEX IF NOT EXISTS idx_connection_name_workspace_id ON connections(name, workspace_id)') },
  { version: 13, run: sql(`
CREATE TABLE IF NOT EXISTS notebook_environment_variables (
  id TEXT PRIMARY KEY NOT NULL,
  name TEXT,
  created_at TEXT DEFAULT CURRENT_TIMESTAMP NOT NULL,
  updated_at TEXT DEFAULT CURRENT_TIMESTAMP NOT NULL,
  workspace_id TEXT NULL REFERENCES workspaces(id),
  document_id TEXT NULL REFERENCES documents(id),
  CHECK ((workspace_id IS NULL OR document_id IS NULL))
)`) },
  { version: 14, run: dropPerConnectionEmbeddings }
];

// Each migration records its own number, so a gap or a repeat would skip work for good.
if (migrations.some((m, i) => m.version !== i)) {
  throw new Error('Unexpected state: Migration version should be increasing monotonically by 1.');
}

export const latestMigration = migrations[migrations.length - 1].version;

/**
 * The recorded version; -1 when the table does not exist yet (a first start).
 * Any other failure stops start-up: re-running every migration over a
 * database that has them could damage it.
 */
export async function currentVersion(db: AppDb): Promise<number> {
  const unreadable = (message: string) => new Error(`Could not read the version of the app database: ${message}`);
  // Asked first, so that a first start reads no missing table: a failed
  // read is then always a fault, and the log shows it as one.
  const table = await db.selectAsObjects("SELECT name FROM sqlite_master WHERE type = 'table' AND name = '_migration'");
  if (!table.ok) throw unreadable(table.error.message);
  if (table.data.rows.length === 0) return -1;
  const r = await db.selectAsObjects('SELECT version FROM _migration');
  if (!r.ok) throw unreadable(r.error.message);
  if (r.data.rows.length === 0) return -1;
  const text = r.data.rows[0].version ?? '';
  const version = Number.parseInt(text, 10);
  if (!/^\d+$/.test(text.trim()) || Number.isNaN(version)) {
    throw new Error(`The app database records an invalid version: ${JSON.stringify(text)}`);
  }
  return version;
}

/** Brings app.db up to the latest migration; a database of a newer version is left alone. */
export async function runAppDbMigrations(db: AppDb, services: MigrationServices): Promise<void> {
  const vss = await db.selectAsObjects('SELECT vss_version()');
  services.log(`vss_version: ${vss.ok ? JSON.stringify(vss.data.rows[0] ?? null) : vss.error.message}`);
  const from = await currentVersion(db);
  for (const { version: n, run } of migrations) {
    if (n <= from) continue;
    services.log(`running migration ${n}...`);
    let done = false;
    try {
      done = await run(db, services, n);
    } catch (e) {
      services.log(`migration ${n}: ${errorText(e)}`);
    }
    services.log(`migration ${n} ${done ? 'successful' : 'failed'}`);
  }
}

/** The clean-up of every start: imports that were running when the app last ended are marked failed. */
export async function runAppDbInit(db: AppDb, services: MigrationServices): Promise<DbResult<null>> {
  const running = await db.selectAsObjects(
    'SELECT container_id as containerId FROM etl_runs WHERE completion_status IS NULL'
  );
  const containerIds = running.ok
    ? running.data.rows.map((r) => r.containerId).filter((id): id is string => typeof id === 'string')
    : [];
  if (containerIds.length > 0) {
    try {
      await services.dockerKill({ containerIds });
    } catch (e) {
      services.log(`killing containers failed: ${errorText(e)}`);
    }
  }
  return db.executeBatch("UPDATE etl_runs SET completion_status = 'failed' WHERE completion_status IS NULL;");
}
