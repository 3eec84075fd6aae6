// The one `queryViewLogic` of the app: connections are opened with prompts,
// result files are read through the workspaces' embedded DuckDB, exports go
// through the result export.
import { connectDb, Database } from '../db/db';
import { commands } from '../platform';
import { workspacesStore } from '../workspaces-store';
import { defaultExportDeps, exportResultFile } from '../workspace/export-results';
import { QueryViewLogic } from './query-view';

export const queryViewLogic = new QueryViewLogic({
  commands,
  embeddedDuckdb: () => workspacesStore.getEmbeddedDuckdbConnection(),
  connectDb: async (db, clientId) => {
    if (!(db instanceof Database)) return db.isConnected(clientId) ? undefined : { type: 'error', message: `${db.name} is not connected` };
    return connectDb(db, clientId);
  },
  exporter: (request) => exportResultFile(request, defaultExportDeps(commands))
});
