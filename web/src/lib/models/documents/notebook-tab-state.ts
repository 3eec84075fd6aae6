// The state of one notebook tab: loading, an error, or the open notebook with
// its document object, session, runtime and the screen's own flags. Opening
// joins (or starts) the notebook's session; closing saves and leaves it.
import { crashReporter } from '../crash-reporting';
import { gettableWritable, type GettableWritable } from '../gettable-stores';
import { randomId } from '@veltrane/shared';
import { showToast } from '../toasts';
import type { Workspace } from '../../components/connections/connections-store';
import { documentsStore, type DocumentDetail } from './documents-store';
import { documentSessionsStore, type SessionRecord } from './document-sessions';
import type { DocumentRuntime, PythonDataframeInfo } from './document-session-types';
import type { MessageListener } from './document-runtime';
import type { QueryResultStorageValue } from './notebook-variables';
import type { DocumentInputAttrs } from './notebook-types';
import { notebookEnvironmentVariablesManager } from './environment-variables';
import { resetExecutionStates } from './notebook-execution';
import { NotebookDocument } from './notebook-document';
import { handleCodeBlockMessage } from './kinds/code-kind';
import { registerNotebookBlockKinds } from './kinds/register-kinds';

export interface NotebookTabInitialized {
  type: 'initialized';
  docDetail: DocumentDetail;
  doc: NotebookDocument;
  session: SessionRecord;
  sessionId: string;
  clientId: string;
  runtime: DocumentRuntime;
  /** The kernel messages awaited, by message id (the session's routing table). */
  listeners: Map<string, MessageListener>;
  hasFocus: boolean;
  environmentVariables: { id: string; name: string }[];
  /** The notebook's date-range inputs, named results and the kernel's dataframes, kept up to date from the session's events. */
  dateInputBlocks: Record<string, DocumentInputAttrs>;
  queryResults: Record<string, QueryResultStorageValue>;
  pythonDataframes: PythonDataframeInfo[];
  scrollTop: number;
  stretch: boolean;
}

export type NotebookTabState = { type: 'loading' } | { type: 'error'; message: string } | NotebookTabInitialized;

export interface NotebookViewState {
  state: GettableWritable<NotebookTabState>;
  clientId: string;
  init(workspace: Workspace): Promise<void>;
  /** Patches the initialised state (nothing otherwise). */
  patch(p: Partial<NotebookTabInitialized>): void;
  /** Saves the notebook and leaves its session (the last tab ends it). */
  close(workspace: Workspace): Promise<void>;
  /** Ends the tab's subscriptions to the session's events. */
  destroy(): void;
}

export function makeNotebookViewState(documentId: string, clientId = randomId()): NotebookViewState {
  registerNotebookBlockKinds();
  const state = gettableWritable<NotebookTabState>({ type: 'loading' });
  let closed = false;
  // The session this tab joined and has not left yet: every way out of
  // `init` and `close` leaves it, or its kernel and listeners outlive the tab.
  let joined: SessionRecord | undefined;
  let subscriptions: (() => void)[] = [];

  async function leave(doc?: NotebookDocument, workspace?: Workspace) {
    const s = joined;
    joined = undefined;
    if (s) await documentSessionsStore.closeSessionConnection({ sessionId: s.sessionId, clientId, doc, workspace });
  }

  const patch = (p: Partial<NotebookTabInitialized>) => {
    const s = state.value;
    if (s.type === 'initialized') state.set({ ...s, ...p });
  };
  const fail = (message: string) => state.set({ type: 'error', message });

  async function init(workspace: Workspace) {
    const detail = await documentsStore.getDocument({ id: documentId });
    if (!detail.ok) return fail(detail.error.message);
    let docDetail = detail.data;
    let doc: NotebookDocument | undefined;
    const { session, created } = await documentSessionsStore.ensureSession({
      documentId,
      workspaceId: docDetail.workspaceId,
      clientId,
      runtime: docDetail.runtime,
      callbacks: {
        onRuntimeStateChange: () => {
          const s = state.value;
          if (s.type !== 'initialized') return;
          patch({ runtime: s.session.runtime, docDetail: { ...s.docDetail, runtime: s.session.runtime.typeJson() } });
        },
        onRuntimeStoppedUnexpectedly: () => {
          showToast('error', 'Runtime has terminated.', { description: 'Run a Python block to start a new kernel.' });
          const s = state.value;
          if (s.type === 'initialized') void s.session.runtime.close().catch((e) => console.error(e));
        },
        onCodeBlockMessage: (_nodeId, msgId, message) => {
          if (doc) void handleCodeBlockMessage({ doc, session, workspace }, msgId, message as never);
        }
      }
    });
    joined = session;
    if (closed) return leave();
    if (created && resetExecutionStates(docDetail.data.blocks)) {
      const saved = await documentsStore.updateDocument({ id: documentId, document: docDetail.data });
      const again = saved.ok ? await documentsStore.getDocument({ id: documentId }) : saved;
      if (!again.ok) {
        crashReporter.captureMessage(`Resetting the stale block states of a notebook failed: ${again.error.message}`);
        await leave();
        return fail(again.error.message);
      }
      docDetail = (again as { data: DocumentDetail }).data;
    }
    doc = NotebookDocument.create(documentId, session, workspace, docDetail.data);
    const env = await notebookEnvironmentVariablesManager.getDocumentSpecificEnvironmentVariables(documentId);
    if (closed) return leave(doc, workspace);
    if (!env.ok) {
      await leave(doc, workspace);
      return fail(env.error.message);
    }
    const opened = doc;
    subscriptions = [
      session.emitter.on('inputBlocksChanged', () => patch({ dateInputBlocks: opened.dateInputBlocks })),
      session.emitter.on('queryResultsChanged', () => patch({ queryResults: opened.queryResults })),
      session.emitter.on('pythonDataframesChanged', (pythonDataframes) => patch({ pythonDataframes }))
    ];
    state.set({
      type: 'initialized',
      docDetail,
      doc,
      session,
      sessionId: session.sessionId,
      clientId,
      runtime: session.runtime,
      listeners: session.listeners,
      hasFocus: true,
      environmentVariables: env.data as { id: string; name: string }[],
      dateInputBlocks: doc.dateInputBlocks,
      queryResults: doc.queryResults,
      pythonDataframes: [],
      scrollTop: 0,
      stretch: false
    });
  }

  function destroy() {
    for (const off of subscriptions) off();
    subscriptions = [];
  }

  async function close(workspace: Workspace) {
    closed = true;
    destroy();
    const s = state.value;
    // A tab still loading leaves its session where `init` next looks at `closed`.
    if (s.type !== 'initialized') return;
    await s.doc.save();
    await leave(s.doc, workspace);
  }

  return { state, clientId, init, patch, close, destroy };
}
