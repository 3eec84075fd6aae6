// A command bridge as the page finds it: on `window`, where the page's
// platform module looks, with app.db migrated as at a first start.
import { startCommandBridge, type CommandBridge } from './command-bridge';
import { freshStartServices } from './sqlite-app-db';
import { commands } from '$lib/models/platform';
import { createAppDb } from '$lib/models/app-db';
import { runAppDbMigrations } from '$lib/models/app-db-migrations';
import { Database } from '$lib/models/db/db';
import { mysqlServiceDetails } from './service-details';

export async function startPageBridge(): Promise<CommandBridge> {
  const nb = await startCommandBridge();
  (globalThis as { window?: unknown }).window = { __VELTRANE__: nb.bridge };
  await runAppDbMigrations(createAppDb(commands), freshStartServices());
  return nb;
}

/** The test MariaDB saved as a connection of a new workspace, as the connection form saves it; connected. */
export async function savedMysqlConnection(name: string): Promise<Database> {
  const ws = await commands.createWorkspace(name);
  if (!ws.ok) throw new Error(ws.error.message);
  const created = await Database.createConnection({ type: 'mysql', name, ...mysqlServiceDetails() }, ws.data.id, `create-${name}`);
  if (!created.ok) throw new Error(created.error);
  return created.data;
}
