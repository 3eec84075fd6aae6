// Where the workspace screen finds a workspace's connections and tab store,
// and the pending table edits it commits. The connection feature installs
// its workspaces; the result-table feature installs the edit tracking.
import { readable, type Readable } from 'svelte/store';
import type { ConnectionData } from './connection-contract';
import { createQueriesStore, type QueriesStore } from './queries-store';
import { commands } from '$lib/models/platform';
import type { QueryTabQuery } from './queries-store';

export interface WorkspaceSources {
  /** The workspace's connections, in its order. */
  connections(workspaceId: string): Readable<ConnectionData[]>;
  /** Every connection of every workspace. */
  allConnections(): ConnectionData[];
}

export interface PendingEdits {
  /** Whether the connection has uncommitted edits for the client id. */
  hasEdits(conn: ConnectionData, clientId?: string): boolean;
  /** Tables of the edits to existing rows that have no primary key. */
  tablesWithoutPrimaryKey(conn: ConnectionData, clientId?: string): string[];
  commit(conn: ConnectionData, clientId?: string): Promise<{ ok: true } | { ok: false; error: { message: string } }>;
  previewStatements(conn: ConnectionData, clientId?: string): Promise<{ ok: true; data: string[] } | { ok: false; error: { message: string } }>;
  discard(conn: ConnectionData, clientId?: string): void;
}

const none = readable<ConnectionData[]>([]);

export const workspaceSources: WorkspaceSources = {
  connections: () => none,
  allConnections: () => []
};

export const pendingEdits: PendingEdits = {
  hasEdits: () => false,
  tablesWithoutPrimaryKey: () => [],
  commit: async () => ({ ok: true }),
  previewStatements: async () => ({ ok: true, data: [] }),
  discard: () => {}
};

export function setWorkspaceSources(sources: Partial<WorkspaceSources>) {
  Object.assign(workspaceSources, sources);
}
export function setPendingEdits(edits: Partial<PendingEdits>) {
  Object.assign(pendingEdits, edits);
}

/** A closed console's cached result goes; its editor models are released. */
function releaseQueryTab(tab: QueryTabQuery) {
  const { operationId } = tab.state.persisted.value;
  if (operationId) void commands.clearResultCache(operationId, 'Cache').catch((e) => console.error(e));
  const data = tab.state.client.value.editorData as { model?: { dispose(): void }; type?: string } | undefined;
  if (data?.type === 'text') data.model?.dispose();
  if (data?.type === 'diff') {
    const m = (data as unknown as { model: { original: { dispose(): void }; modified: { dispose(): void } } }).model;
    m.original.dispose();
    m.modified.dispose();
  }
}

const queriesStores = new Map<string, QueriesStore>();

/** The tab store of a workspace, made on first use; it lives as long as the app. */
export function queriesStoreFor(workspaceId: string): QueriesStore {
  let store = queriesStores.get(workspaceId);
  if (!store) {
    store = createQueriesStore({ allConnections: () => workspaceSources.allConnections(), onQueryTabClosed: releaseQueryTab });
    queriesStores.set(workspaceId, store);
  }
  return store;
}

/** Every workspace's tabs go (the window was asked to close). */
export function resetAllQueriesStores() {
  for (const s of queriesStores.values()) s.reset();
}
