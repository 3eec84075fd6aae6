// The context items of one assistant input: those that follow the active tab
// and those the user added (menu or mention), with the payload built from
// them when a request is sent.
import { get, type Readable } from 'svelte/store';
import { gettableWritable } from '$lib/models/gettable-stores';
import { connectDb } from '$lib/models/db/db';
import { ensureEntitiesLoaded } from '$lib/components/connections/entities-store';
import { commands } from '$lib/models/platform';
import { err, ok, type VeltraneResult } from '$lib/models/result';
import type { UserAiApiKeys } from '$lib/models/service/ai-keys';
import { backendFetchResult } from '$lib/models/service/backend-client';
import { consoleConnection, type QueriesStore, type QueryTab } from '$lib/components/connections/queries-store';
import {
  filtersToFiltersForAi,
  selectConfigToSelectConfigForAi,
  type DbType
} from '@veltrane/shared';
import type { DataTableViewState } from '$lib/models/views/data-table/data-table-state';
import { makeItem, sameItem, type ContextItem, type DataTableItem } from './context-items';
import { buildContextPayload, type ContextPayload, type DataTableDescription, type PayloadDeps } from './context-payload';
import { filterTableInfosThroughEmbeddingSearch } from './entity-embeddings';
import type { SchemaCache } from './schema-infos';
import { describeNotebook, notebookDefaultItems, notebookTabState, type DescribeRow } from './notebook-context';
import { documentsStore } from '$lib/models/documents/documents-store';
import { getQueryResults, type QueryResultStorageValue } from '$lib/models/documents/notebook-variables';
import { notebookEnvironmentVariablesManager, workspaceNotebookEnvironmentVariables } from '$lib/models/documents/environment-variables';
import { queryCacheClientEscapedFragment, type Database } from '$lib/models/db/db';
import { workspacesStore, type ConnectionData } from '$lib/components/connections/connections-store';

export interface ContextStoreOptions {
  reactiveToActiveTab?: boolean;
  initialItems?: ContextItem[];
  addOnlyMostRelevantConn?: boolean;
}

export interface ContextStoreSources {
  queries: Pick<QueriesStore, 'activeTab' | 'value'>;
  connections: Readable<ConnectionData[]>;
  onRemoved?: (item: ContextItem) => void;
  /** Set while the embedding search runs longer than a moment. */
  analysing?: { set(v: boolean): void };
  /** Overrides of how the payload is built; defaults use the real connections, app.db and service. */
  payloadDeps?: Partial<PayloadDeps>;
}

/** Puts a connection item at the front unless that connection (or that session) is already listed. */
function addConnection(items: ContextItem[], conn: ConnectionData, f: { isCurrent?: boolean; isSessionDbForNotebookId?: string }) {
  const present = items.some(
    (i) =>
      i.type === 'connection' &&
      (i.conn.db.connId === conn.db.connId ||
        (f.isSessionDbForNotebookId !== undefined && i.isSessionDbForNotebookId === f.isSessionDbForNotebookId))
  );
  if (!present) items.unshift(makeItem.connection(conn, f));
}

/** The items for an active tab, on top of the given user-added ones. */
export function defaultItems(base: ContextItem[], tab: QueryTab | undefined, conns: ConnectionData[], addOnlyMostRelevantConn = false): ContextItem[] {
  const items = [...base];
  if (!tab) return items;
  if (tab.type === 'document') {
    const state = notebookTabState(tab);
    if (state) notebookDefaultItems(items, tab, state, conns, addOnlyMostRelevantConn, addConnection);
  } else if (tab.type === 'query') {
    const c = consoleConnection(tab.state);
    const conn = c ? (conns.find((x) => x.db.connId === c.db.connId) ?? c) : undefined;
    if (conn) addConnection(items, conn, { isCurrent: true });
    const own = makeItem.sqlConsole(tab, { isCurrent: true });
    if (!items.some((i) => sameItem(i, own))) items.unshift(own);
  } else if (tab.type === 'table-explorer') {
    const conn = conns.find((x) => x.db.connId === tab.entity.connId);
    if (conn) addConnection(items, conn, { isCurrent: true });
    items.unshift(makeItem.dataTable(tab, { isCurrent: true }));
  }
  return items;
}

/**
 * A named result's columns as the embedded DuckDB reads its file: a DESCRIBE
 * of the columns selected as the result's engine wrote them (by position,
 * named back); a failed read gives none.
 */
export async function describeQueryResultFile(embedded: Database, result: QueryResultStorageValue, engine: DbType) {
  const formatted = await commands.formatQueryCacheColumns({
    dbType: engine,
    columns: result.columns.map((c, i) => ({ name: c.name, mappedName: String(i), type: c.type ?? null })),
    builder: { quoteIdentifier: (n) => embedded.escapeIdentifier(n) }
  });
  if (!formatted.ok) return undefined;
  let r;
  try {
    r = await embedded.selectAsObjects(
      (p) => p.sql`DESCRIBE SELECT ${p.raw(formatted.data.join(', '))} FROM ${queryCacheClientEscapedFragment(p, result.operationId, 'Persistent')}`
    );
  } catch {
    return undefined;
  }
  return r.ok ? (r.data as DescribeRow[]) : undefined;
}

/** A table-explorer tab as the assistant reads it: its selection and filters in the assistant's form, and its error. */
export function describeExplorerTab(item: DataTableItem): DataTableDescription | undefined {
  const p = (item.queryTab.state as DataTableViewState | undefined)?.persisted?.value;
  if (!p) return undefined;
  const config = { ...selectConfigToSelectConfigForAi(p.selectConfig), filters: filtersToFiltersForAi(p.filters) };
  return { config, configLength: JSON.stringify(config).length, error: p.error?.message };
}

function defaultPayloadDeps(sources: ContextStoreSources, cache: SchemaCache): PayloadDeps {
  return {
    workspaceConnections: () => get(sources.connections),
    async prepareConnection(conn) {
      if (!conn.db.isConnected()) {
        const r = await connectDb(conn.db);
        if (r?.type === 'error') return err({ message: r.message || 'Aborted' });
        if (r?.type === 'userAborted') return err({ message: 'Aborted', code: 'userAborted' });
      }
      const e = await ensureEntitiesLoaded(conn.db);
      return e.ok ? ok(null) : err({ message: e.error.message });
    },
    schemaCache: cache,
    describeDataTable: describeExplorerTab,
    describeNotebook: (id) =>
      describeNotebook(id, {
        queries: sources.queries,
        connections: () => get(sources.connections),
        loadDocument: async (docId) => {
          const r = await documentsStore.getDocument({ id: docId });
          return r.ok ? r.data : undefined;
        },
        async environmentVariableNames(docId, open) {
          const own = open
            ? open.environmentVariables
            : await notebookEnvironmentVariablesManager.getDocumentSpecificEnvironmentVariables(docId).then((r) => (r.ok ? r.data : []));
          const shared = workspaceNotebookEnvironmentVariables.value;
          return [...new Set([...shared.global, ...shared.workspace, ...own].map((v) => v.name))].sort();
        },
        async describeDataframe(state, df) {
          const db = state.session.sessionConn.db as Database;
          const r = await db.selectAsObjects((p) => p.sql`DESCRIBE SELECT * FROM ${p.raw(db.escapeIdentifier(df.name))}`);
          return r.ok ? r.data : undefined;
        },
        describeQueryResult: (result, engine) => describeQueryResultFile(workspacesStore.getEmbeddedDuckdbConnection(), result, engine),
        queryResults: getQueryResults
      }),
    embeddingSearch: (conns, messages, keys) =>
      filterTableInfosThroughEmbeddingSearch(conns, messages, keys, {
        appDb: commands.appDb,
        fetchResult: backendFetchResult,
        setAnalysing: (v) => sources.analysing?.set(v)
      })
  };
}

export function makeAiChatContextStore(sources: ContextStoreSources, options: ContextStoreOptions = {}) {
  const reactive = options.reactiveToActiveTab ?? true;
  const state = gettableWritable<ContextItem[]>(options.initialItems ?? []);
  let committed = state.value;
  const cache: SchemaCache = new Map();
  const deps = () => ({ ...defaultPayloadDeps(sources, cache), ...sources.payloadDeps, schemaCache: cache });

  const recompute = (base: ContextItem[]) =>
    state.set(defaultItems(base, get(sources.queries.activeTab), get(sources.connections), options.addOnlyMostRelevantConn ?? false));
  const userAdded = () => state.value.filter((i) => i.addedByUser);

  const offs: (() => void)[] = [];
  if (reactive) {
    // An active notebook's items follow its screen: its opening, its session, the selection, the blocks' connections.
    let offNotebook: (() => void)[] = [];
    const followNotebook = (tab: QueryTab | undefined) => {
      for (const off of offNotebook.splice(0)) off();
      const view = tab?.type === 'document' ? (tab.state as { state?: Readable<{ type: string; doc?: { state: Readable<unknown> } }> } | undefined)?.state : undefined;
      if (!view) return;
      let offDoc: (() => void) | undefined;
      offNotebook.push(
        view.subscribe((s) => {
          offDoc?.();
          offDoc = s.type === 'initialized' && s.doc ? s.doc.state.subscribe(() => recompute(userAdded())) : undefined;
          if (!offDoc) recompute(userAdded());
        }),
        () => offDoc?.()
      );
    };
    offs.push(() => followNotebook(undefined));
    offs.push(
      sources.queries.activeTab.subscribe((tab) => {
        followNotebook(tab);
        recompute(userAdded());
      })
    );
    offs.push(sources.connections.subscribe(() => recompute(userAdded())));
  }

  return {
    subscribe: state.subscribe,
    get value() {
      return state.value;
    },
    add(item: ContextItem, addedByMention = false) {
      const items = state.value;
      const found = items.find((i) => sameItem(i, item));
      if (found?.addedByUser) return;
      if (found) {
        state.set(items.map((i) => (i === found ? { ...i, addedByUser: true } : i)));
        return;
      }
      state.set([...items, { ...item, addedByUser: true, addedByMention }]);
    },
    remove(item: ContextItem) {
      const found = state.value.find((i) => sameItem(i, item));
      if (!found) return;
      state.set(state.value.filter((i) => i !== found));
      sources.onRemoved?.(found);
    },
    getContextPayload(messages: { role: string; content: string }[], keys: UserAiApiKeys): Promise<VeltraneResult<ContextPayload>> {
      return buildContextPayload(state.value, messages, keys, deps());
    },
    resetSchemaCache() {
      cache.clear();
    },
    resetToDefault() {
      if (reactive) recompute([]);
      else state.set(committed);
    },
    commit() {
      committed = state.value;
    },
    cleanup() {
      for (const off of offs.splice(0)) off();
    }
  };
}

export type AiChatContextStore = ReturnType<typeof makeAiChatContextStore>;
