// A data-table view state made from an assistant proposal: its connection
// and entity looked up in the workspace (or the notebook session database),
// its table object built, and the proposal's filters and configuration
// resolved against the table's real columns.
import {
  dataTableAiCompletionToSelectConfig,
  filtersForAiToFilters,
  logicalTypeToCategory,
  type LogicalColumn
} from '@veltrane/shared';
import { DataframeDbEntity, RegularDbEntity } from '../../db/db-entity';
import type { Database } from '../../db/db';
import { err, ok, type DbResult, type Result } from '../../result';
import type { QueryDatabase } from '../../db/query-database';
import type { TableEntity } from '../../db/table-entity';
import { makeDefaultDataTableViewState, type DataTableViewState } from './data-table-state';
import type { DataTableViewLogic } from './data-table-view-logic';
import type { DataTableAiCompletion } from './table-comparison';

export interface AiStateConnection {
  db: QueryDatabase;
}

export interface AiStateDeps {
  /** The workspace's connections. */
  connections: AiStateConnection[];
  /** The client id the new view uses on a workspace connection. */
  clientId?: string;
  /** The notebook session database (only notebooks have one). */
  getSessionDb: () => Promise<Result<QueryDatabase, { code: string; message: string }>>;
  /** Makes the entity; tests pass their own, the app the real ones. */
  makeEntity?: (args: {
    db: QueryDatabase;
    completion: DataTableAiCompletion;
    onSessionDb: boolean;
  }) => Promise<DbResult<TableEntity & { toJson?: () => unknown }>>;
}

const sessionPrefix = 'sessiondb_';

/** A table's kind is read from the database; a dataframe is a variable of the session database. */
async function defaultEntity({ db: queryDb, completion, onSessionDb }: Parameters<NonNullable<AiStateDeps['makeEntity']>>[0]) {
  // Workspace and session connections are full connection objects.
  const db = queryDb as Database;
  const meta = completion.entityMeta;
  if (onSessionDb && meta.schema === '') return ok(new DataframeDbEntity(meta.entity, db, meta.dataframeType));
  const entity = new RegularDbEntity(meta.schema, meta.entity, meta.catalog || undefined, db, 'table', {
    isSessionDb: onSessionDb,
    isQueryResultOrDataFrame: meta.isQueryResultOrDataFrame ?? false
  });
  const kind = await entity.refreshEntityType();
  return kind.ok ? ok(entity) : kind;
}

export async function makeDataTableViewStateFromAiGeneration(
  logic: DataTableViewLogic,
  completion: DataTableAiCompletion,
  deps: AiStateDeps
): Promise<Result<DataTableViewState, { code: string; message: string }>> {
  let db: QueryDatabase;
  let clientId = deps.clientId;
  const onSessionDb = completion.connectionId.startsWith(sessionPrefix);
  if (onSessionDb) {
    const session = await deps.getSessionDb();
    if (!session.ok) return session;
    db = session.data;
    clientId = undefined;
  } else {
    const id = completion.connectionId.replace(/^db_/, '');
    const ids = new Set([id, completion.connectionId]);
    const conn = deps.connections.find((c) => ids.has(c.db.connId) || ids.has(c.db.name));
    if (!conn) return err({ code: 'other', message: 'Invalid connectionId' });
    db = conn.db;
  }
  const entity = await (deps.makeEntity ?? defaultEntity)({ db, completion, onSessionDb });
  if (!entity.ok) return err(entity.error);

  const state = makeDefaultDataTableViewState(entity.data, { db, isSessionDb: onSessionDb });
  state.client.update((c) => ({ ...c, clientId }));
  const persist = completion.persist;
  state.persisted.update((p) => ({
    ...p,
    persistResultsConfig: persist ? { persist: true, ...(persist.limit !== null ? { limit: persist.limit } : {}) } : { persist: false }
  }));

  const table = await logic.initilializeDbTable(state);
  if (!table.ok) return table;
  const columns = table.data.allColumns;
  const filters = filtersForAiToFilters(completion.filters, columns);
  if (!filters.ok) return err({ code: 'other', message: filters.error });
  const byName = (name: string): LogicalColumn | undefined => columns.find((c) => (c.mappedName ?? c.name) === name) ?? columns.find((c) => c.name === name);
  const config = dataTableAiCompletionToSelectConfig(completion, (ref) => {
    const column = byName(ref.columnName);
    if (!column) return err(`Column not found: ${ref.columnName}`);
    return ok({
      column,
      typeCategory: logicalTypeToCategory(column.logicalType),
      ...(ref.binning ? { binning: { type: 'date' as const, by: ref.binning } } : {})
    });
  });
  if (!config.ok) return err({ code: 'other', message: config.error });
  state.persisted.update((p) => ({ ...p, filters: filters.data, selectConfig: config.data, sortBy: undefined }));
  return ok(state);
}
