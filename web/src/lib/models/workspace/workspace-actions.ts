// The workspace-wide actions: connecting on entry, removing a connection,
// running a console, committing, previewing and discarding table edits.
import { get } from 'svelte/store';
import { toast } from 'svelte-sonner';
import { showConfirmDialog, showErrorModal } from '$lib/models/global-modals';
import { showToast } from '$lib/models/toasts';
import { connectDb, type Database } from '$lib/models/db/db';
import { changeTrackersOf } from '$lib/models/db/db-change-tracker';
import { workspacesStore, type ConnectionData } from '$lib/components/connections/connections-store';
import { queryViewLogic } from '$lib/models/views/query-view-logic';
import type { QueryTabQuery } from '../../components/connections/queries-store';
import type { QueryHistoryStore } from './query-history-store';
import { pendingEdits } from './workspace-sources';
import type { WorkspaceContext } from './workspace-context';

/**
 * Connects a connection from the screen, and the client `clientId` too when
 * one is wanted (a notebook's own); a failure marks it and (with a message)
 * shows the error dialog.
 */
export async function connectFromScreen(conn: ConnectionData, clientId?: string) {
  conn.db.setConnectionError(false);
  const r = await connectDb(conn.db, clientId);
  if (r === undefined) return;
  conn.db.setConnectionError(true);
  if (r.type === 'error') showErrorModal(r.message, { detail: r.detail });
}

/** Connects, one after the other, every connection whose default client is not connected. */
export async function connectAll(conns: ConnectionData[]) {
  for (const c of conns) {
    if (!c.db.isConnected()) await connectFromScreen(c);
  }
}

/** Removes a connection from its workspace once the user confirms `description`; a failure shows the error dialog. */
export async function removeConnection(db: Database, workspaceId: string, description: string) {
  const { confirmed } = await showConfirmDialog({ title: `Remove ${db.name}`, description, style: 'danger', confirmText: 'Remove' });
  if (!confirmed) return;
  const r = await workspacesStore.deleteConnection(db, workspaceId);
  if (!r.ok) showErrorModal(r.error);
}

export async function runQueryTab(tab: QueryTabQuery, history: QueryHistoryStore | undefined) {
  if (tab.state.persisted.value.executionState === 'running') {
    showToast('info', 'Already running.', { duration: 3000 });
    return;
  }
  await queryViewLogic.execute({
    state: tab.state,
    queryHistoryStore: history ? { add: (entry) => history.addEntry(entry) } : undefined,
    persistType: 'cache'
  });
}

let noChangesToast: string | number | undefined;

export interface CommitDialogRequest {
  tables: { connection: string; tables: string[] }[];
  resolve(choice: 'close' | 'discard' | 'preview' | 'commit'): void;
}

/** The wording of the warning about edits to tables without a primary key. */
export function noPrimaryKeyWarning(tableCount: number): string {
  const many = tableCount > 1;
  return [
    'You made changes to existing rows of',
    many ? 'tables' : 'a table',
    'which',
    many ? "don't" : "doesn't",
    'have',
    many ? 'primary keys' : 'a primary key'
  ].join(' ') + '.';
}

export async function commitChanges(args: {
  conns: ConnectionData[];
  skipConfirmation?: boolean;
  askAboutNoPrimaryKey: (tables: { connection: string; tables: string[] }[]) => Promise<'close' | 'discard' | 'preview' | 'commit'>;
  preview: () => Promise<void>;
  discard: () => void;
  onCommitted?: (conn: ConnectionData) => void;
  /** The client whose edits count for a connection (a notebook's own); the default client otherwise. */
  clientIdOf?: (conn: ConnectionData) => string | undefined;
}) {
  const client = (c: ConnectionData) => args.clientIdOf?.(c);
  const withEdits = args.conns.filter((c) => pendingEdits.hasEdits(c, client(c)));
  if (withEdits.length === 0) {
    // One toast, however often the key is pressed.
    noChangesToast = toast.info('No changes to commit.', { duration: 4000, id: noChangesToast });
    return;
  }
  if (!args.skipConfirmation) {
    const risky = withEdits
      .map((c) => ({ connection: c.db.name, tables: [...pendingEdits.tablesWithoutPrimaryKey(c, client(c))].sort() }))
      .filter((r) => r.tables.length > 0);
    if (risky.length > 0) {
      const choice = await args.askAboutNoPrimaryKey(risky);
      if (choice === 'discard') args.discard();
      if (choice === 'preview') await args.preview();
      if (choice === 'commit') await commitChanges({ ...args, skipConfirmation: true });
      return;
    }
  }
  const failures: { name: string; message: string }[] = [];
  for (const c of withEdits) {
    const r = await pendingEdits.commit(c, client(c));
    if (r.ok) args.onCommitted?.(c);
    else failures.push({ name: c.db.name, message: r.error.message });
  }
  if (failures.length === 0) {
    showToast('success', 'Changes committed successfully.', { duration: 4000 });
    return;
  }
  const remaining = args.conns.some((c) => pendingEdits.hasEdits(c, client(c)));
  const reasons = failures.map((f) => `${f.name}: ${f.message}`).join('\n');
  // One dialog: a second one on top would hide the reasons behind it.
  if (!remaining) {
    showErrorModal(reasons, { title: 'Error' });
    return;
  }
  const { confirmed } = await showConfirmDialog({
    title: 'Error',
    description: reasons,
    cancelText: 'Ok',
    confirmText: 'Discard uncommitted changes',
    style: 'danger'
  });
  if (confirmed) args.discard();
}

/**
 * Refreshes every connection of the workspace once the edits of the considered
 * connections (each under its client) are discarded, or there are none.
 */
export async function refreshWorkspace(args: {
  conns: ConnectionData[];
  considered: { conns: ConnectionData[]; clientIdOf: (c: ConnectionData) => string | undefined };
  refresh: (c: ConnectionData) => void;
  discard: () => void;
}): Promise<boolean> {
  const { conns, considered, refresh, discard } = args;
  if (considered.conns.some((c) => pendingEdits.hasEdits(c, considered.clientIdOf(c)))) {
    const { confirmed } = await showConfirmDialog({
      title: 'Refresh and discard changes?',
      description: 'All uncommitted changes will be discarded.',
      style: 'danger'
    });
    if (!confirmed) return false;
    discard();
  }
  for (const c of conns) refresh(c);
  return true;
}

/**
 * Whether the main window may close: with uncommitted table edits on any
 * client of any connection the user is asked first, and only a yes drops
 * them, where closing used to drop them without a word.
 */
export async function confirmCloseWithEdits(conns: ConnectionData[]): Promise<boolean> {
  const edited = conns.flatMap((c) => changeTrackersOf(c.db)).filter((t) => t.hasUncommittedChanges());
  if (edited.length === 0) return true;
  const { confirmed } = await showConfirmDialog({
    title: 'Close and discard changes?',
    description: 'All uncommitted changes will be discarded.',
    style: 'danger',
    confirmText: 'Discard changes'
  });
  if (!confirmed) return false;
  for (const t of edited) t.reset();
  return true;
}

/**
 * Starts a favorite of the query on its connection: the sidebar's favorites
 * panel opens with the new entry's name field focused.
 */
export function startNewFavorite(
  ws: Pick<WorkspaceContext, 'favorites' | 'openSidebarTab' | 'emitter'>,
  query: string,
  connId: string | undefined
): boolean {
  if (!connId) {
    showToast('error', 'Please select a database first');
    return false;
  }
  ws.favorites.addFavorite(query, connId);
  ws.openSidebarTab('favorites');
  ws.emitter.emit('focusNewFavoriteInput');
  return true;
}
