// An in-memory app.db on a real SQLite with the bundle's vector extensions and
// every migration, reached as the page reaches it: through a `Database` of the
// connection "app_db" whose select and batch commands run on that SQLite.
import { createRequire } from 'node:module';
import { existsSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createAppDb } from '$lib/models/app-db';
import { runAppDbMigrations, type MigrationServices } from '$lib/models/app-db-migrations';
import { splitDetails, type Commands } from '$lib/models/commands';
import { makeDatabase, type Database } from '$lib/models/db/db';
import { err, ok } from '$lib/models/result';

const webDir = resolve(fileURLToPath(new URL('../..', import.meta.url)));
const bundleDir = process.env.VELTRANE_BUNDLE_DIR ?? resolve(webDir, '../build/bundle');
// The SQLite binding is a dependency of the shared package's tests.
const Sqlite = createRequire(join(webDir, 'packages/shared/package.json'))('better-sqlite3');

export type SqliteHandle = InstanceType<typeof Sqlite>;

const text = (v: unknown) => (v === null || v === undefined ? null : Buffer.isBuffer(v) ? v.toString('hex') : String(v));

/** The two commands the app database uses, over one SQLite handle. */
export function sqliteCommands(sqlite: SqliteHandle) {
  return {
    async executeBatch({ query }: { query: string }) {
      try {
        sqlite.exec(query);
        return ok(null);
      } catch (e) {
        return err({ code: 'other' as const, message: (e as Error).message });
      }
    },
    async selectAsObjects({ query, bindValues }: { query: string; bindValues: (string | null)[] }) {
      try {
        // The page's SQLite builder numbers its parameters ($1, $2 ...), which the
        // native side binds by position; this binding takes them by name.
        const stmt = sqlite.prepare(query);
        const params = /\$\d/.test(query) ? [Object.fromEntries(bindValues.map((v, i) => [String(i + 1), v]))] : bindValues;
        if (!stmt.reader) {
          stmt.run(...params);
          return ok({ columns: [], rows: [] });
        }
        const columns = stmt.columns().map((c: { name: string }) => ({ name: c.name, type: null, oid: null, is_binary: false }));
        const rows = stmt.all(...params).map((r: Record<string, unknown>) =>
          Object.fromEntries(Object.entries(r).map(([k, v]) => [k, text(v)]))
        );
        return ok({ columns, rows });
      } catch (e) {
        return err({ code: 'other' as const, message: (e as Error).message });
      }
    }
  };
}

export function openSqlite(): SqliteHandle {
  for (const so of ['vector0.so', 'vss0.so']) {
    if (!existsSync(join(bundleDir, so))) throw new Error(`${so} missing in ${bundleDir}: build the bundle first`);
  }
  const sqlite = new Sqlite(':memory:');
  sqlite.loadExtension(join(bundleDir, 'vector0.so'));
  sqlite.loadExtension(join(bundleDir, 'vss0.so'));
  return sqlite;
}

/** What the migrations need on a first start without legacy data. */
export function freshStartServices(): MigrationServices {
  return {
    listSavedConnectionsLegacy: async () => [],
    listSavedConnections: async () => ok([]),
    readStoreData: async () => undefined,
    writeStoreData: async () => {},
    splitDetails,
    dockerKill: async () => {},
    log: () => {}
  };
}

/** A migrated in-memory app.db and its `Database` object. */
export async function openMigratedAppDb(): Promise<{ sqlite: SqliteHandle; db: Database }> {
  const sqlite = openSqlite();
  const commands = sqliteCommands(sqlite);
  await runAppDbMigrations(createAppDb(commands), freshStartServices());
  const db = makeDatabase({ connId: 'app_db', details: { type: 'sqlite', name: 'appdb', has_password: false, path: ':memory:' } }, 'w', {
    connected: true,
    deps: { commands: commands as unknown as Commands }
  });
  return { sqlite, db };
}
