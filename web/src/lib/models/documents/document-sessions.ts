// Notebook sessions: one per open notebook, shared by the tabs that show it.
// A session holds the runtime, the session database (an in-memory DuckDB in
// the runtime's process), the queue of blocks waiting to run and the
// session's emitter. Preparing the runtime checks the interpreter, starts the
// kernel and hands inputs, environment variables and saved results to it.
import { gettableWritable } from '../gettable-stores';
import { createEmitter } from '../emitter';
import { uuidv4 } from '../helpers';
import { commands as defaultCommands } from '../platform';
import { err, ok, type Result, type VeltraneResult } from '../result';
import { newDuckdbInMemory, type Database } from '../db/db';
import { createAllEntitiesStore } from '../../components/connections/entities-store';
import { crashReporter } from '../crash-reporting';
import { showErrorModal } from '../global-modals';
import { showToast } from '../toasts';
import type { Commands } from '../commands';
import type { Workspace } from '../../components/connections/connections-store';
import { DocumentRuntimeLite, DocumentRuntimePython, listKernelDataframes, parentMessageId, type MessageListener, type PythonRuntimeMessage } from './document-runtime';
import { dbClientIdForDocument, type DocumentRuntime, type DocumentSession, type ExecutionQueueEntry, type SessionConnection, type SessionEvents } from './document-session-types';
import type { CustomInterpreter, DocumentRuntimeType } from './notebook-types';
import type { NotebookDocument } from './notebook-document';
import {
  getPythonInterpreterVersion,
  isSupportedPythonVersion,
  unsupportedVersionMessage,
  verifyRequiredPythonModuleVersionsAreInstalled
} from './python-interpreters';
import { ensureSessionDbConnected, getInputBlocks, jupyterSessionIdOf, notebookVariables } from './notebook-variables';

export const SESSION_DB_NAME = 'Notebook session database';
export const INSTALL_PACKAGES_TITLE = 'Install required Python packages';

export interface SessionCallbacks {
  onRuntimeStateChange(): void;
  onRuntimeStoppedUnexpectedly(): void;
  /** IoPub output of a code block's run (see `codeBlockMessageId`). */
  onCodeBlockMessage?(nodeId: string, msgId: string, message: PythonRuntimeMessage): void;
}

/** A session as the store keeps it: the shared record plus what only the store touches. */
export interface SessionRecord extends DocumentSession {
  listeners: Map<string, MessageListener>;
  /** The subscription to the session's "document_session:" events. */
  messageListener?: { unlisten(): void };
  /** Saved results of a former lite runtime wait in the worker for the kernel to take them. */
  liteStateToHandOver?: boolean;
  callbacks: SessionCallbacks;
}

export interface SessionUi {
  loading(text: string): () => void;
  notice(kind: 'success' | 'error' | 'warning' | 'info', text: string, duration?: number): void;
  errorDialog(message: string): void;
  installDialog(args: { title: string; pythonInterpreterPath: string }): Promise<'success' | 'aborted'>;
  crashReport(message: string): void;
}

type SessionCommands = Pick<Commands, 'listenToDocumentMessages' | 'listSessionQueryResults' | 'provideQueryResultInRuntime'> &
  Parameters<typeof getPythonInterpreterVersion>[1];

export interface SessionDeps {
  commands: SessionCommands;
  ui: SessionUi;
  makeRuntime(type: DocumentRuntimeType, session: SessionRecord): DocumentRuntime;
  makeSessionDb(jupyterSessionId?: string): Database;
  variables: Pick<typeof notebookVariables, 'provideInputInRuntime' | 'provideEnvironmentVariablesInRuntime'>;
  loadEnvironmentVariables(args: { documentId: string; workspaceId?: string }): Promise<{ variables: Record<string, string>; warnings: string[] }>;
  rememberInterpreter(choice: { type: 'default' } | { type: 'custom'; path: string; version: string }): Promise<void>;
  storeRuntimeChoice(documentId: string, runtime: DocumentRuntimeType): Promise<unknown>;
  interpreterPath(runtime: DocumentRuntimePython): Promise<string>;
}

/**
 * The message id of one run of a code block: "codeBlock_", a fresh UUID, "_"
 * and the node id. Unique per run, so late output of an old run is told
 * apart; plain characters only, as the kernel commands accept no others.
 */
export const codeBlockMessageId = (nodeId: string, runId = uuidv4()) => `codeBlock_${runId}_${nodeId}`;

const UUID_LENGTH = 36;

/** The node id a code block's message id names, or undefined for other ids. */
export function codeBlockOfMessageId(msgId: string): string | undefined {
  if (!msgId.startsWith('codeBlock_')) return undefined;
  const rest = msgId.slice('codeBlock_'.length);
  return rest[UUID_LENGTH] === '_' && rest.length > UUID_LENGTH + 1 ? rest.slice(UUID_LENGTH + 1) : undefined;
}

/** The session database: an in-memory DuckDB, inside the kernel for a Python runtime. */
export function makeSessionConnection(db: Database): SessionConnection {
  return { db, allEntitiesStore: createAllEntitiesStore(db), queriesStore: {} };
}

function defaultUi(): SessionUi {
  return {
    loading(text) {
      const id = showToast('info', text, { duration: Number.POSITIVE_INFINITY });
      return () => void import('svelte-sonner').then(({ toast }) => toast.dismiss(id));
    },
    notice: (kind, text, duration) => void showToast(kind, text, duration ? { duration } : {}),
    errorDialog: (message) => showErrorModal(message),
    installDialog: async (args) => (await import('./python-install')).showPythonModuleInstallModal(args),
    crashReport: (message) => crashReporter.captureMessage(message)
  };
}

export function createDocumentSessionsStore(overrides: Partial<SessionDeps> = {}) {
  const sessions = gettableWritable<Map<string, SessionRecord>>(new Map());
  const deps: SessionDeps = {
    commands: defaultCommands,
    ui: defaultUi(),
    makeRuntime: (type, session) => makeRuntimeFor(type, session),
    makeSessionDb: (jupyterSessionId) => newDuckdbInMemory(SESSION_DB_NAME, jupyterSessionId, true),
    variables: notebookVariables,
    loadEnvironmentVariables: async (args) => (await import('./environment-variables')).notebookEnvironmentVariablesManager.loadAllEnvironmentVariablesForNotebook(args),
    rememberInterpreter: async (choice) => {
      const { settingsStore } = await import('$lib/components/stores');
      await settingsStore.setProperty('lastUsedPythonInterpreter', choice);
    },
    storeRuntimeChoice: async (documentId, runtime) => (await import('./documents-store')).documentsStore.updateDocument({ id: documentId, runtime }),
    interpreterPath: (runtime) => runtime.interpreterPath(),
    ...overrides
  };

  function makeRuntimeFor(type: DocumentRuntimeType, session: SessionRecord): DocumentRuntime {
    if (type.type === 'lite') return new DocumentRuntimeLite(session.sessionId);
    return new DocumentRuntimePython(session.sessionId, type.customInterpreter, {
      onRuntimeStateChange: () => session.callbacks.onRuntimeStateChange(),
      onStoppedUnexpectedly: () => session.callbacks.onRuntimeStoppedUnexpectedly(),
      registerMessageListener: (msgId, listener) => {
        session.listeners.set(msgId, listener);
        return { unlisten: () => session.listeners.delete(msgId) };
      }
    });
  }

  const get = (sessionId: string) => sessions.value.get(sessionId);
  const publish = () => sessions.set(new Map(sessions.value));

  /** Routes one kernel message: to the listener of its parent id, and code-block output to its block. */
  function route(session: SessionRecord, result: VeltraneResult<unknown>) {
    if (!result.ok) return;
    const message = result.data as PythonRuntimeMessage;
    const parent = parentMessageId(message);
    const listener = parent !== undefined ? session.listeners.get(parent) : undefined;
    listener?.(message);
    // A code block's run hands its output on while it listens; what comes
    // after it stopped listening reaches the block here. Both would show it twice.
    if (!listener && message && 'IoPub' in message && parent !== undefined) {
      const nodeId = codeBlockOfMessageId(parent);
      if (nodeId) session.callbacks.onCodeBlockMessage?.(nodeId, parent, message);
    }
    if (message && 'Shell' in message && message.Shell.type === 'Shutdown' && message.Shell.content?.status === 'ok') {
      if (session.runtime instanceof DocumentRuntimePython) session.runtime.markShutDown();
    }
  }

  /** Queue operations on a session that does not exist are reported and do nothing. */
  function missingSession(what: string): undefined {
    deps.ui.crashReport(what);
    return undefined;
  }

  const store = {
    subscribe: sessions.subscribe,
    get value() {
      return sessions.value;
    },
    deps,

    sessionByNotebookId(documentId: string): SessionRecord | undefined {
      return [...sessions.value.values()].find((s) => s.documentId === documentId);
    },

    /** Joins the notebook's session, or creates it; `created` tells the first tab. */
    async ensureSession(args: {
      documentId: string;
      workspaceId?: string;
      clientId: string;
      runtime: DocumentRuntimeType;
      callbacks: SessionCallbacks;
    }): Promise<{ session: SessionRecord; created: boolean }> {
      const existing = store.sessionByNotebookId(args.documentId);
      if (existing) {
        existing.clients.add(args.clientId);
        return { session: existing, created: false };
      }
      const sessionId = uuidv4();
      // The runtime and the database follow at once: the runtime's callbacks refer to this record.
      const session = {
        documentId: args.documentId,
        sessionId,
        workspaceId: args.workspaceId,
        executionQueue: [] as ExecutionQueueEntry[],
        clients: new Set([args.clientId]),
        pythonDataframes: [],
        emitter: createEmitter<SessionEvents>(),
        listeners: new Map(),
        callbacks: args.callbacks
      } as unknown as SessionRecord;
      session.runtime = deps.makeRuntime(args.runtime, session);
      session.sessionConn = makeSessionConnection(deps.makeSessionDb(args.runtime.type === 'python' ? sessionId : undefined));
      sessions.value.set(sessionId, session);
      publish();
      session.messageListener = await deps.commands.listenToDocumentMessages({ sessionId, onMessage: (m) => route(session, m) });
      return { session, created: true };
    },

    enqueueCellExecutions(sessionId: string, entries: ExecutionQueueEntry[]) {
      const s = get(sessionId);
      if (!s) return missingSession('enqueueCell for non existing session');
      s.executionQueue.push(...entries);
    },

    dequeueFirst(sessionId: string): ExecutionQueueEntry | undefined {
      const s = get(sessionId);
      if (!s) return missingSession('dequeueFirst for non existing session');
      return s.executionQueue.shift();
    },

    /** Removes the first entry of a block and every entry after it (all with none given); returns their node ids. */
    cancelQueuedExecutions(sessionId: string, opts: { startingAtNodeId?: string } = {}): string[] {
      const s = get(sessionId);
      if (!s) return missingSession('cancelQueuedExecutions for non existing session') ?? [];
      const from = opts.startingAtNodeId === undefined ? 0 : s.executionQueue.findIndex((e) => e.nodeId === opts.startingAtNodeId);
      if (from < 0) return [];
      return s.executionQueue.splice(from).map((e) => e.nodeId);
    },

    async setRuntimeLite(sessionId: string, doc?: NotebookDocument, workspace?: Workspace): Promise<Result<SessionRecord>> {
      const s = get(sessionId);
      if (!s) {
        deps.ui.crashReport('setRuntime for non existing session');
        return err('notebook session does not exist.');
      }
      if (s.runtime.type === 'lite') return ok(s);
      const runtime = deps.makeRuntime({ type: 'lite' }, s);
      await s.sessionConn.db.disconnect();
      void s.runtime.close().catch((e) => console.error(e));
      s.sessionConn = makeSessionConnection(deps.makeSessionDb(undefined));
      s.runtime = runtime;
      s.callbacks.onRuntimeStateChange();
      if (doc && workspace) doc.sessionDbChanged(s, workspace);
      publish();
      return ok(s);
    },

    async setRuntimePython(
      sessionId: string,
      customInterpreter: CustomInterpreter | null,
      doc?: NotebookDocument,
      workspace?: Workspace
    ): Promise<Result<SessionRecord>> {
      await deps.rememberInterpreter(customInterpreter ? { type: 'custom', ...customInterpreter } : { type: 'default' });
      const s = get(sessionId);
      if (!s) {
        deps.ui.crashReport('setRuntime for non existing session');
        return err('notebook session does not exist.');
      }
      if (s.runtime.type === 'python' && (s.runtime.customInterpreter?.path ?? null) === (customInterpreter?.path ?? null)) return ok(s);
      const runtime = deps.makeRuntime({ type: 'python', customInterpreter }, s);
      await s.sessionConn.db.disconnect();
      // The lite state is kept until the kernel has taken over its saved results.
      if (s.runtime.type === 'lite') s.liteStateToHandOver = true;
      void s.runtime.close({ keepState: s.runtime.type === 'lite' }).catch((e) => console.error(e));
      s.sessionConn = makeSessionConnection(deps.makeSessionDb(s.sessionId));
      s.runtime = runtime;
      s.pythonDataframes = [];
      s.callbacks.onRuntimeStateChange();
      if (doc && workspace) doc.sessionDbChanged(s, workspace);
      publish();
      return ok(s);
    },

    /** Switches a session's runtime and stores the choice in the notebook's row (not awaited). */
    async changeRuntimeType(args: { doc: NotebookDocument; runtime: DocumentRuntimeType; session: DocumentSession; workspace: Workspace }) {
      const r =
        args.runtime.type === 'lite'
          ? await store.setRuntimeLite(args.session.sessionId, args.doc, args.workspace)
          : await store.setRuntimePython(args.session.sessionId, args.runtime.customInterpreter, args.doc, args.workspace);
      if (r.ok) void deps.storeRuntimeChoice(args.doc.documentId, args.runtime);
      return r;
    },

    /**
     * A tab leaves the session; the last one ends it: running blocks are
     * cancelled, the kernel stopped and the notebook's connections closed.
     */
    async closeSessionConnection(args: { sessionId: string; clientId: string; doc?: NotebookDocument; workspace?: Workspace }) {
      const s = get(args.sessionId);
      if (!s) return;
      s.clients.delete(args.clientId);
      if (s.clients.size > 0) return;
      // Cancelling empties the session's queue: the session must still be in the store.
      if (args.doc && args.workspace) await args.doc.cancelAllBlockExecutions(s, args.workspace);
      // A tab that opened the notebook meanwhile keeps the session.
      if (s.clients.size > 0) return;
      sessions.value.delete(s.sessionId);
      publish();
      args.doc?.deinitialize();
      s.messageListener?.unlisten();
      // A lite runtime's close clears the worker's state of this session.
      await s.runtime.close();
      if (s.liteStateToHandOver) await deps.makeRuntime({ type: 'lite' }, s).close();
      await s.sessionConn.db.disconnect();
      for (const c of args.workspace?.connections ?? []) await c.db.disconnect(dbClientIdForDocument(s.documentId));
    },

    /** The variables changed: every open session gets its whole set again, one after another. */
    async handleVariableChange() {
      for (const s of [...sessions.value.values()]) {
        const r = await provideEnvironmentVariables(s);
        if (!r.ok) console.error('Providing the environment variables failed', r.error.message);
      }
    },

    /** After a successful code block: the kernel's data frames become the session's list. */
    async refreshPythonDataframeInfo(session: DocumentSession) {
      if (!(session.runtime instanceof DocumentRuntimePython)) return;
      const list = await listKernelDataframes(session.runtime);
      if (!list) return;
      session.pythonDataframes = list;
      session.emitter.emit('pythonDataframesChanged', list);
    },

    maybeStartRuntime,
    provideEnvironmentVariables
  };

  async function provideEnvironmentVariables(session: DocumentSession): Promise<VeltraneResult<null>> {
    const loaded = await deps.loadEnvironmentVariables({ documentId: session.documentId, workspaceId: session.workspaceId });
    for (const w of loaded.warnings) deps.ui.notice('warning', w);
    return deps.variables.provideEnvironmentVariablesInRuntime(session, loaded.variables);
  }

  /** Checks the interpreter and its packages; a missing package offers the installation. */
  async function checkInterpreter(runtime: DocumentRuntimePython): Promise<'ok' | 'failed' | 'install'> {
    const path = await deps.interpreterPath(runtime);
    const version = await getPythonInterpreterVersion(path, deps.commands);
    if (!version.ok) {
      deps.ui.errorDialog(version.error);
      return 'failed';
    }
    if (!isSupportedPythonVersion(version.data)) {
      deps.ui.errorDialog(unsupportedVersionMessage);
      return 'failed';
    }
    const packages = await verifyRequiredPythonModuleVersionsAreInstalled(path, deps.commands);
    if (packages.ok) return 'ok';
    if (packages.error) {
      deps.ui.errorDialog(packages.error);
      return 'failed';
    }
    return 'install';
  }

  async function offerInstall(session: DocumentSession, doc: NotebookDocument, runtime: DocumentRuntimePython, retry: boolean) {
    const outcome = await deps.ui.installDialog({ title: INSTALL_PACKAGES_TITLE, pythonInterpreterPath: await deps.interpreterPath(runtime) });
    if (outcome === 'success' && retry) return prepareRuntime(session, doc, false);
    return { ok: false };
  }

  // The kernel start under way per runtime: a second caller (a block run while
  // "Show compiled SQL" starts the kernel) waits for it rather than starting another kernel.
  const preparing = new WeakMap<DocumentRuntimePython, Promise<{ ok: boolean }>>();

  /** Makes the session's runtime ready for work; every failure is shown and fails the caller's run. */
  function maybeStartRuntime(session: DocumentSession, doc: NotebookDocument, retry = true): Promise<{ ok: boolean }> {
    const runtime = session.runtime;
    if (!(runtime instanceof DocumentRuntimePython)) return prepareRuntime(session, doc, retry);
    const pending = preparing.get(runtime);
    if (pending) return pending;
    const prepared = prepareRuntime(session, doc, retry).finally(() => preparing.delete(runtime));
    preparing.set(runtime, prepared);
    return prepared;
  }

  async function prepareRuntime(session: DocumentSession, doc: NotebookDocument, retry: boolean): Promise<{ ok: boolean }> {
    const runtime = session.runtime;
    if (runtime.state === 'running') return { ok: true };
    if (runtime instanceof DocumentRuntimePython) {
      const dismiss = deps.ui.loading('Starting runtime...');
      try {
        runtime.setState('starting');
        const checked = await checkInterpreter(runtime);
        if (checked !== 'ok') {
          runtime.setState('not_started');
          return checked === 'install' ? offerInstall(session, doc, runtime, retry) : { ok: false };
        }
        const started = await runtime.start();
        if (!started.ok) {
          if (started.error.message.startsWith("No module named '")) return offerInstall(session, doc, runtime, retry);
          deps.ui.errorDialog(started.error.message);
          return { ok: false };
        }
      } finally {
        dismiss();
      }
    }
    for (const input of Object.values(getInputBlocks(doc.data))) {
      void (await deps.variables.provideInputInRuntime({ session, input }));
    }
    const env = await provideEnvironmentVariables(session);
    if (!env.ok) {
      deps.ui.errorDialog(env.error.message);
      return { ok: false };
    }
    if (runtime instanceof DocumentRuntimePython) {
      const copied = await copyLiteResultsIntoKernel(session);
      if (!copied.ok) {
        deps.ui.errorDialog(copied.error);
        return { ok: false };
      }
    }
    return { ok: true };
  }

  /** The lite session's saved results become variables in the kernel and views in the new session database. */
  async function copyLiteResultsIntoKernel(session: DocumentSession): Promise<Result<null>> {
    const connected = await ensureSessionDbConnected(session);
    if (!connected.ok) return connected;
    const db = session.sessionConn.db;
    const listed = await deps.commands.listSessionQueryResults({ notebookSessionId: session.sessionId });
    if (!listed.ok) return listed;
    const results = listed.data as {
      query_result_name: string;
      query_result_operation_id: string;
      retrieve_result_query: string;
      retrieve_result_bind_values?: (string | null)[] | null;
    }[];
    for (const r of results) {
      void (await deps.commands.provideQueryResultInRuntime({
        jupyterSessionId: jupyterSessionIdOf(session),
        requestData: {
          notebook_session_id: session.sessionId,
          query_result_name: r.query_result_name,
          query_result_operation_id: r.query_result_operation_id,
          conn_id: db.connId,
          retrieve_result_query: r.retrieve_result_query,
          retrieve_result_bind_values: r.retrieve_result_bind_values ?? undefined
        }
      }));
    }
    if (results.length === 0) return handedOver(session);
    if (results.some((r) => (r.retrieve_result_bind_values ?? []).length > 0)) throw new Error('A saved result is listed with bind values');
    const views = results.map((r) => `CREATE OR REPLACE VIEW ${db.escapeIdentifier(r.query_result_name)} AS ${r.retrieve_result_query}`);
    const made = await db.executeBatchInTransaction(views.join('; '));
    return made.ok ? handedOver(session) : err(made.error.message);
  }

  /** The kernel has the former lite runtime's results: the worker's copy goes. */
  async function handedOver(session: DocumentSession): Promise<Result<null>> {
    const s = get(session.sessionId);
    if (s?.liteStateToHandOver) {
      s.liteStateToHandOver = false;
      void (await deps.makeRuntime({ type: 'lite' }, s).close());
    }
    return ok(null);
  }

  return store;
}

export type DocumentSessionsStore = ReturnType<typeof createDocumentSessionsStore>;

export const documentSessionsStore = createDocumentSessionsStore();
