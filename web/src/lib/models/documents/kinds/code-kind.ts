// Python blocks: a run switches a lite notebook to a kernel, prepares it,
// executes the code under the block's message id and turns the kernel's
// messages into the block's output. A Python exception is output, not a
// failed run; a kernel that could not run the code is. The block's state
// ends as its run did: "success" or "error" ("none" when cancelled).
import { crashReporter } from '../../crash-reporting';
import { showErrorModal } from '../../global-modals';
import type { VeltraneResult } from '../../result';
import type { BlockContext, BlockKind, BlockRunOutcome } from '../block-kinds';
import { releaseEditorData } from '../../editor/editor-data';
import { gettableWritable, type GettableWritable } from '../../gettable-stores';
import { editBlock, showStoredBlock, splitBlock, type BlockMeta } from '../block-view-state';
import { applyIoPubMessage, type IoPubMessage } from '../code-output';
import type { CodeBlock } from '../notebook-types';
import type { InputDocument } from '../../ai/input-document';
import { codeBlockMessageId, codeBlockOfMessageId } from '../document-sessions';

export interface CodeClientState {
  /** The editor's text model while the block is off screen. */
  editorData?: unknown;
  /** The assistant input's text and visibility, kept while the block is drawn anew. */
  aiInputValue?: InputDocument;
  aiInputVisible: boolean;
}

/** A code block's view state: its record, the editor's and assistant input's state, its metadata. */
export interface CodeViewState {
  persisted: GettableWritable<CodeBlock['data']>;
  client: CodeClientState;
  blockMeta: GettableWritable<BlockMeta<CodeBlock>>;
}

/** A message of the kernel as routed to the block (the IoPub ones carry output). */
export type CodeBlockMessage = { IoPub: IoPubMessage } | { Shell: unknown } | null;

/** What a code run needs of the session's runtime; the sessions feature provides it. */
export interface CodeRunHooks {
  /** Switches a lite session to the Python runtime of the last used interpreter. */
  switchToPython(ctx: BlockContext): Promise<void>;
  /** Prepares the runtime (checks, start, variables); false when it could not. */
  prepareRuntime(ctx: BlockContext): Promise<boolean>;
  execute(
    ctx: BlockContext,
    args: { code: string; msgId: string; onMessage: (m: CodeBlockMessage) => void }
  ): Promise<VeltraneResult<unknown>>;
  interrupt(ctx: BlockContext): Promise<void>;
  /** After a run the kernel answered: the session database's entities and the kernel's dataframes are read again. */
  afterRun(ctx: BlockContext): Promise<void>;
}

let hooks: CodeRunHooks | undefined;
export function setCodeRunHooks(next: CodeRunHooks): void {
  hooks = next;
}

// The message id of each block's current run: output of any other run is dropped.
const currentRuns = new Map<string, string>();

/** Applies one routed kernel message to the block it belongs to (output of its current run only). */
export async function handleCodeBlockMessage(ctx: BlockContext, msgId: string, message: CodeBlockMessage): Promise<void> {
  const nodeId = codeBlockOfMessageId(msgId);
  if (!nodeId || currentRuns.get(nodeId) !== msgId || !message || !('IoPub' in message)) return;
  let unsupported: string | undefined;
  await editBlock<CodeBlock>(ctx, nodeId, (b) => {
    const r = applyIoPubMessage(b.data, message.IoPub);
    unsupported = r.unsupported;
    if (r.state === b.data) return false;
    Object.assign(b.data, r.state);
  });
  if (unsupported) crashReporter.captureMessage(unsupported);
}

export async function executeCodeBlock(block: CodeBlock, ctx: BlockContext): Promise<BlockRunOutcome> {
  try {
    return await runCodeBlock(block, ctx);
  } catch (e) {
    // Whatever broke, the block does not stay "running".
    await editBlock<CodeBlock>(ctx, block.nodeId, (b) => (b.data.executionState === 'running' ? void (b.data.executionState = 'none') : false));
    throw e;
  }
}

async function runCodeBlock(block: CodeBlock, ctx: BlockContext): Promise<BlockRunOutcome> {
  const nodeId = block.nodeId;
  await editBlock<CodeBlock>(ctx, nodeId, (b) => {
    delete b.data.streamingOutput;
    delete b.data.streamingOutputTruncated;
    delete b.data.resultOutput;
    delete b.data.error;
    b.data.executionState = 'running';
  });
  // Every run ends in "none"; the outcome says how it went. A cancelled run
  // was set to "none" already.
  const settle = () =>
    editBlock<CodeBlock>(ctx, nodeId, (b) => {
      if (b.data.executionState !== 'running') return false;
      b.data.executionState = 'none';
    });
  if (!hooks) throw new Error('The code block run hooks are not installed');
  if (ctx.session.runtime.type === 'lite') await hooks.switchToPython(ctx);
  if (!(await hooks.prepareRuntime(ctx))) {
    await settle();
    return 'unprepared';
  }
  const msgId = codeBlockMessageId(nodeId);
  currentRuns.set(nodeId, msgId);
  const code = (ctx.doc.data.blocks[nodeId] as CodeBlock | undefined)?.data.content ?? block.data.content;
  const r = await hooks.execute(ctx, { code, msgId, onMessage: (m) => void handleCodeBlockMessage(ctx, msgId, m) });
  if (!r.ok) {
    await settle();
    // A runtime stopped on purpose ends the run silently; every other failure is shown.
    if (r.error.message !== 'Cell execution terminated') showErrorModal(r.error.message);
    return 'error';
  }
  await settle();
  await hooks.afterRun(ctx);
  return 'success';
}

/** Running and cancelling a code block. */
export const codeViewLogic = {
  execute: executeCodeBlock,
  /** A running kernel is interrupted; the block is idle at once. */
  async cancelExecution(block: CodeBlock, ctx: BlockContext): Promise<void> {
    if (ctx.session.runtime.type === 'python' && ctx.session.runtime.state === 'running') await hooks?.interrupt(ctx);
    await editBlock<CodeBlock>(ctx, block.nodeId, (b) => void (b.data.executionState = 'none'));
  }
};

export const codeKind: BlockKind = {
  async makeViewState(block) {
    const { data, meta } = splitBlock(block as CodeBlock);
    const client: CodeClientState = { aiInputVisible: false };
    const state: CodeViewState = { persisted: gettableWritable(data), client, blockMeta: gettableWritable(meta) };
    // The block's editor text model goes with its view (block deleted, session ended).
    return { state, unsubscribe: async () => releaseEditorData(client.editorData) };
  },
  async afterUpdate(block, ctx) {
    showStoredBlock(ctx, block as CodeBlock, (view: CodeViewState, data) => view.persisted.set(data));
  },
  run: (block, ctx) => codeViewLogic.execute(block as CodeBlock, ctx),
  cancel: (block, ctx) => codeViewLogic.cancelExecution(block as CodeBlock, ctx)
};
