// The execution queue of a notebook: blocks run one at a time in the order
// they were queued; the runtime is prepared before each; a run that does not
// succeed sweeps the rest of the queue into "error". Cancelling a running
// block empties the queue; cancelling a queued one removes it and what
// follows it.
import type { Workspace } from '../../components/connections/connections-store';
import type { BlockContext, BlockKind, BlockRunOutcome } from './block-kinds';
import type { DocumentSession, ExecutionQueueEntry } from './document-session-types';
import { blockExecutionState, isExecutableBlockType, setBlockExecutionState, type Block, type BlockExecutionState } from './notebook-types';
import type { NotebookDocument } from './notebook-document';

export interface ExecutionDeps {
  enqueueCellExecutions(sessionId: string, entries: ExecutionQueueEntry[]): void;
  dequeueFirst(sessionId: string): ExecutionQueueEntry | undefined;
  cancelQueuedExecutions(sessionId: string, opts?: { startingAtNodeId?: string }): string[];
  maybeStartRuntime(session: DocumentSession, doc: NotebookDocument, retry?: boolean): Promise<{ ok: boolean }>;
  notice(text: string, duration: number): void;
  kind(type: Block['type']): BlockKind;
  now(): Date;
}

async function setState(doc: NotebookDocument, ctx: BlockContext, nodeId: string, state: BlockExecutionState) {
  await doc.updateBlock(nodeId, ctx.session, ctx.workspace, (b) => {
    setBlockExecutionState(b, state);
    return b;
  });
}

async function runOne(doc: NotebookDocument, ctx: BlockContext, entry: ExecutionQueueEntry, deps: ExecutionDeps): Promise<BlockRunOutcome> {
  const prepared = await deps.maybeStartRuntime(ctx.session, doc);
  if (!prepared.ok) {
    await setState(doc, ctx, entry.nodeId, 'none');
    return 'error';
  }
  const block = doc.data.blocks[entry.nodeId];
  if (!block) return 'abort';
  const startedAt = deps.now().toISOString();
  const kind = deps.kind(block.type);
  const ready = doc.state.value.viewStates.get(entry.nodeId);
  let outcome: BlockRunOutcome;
  try {
    outcome = !ready || ready.loading || !kind.run ? 'abort' : await kind.run(block, ctx, entry.extraData);
  } catch (e) {
    console.error(`Block ${entry.nodeId} failed to run`, e);
    outcome = 'error';
  }
  if (outcome === 'unprepared') return outcome;
  const endedAt = deps.now().toISOString();
  await doc.updateBlock(entry.nodeId, ctx.session, ctx.workspace, (b) => {
    b.lastExecutionStartedAt = startedAt;
    b.lastExecutionEndedAt = endedAt;
    b.lastExecutionSessionId = ctx.session.sessionId;
    return b;
  });
  return outcome;
}

/** Works the session's queue off; starting it while it works does nothing. */
export async function workQueue(doc: NotebookDocument, ctx: BlockContext, deps: ExecutionDeps): Promise<void> {
  if (doc.queueWorking) return;
  doc.queueWorking = true;
  try {
    for (;;) {
      const entry = deps.dequeueFirst(ctx.session.sessionId);
      if (!entry) return;
      const outcome = await runOne(doc, ctx, entry, deps);
      if (doc.deinitialized) return;
      if (outcome !== 'success') {
        for (const nodeId of deps.cancelQueuedExecutions(ctx.session.sessionId)) await setState(doc, ctx, nodeId, 'error');
        return;
      }
    }
  } finally {
    doc.queueWorking = false;
  }
}

export async function enqueueBlockExecution(
  doc: NotebookDocument,
  ctx: BlockContext,
  nodeId: string,
  deps: ExecutionDeps,
  extraData?: Record<string, unknown>
): Promise<void> {
  await enqueueOnly(doc, ctx, nodeId, deps, extraData);
  void workQueue(doc, ctx, deps);
}

async function enqueueOnly(doc: NotebookDocument, ctx: BlockContext, nodeId: string, deps: ExecutionDeps, extraData?: Record<string, unknown>) {
  const block = doc.data.blocks[nodeId];
  if (!block) {
    console.warn(`Cannot run unknown block ${nodeId}`);
    return;
  }
  if (!isExecutableBlockType(block.type)) return;
  const state = blockExecutionState(block);
  if (state === 'running' || state === 'queued') {
    deps.notice('Already running.', 3000);
    return;
  }
  await setState(doc, ctx, nodeId, 'queued');
  deps.enqueueCellExecutions(ctx.session.sessionId, [{ nodeId, extraData }]);
}

/** Queues every executable block in reading order, then works the queue. */
export async function runAllBlocks(doc: NotebookDocument, ctx: BlockContext, deps: ExecutionDeps): Promise<void> {
  for (const block of doc.blocksInReadingOrder()) await enqueueOnly(doc, ctx, block.nodeId, deps);
  void workQueue(doc, ctx, deps);
}

export async function cancelBlockExecution(doc: NotebookDocument, ctx: BlockContext, nodeId: string, deps: ExecutionDeps): Promise<void> {
  const block = doc.data.blocks[nodeId];
  if (!block) return;
  if (blockExecutionState(block) === 'running') {
    await deps.kind(block.type).cancel?.(block, ctx);
    for (const id of deps.cancelQueuedExecutions(ctx.session.sessionId)) await setState(doc, ctx, id, 'none');
    return;
  }
  for (const id of deps.cancelQueuedExecutions(ctx.session.sessionId, { startingAtNodeId: nodeId })) {
    if (id !== nodeId) await setState(doc, ctx, id, 'none');
  }
  await setState(doc, ctx, nodeId, 'none');
}

/** Cancels every running block (without waiting) and empties the queue. */
export async function cancelAllBlockExecutions(doc: NotebookDocument, ctx: BlockContext, deps: ExecutionDeps): Promise<void> {
  for (const block of doc.blocksInReadingOrder()) {
    if (blockExecutionState(block) === 'running') void deps.kind(block.type).cancel?.(block, ctx);
  }
  for (const id of deps.cancelQueuedExecutions(ctx.session.sessionId)) await setState(doc, ctx, id, 'none');
}

/** Stored "running" and "queued" states of a notebook opened anew are stale: they become "none". */
export function resetExecutionStates(blocks: Record<string, Block>): boolean {
  let changed = false;
  for (const block of Object.values(blocks)) {
    const state = blockExecutionState(block);
    if (state === 'running' || state === 'queued') {
      setBlockExecutionState(block, 'none');
      changed = true;
    }
  }
  return changed;
}

export type { Workspace };
