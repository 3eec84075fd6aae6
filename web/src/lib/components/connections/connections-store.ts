// Workspaces with their saved connections, and which one is selected. Start-up
// runs the app-database steps that features register (schema migrations and
// the like), then loads the saved connections and the workspaces. Every change
// keeps the rows of app.db, the native side's secrets and the objects in step.
import { writable, type Writable } from 'svelte/store';
import { gettableWritable } from '$lib/models/gettable-stores';
import { resultAsPromise } from '$lib/models/helpers';
import { commands } from '$lib/models/platform';
import { runAppDbStartup } from '$lib/models/app-db-startup';
import { sqliteLiteral } from '$lib/models/db/clients/escapers';
import { err, ok, type Result, type VeltraneError, type VeltraneResult } from '$lib/models/result';
import type { DbConnectDetailsCreate, WorkspaceRow } from '$lib/models/native-types';
import { connectDb, Database, getAppDb, getEmbeddedDuckdb, getSavedConnections } from '$lib/models/db/db';
import { createAllEntitiesStore, type AllEntitiesStore } from './entities-store';
import { showErrorModal } from '$lib/models/global-modals';
import { appDirectories } from '$lib/platform/app-info';
import { appExternalSourcesDeps, loadAllExternalSources } from '$lib/models/external-sources/app-deps';
import { attachExternalSource, detachExternalSource, type ChdbSourceOwner, type NewExternalSource } from '$lib/models/external-sources';
import type { ExternalSource } from '$lib/models/external-sources/types';

export interface ConnectionData {
  db: Database;
  allEntitiesStore: AllEntitiesStore;
}

export interface Workspace extends WorkspaceRow {
  connections: ConnectionData[];
  showAiChat: Writable<boolean>;
}

export interface WorkspacesState {
  initialized: boolean;
  workspaces: Workspace[];
  selectedWorkspaceId?: string;
}

export type StartupStep = () => Promise<void>;
/** Hooks run by `resetConnections`, e.g. resetting the tabs of every workspace. */
export type ResetHook = () => void;
/** Steps of a connection's removal that belong to other features (favorites, embeddings). */
export type ConnectionRemovalStep = (db: Database) => Promise<unknown>;
/** Steps of a workspace's removal run before its row goes (its notebooks); a failure ends the removal. */
export type WorkspaceRemovalStep = (workspace: Workspace) => Promise<VeltraneResult<null>>;

const reservedPrefix = 'sessiondb_';
const reservedPrefixError = "Name must not start with 'sessiondb_'.";

const byName = (a: ConnectionData, b: ConnectionData) => a.db.name.localeCompare(b.db.name);
const attachedConnectionIs = (s: ExternalSource, connId: string) => (s.type === 'postgresql' || s.type === 'sqlite') && s.conn.connId === connId;

function connectionData(db: Database): ConnectionData {
  return { db, allEntitiesStore: createAllEntitiesStore(db, db.externalSources) };
}

export function createWorkspacesStore(deps = { commands }) {
  const state = gettableWritable<WorkspacesState>({ initialized: false, workspaces: [] });
  const startupSteps: StartupStep[] = [];
  const resetHooks: ResetHook[] = [];
  const connectionRemovalSteps: ConnectionRemovalStep[] = [];
  const workspaceRemovalSteps: WorkspaceRemovalStep[] = [];
  let appDb: Database | undefined;
  let embeddedDuckdb: Database | undefined;

  const findWorkspace = (id: string): Workspace => {
    const ws = state.value.workspaces.find((w) => w.id === id);
    if (!ws) throw new Error(`Workspace with id ${id} not found`);
    return ws;
  };
  const updateWorkspace = (id: string, fn: (w: Workspace) => Workspace) =>
    state.update((s) => ({ ...s, workspaces: s.workspaces.map((w) => (w.id === id ? fn(w) : w)) }));

  async function deleteConnection(db: Database, workspaceId: string): Promise<Result<null>> {
    for (const step of connectionRemovalSteps) {
      try {
        await step(db);
      } catch (e) {
        console.error('A step of the connection removal failed', e);
      }
    }
    const removed = await db.delete();
    // When its rows could not go, the connection stays; the failure is reported either way.
    if (!removed.ok && removed.error.rowsKept) return err(removed.error.message);
    if (db.isChdb) {
      const gone = await deps.commands.removeFile(`${appDirectories().dataDir}/.external-sources/${db.connId}`);
      if (!gone.ok) console.info('No attached-sources file removed', gone.error);
    }
    updateWorkspace(workspaceId, (w) => ({ ...w, connections: w.connections.filter((c) => c.db.connId !== db.connId) }));
    // Sources attached to the workspace's chDB connections that were this connection go with it.
    for (const c of findWorkspace(workspaceId).connections) {
      if (!c.db.isChdb) continue;
      c.db.externalSources.update((list) => list.filter((s) => !attachedConnectionIs(s as ExternalSource, db.connId)));
    }
    return removed.ok ? ok(null) : err(removed.error.message);
  }

  return {
    subscribe: state.subscribe,
    get value() {
      return state.value;
    },
    onChange: state.onChange,
    /** Registers a step of the app database's start-up, run in order by `init`. */
    addStartupStep(step: StartupStep) {
      startupSteps.push(step);
    },
    addResetHook(hook: ResetHook) {
      resetHooks.push(hook);
    },
    addConnectionRemovalStep(step: ConnectionRemovalStep) {
      connectionRemovalSteps.push(step);
    },
    addWorkspaceRemovalStep(step: WorkspaceRemovalStep) {
      workspaceRemovalSteps.push(step);
    },
    async init() {
      try {
        appDb = getAppDb();
        for (const step of startupSteps) await step();
        const saved = await resultAsPromise(getSavedConnections({ commands: deps.commands }));
        const listed = await resultAsPromise(deps.commands.listWorkspaces());
        embeddedDuckdb = getEmbeddedDuckdb();
        await loadAllExternalSources(saved);
        const data = saved.map(connectionData);
        const workspaces: Workspace[] = listed.map((row) => ({
          ...row,
          connections: data.filter((c) => c.db.workspaceId === row.id).sort(byName),
          showAiChat: writable(false)
        }));
        state.set({ initialized: true, workspaces, selectedWorkspaceId: undefined });
      } catch (e) {
        state.update((s) => ({ ...s, initialized: true }));
        throw e;
      }
    },
    getAppDbConnection(): Database {
      if (!appDb) throw new Error('The app database is used before start-up');
      return appDb;
    },
    getEmbeddedDuckdbConnection(): Database {
      if (!embeddedDuckdb) throw new Error('The embedded DuckDB is used before start-up');
      return embeddedDuckdb;
    },
    selectWorkspace(workspaceId: string | undefined) {
      state.update((s) => ({ ...s, selectedWorkspaceId: workspaceId }));
    },
    /** The selected workspace; only valid while one is selected. */
    get selectedWorkspace(): Workspace {
      const id = state.value.selectedWorkspaceId;
      if (id === undefined) throw new Error('No workspace is selected');
      return findWorkspace(id);
    },
    toggleAiChatForCurrentConnection() {
      this.selectedWorkspace.showAiChat.update((v) => !v);
    },
    async addWorkspace(name: string): Promise<VeltraneResult<Workspace>> {
      const created = await deps.commands.createWorkspace(name);
      if (!created.ok) return created;
      const ws: Workspace = { ...created.data, connections: [], showAiChat: writable(false) };
      state.update((s) => ({ ...s, workspaces: [...s.workspaces, ws], selectedWorkspaceId: ws.id }));
      return ok(ws);
    },
    /** Renames at once; the row update's failure is returned for the caller to show. */
    async updateWorkspaceName(id: string, name: string): Promise<VeltraneResult<null>> {
      updateWorkspace(id, (w) => ({ ...w, name }));
      // One statement with bound values: a name is never spliced into the SQL.
      const r = await this.getAppDbConnection().selectAsObjects(
        (p) => p.sql`UPDATE workspaces SET name = ${p.bind(name)} WHERE id = ${p.bind(id)}`
      );
      return r.ok ? ok(null) : err({ message: r.error.message });
    },
    async deleteWorkspace(workspace: Workspace): Promise<VeltraneResult<null>> {
      for (const c of [...workspace.connections]) {
        const r = await deleteConnection(c.db, workspace.id);
        if (!r.ok) return err({ message: r.error });
      }
      for (const step of workspaceRemovalSteps) {
        const r = await step(workspace);
        if (!r.ok) return r;
      }
      const removedVariables = await removeWorkspaceVariables(workspace.id);
      if (!removedVariables.ok) return removedVariables;
      const r = await deps.commands.deleteWorkspace(workspace.id);
      if (!r.ok) return r;
      state.update((s) => ({
        ...s,
        workspaces: s.workspaces.filter((w) => w.id !== workspace.id),
        // The main screen needs its workspace: removing the open one returns to the intro screen.
        selectedWorkspaceId: s.selectedWorkspaceId === workspace.id ? undefined : s.selectedWorkspaceId
      }));
      return ok(null);
    },
    async addConnection(details: DbConnectDetailsCreate, workspaceId: string, operationId: string): Promise<Result<ConnectionData>> {
      if (details.name.startsWith(reservedPrefix)) return err(reservedPrefixError);
      findWorkspace(workspaceId);
      const created = await Database.createConnection(details, workspaceId, operationId, { deps: { commands: deps.commands } });
      if (!created.ok) return created;
      const data = connectionData(created.data);
      updateWorkspace(workspaceId, (w) => ({ ...w, connections: [...w.connections, data] }));
      return ok(data);
    },
    async editConnection(details: DbConnectDetailsCreate, connection: ConnectionData, operationId: string): Promise<Result<ConnectionData>> {
      if (details.name.startsWith(reservedPrefix)) return err(reservedPrefixError);
      const r = await connection.db.editConnection(details, operationId);
      if (!r.ok) return r;
      const connected = await connectDb(connection.db);
      if (connected?.type === 'error') showErrorModal(connected.message, { detail: connected.detail });
      updateWorkspace(connection.db.workspaceId, (w) => ({ ...w, connections: [...w.connections].sort(byName) }));
      connection.db.triggerRefresh();
      return ok(connection);
    },
    deleteConnection,
    /** Attaches a source to a chDB connection and writes its store file. */
    attachExternalSource(db: ChdbSourceOwner, source: NewExternalSource) {
      return attachExternalSource(db, source, appExternalSourcesDeps);
    },
    /** Detaches a source from every object of that chDB connection, in any workspace. */
    detachExternalSource(db: ChdbSourceOwner, source: ExternalSource) {
      const others = state.value.workspaces
        .flatMap((w) => w.connections)
        .filter((c) => c.db.connId === db.connId && (c.db as unknown) !== db)
        .map((c) => c.db as unknown as ChdbSourceOwner);
      return detachExternalSource(db, source, appExternalSourcesDeps, others);
    },
    /** Leaves the workspace: clears the selection, disconnects every saved connection, lets features reset. */
    resetConnections() {
      state.update((s) => ({ ...s, selectedWorkspaceId: undefined }));
      for (const ws of state.value.workspaces) for (const c of ws.connections) void c.db.disconnect();
      for (const hook of resetHooks) {
        try {
          hook();
        } catch (e) {
          console.error(e);
        }
      }
    }
  };

  /** Workspace-wide notebook variables refer to the workspace: their secrets and rows go first. */
  async function removeWorkspaceVariables(workspaceId: string): Promise<VeltraneResult<null>> {
    const db = appDb;
    if (!db) return ok(null);
    const rows = await db.selectAsObjects((p) => p.sql`SELECT id AS id FROM notebook_environment_variables WHERE workspace_id = ${p.bind(workspaceId)}`);
    if (!rows.ok) return err({ message: rows.error.message } as VeltraneError);
    for (const row of rows.data) {
      if (row.id) await deps.commands.deleteKeyringPassword(row.id);
    }
    const r = await db.executeBatchInTransaction(`DELETE FROM notebook_environment_variables WHERE workspace_id = ${sqliteLiteral(workspaceId)}`);
    return r.ok ? ok(null) : err({ message: r.error.message });
  }
}

export const workspacesStore = createWorkspacesStore();
workspacesStore.addStartupStep(runAppDbStartup);
