// A workspace's connections and tab store, and the pending table edits the
// workspace commits, previews and discards.
import { derived, get, type Readable } from 'svelte/store';
import { commands } from '$lib/models/platform';
import { workspacesStore, type ConnectionData } from '$lib/components/connections/connections-store';
import { changeTrackerFor } from '$lib/models/db/db-change-tracker';
import { tableExplorerTabs } from '$lib/models/views/data-table/table-explorer-tabs';
import { createQueriesStore, type QueriesStore, type QueryTabQuery } from '../../components/connections/queries-store';
import { notebookTabsFor } from '$lib/models/documents/notebook-tabs';
import { releaseEditorData } from '$lib/models/editor/editor-data';
import type { ExternalSource } from '$lib/models/external-sources/types';

/** The workspace's connections, in its order. */
export function workspaceConnections(workspaceId: string): Readable<ConnectionData[]> {
  return derived(workspacesStore, (s) => s.workspaces.find((w) => w.id === workspaceId)?.connections ?? []);
}

export function allConnections(): ConnectionData[] {
  return workspacesStore.value.workspaces.flatMap((w) => w.connections);
}

/** The edits of a connection's default client (or of a notebook's client id). */
export const pendingEdits = {
  hasEdits: (conn: ConnectionData, clientId?: string) => changeTrackerFor(conn.db, clientId).hasUncommittedChanges(),
  tablesWithoutPrimaryKey: (conn: ConnectionData, clientId?: string) =>
    changeTrackerFor(conn.db, clientId).tablesWithDangerousChangesToExistingRows,
  commit: (conn: ConnectionData, clientId?: string) => changeTrackerFor(conn.db, clientId).commit(),
  previewStatements: (conn: ConnectionData, clientId?: string) => changeTrackerFor(conn.db, clientId).tableChangesSqlLines(),
  discard: (conn: ConnectionData, clientId?: string) => changeTrackerFor(conn.db, clientId).reset()
};

/**
 * The connections behind the PostgreSQL and SQLite sources attached to the
 * given chDB connections (saved connections of any workspace), each once and
 * none already given.
 */
export function attachedSourceConnections(conns: ConnectionData[]): ConnectionData[] {
  const seen = new Set(conns.map((c) => c.db.connId));
  const out: ConnectionData[] = [];
  for (const c of conns) {
    if (!c.db.isChdb) continue;
    for (const source of get(c.db.externalSources) as ExternalSource[]) {
      if ((source.type !== 'postgresql' && source.type !== 'sqlite') || seen.has(source.conn.connId)) continue;
      const saved = allConnections().find((x) => x.db.connId === source.conn.connId);
      if (!saved) continue;
      seen.add(saved.db.connId);
      out.push(saved);
    }
  }
  return out;
}

/** A closed console's cached result goes; its editor models are released. */
function releaseQueryTab(tab: QueryTabQuery) {
  const { operationId } = tab.state.persisted.value;
  if (operationId) void commands.clearResultCache(operationId, 'Cache').catch((e) => console.error(e));
  releaseEditorData(tab.state.client.value.editorData);
}

const queriesStores = new Map<string, QueriesStore>();

/** The tab store of a workspace, made on first use; it lives as long as the app. */
export function queriesStoreFor(workspaceId: string): QueriesStore {
  let store = queriesStores.get(workspaceId);
  if (!store) {
    store = createQueriesStore({
      allConnections,
      onQueryTabClosed: releaseQueryTab,
      tableExplorer: tableExplorerTabs,
      notebooks: notebookTabsFor(workspaceId)
    });
    queriesStores.set(workspaceId, store);
  }
  return store;
}

/** Every workspace's tabs go (the window was asked to close). */
export function resetAllQueriesStores() {
  for (const s of queriesStores.values()) s.reset();
}

/** Consoles of every workspace let go of a connection being removed. */
export function dropConnectionFromTabs(connId: string) {
  for (const s of queriesStores.values()) s.dropConnection(connId);
}
