// The connection operations the workspace screens start: the full connect
// with password prompts, loading a connection's entity tree, removing a
// connection. Bound to the connection feature's
// module functions; a stand-in can be installed for tests.
import type { ConnectionData, WorkspaceDb } from './connection-contract';

export type ConnectResult = { type: 'ok' } | { type: 'error'; message: string } | { type: 'userAborted' };

export interface ConnectionActions {
  connectDb(db: WorkspaceDb, clientId?: string): Promise<ConnectResult>;
  loadDbEntities(db: WorkspaceDb): Promise<{ ok: true } | { ok: false; error: { message: string } }>;
  /** The sources attached to a chDB connection (empty for other engines). */
  externalSourceCount(db: WorkspaceDb): number;
  /** Removes a saved connection with everything that belongs to it. */
  deleteConnection(conn: ConnectionData): Promise<{ ok: true } | { ok: false; error: { message: string } }>;
}

const unavailable = 'Database connections are not available in this build';

export const connectionActions: ConnectionActions = {
  connectDb: async () => ({ type: 'error', message: unavailable }),
  loadDbEntities: async () => ({ ok: false, error: { message: unavailable } }),
  externalSourceCount: () => 0,
  deleteConnection: async () => ({ ok: false, error: { message: unavailable } })
};

/** Replaces the operations (the connection feature at start-up, or a test). */
export function setConnectionActions(actions: Partial<ConnectionActions>) {
  Object.assign(connectionActions, actions);
}
