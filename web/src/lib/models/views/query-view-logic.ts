// The one `queryViewLogic` of the app: connections are opened with prompts,
// result files are read through the workspaces' embedded DuckDB, exports go
// through the result export.
import { connectQueryDb } from '../db/db';
import { commands } from '../platform';
import { workspacesStore } from '../../components/connections/connections-store';
import { defaultExportDeps, exportResultFile } from '../workspace/export-results';
import { QueryViewLogic } from './query';

export const queryViewLogic = new QueryViewLogic({
  commands,
  embeddedDuckdb: () => workspacesStore.getEmbeddedDuckdbConnection(),
  connectDb: connectQueryDb,
  exporter: (request) => exportResultFile(request, defaultExportDeps(commands))
});
