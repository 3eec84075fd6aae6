// The app database's start-up over the real command client and store files:
// migrations first, then the clean-up of every start.
import { settingsFile } from '$lib/platform/settings-file';
import { runAppDbInit, runAppDbMigrations, type MigrationServices } from './app-db-migrations';
import { splitDetails } from './commands';
import { commands } from './platform';

const dataKey = 'data';

const services: MigrationServices = {
  listSavedConnectionsLegacy: () => commands.listSavedConnectionsLegacy(),
  listSavedConnections: (appDb) => commands.listSavedConnections(appDb),
  async readStoreData(fileName) {
    const file = settingsFile(fileName);
    await file.load();
    return file.get(dataKey);
  },
  async writeStoreData(fileName, data) {
    const file = settingsFile(fileName);
    await file.set(dataKey, data);
    await file.save();
  },
  splitDetails,
  dockerKill: (args) => commands.dockerKill(args),
  log: (message) => console.info(message)
};

export async function runAppDbStartup(): Promise<void> {
  await runAppDbMigrations(commands.appDb, services);
  const cleaned = await runAppDbInit(commands.appDb, services);
  if (!cleaned.ok) console.error('app database clean-up failed', cleaned.error.message);
}
