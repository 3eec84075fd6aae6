// The `context` of an assistant request, built from an input's items at the
// moment of sending: each database with its tables and columns (narrowed by
// embedding search when all of them would be too long), saved queries,
// consoles and table-explorer tabs, and which of them is active.
import { err, ok, type VeltraneResult } from '$lib/models/result';
import type { UserAiApiKeys } from '$lib/models/service/ai-keys';
import type { ConnectionData } from '$lib/components/connections/connections-store';
import { isDbItem, type ContextItem, type DataTableItem, type DbContextItem } from './context-items';
import {
  coveredTables,
  dbTypeForAi,
  getTableInfosWithDistanceFactor,
  type AiDbType,
  type RelevantConnection,
  type SchemaCache,
  type TableInfo
} from './schema-infos';
import type { RankedConnection } from './entity-embeddings';
import { explorerEntityIdentifier } from '$lib/components/connections/queries-store';

export const MAX_CHARS_BEFORE_EMBEDDING_SEARCH = 43000;

export interface PayloadTable {
  identifier: string;
  rawIdentifier: string;
  columns: { name: string; rawName: string; dataType: string; isNullable?: boolean }[];
  distance?: number;
  meta: { catalog: string; schema: string; entity: string; isQueryResultOrDataFrame?: boolean; dataframeType?: string };
}

export interface PayloadConnection {
  name: string;
  connId: string;
  dbType: AiDbType;
}

export type PayloadItem =
  | {
      type: 'db';
      connId: string;
      connectionName: string;
      dbType: AiDbType;
      isSessionDbForNotebookId?: string;
      items: PayloadTable[];
    }
  | { type: 'favorite'; id: string; name: string; query: string; connection?: PayloadConnection }
  | { type: 'sqlConsole'; id: string; connection?: PayloadConnection; name: string; content: string }
  | {
      type: 'dataTable';
      id: string;
      entity: { connId: string; connectionName: string; dbType: AiDbType; entityIdentifier: string };
      config: unknown;
      error?: string;
    }
  | { type: 'notebook'; id: string; title: string; blocks: unknown[]; environmentVariableNames: string[] };

export type ActiveItem =
  | { type: 'sqlConsole'; id: string }
  | { type: 'dataTable'; id: string }
  | { type: 'connection'; connectionName: string; connId: string; isSessionDbForNotebookId?: string }
  | { type: 'notebook'; id: string; activeBlockId?: string };

export interface ContextPayload {
  items: PayloadItem[];
  activeItem?: ActiveItem;
}

/** What the table-explorer feature tells the assistant about one of its tabs. */
export interface DataTableDescription {
  config: unknown;
  configLength: number;
  error?: string;
  entityIdentifier?: string;
}

/** What a notebook contributes; given by the notebook feature when it is present. */
export interface NotebookDescription {
  payload: Extract<PayloadItem, { type: 'notebook' }>;
  length: number;
  /** The notebook's session database with its query results and dataframes. */
  sessionDb?: { tables: PayloadTable[] };
  /** Whether its tab is open and initialised, and the one selected block. */
  open: boolean;
  activeBlockId?: string;
}

export interface PayloadDeps {
  workspaceConnections(): ConnectionData[];
  /** Opens the connection (asking for a password if needed) and loads its entities. */
  prepareConnection(conn: ConnectionData): Promise<VeltraneResult<null>>;
  schemaCache: SchemaCache;
  loadTables?: Parameters<typeof getTableInfosWithDistanceFactor>[3];
  embeddingSearch(
    conns: RankedConnection[],
    messages: { role: string; content: string }[],
    keys: UserAiApiKeys
  ): Promise<VeltraneResult<RankedConnection[]>>;
  describeDataTable?(item: DataTableItem): DataTableDescription | undefined;
  describeNotebook?(notebookId: string): Promise<NotebookDescription | undefined>;
}

const columnText = (t: TableInfo, clickhouse: boolean) =>
  t.columns.map((c) => `${c.name}:${c.dataType}${clickhouse ? '' : `:${c.isNullable === true}`}`).join(',');

/** Length of a connection's schema as the service would read it. */
export function schemaLength(tables: TableInfo[], dbType: AiDbType): number {
  return tables.map((t) => `${t.identifier}::[${columnText(t, dbType === 'clickhouse')}]`).join('\n').length;
}

const tableForPayload = (t: TableInfo): PayloadTable => ({
  identifier: t.identifier,
  rawIdentifier: t.rawIdentifier,
  columns: t.columns.map((c) => ({ name: c.name, rawName: c.rawName, dataType: c.dataType, isNullable: c.isNullable })),
  ...(t.distance !== undefined ? { distance: t.distance } : {}),
  meta: { catalog: t.catalog, schema: t.schema, entity: t.entity }
});

const connectionOf = (conns: ConnectionData[], connId: string | null | undefined): PayloadConnection | undefined => {
  const c = connId ? conns.find((x) => x.db.connId === connId) : undefined;
  return c ? { name: c.db.name, connId: c.db.connId, dbType: dbTypeForAi(c.db.type) } : undefined;
};

export async function buildContextPayload(
  items: ContextItem[],
  messages: { role: string; content: string }[],
  keys: UserAiApiKeys,
  deps: PayloadDeps
): Promise<VeltraneResult<ContextPayload>> {
  const snapshot = [...items];
  const dbItems = snapshot.filter(isDbItem);

  const notebooks = new Map<string, NotebookDescription>();
  for (const i of snapshot) {
    if (i.type !== 'notebook' || notebooks.has(i.notebookId) || !deps.describeNotebook) continue;
    const d = await deps.describeNotebook(i.notebookId);
    if (d) notebooks.set(i.notebookId, d);
  }

  const relevant: RelevantConnection[] = [];
  for (const i of dbItems) {
    const sessionNotebookId = i.type === 'connection' ? i.isSessionDbForNotebookId : undefined;
    if (relevant.some((r) => r.conn.db.connId === i.conn.db.connId)) continue;
    relevant.push({ conn: i.conn, sessionNotebookId });
  }

  const usable: RelevantConnection[] = [];
  for (const r of relevant) {
    // No session is started for the assistant.
    if (r.sessionNotebookId !== undefined && !r.conn.db.defaultClientIsConnected) continue;
    const prepared = await deps.prepareConnection(r.conn);
    if (!prepared.ok) return err({ ...prepared.error, message: prepared.error.message || 'Aborted' });
    usable.push(r);
  }

  const withFactors = await getTableInfosWithDistanceFactor(dbItems, usable, deps.schemaCache, deps.loadTables);
  if (!withFactors.ok) return withFactors;
  let ranked: RankedConnection[] = withFactors.data
    .map((c) => ({
      relevant: c.relevant,
      connId: c.relevant.conn.db.connId,
      dbType: dbTypeForAi(c.relevant.conn.db.type),
      tables: coveredTables(
        c.tables,
        dbItems.filter((i) => i.conn.db.connId === c.relevant.conn.db.connId)
      )
    }))
    .filter((c) => c.tables.length > 0);

  const conns = deps.workspaceConnections();
  const dataTables: { item: DataTableItem; d: DataTableDescription }[] = [];
  let estimate = ranked.reduce((n, c) => n + schemaLength(c.tables, c.dbType), 0);
  for (const i of snapshot) {
    if (i.type === 'favorite') estimate += i.favorite.query.length;
    else if (i.type === 'sqlConsole') estimate += i.queryTab.state.persisted.value.query.length + 50;
    else if (i.type === 'dataTable') {
      const d = deps.describeDataTable?.(i);
      if (d) {
        dataTables.push({ item: i, d });
        estimate += d.configLength + 50;
      }
    }
  }
  for (const n of notebooks.values()) estimate += n.length;

  if (ranked.length > 0 && estimate > MAX_CHARS_BEFORE_EMBEDDING_SEARCH) {
    const narrowed = await deps.embeddingSearch(ranked, messages, keys);
    if (!narrowed.ok) return narrowed;
    ranked = narrowed.data;
  }

  const out: PayloadItem[] = ranked.map((c) => ({
    type: 'db',
    connId: c.connId,
    connectionName: c.relevant.conn.db.name,
    dbType: c.dbType,
    ...(c.relevant.sessionNotebookId !== undefined ? { isSessionDbForNotebookId: c.relevant.sessionNotebookId } : {}),
    items: c.tables.map(tableForPayload)
  }));

  for (const i of snapshot) {
    if (i.type === 'favorite') {
      const connection = connectionOf(conns, i.favorite.connId);
      out.push({ type: 'favorite', id: i.favorite.id, name: i.favorite.name, query: i.favorite.query, ...(connection ? { connection } : {}) });
    }
  }
  for (const i of snapshot) {
    if (i.type !== 'sqlConsole') continue;
    const conn = i.queryTab.state.client.value.conn;
    const connection = conn ? { name: conn.db.name, connId: conn.db.connId, dbType: dbTypeForAi(conn.db.type) } : undefined;
    out.push({
      type: 'sqlConsole',
      id: i.queryTab.id,
      ...(connection ? { connection } : {}),
      name: i.queryTab.tabName,
      content: i.queryTab.state.persisted.value.query
    });
  }
  for (const { item, d } of dataTables) {
    const conn = conns.find((c) => c.db.connId === item.queryTab.entity.connId);
    if (!conn) continue;
    const e = item.queryTab.entity;
    out.push({
      type: 'dataTable',
      id: item.queryTab.id,
      entity: {
        connId: conn.db.connId,
        connectionName: conn.db.name,
        dbType: dbTypeForAi(conn.db.type),
        entityIdentifier: d.entityIdentifier ?? explorerEntityIdentifier(conn.db, e)
      },
      config: d.config,
      ...(d.error ? { error: d.error } : {})
    });
  }
  for (const [id, n] of notebooks) {
    out.push(n.payload);
    let session = out.find((p) => p.type === 'db' && p.isSessionDbForNotebookId === id) as Extract<PayloadItem, { type: 'db' }> | undefined;
    if (!session) {
      session = { type: 'db', connId: '', connectionName: 'Notebook session database', dbType: 'duckdb', isSessionDbForNotebookId: id, items: [] };
      out.push(session);
    }
    session.items.push(...(n.sessionDb?.tables ?? []));
  }

  return ok({ items: out, activeItem: activeItemOf(snapshot, notebooks) });
}

function activeItemOf(items: ContextItem[], notebooks: Map<string, NotebookDescription>): ActiveItem | undefined {
  let active: ActiveItem | undefined;
  for (const i of items) {
    if (!i.isCurrent) continue;
    if (i.type === 'connection') {
      if (active && active.type !== 'connection') continue;
      active = {
        type: 'connection',
        connectionName: i.conn.db.name,
        connId: i.conn.db.connId,
        ...(i.isSessionDbForNotebookId !== undefined ? { isSessionDbForNotebookId: i.isSessionDbForNotebookId } : {})
      };
    } else if (i.type === 'sqlConsole' || i.type === 'dataTable') {
      active = { type: i.type, id: i.queryTab.id };
    } else if (i.type === 'notebook') {
      const n = notebooks.get(i.notebookId);
      if (n?.open) active = { type: 'notebook', id: i.notebookId, ...(n.activeBlockId ? { activeBlockId: n.activeBlockId } : {}) };
    }
  }
  return active;
}

export type { DbContextItem };
