// A notebook as the assistant's context: the items an active notebook tab
// brings (the notebook and the connections its blocks use), and what the
// request says about a notebook (its blocks in layout order, the names of its
// environment variables, the named results and dataframes of its session
// database).
import {
  filtersToFiltersForAi,
  selectConfigToSelectConfigForAi,
  type DbType,
  type Filter,
  type SelectConfig
} from '@veltrane/shared';
import type { ConnectionData } from '$lib/components/connections/connections-store';
import type { QueriesStore, QueryTabDocument } from '$lib/components/connections/queries-store';
import type { NotebookTabInitialized, NotebookViewState } from '$lib/models/documents/notebook-tab-state';
import type { Block, NotebookDocumentData } from '$lib/models/documents/notebook-types';
import type { QueryResultStorageValue } from '$lib/models/documents/notebook-variables';
import type { PythonDataframeInfo } from '$lib/models/documents/document-session-types';
import { readingOrder } from '$lib/models/documents/notebook-layout';
import { richtTextBlockContentToMarkdown } from '$lib/models/documents/rich-text/markdown';
import { tracebackPlainText } from '$lib/models/documents/code-output';
import { isSessionDbEntityData } from '$lib/models/documents/kinds/data-table-kind';
import { makeItem, type ContextItem } from './context-items';
import type { NotebookDescription, PayloadTable } from './context-payload';
import { dbTypeForAi, type AiDbType } from './schema-infos';
import { sessionDbName as SESSION_DB_NAME } from '$lib/models/views/data-table/table-comparison';

/** The initialised screen state of a notebook tab, if it is one. */
export function notebookTabState(tab: { type: string; state?: unknown }): NotebookTabInitialized | undefined {
  if (tab.type !== 'document') return undefined;
  const s = (tab.state as NotebookViewState | undefined)?.state.value;
  return s?.type === 'initialized' ? s : undefined;
}

const sessionConnOf = (s: Pick<NotebookTabInitialized, 'session'>) => s.session.sessionConn as unknown as ConnectionData;

/** The workspace connection (or the session's) a block uses, or none; blocks still loading count as none. */
function blockConnection(block: Block, state: Pick<NotebookTabInitialized, 'session'>, conns: ConnectionData[]): { conn: ConnectionData; session: boolean } | undefined {
  if (block.type === 'sql') {
    const info = block.data.connInfo;
    if (!info) return undefined;
    if (info.isSessionDb) return { conn: sessionConnOf(state), session: true };
    const conn = conns.find((c) => c.db.connId === info.connId);
    return conn ? { conn, session: false } : undefined;
  }
  if (block.type === 'dataTable') {
    const data = block.data.dataTablePersistedState.entityData as { connId?: unknown } | undefined;
    if (!data) return undefined;
    if (isSessionDbEntityData(data)) return { conn: sessionConnOf(state), session: true };
    const conn = conns.find((c) => c.db.connId === data.connId);
    return conn ? { conn, session: false } : undefined;
  }
  return undefined;
}

/**
 * The items of an active notebook: the notebook (current), then each
 * connection its SQL and data-table blocks use, by name, current when a
 * selected block uses it (an inline input takes only those), and the
 * session's database unless only the most relevant connections are wanted.
 */
export function notebookDefaultItems(
  items: ContextItem[],
  tab: Pick<QueryTabDocument, 'documentId' | 'tabName'>,
  state: Pick<NotebookTabInitialized, 'doc' | 'session'>,
  conns: ConnectionData[],
  addOnlyMostRelevantConn: boolean,
  addConnection: (items: ContextItem[], conn: ConnectionData, f: { isCurrent?: boolean; isSessionDbForNotebookId?: string }) => void
) {
  const id = tab.documentId;
  items.unshift(makeItem.notebook(id, tab.tabName || 'Untitled', { isCurrent: true }));
  const selected = state.doc.selectedBlockIds;
  const used = new Map<string, { conn: ConnectionData; session: boolean; current: boolean }>();
  for (const block of Object.values(state.doc.data.blocks)) {
    const c = blockConnection(block, state, conns);
    if (!c) continue;
    const key = c.conn.db.connId;
    const current = selected.has(block.nodeId);
    const seen = used.get(key);
    used.set(key, { ...c, current: current || !!seen?.current });
  }
  const sorted = [...used.values()].sort((a, b) => (a.session ? SESSION_DB_NAME : a.conn.db.name).localeCompare(b.session ? SESSION_DB_NAME : b.conn.db.name));
  for (const u of sorted) {
    if (addOnlyMostRelevantConn && !u.current) continue;
    addConnection(items, u.conn, { isCurrent: u.current, ...(u.session ? { isSessionDbForNotebookId: id } : {}) });
  }
  // No session is started for the assistant: only a running one brings its database.
  if (!addOnlyMostRelevantConn && state.session.runtime?.state === 'running') addConnection(items, sessionConnOf(state), { isSessionDbForNotebookId: id });
}

const persisted = (block: Extract<Block, { type: 'dataTable' }>) =>
  block.data.dataTablePersistedState as {
    filters?: Filter[];
    selectConfig?: SelectConfig;
    persistResultsConfig?: { persist: boolean; limit: number | null };
    entityData?: { type?: string; connId?: string; identifier?: string; variableName?: string; schemaName?: string; tableName?: string; catalogName?: string };
    error?: { message?: string };
  };

const errorText = (e: unknown) => (e && typeof e === 'object' && typeof (e as { message?: unknown }).message === 'string' ? (e as { message: string }).message : undefined);

/** A table block's entity (as its connection names it), configuration and save setting, as the assistant reads them. */
function dataTableBlockForAi(b: Extract<Block, { type: 'dataTable' }>, conns: ConnectionData[], sessionConnId: string) {
  const p = persisted(b);
  const e = p.entityData;
  const onSession = !!e && isSessionDbEntityData(e);
  const conn = e && !onSession ? conns.find((c) => c.db.connId === e.connId) : undefined;
  // A table is named as its connection writes it, the catalog only where the connection has several.
  const identifier =
    conn && e?.type === 'regular' && e.tableName
      ? conn.db.makeSqlQueryTableIdentifier(e.schemaName ?? '', e.tableName, { name: e.catalogName ?? '', include: conn.db.hasMultipleCatalogs })
      : (e?.identifier ?? e?.variableName);
  const entity = !identifier
    ? undefined
    : onSession
      ? { connId: sessionConnId, connectionName: SESSION_DB_NAME, dbType: 'duckdb', isSessionDb: true, entityIdentifier: identifier }
      : conn
        ? { connId: conn.db.connId, connectionName: conn.db.name, dbType: dbTypeForAi(conn.db.type), isSessionDb: false, entityIdentifier: identifier }
        : undefined;
  const config =
    p.selectConfig && p.filters ? { ...selectConfigToSelectConfigForAi(p.selectConfig), filters: filtersToFiltersForAi(p.filters) } : undefined;
  const persist = p.persistResultsConfig?.persist && b.data.resultName ? { resultName: b.data.resultName, limit: p.persistResultsConfig.limit ?? null } : null;
  return { entity, config, persist };
}

/**
 * The configuration a table block's inline input sends with its instruction:
 * only once the block has an entity; the connection named as the context
 * names it ("sessiondb_nb_" and the notebook id, or "db_" and the connection id).
 */
export function dataTableBlockConfigForAi(b: Extract<Block, { type: 'dataTable' }>, conns: ConnectionData[], sessionConnId: string, notebookId: string) {
  const { entity, config, persist } = dataTableBlockForAi(b, conns, sessionConnId);
  if (!entity || !config) return undefined;
  return {
    ...config,
    blockName: b.data.blockName,
    persist,
    entityIdentifier: entity.entityIdentifier,
    connectionId: entity.isSessionDb ? `sessiondb_nb_${notebookId}` : `db_${entity.connId}`
  };
}

/** The blocks in layout order as the assistant reads them, with the length they count for. */
export function notebookPayloadBlocks(data: NotebookDocumentData, conns: ConnectionData[], sessionConnId: string): { blocks: unknown[]; length: number } {
  const blocks: unknown[] = [];
  let length = 0;
  for (const cell of readingOrder(data.layout)) {
    const b = data.blocks[cell.nodeId];
    if (!b) continue;
    const base = { id: b.nodeId, blockName: b.data.blockName };
    switch (b.type) {
      case 'richText': {
        const content = richtTextBlockContentToMarkdown(b);
        blocks.push({ type: 'richText', ...base, content });
        length += content.length;
        break;
      }
      case 'input': {
        const i = b.data.input;
        const content = i.type === 'dateRange' ? { type: i.type, value: i.value, computedValue: i.computedValue } : i.value;
        blocks.push({ type: 'input', ...base, content, resultName: b.data.resultName });
        length += JSON.stringify(i.value).length + b.data.blockName.length + b.data.resultName.length;
        break;
      }
      case 'code': {
        const error = b.data.error ? tracebackPlainText(b.data.error.traceback) : undefined;
        blocks.push({ type: 'code', ...base, content: b.data.content, ...(error !== undefined ? { error } : {}) });
        length += b.data.content.length;
        break;
      }
      case 'sql': {
        const info = b.data.connInfo;
        const conn = info && !info.isSessionDb ? conns.find((c) => c.db.connId === info.connId) : undefined;
        const connection = info?.isSessionDb
          ? { connId: sessionConnId, name: SESSION_DB_NAME, dbType: 'duckdb' as AiDbType, isSessionDb: true }
          : conn && info
            ? { connId: conn.db.connId, name: conn.db.name, dbType: dbTypeForAi(info.dbVariant as never), isSessionDb: false }
            : undefined;
        const error = errorText(b.data.queryState.error);
        blocks.push({
          type: 'sql',
          ...base,
          content: b.data.queryState.query,
          ...(connection ? { connection } : {}),
          resultName: b.data.resultName,
          ...(error !== undefined ? { error } : {})
        });
        length += b.data.queryState.query.length + b.data.blockName.length + b.data.resultName.length;
        break;
      }
      case 'dataTable': {
        const p = persisted(b);
        const { entity, config, persist } = dataTableBlockForAi(b, conns, sessionConnId);
        blocks.push({ type: 'dataTable', ...base, error: errorText(p.error), entity, config, persist });
        length += (b.data.resultName ?? '').length + b.data.blockName.length + 200;
        break;
      }
    }
  }
  return { blocks, length };
}

const quote = (name: string) => `"${name.replaceAll('"', '""')}"`;

/** A DESCRIBE's answer as DuckDB gives it: name, type, and "YES" or "NO" in `null`. */
export type DescribeRow = { column_name?: string | null; column_type?: string | null; null?: string | null };

/** A table of the session database from a DESCRIBE of its columns. */
function describedTable(name: string, rows: DescribeRow[], meta: { schema: string; dataframeType: string }): PayloadTable {
  return {
    identifier: quote(name),
    rawIdentifier: name,
    columns: rows.map((r) => ({
      name: quote(r.column_name ?? ''),
      rawName: r.column_name ?? '',
      dataType: r.column_type ?? '',
      isNullable: r.null === 'YES'
    })),
    meta: { catalog: '', schema: meta.schema, entity: name, isQueryResultOrDataFrame: true, dataframeType: meta.dataframeType }
  };
}

/** A session's dataframe described by a DESCRIBE of its columns. */
export const dataframeTable = (df: PythonDataframeInfo, rows: DescribeRow[]) => describedTable(df.name, rows, { schema: '', dataframeType: df.type });

/** The engine a named result came from: the session database is DuckDB; a connection no longer in the workspace leaves it unknown. */
function resultEngine(r: QueryResultStorageValue, conns: ConnectionData[]): DbType | undefined {
  if (!r.sourceDb) return undefined;
  if (r.sourceDb.isSessionDb) return 'duckdb';
  return conns.find((c) => c.db.connId === r.sourceDb.connId)?.db.type;
}

/**
 * The notebook's named results as tables of its session database, their
 * columns read from each result file; a result of unknown source, without
 * columns, or whose file cannot be read is left out.
 */
async function queryResultTables(results: Record<string, QueryResultStorageValue>, deps: NotebookDescribeDeps): Promise<PayloadTable[]> {
  const tables: PayloadTable[] = [];
  for (const [name, r] of Object.entries(results)) {
    const engine = resultEngine(r, deps.connections());
    if (!engine || !r.operationId || r.columns.length === 0) continue;
    const rows = await deps.describeQueryResult(r, engine);
    if (rows) tables.push(describedTable(name, rows, { schema: 'main', dataframeType: 'queryResult' }));
  }
  return tables;
}

export interface NotebookDescribeDeps {
  queries: Pick<QueriesStore, 'value'>;
  connections(): ConnectionData[];
  loadDocument(id: string): Promise<{ name?: string; data: NotebookDocumentData } | undefined>;
  /** The names of the notebook's own, its workspace's and the global environment variables. */
  environmentVariableNames(id: string, open: NotebookTabInitialized | undefined): Promise<string[]>;
  /** Rows of a DESCRIBE of the dataframe on the session's connection; a failure gives none. */
  describeDataframe(state: NotebookTabInitialized, df: PythonDataframeInfo): Promise<DescribeRow[] | undefined>;
  /** Rows of a DESCRIBE of a named result's file, its columns read as the engine that made it wrote them; a failure gives none. */
  describeQueryResult(result: QueryResultStorageValue, engine: DbType): Promise<DescribeRow[] | undefined>;
  queryResults(data: NotebookDocumentData): Record<string, QueryResultStorageValue>;
}

/** What a notebook item sends: from its open tab when there is one, else from the stored notebook; none when neither works. */
export async function describeNotebook(id: string, deps: NotebookDescribeDeps): Promise<NotebookDescription | undefined> {
  let tab: QueryTabDocument | undefined;
  let open: NotebookTabInitialized | undefined;
  for (const t of deps.queries.value.tabs) {
    const s = t.type === 'document' && t.documentId === id ? notebookTabState(t) : undefined;
    if (s) {
      tab = t as QueryTabDocument;
      open = s;
      break;
    }
  }
  const stored = open ? undefined : await deps.loadDocument(id);
  const data = open?.doc.data ?? stored?.data;
  if (!data) return undefined;
  const title = (open ? tab?.documentName : stored?.name) || 'Untitled';
  const sessionConnId = open ? open.session.sessionConn.db.connId : '';
  const { blocks, length } = notebookPayloadBlocks(data, deps.connections(), sessionConnId);
  const tables = await queryResultTables(deps.queryResults(data), deps);
  if (open) {
    for (const df of open.session.pythonDataframes) {
      const rows = await deps.describeDataframe(open, df);
      if (rows) tables.push(dataframeTable(df, rows));
    }
  }
  const selected = open ? [...open.doc.selectedBlockIds] : [];
  return {
    payload: { type: 'notebook', id, title, blocks, environmentVariableNames: await deps.environmentVariableNames(id, open) },
    length,
    sessionDb: { tables },
    open: !!open,
    activeBlockId: selected.length === 1 ? selected[0] : undefined
  };
}
