// The one `dataTableViewLogic` of the app: connections open with prompts,
// result files are read through the workspaces' embedded DuckDB, exports go
// through the result export.
import { connectDb, Database } from '../../db/db';
import { QueryCacheDbEntity } from '../../db/db-entity';
import { commands } from '../../platform';
import { err } from '../../result';
import { DbTable } from '../../query/db-table';
import { defaultExportDeps, exportResultFile } from '../../workspace/export-results';
import { workspacesStore } from '../../workspaces-store';
import { DataTableViewLogic } from './data-table-view-logic';

export const dataTableViewLogic = new DataTableViewLogic({
  commands,
  connectDb: async (db, clientId) => {
    if (!(db instanceof Database)) return db.isConnected(clientId) ? undefined : { type: 'error', message: `${db.name} is not connected` };
    return connectDb(db, clientId);
  },
  makeQueryCacheDbTable: async ({ connId, type, operationId, columns, dir }) => {
    const cols = columns.map((c) => ({ name: c.name, type: c.rawType.type ?? null, oid: c.rawType.oid ?? null, is_binary: c.rawType.is_binary ?? false }));
    const entity = await QueryCacheDbEntity.instantiate(workspacesStore.getEmbeddedDuckdbConnection(), operationId, { connId, dbType: type }, cols, dir);
    if (!entity.ok) return entity;
    const table = await DbTable.getInstance(entity.data);
    return table.ok ? table : err(table.error.message);
  },
  exporter: (request) => exportResultFile(request, defaultExportDeps(commands)),
  clearResultCache: (operationId, dir) => commands.clearResultCache(operationId, dir)
});
