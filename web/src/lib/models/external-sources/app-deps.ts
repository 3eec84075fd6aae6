// The external-source operations over the app's store files, keychain and prompts.
import { settingsFile } from '$lib/platform/settings-file';
import { commands } from '../platform';
import type { Database } from '../db/db';
import type { ExternalSourcesDeps } from './index';
import { loadExternalSources } from './index';

export const appExternalSourcesDeps: ExternalSourcesDeps = {
  async readStore(fileName) {
    const file = settingsFile(fileName);
    await file.load();
    return file.get('data');
  },
  async writeStore(fileName, data) {
    const file = settingsFile(fileName);
    await file.load();
    await file.set('data', data);
    await file.save();
  },
  setKeyringPassword: (id, secret) => commands.setKeyringPassword(id, secret),
  deleteKeyringPassword: (id) => commands.deleteKeyringPassword(id),
  connectionPassword: async (conn: Database) => (await conn.getConnectionPasswordsAndPromptAsBackup()).password
};

/** Reads the stored sources of every chDB connection, linking them to the saved connections. */
export async function loadAllExternalSources(connections: Database[]): Promise<void> {
  for (const db of connections) {
    if (!db.isChdb) continue;
    try {
      db.externalSources.set(await loadExternalSources(db as never, connections, appExternalSourcesDeps));
    } catch (e) {
      console.error(`Could not read the attached sources of ${db.name}`, e);
    }
  }
}
