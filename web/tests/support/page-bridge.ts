// A command bridge as the page finds it: on `window`, where the page's
// platform module looks, with app.db migrated as at a first start.
import { startCommandBridge, type CommandBridge } from './command-bridge';
import { freshStartServices } from './sqlite-app-db';
import { commands } from '$lib/models/platform';
import { createAppDb } from '$lib/models/app-db';
import { runAppDbMigrations } from '$lib/models/app-db-migrations';

export async function startPageBridge(): Promise<CommandBridge> {
  const nb = await startCommandBridge();
  (globalThis as { window?: unknown }).window = { __VELTRANE__: nb.bridge };
  await runAppDbMigrations(createAppDb(commands), freshStartServices());
  return nb;
}
