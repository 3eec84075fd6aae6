// One open notebook: the document it edits in place (the single source of
// what is saved), the selection, the blocks' view states and the published
// layout. Edits are saved through the documents store, 1000 ms after the last
// one; adding a block saves at once.
import { gettableWritable, type GettableWritable } from '../gettable-stores';
import { commands as defaultCommands } from '../platform';
import { randomId } from '@veltrane/shared';
import { err, ok, type Result } from '../result';
import type { Workspace } from '../../components/connections/connections-store';
import { blockKind, type BlockContext, type BlockKind } from './block-kinds';
import { blockCopyData, parseBlockCopyData, type BlockCopyData } from './block-clipboard';
import { defaultResultName, usedBlockNames, usedResultNames } from './block-names';
import type { DocumentSession } from './document-session-types';
import {
  anchorIndex,
  endAnchor,
  findCell,
  moveRow,
  neighbour,
  readingOrder,
  removeCell,
  rowIndex,
  singleCellRow,
  type RowAnchor
} from './notebook-layout';
import * as execution from './notebook-execution';
import { getQueryResults, type QueryResultStorageValue } from './notebook-variables';
import type { ExecutionDeps } from './notebook-execution';
import type { Block, DocumentInputAttrs, Layout, LayoutCell, LayoutRow, NotebookDocumentData } from './notebook-types';

export const SAVE_DEBOUNCE_MS = 1000;

export interface ViewStateEntry<S = unknown> {
  unsubscribe: () => Promise<void>;
  loading: boolean;
  state?: S;
}

export interface NotebookDocumentState {
  selectedBlockIds: Set<string>;
  viewStates: Map<string, ViewStateEntry>;
  layout: Layout;
}

export interface NotebookDocumentDeps {
  /** Writes the whole document as the notebook row's `document`; failures are not reported. */
  saveDocument(documentId: string, data: NotebookDocumentData): Promise<unknown>;
  writeClipboard(text: string, opts: { successTitle: string; successDetail: string; duration: number }): Promise<void>;
  readClipboard(): Promise<string>;
  kind(type: Block['type']): BlockKind;
  /** The session's queue and runtime; by default the sessions store. */
  execution?(): Promise<ExecutionDeps>;
}

export interface AddBlockOpts {
  colStart?: number;
  colEnd?: number;
  onInitialized?: () => void;
}

/** The tab's emitter as far as navigation needs it. */
export interface FocusEmitter {
  emit(event: 'focusBlockWrapper', payload: { blockId: string }): void;
}

async function defaultSave(documentId: string, data: NotebookDocumentData) {
  // Imported late: the documents store imports this module's types.
  const { documentsStore } = await import('./documents-store');
  return documentsStore.updateDocument({ id: documentId, document: data });
}

async function defaultExecution(): Promise<ExecutionDeps> {
  const { documentSessionsStore: s } = await import('./document-sessions');
  return {
    enqueueCellExecutions: (id, entries) => s.enqueueCellExecutions(id, entries),
    dequeueFirst: (id) => s.dequeueFirst(id),
    cancelQueuedExecutions: (id, opts) => s.cancelQueuedExecutions(id, opts),
    maybeStartRuntime: (session, doc, retry) => s.maybeStartRuntime(session, doc, retry),
    notice: (text, duration) => s.deps.ui.notice('info', text, duration),
    kind: blockKind,
    now: () => new Date()
  };
}

export function defaultDocumentDeps(): NotebookDocumentDeps {
  return {
    execution: defaultExecution,
    saveDocument: defaultSave,
    writeClipboard: (text, opts) => defaultCommands.writeTextToClipboard(text, opts),
    readClipboard: () => defaultCommands.readTextFromClipboard(),
    kind: blockKind
  };
}

export class NotebookDocument {
  readonly documentId: string;
  readonly data: NotebookDocumentData;
  readonly state: GettableWritable<NotebookDocumentState>;
  /** Set while the execution queue of this document is being worked off. */
  queueWorking = false;
  /** Set once its session ended: a run that ends after that has no queue left to sweep. */
  deinitialized = false;
  private readonly deps: NotebookDocumentDeps;
  private saveTimer: ReturnType<typeof setTimeout> | undefined;

  private constructor(documentId: string, data: NotebookDocumentData, deps: NotebookDocumentDeps) {
    this.documentId = documentId;
    this.data = data;
    this.deps = deps;
    this.state = gettableWritable<NotebookDocumentState>({ selectedBlockIds: new Set(), viewStates: new Map(), layout: data.layout });
  }

  /** Builds the object; view states are built in reading order without waiting for them. */
  static create(
    documentId: string,
    session: DocumentSession,
    workspace: Workspace,
    data: NotebookDocumentData,
    deps: NotebookDocumentDeps = defaultDocumentDeps()
  ): NotebookDocument {
    const doc = new NotebookDocument(documentId, data, deps);
    for (const cell of readingOrder(data.layout)) {
      const block = data.blocks[cell.nodeId];
      if (block) doc.buildViewState(block, { doc, session, workspace });
    }
    return doc;
  }

  get selectedBlockIds(): Set<string> {
    return this.state.value.selectedBlockIds;
  }

  getViewState<S = unknown>(nodeId: string): S | undefined {
    return this.state.value.viewStates.get(nodeId)?.state as S | undefined;
  }

  /** Input blocks of kind "dateRange", by result name. */
  get dateInputBlocks(): Record<string, DocumentInputAttrs> {
    const out: Record<string, DocumentInputAttrs> = {};
    for (const b of Object.values(this.data.blocks)) {
      if (b.type === 'input' && b.data.input.type === 'dateRange') out[b.data.resultName] = b.data;
    }
    return out;
  }

  /** The notebook's named results, by result name. */
  get queryResults(): Record<string, QueryResultStorageValue> {
    return getQueryResults(this.data);
  }

  /** Blocks in reading order (rows top to bottom, cells left to right). */
  blocksInReadingOrder(): Block[] {
    return readingOrder(this.data.layout)
      .map((c) => this.data.blocks[c.nodeId])
      .filter((b): b is Block => b !== undefined);
  }

  private buildViewState(block: Block, ctx: BlockContext, onReady?: (state: unknown) => void): void {
    const nodeId = block.nodeId;
    const loadingEntry: ViewStateEntry = { unsubscribe: async () => {}, loading: true };
    this.setViewState(nodeId, loadingEntry);
    void this.deps
      .kind(block.type)
      .makeViewState(block, ctx)
      .then((built) => {
        // A block deleted while its view state was built keeps no entry.
        if (this.state.value.viewStates.get(nodeId) !== loadingEntry) {
          void built.unsubscribe();
          return;
        }
        this.setViewState(nodeId, { unsubscribe: built.unsubscribe, loading: false, state: built.state });
        onReady?.(built.state);
      })
      .catch((e) => console.error(`The view state of block ${nodeId} could not be built`, e));
  }

  private setViewState(nodeId: string, entry: ViewStateEntry | undefined) {
    this.state.update((s) => {
      const viewStates = new Map(s.viewStates);
      if (entry) viewStates.set(nodeId, entry);
      else viewStates.delete(nodeId);
      return { ...s, viewStates };
    });
  }

  private publishLayout() {
    this.state.update((s) => ({ ...s, layout: this.data.layout }));
  }

  // ---- Saving ----

  async save(): Promise<void> {
    this.cancelPendingSave();
    try {
      await this.deps.saveDocument(this.documentId, this.data);
    } catch (e) {
      console.error('Saving the notebook failed', e);
    }
  }

  scheduleSave(): void {
    this.cancelPendingSave();
    this.saveTimer = setTimeout(() => {
      this.saveTimer = undefined;
      void this.save();
    }, SAVE_DEBOUNCE_MS);
  }

  private cancelPendingSave() {
    if (this.saveTimer !== undefined) clearTimeout(this.saveTimer);
    this.saveTimer = undefined;
  }

  /** Releases every view state (not awaited). */
  deinitialize(): void {
    this.deinitialized = true;
    for (const entry of this.state.value.viewStates.values()) void entry.unsubscribe();
  }

  // ---- Blocks ----

  async addSingleBlockRow(
    block: Block,
    anchor: RowAnchor | undefined,
    session: DocumentSession,
    workspace: Workspace,
    opts: AddBlockOpts = {}
  ): Promise<void> {
    const index = anchorIndex(this.data.layout, anchor);
    const ctx = { doc: this, session, workspace };
    this.data.blocks[block.nodeId] = block;
    this.data.layout.splice(index, 0, singleCellRow(block.nodeId, opts));
    this.publishLayout();
    this.buildViewState(block, ctx, () => {
      if (block.type === 'input') session.emitter.emit('inputBlocksChanged');
      opts.onInitialized?.();
    });
    await this.save();
  }

  addSingleBlockRowAtEnd(block: Block, session: DocumentSession, workspace: Workspace, opts: AddBlockOpts = {}) {
    return this.addSingleBlockRow(block, endAnchor(this.data.layout), session, workspace, opts);
  }

  async updateBlock(
    nodeId: string,
    session: DocumentSession,
    workspace: Workspace,
    update: (block: Block) => Block | false
  ): Promise<Block | undefined> {
    const stored = this.data.blocks[nodeId];
    if (!stored) return undefined;
    const next = update(structuredClone(stored));
    if (next === false) return undefined;
    this.data.blocks[nodeId] = next;
    await this.deps.kind(next.type).afterUpdate?.(next, { doc: this, session, workspace }, stored);
    this.scheduleSave();
    return next;
  }

  async deleteBlock(nodeId: string): Promise<{ nodeIdToFocus?: string }> {
    if (!findCell(this.data.layout, nodeId)) throw new Error(`Block ${nodeId} is not in the layout`);
    await this.state.value.viewStates.get(nodeId)?.unsubscribe();
    // Read after the release: a view may store what it still had pending (a preview file).
    const block = this.data.blocks[nodeId];
    if (block) await this.deps.kind(block.type).cleanUp?.(block);
    delete this.data.blocks[nodeId];
    this.state.update((s) => {
      const selectedBlockIds = new Set(s.selectedBlockIds);
      selectedBlockIds.delete(nodeId);
      const viewStates = new Map(s.viewStates);
      viewStates.delete(nodeId);
      return { ...s, selectedBlockIds, viewStates };
    });
    const focus = removeCell(this.data.layout, nodeId);
    this.publishLayout();
    this.scheduleSave();
    return focus;
  }

  // ---- Layout ----

  /** Replaces a row's cells; an empty list removes the row. */
  updateRowLayout(rowId: string, cols: LayoutCell[], opts: { dontSave?: boolean } = {}): void {
    const i = rowIndex(this.data.layout, rowId);
    if (cols.length === 0) this.data.layout.splice(i, 1);
    else this.data.layout[i] = { rowId, cols };
    this.layoutChanged(opts);
  }

  addLayoutRow(row: LayoutRow, anchor: RowAnchor, opts: { dontSave?: boolean } = {}): void {
    this.data.layout.splice(anchorIndex(this.data.layout, anchor), 0, row);
    this.layoutChanged(opts);
  }

  moveRow(rowId: string, anchor: RowAnchor, opts: { dontSave?: boolean } = {}): void {
    moveRow(this.data.layout, rowId, anchor);
    this.layoutChanged(opts);
  }

  private layoutChanged(opts: { dontSave?: boolean }) {
    this.publishLayout();
    if (!opts.dontSave) this.scheduleSave();
  }

  // ---- Selection and navigation ----

  selectBlock(nodeId: string, session: DocumentSession, workspace?: Workspace): void {
    this.state.update((s) => ({ ...s, selectedBlockIds: new Set([nodeId]) }));
    const block = this.data.blocks[nodeId];
    if (block && workspace) this.deps.kind(block.type).onSelect?.(block, { doc: this, session, workspace });
  }

  private selectNeighbour(direction: 'previous' | 'next', opts: { nodeId?: string; emitter: FocusEmitter }) {
    const from = opts.nodeId ?? [...this.selectedBlockIds][0];
    let target: string | undefined;
    if (from === undefined) target = direction === 'next' ? readingOrder(this.data.layout)[0]?.nodeId : undefined;
    else target = neighbour(this.data.layout, from, direction);
    if (target === undefined) return undefined;
    this.state.update((s) => ({ ...s, selectedBlockIds: new Set([target]) }));
    opts.emitter.emit('focusBlockWrapper', { blockId: target });
    return target;
  }

  selectPreviousBlock(opts: { nodeId?: string; emitter: FocusEmitter }): string | undefined {
    return this.selectNeighbour('previous', opts);
  }

  selectNextBlock(opts: { nodeId?: string; emitter: FocusEmitter }): string | undefined {
    return this.selectNeighbour('next', opts);
  }

  // ---- Execution ----

  private async ctx(session: DocumentSession, workspace: Workspace): Promise<[BlockContext, ExecutionDeps]> {
    const deps = await (this.deps.execution ?? defaultExecution)();
    return [{ doc: this, session, workspace }, deps];
  }

  async runAllBlocks(session: DocumentSession, workspace: Workspace) {
    const [ctx, deps] = await this.ctx(session, workspace);
    return execution.runAllBlocks(this, ctx, deps);
  }

  async enqueueBlockExecution(nodeId: string, session: DocumentSession, workspace: Workspace, extraData?: Record<string, unknown>) {
    const [ctx, deps] = await this.ctx(session, workspace);
    return execution.enqueueBlockExecution(this, ctx, nodeId, deps, extraData);
  }

  async enqueueActiveBlockExecution(session: DocumentSession, workspace: Workspace) {
    const selected = [...this.selectedBlockIds][0];
    if (selected !== undefined) await this.enqueueBlockExecution(selected, session, workspace);
  }

  async cancelBlockExecution(nodeId: string, session: DocumentSession, workspace: Workspace) {
    const [ctx, deps] = await this.ctx(session, workspace);
    return execution.cancelBlockExecution(this, ctx, nodeId, deps);
  }

  async cancelAllBlockExecutions(session: DocumentSession, workspace: Workspace) {
    const [ctx, deps] = await this.ctx(session, workspace);
    return execution.cancelAllBlockExecutions(this, ctx, deps);
  }

  async ensureRuntime(session: DocumentSession, workspace: Workspace) {
    const [, deps] = await this.ctx(session, workspace);
    return deps.maybeStartRuntime(session, this);
  }

  /** The session has a new session database: blocks on the old one move to it. */
  sessionDbChanged(session: DocumentSession, workspace: Workspace): void {
    for (const block of this.blocksInReadingOrder()) this.deps.kind(block.type).sessionDbChanged?.(block, { doc: this, session, workspace });
  }

  /** Queues every data-table block that shows an entity of the committed connection. */
  async rerunDataTaleBlocksOfConn(connection: { connId: string; isSessionDb: boolean }, session: DocumentSession, workspace: Workspace) {
    const ctx = { doc: this, session, workspace };
    for (const block of this.blocksInReadingOrder()) {
      if (block.type !== 'dataTable') continue;
      if (this.deps.kind(block.type).showsEntityOf?.(block, connection.connId, connection.isSessionDb, ctx)) {
        await this.enqueueBlockExecution(block.nodeId, session, workspace);
      }
    }
  }

  // ---- Clipboard ----

  private copyData(nodeId: string): BlockCopyData | undefined {
    const block = this.data.blocks[nodeId];
    const at = findCell(this.data.layout, nodeId);
    if (!block || !at) return undefined;
    return blockCopyData(block, this.data.layout[at.row].cols[at.col]);
  }

  async copyBlockDataToClipboard(nodeId: string): Promise<void> {
    const data = this.copyData(nodeId);
    if (!data) return;
    await this.deps.writeClipboard(JSON.stringify(data), {
      successTitle: 'Copied block to clipboard',
      successDetail: 'Use Ctrl/Cmd + V to paste in any notebook',
      duration: 6000
    });
  }

  /** Adds a block made from a payload: a new node id, free names, placed after `afterNodeId`'s row or the selection's. */
  private async createFromCopyData(
    payload: BlockCopyData,
    session: DocumentSession,
    workspace: Workspace,
    afterNodeId?: string
  ): Promise<string> {
    const block = structuredClone(payload.block);
    block.nodeId = randomId();
    if ((block.type === 'sql' || block.type === 'dataTable') && block.data.resultName && usedResultNames(this.data).has(block.data.resultName)) {
      block.data.resultName = defaultResultName(this.data);
    }
    if (usedBlockNames(this.data).has(block.data.blockName)) block.data.blockName = `Copy of ${block.data.blockName}`;
    const selected = this.selectedBlockIds.size === 1 ? [...this.selectedBlockIds][0] : undefined;
    const after = afterNodeId ?? selected;
    const at = after !== undefined ? findCell(this.data.layout, after) : undefined;
    const anchor = at ? { afterRowId: this.data.layout[at.row].rowId } : endAnchor(this.data.layout);
    await this.addSingleBlockRow(block, anchor, session, workspace, {
      colStart: payload.layout?.colStart,
      colEnd: payload.layout?.colEnd
    });
    return block.nodeId;
  }

  async duplicateBlock(nodeId: string, session: DocumentSession, workspace: Workspace): Promise<Result<{ nodeId: string }>> {
    const data = this.copyData(nodeId);
    if (!data) return err(`Block ${nodeId} not found`);
    try {
      return ok({ nodeId: await this.createFromCopyData(data, session, workspace, nodeId) });
    } catch (e) {
      return err(e instanceof Error ? e.message : String(e));
    }
  }

  async tryPasteBlockFromClipboard(session: DocumentSession, workspace: Workspace): Promise<{ handled: boolean }> {
    let text: string;
    try {
      text = await this.deps.readClipboard();
    } catch (e) {
      console.debug('The clipboard could not be read', e);
      return { handled: false };
    }
    const payload = parseBlockCopyData(text);
    if (!payload) return { handled: false };
    await this.createFromCopyData(payload, session, workspace);
    return { handled: true };
  }
}
