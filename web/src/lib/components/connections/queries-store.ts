// The open tabs of one workspace (consoles, table explorers, notebooks) and
// which one is selected. Tabs live in memory only.
import { derived, readable, writable, type Readable, type Writable } from 'svelte/store';
import { gettableDerived, gettableWritable, type GettableWritable } from '$lib/models/gettable-stores';
import type { InputDocument } from '$lib/models/ai/input-document';
import { createEmitter } from '$lib/models/emitter';
import { randomId } from '@veltrane/shared';
import type { ConnectionData } from '$lib/components/connections/connections-store';
import type { Database } from '$lib/models/db/db';
import { makeDefaultQueryViewState, type QueryViewState } from '$lib/models/views/query';

export interface QueryTabEvents {
  applyAiEdit: unknown;
  ctrlCmd_k: void;
}

interface TabBase {
  id: string;
  tabName: string;
  conn: Readable<ConnectionData | undefined>;
  emitter: ReturnType<typeof createEmitter<QueryTabEvents & Record<string, unknown>>>;
}

export interface QueryTabQuery extends TabBase {
  type: 'query';
  state: QueryViewState;
  favorite?: { id: string; name: string };
  editorHeight: Writable<number>;
}

export interface TableEntityRef {
  connId: string;
  schemaName: string;
  tableName: string;
  catalogName?: string;
  entityType: 'table' | 'view';
}

/** A table function of an attached source, read in place by the chDB connection `connId`. */
export interface TableFunctionEntityRef {
  connId: string;
  tableFunction: string;
  displayName: string;
  entityType: 'view';
}

export type ExplorerEntityRef = TableEntityRef | TableFunctionEntityRef;

/** What an explorer tab keeps while its view is not drawn: the assistant input's content and whether it shows. */
export interface TableExplorerNonLazyClient {
  aiInputValue?: InputDocument;
  aiInputVisible: boolean;
}

export interface QueryTabTableExplorer extends TabBase {
  type: 'table-explorer';
  entity: ExplorerEntityRef;
  /** The explorer's view state, made by the table-explorer feature. */
  state: unknown;
  nonLazyClient: GettableWritable<TableExplorerNonLazyClient>;
  runWhenShown: boolean;
}

export interface QueryTabDocument extends TabBase {
  type: 'document';
  documentId: string;
  documentName?: string;
  state: unknown;
}

export type QueryTab = QueryTabQuery | QueryTabTableExplorer | QueryTabDocument;

export interface QueriesState {
  tabs: QueryTab[];
  selectedTabId?: string;
}

/** Where tabs look up connections and what they do around a tab's life. */
export interface QueriesStoreDeps {
  /** Every workspace's connections, for `getMaybeConnData`. */
  allConnections(): ConnectionData[];
  /** Releases what a closed console holds (its cached result file and editor models). */
  onQueryTabClosed?(tab: QueryTabQuery): void;
  /** The notebook feature: a document tab's state, whether a tab may close, and what its closing releases. */
  notebooks?: {
    makeState(documentId: string): unknown;
    /** A notebook is opened in a tab (also when its open tab is only selected). */
    opened?(documentId: string): void;
    confirmClose(tab: QueryTabDocument): Promise<boolean>;
    onClosed(tab: QueryTabDocument): Promise<void>;
  };
  /** The table-explorer feature; without it a table opens as a console reading its first rows. */
  tableExplorer?: {
    makeState(entity: ExplorerEntityRef, conn: ConnectionData): unknown;
    /** The entity a state shows (a state made elsewhere, or one that took another entity). */
    entityOf(state: unknown): ExplorerEntityRef | undefined;
    fetchFirstPage(tab: QueryTabTableExplorer): void;
  };
}

/** "console", then "console_1", "console_2", ...: the first name no open tab has. */
export function nextConsoleName(tabs: { tabName: string }[]): string {
  const taken = new Set(tabs.map((t) => t.tabName));
  if (!taken.has('console')) return 'console';
  for (let i = 1; ; i++) if (!taken.has(`console_${i}`)) return `console_${i}`;
}

/** A select of the first 50 rows of a table, as new consoles on a table start. */
export function selectStarQuery(identifier: string): string {
  return `SELECT *\nFROM ${identifier}\nLIMIT 50`;
}

/**
 * A table's identifier as the connection writes it: the quoted name alone in
 * the default schema, else schema and table, with the catalog only where the
 * connection shows several.
 */
export function tableIdentifier(
  db: Pick<Database, 'makeSqlQueryTableIdentifier' | 'hasMultipleCatalogs'>,
  t: { schemaName: string; tableName: string; catalogName?: string },
  opts: { fullyQualified?: boolean } = {}
): string {
  return db.makeSqlQueryTableIdentifier(t.schemaName, t.tableName, { name: t.catalogName ?? '', include: db.hasMultipleCatalogs }, opts);
}

/** How an explorer tab's entity is named in SQL on its connection. */
export function explorerEntityIdentifier(db: Pick<Database, 'makeSqlQueryTableIdentifier' | 'hasMultipleCatalogs'>, e: ExplorerEntityRef): string {
  return 'tableFunction' in e ? e.tableFunction : tableIdentifier(db, e);
}

/** A console's connection in the workspace's terms (its view state holds the same object). */
export function consoleConnection(state: QueryViewState): ConnectionData | undefined {
  const conn = state.client.value.conn;
  return conn ? ({ db: conn.db, allEntitiesStore: conn.allEntitiesStore } as ConnectionData) : undefined;
}

function explorerTab(entity: ExplorerEntityRef, tabName: string, state: unknown, conn: ConnectionData | undefined): QueryTabTableExplorer {
  return {
    type: 'table-explorer',
    id: randomId(),
    tabName,
    entity,
    state,
    nonLazyClient: gettableWritable<TableExplorerNonLazyClient>({ aiInputVisible: false }),
    runWhenShown: false,
    conn: readable(conn),
    emitter: createEmitter()
  };
}

export function createQueriesStore(deps: QueriesStoreDeps) {
  const state = gettableWritable<QueriesState>({ tabs: [] });
  const activeTab = gettableDerived(state, (s) => s.tabs.find((t) => t.id === s.selectedTabId), undefined);

  const append = (tab: QueryTab) => state.update((s) => ({ tabs: [...s.tabs, tab], selectedTabId: tab.id }));
  const selected = () => state.value.tabs.find((t) => t.id === state.value.selectedTabId);

  function currentConn(tab: QueryTab | undefined): ConnectionData | undefined {
    if (!tab) return undefined;
    if (tab.type === 'query') return consoleConnection(tab.state);
    if (tab.type === 'table-explorer') return deps.allConnections().find((c) => c.db.connId === tab.entity.connId);
    return undefined;
  }

  function addTab(conn?: ConnectionData, opts: { query?: string; name?: string; favorite?: { id: string; name: string } } = {}) {
    const active = selected();
    const useConn = conn ?? (active && active.type !== 'document' ? currentConn(active) : undefined);
    const viewState = makeDefaultQueryViewState({
      conn: useConn ? { db: useConn.db, allEntitiesStore: useConn.allEntitiesStore, isSessionDb: false } : undefined,
      query: opts.query
    });
    const tab: QueryTabQuery = {
      type: 'query',
      id: randomId(),
      tabName: opts.name ?? nextConsoleName(state.value.tabs),
      state: viewState,
      favorite: opts.favorite,
      editorHeight: writable(150),
      conn: derived(viewState.client, () => consoleConnection(viewState)),
      emitter: createEmitter()
    };
    append(tab);
    return tab;
  }

  function addQueryTabForTable(
    conn: ConnectionData,
    t: { schemaName: string; tableName: string; catalogName?: string },
    makeIdentifier?: (t: { schemaName: string; tableName: string; catalogName?: string }) => string
  ) {
    const identifier = makeIdentifier ? makeIdentifier(t) : tableIdentifier(conn.db, t);
    return addTab(conn, { query: selectStarQuery(identifier) });
  }

  /** `executingConn` runs the explorer's queries when another connection than the entity's does. */
  function addTabForTable(entity: ExplorerEntityRef, tabName: string, forceNewTab = false, executingConn?: ConnectionData) {
    const conn = executingConn ?? getConnData(entity.connId);
    const explorer = deps.tableExplorer;
    if (!explorer) {
      const identifier = 'tableFunction' in entity ? entity.tableFunction : tableIdentifier(conn.db, entity);
      return addTab(conn, { query: selectStarQuery(identifier), name: tabName });
    }
    if (!forceNewTab) {
      const same = state.value.tabs.find(
        (t) => t.type === 'table-explorer' && t.tabName === tabName && JSON.stringify(t.entity) === JSON.stringify(entity)
      );
      if (same) {
        selectTab(same.id);
        return same;
      }
    }
    const tab = explorerTab(entity, tabName, explorer.makeState(entity, conn), conn);
    append(tab);
    explorer.fetchFirstPage(tab);
    return tab;
  }

  /** An explorer tab on a view state made elsewhere (an assistant's proposal), run at once when its connection is known. */
  function addTabForTableWithState(viewState: unknown, tabName: string) {
    const entity = deps.tableExplorer?.entityOf(viewState);
    if (!deps.tableExplorer || !entity) throw new Error('The view shows no table of a connection');
    const conn = getMaybeConnData(entity.connId);
    const tab = explorerTab(entity, tabName, viewState, conn);
    append(tab);
    if (conn) deps.tableExplorer.fetchFirstPage(tab);
    return tab;
  }

  /** An explorer tab whose state took another entity: its entity, connection and name follow it. */
  function retargetExplorerTab(id: string, tabName: string) {
    state.update((s) => ({
      ...s,
      tabs: s.tabs.map((t) => {
        const entity = t.type === 'table-explorer' && t.id === id ? deps.tableExplorer?.entityOf(t.state) : undefined;
        return entity ? { ...t, entity, tabName, conn: readable(getMaybeConnData(entity.connId)) } : t;
      })
    }));
  }

  /** A removed connection leaves the consoles that used it with none: they ask for one. */
  function dropConnection(connId: string) {
    for (const tab of state.value.tabs) {
      if (tab.type === 'query' && tab.state.client.value.conn?.db.connId === connId) {
        tab.state.client.update((c) => ({ ...c, conn: undefined, clientId: undefined }));
      }
    }
  }

  function selectTab(id: string) {
    state.update((s) => ({ ...s, selectedTabId: id }));
  }

  function closeTab(id: string) {
    const s = state.value;
    const index = s.tabs.findIndex((t) => t.id === id);
    if (index < 0) return;
    const closing = s.tabs[index];
    const tabs = s.tabs.filter((t) => t.id !== id);
    let selectedTabId = s.selectedTabId;
    if (closing.type === 'document') selectedTabId = tabs[0]?.id;
    else if (s.selectedTabId === id) selectedTabId = (tabs[index] ?? tabs[tabs.length - 1])?.id;
    state.set({ tabs, selectedTabId });
    if (closing.type === 'query') deps.onQueryTabClosed?.(closing);
    if (closing.type === 'document') return deps.notebooks?.onClosed(closing);
  }

  /** Closes a tab once the feature agrees (a notebook with a running kernel asks first). */
  async function requestCloseTab(id: string) {
    const tab = state.value.tabs.find((t) => t.id === id);
    if (tab?.type !== 'document') return closeTab(id);
    if (deps.notebooks && !(await deps.notebooks.confirmClose(tab))) return;
    await closeDocumentTabs(tab.documentId, id);
  }

  /** Closes a notebook's tabs (only `tabId` when given), each saved and out of its session when this resolves. */
  async function closeDocumentTabs(documentId: string, tabId?: string) {
    const ids = state.value.tabs
      .filter((t) => t.type === 'document' && t.documentId === documentId && (tabId === undefined || t.id === tabId))
      .map((t) => t.id);
    await Promise.all(ids.map((id) => closeTab(id)));
  }

  /**
   * A renamed tab: every tab of a notebook takes the notebook's trimmed name
   * ("Untitled" for none), given by its document or by one of its tabs; any
   * other tab takes the name as it is.
   */
  function updateTabTitle(target: { tabId: string } | { documentId: string }, name: string) {
    const byId = 'tabId' in target ? state.value.tabs.find((t) => t.id === target.tabId) : undefined;
    const documentId = 'documentId' in target ? target.documentId : byId?.type === 'document' ? byId.documentId : undefined;
    if (documentId === undefined) {
      if (byId) state.update((s) => ({ ...s, tabs: s.tabs.map((t) => (t.id === byId.id ? { ...t, tabName: name } : t)) }));
      return;
    }
    const documentName = name.trim() || undefined;
    state.update((s) => ({
      ...s,
      tabs: s.tabs.map((t) =>
        t.type === 'document' && t.documentId === documentId ? { ...t, tabName: documentName ?? 'Untitled', documentName } : t
      )
    }));
  }

  /** Opens a notebook's tab, or selects its open one unless a new tab is forced. */
  function addTabForDocument(documentId: string, name?: string, forceNewTab = false) {
    deps.notebooks?.opened?.(documentId);
    const open = state.value.tabs.find((t) => t.type === 'document' && t.documentId === documentId);
    if (open && !forceNewTab) {
      selectTab(open.id);
      return open;
    }
    const documentName = name?.trim() || undefined;
    const tab: QueryTabDocument = {
      type: 'document',
      id: randomId(),
      tabName: documentName ?? 'Untitled',
      documentId,
      documentName,
      state: deps.notebooks?.makeState(documentId),
      conn: readable(undefined),
      emitter: createEmitter()
    };
    append(tab);
    return tab;
  }

  function step(by: 1 | -1) {
    const s = state.value;
    // With no tab open there is nothing to move to.
    if (s.tabs.length === 0) return;
    const index = s.tabs.findIndex((t) => t.id === s.selectedTabId);
    const next = index < 0 ? 0 : (index + by + s.tabs.length) % s.tabs.length;
    selectTab(s.tabs[next].id);
  }

  function getMaybeConnData(connId: string) {
    return deps.allConnections().find((c) => c.db.connId === connId);
  }

  function getConnData(connId: string): ConnectionData {
    const conn = getMaybeConnData(connId);
    if (!conn) throw new Error(`Connection with id ${connId} not found`);
    return conn;
  }

  return {
    subscribe: state.subscribe,
    get value() {
      return state.value;
    },
    activeTab,
    addTab,
    addQueryTab(conn: ConnectionData, identifier: string) {
      return addTab(conn, { query: selectStarQuery(identifier) });
    },
    addQueryTabForTable,
    addTabForTable,
    addTabForTableWithState,
    retargetExplorerTab,
    updateTabTitle,
    closeTab,
    requestCloseTab,
    addTabForDocument,
    closeDocumentTabs,
    closeCurrentTab() {
      if (state.value.selectedTabId) void requestCloseTab(state.value.selectedTabId);
    },
    selectTab,
    dropConnection,
    goToNextTab: () => step(1),
    goToPreviousTab: () => step(-1),
    reset() {
      const closing = state.value.tabs;
      state.set({ tabs: [] });
      for (const t of closing) {
        if (t.type === 'query') deps.onQueryTabClosed?.(t);
        if (t.type === 'document') void deps.notebooks?.onClosed(t);
      }
    },
    getMaybeConnData,
    getConnData
  };
}

export type QueriesStore = ReturnType<typeof createQueriesStore>;
