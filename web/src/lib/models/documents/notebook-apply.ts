// The notebook side of applying assistant answers: a notebook is opened (its
// tab added and selected) and awaited until its screen is initialised; then
// the answer goes to one of its blocks through the tab's "applyAiEdit" event,
// or becomes a new block in a row at the end. Proposed data tables and input
// blocks reach their blocks through their own events.
import { showErrorModal } from '../global-modals';
import { workspacesStore, type ConnectionData, type Workspace } from '../../components/connections/connections-store';
import type { QueriesStore, QueryTabDocument } from '../../components/connections/queries-store';
import type { ApplyWorkspace, NotebookAiEdit, NotebookApplyHooks } from '../ai/apply-in-workspace';
import type { CodeLanguage, NotebookSummary } from '../ai/apply-answer';
import type { Resource } from '../ai/resource-reference';
import { documentsStore, documentDisplayName, type DocumentsStore } from './documents-store';
import { usedResultNames } from './block-names';
import { newCodeBlock, newDataTableBlock, newDocumentInputBlockWithData, newRichTextBlock, newSqlBlock } from './new-blocks';
import { markdownToRichTextBlockContent } from './rich-text/markdown';
import type { NotebookTabInitialized, NotebookViewState } from './notebook-tab-state';
import type { Block, NotebookDocumentData, SqlConnInfo } from './notebook-types';

export const NOTEBOOK_INIT_POLL_MS = 10;
export const NOTEBOOK_INIT_TIMEOUT_MS = 60_000;

/** How a SQL block refers to a workspace connection: its id and the engine variant it was made for. */
export const connInfoFor = (conn: ConnectionData): SqlConnInfo => ({
  connId: conn.db.connId,
  dbVariant: String(conn.db.info.details.variant ?? conn.db.type),
  isSessionDb: false
});

/** Polls `read` until it gives a value or the time is up (then undefined). */
export async function waitForValue<T>(read: () => T | undefined, intervalMs: number, timeoutMs: number): Promise<T | undefined> {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = read();
    if (v !== undefined) return v;
    if (Date.now() >= end) return undefined;
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

/**
 * The block an answer becomes, by its resource: SQL on the resource's
 * connection or the session database, Python, or rich text from Markdown;
 * without a resource by language. A proposed result name that another block
 * already defines gives way to a free one.
 */
export function blockForAnswer(
  doc: { data: NotebookDocumentData },
  args: { text: string; language: CodeLanguage; resource?: Resource; sessionConnId: string }
): Block {
  const r = args.resource;
  const blockName = r?.blockName;
  const resultName = r?.resultName && !usedResultNames(doc.data).has(r.resultName) ? r.resultName : undefined;
  const sql = (connInfo: SqlConnInfo | undefined) => newSqlBlock(doc, { query: args.text, connInfo, resultName, blockName });
  switch (r?.kind) {
    case 'connection':
    case 'sqlConsole':
    case 'notebookSqlBlock':
      return sql(r.conn ? connInfoFor(r.conn) : undefined);
    case 'notebookSessionConn':
    case 'notebookSessionConnSqlBlock':
      return sql({ connId: args.sessionConnId, dbVariant: 'duckdb', isSessionDb: true });
    case 'notebookCodeBlock':
      return newCodeBlock(doc, { content: args.text, blockName });
    case 'notebookRichTextBlock':
      return newRichTextBlock(doc, { content: markdownToRichTextBlockContent(args.text), blockName });
    case undefined:
      if (args.language === 'python') return newCodeBlock(doc, { content: args.text });
      if (args.language === 'markdown') return newRichTextBlock(doc, { content: markdownToRichTextBlockContent(args.text) });
      return sql(undefined);
  }
}

/** The edit event a block of the notebook receives for an applied code block. */
export function notebookEditFor(args: {
  blockId: string;
  text: string;
  language: CodeLanguage;
  resource?: Resource;
  messages: NotebookAiEdit['messages'];
  applyMessageIndex: number;
}): NotebookAiEdit {
  const r = args.resource;
  const common = { blockId: args.blockId, textToApply: args.text, messages: args.messages, noAi: false, blockName: r?.blockName, applyMessageIndex: args.applyMessageIndex };
  if (args.language === 'python') return { type: 'notebookCode', ...common };
  if (args.language === 'markdown') return { type: 'notebookRichText', ...common };
  const conn =
    r?.kind === 'notebookSessionConn' || r?.kind === 'notebookSessionConnSqlBlock'
      ? { connId: 'dummy', isSessionDb: true }
      : (r?.kind === 'connection' || r?.kind === 'sqlConsole' || r?.kind === 'notebookSqlBlock') && r.conn
        ? { connId: r.conn.db.connId, isSessionDb: false }
        : undefined;
  return { type: 'notebookSql', ...common, conn, resultName: r?.resultName };
}

export interface NotebookApplyDeps {
  documents: Pick<DocumentsStore, 'value' | 'getDocument' | 'addNewDocument'>;
  workspace(id: string): Workspace | undefined;
  selectedWorkspaceId(): string | undefined;
  showError(message: string): void;
  intervalMs: number;
  timeoutMs: number;
}

const defaultDeps = (): NotebookApplyDeps => ({
  documents: documentsStore,
  workspace: (id) => workspacesStore.value.workspaces.find((w) => w.id === id),
  selectedWorkspaceId: () => workspacesStore.value.selectedWorkspaceId,
  showError: (message) => showErrorModal(message),
  intervalMs: NOTEBOOK_INIT_POLL_MS,
  timeoutMs: NOTEBOOK_INIT_TIMEOUT_MS
});

const initialised = (tab: QueryTabDocument) => {
  const s = (tab.state as NotebookViewState | undefined)?.state.value;
  return s?.type === 'initialized' ? s : undefined;
};

/** The open, initialised screen of a notebook in these tabs, if any. */
export function openNotebookState(queries: Pick<QueriesStore, 'value'>, notebookId: string): { tab: QueryTabDocument; state: NotebookTabInitialized } | undefined {
  for (const t of queries.value.tabs) {
    if (t.type !== 'document' || t.documentId !== notebookId) continue;
    const state = initialised(t);
    if (state) return { tab: t, state };
  }
  return undefined;
}

export function makeNotebookApplyHooks(deps: NotebookApplyDeps = defaultDeps()): NotebookApplyHooks {
  /** Opens the notebook's tab and waits for its screen; shows the error and gives nothing when that fails. */
  async function open(ws: ApplyWorkspace, notebookId: string) {
    const name = deps.documents.value.documents.find((d) => d.id === notebookId)?.name;
    const tab = ws.queries.addTabForDocument(notebookId, name) as QueryTabDocument;
    ws.queries.selectTab(tab.id);
    let failure: string | undefined;
    const state = await waitForValue(
      () => {
        const s = (tab.state as NotebookViewState | undefined)?.state.value;
        if (s?.type === 'error') failure = s.message;
        return s?.type === 'initialized' ? s : failure !== undefined ? null : undefined;
      },
      deps.intervalMs,
      deps.timeoutMs
    );
    if (!state) {
      deps.showError(failure ?? 'Timeout waiting for notebook to initialize');
      return undefined;
    }
    return { tab, state };
  }

  /** Adds the block `make` builds in a new row at the end; `then` runs once its view is ready. */
  async function appendTo(
    ws: ApplyWorkspace,
    notebookId: string,
    make: (state: NotebookTabInitialized) => { block: Block; colStart?: number; colEnd?: number },
    then?: (tab: QueryTabDocument, block: Block) => void
  ) {
    const opened = await open(ws, notebookId);
    if (!opened) return;
    const { tab, state } = opened;
    const workspace = deps.workspace(state.docDetail.workspaceId);
    if (!workspace) return deps.showError('Workspace not found');
    const { block, colStart, colEnd } = make(state);
    await state.doc.addSingleBlockRowAtEnd(block, state.session, workspace, {
      colStart,
      colEnd,
      onInitialized: () => {
        state.doc.selectBlock(block.nodeId, state.session, workspace);
        tab.emitter.emit('scrollIntoView', { blockId: block.nodeId });
        then?.(tab, block);
      }
    });
  }

  const addBlockTo = (ws: ApplyWorkspace, notebookId: string, args: { text: string; language: CodeLanguage; resource?: Resource }) =>
    appendTo(ws, notebookId, (state) => ({ block: blockForAnswer(state.doc, { ...args, sessionConnId: state.session.sessionConn.db.connId }) }));

  async function createNotebook(): Promise<string | undefined> {
    const workspaceId = deps.selectedWorkspaceId();
    if (!workspaceId) return void deps.showError('Workspace not found');
    const made = await deps.documents.addNewDocument({ workspaceId });
    if (!made.ok) return void deps.showError(made.error.message);
    return made.data.documentId;
  }

  return {
    exists: (id) => deps.documents.value.documents.some((d) => d.id === id),
    async load(id, ws): Promise<NotebookSummary | undefined> {
      // An open notebook may hold edits not saved yet.
      const open = ws ? openNotebookState(ws.queries, id) : undefined;
      const data = open?.state.doc.data ?? (await deps.documents.getDocument({ id }).then((r) => (r.ok ? r.data.data : undefined)));
      if (!data) return undefined;
      const name = open?.tab.documentName ?? deps.documents.value.documents.find((d) => d.id === id)?.name;
      return { name: name ? documentDisplayName(name) : undefined, blocks: Object.values(data.blocks).map((b) => ({ id: b.nodeId, name: b.data.blockName, type: b.type })) };
    },
    async applyToBlock(args, ws) {
      const opened = await open(ws, args.notebookId);
      if (!opened) return;
      opened.tab.emitter.emit('applyAiEdit', notebookEditFor(args));
    },
    addAsNotebookBlock: (args, ws) => addBlockTo(ws, args.notebookId, args),
    async newNotebook(args, ws) {
      const id = await createNotebook();
      if (id) await addBlockTo(ws, id, args);
    },
    async addInputBlock({ notebookId, proposal }, ws) {
      const id = notebookId ?? (await createNotebook());
      if (!id) return;
      await appendTo(
        ws,
        id,
        (state) => ({ block: newDocumentInputBlockWithData({ input: proposal.input }, state.doc), colStart: 1, colEnd: 7 }),
        (tab, block) => tab.emitter.emit('applyInputBlockEdit', { blockId: block.nodeId, content: proposal, skipConfirmation: true })
      );
    },
    async editInputBlock({ notebookId, blockId, proposal }, ws) {
      const opened = await open(ws, notebookId);
      if (opened) opened.tab.emitter.emit('applyInputBlockEdit', { blockId, content: proposal, skipConfirmation: false });
    },
    async addDataTableBlock({ notebookId, proposal }, ws) {
      const id = notebookId ?? (await createNotebook());
      if (!id) return;
      await appendTo(
        ws,
        id,
        (state) => ({ block: newDataTableBlock(state.doc) }),
        (tab, block) => tab.emitter.emit('applyDataTableEdit', { blockId: block.nodeId, content: proposal, skipConfirmation: true })
      );
    },
    async editDataTableBlock({ notebookId, blockId, proposal }, ws) {
      const opened = await open(ws, notebookId);
      if (opened) opened.tab.emitter.emit('applyDataTableEdit', { blockId, content: proposal, skipConfirmation: false });
    }
  };
}
