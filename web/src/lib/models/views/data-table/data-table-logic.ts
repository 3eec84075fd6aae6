// The one `dataTableViewLogic` of the app: connections open with prompts,
// result files are read through the workspaces' embedded DuckDB, exports go
// through the result export.
import { connectQueryDb } from '../../db/db';
import { commands } from '../../platform';
import { resultFileTable } from '../../db/result-file-table';
import { defaultExportDeps, exportResultFile } from '../../workspace/export-results';
import { workspacesStore } from '../../../components/connections/connections-store';
import { DataTableViewLogic } from './data-table-view-logic';

export const dataTableViewLogic = new DataTableViewLogic({
  commands,
  connectDb: connectQueryDb,
  makeQueryCacheDbTable: ({ columns, ...file }) =>
    resultFileTable(workspacesStore.getEmbeddedDuckdbConnection(), {
      ...file,
      columns: columns.map((c) => ({ name: c.name, type: c.rawType.type ?? null, oid: c.rawType.oid ?? null, is_binary: c.rawType.is_binary ?? false }))
    }),
  exporter: (request) => exportResultFile(request, defaultExportDeps(commands)),
  clearResultCache: (operationId, dir) => commands.clearResultCache(operationId, dir)
});
