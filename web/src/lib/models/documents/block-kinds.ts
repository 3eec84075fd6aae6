// What each kind of block adds to the document model: its view state, the
// hook after an update, the clean-up when it is deleted, what selecting it
// does, and how it runs and is cancelled. The kinds register themselves; a
// kind that has not registered gets a view state holding only its block.
import type { Workspace } from '../../components/connections/connections-store';
import type { DocumentSession } from './document-session-types';
import type { Block, BlockType } from './notebook-types';
import type { NotebookDocument } from './notebook-document';

export interface BlockContext {
  doc: NotebookDocument;
  session: DocumentSession;
  workspace: Workspace;
}

/**
 * What a block's run ended with; anything but "success" stops the queue.
 * "unprepared": the runtime the kind prepares itself could not be made ready,
 * so nothing ran and no run is recorded.
 */
export type BlockRunOutcome = 'success' | 'error' | 'abort' | 'unprepared';

export interface BuiltViewState<S = unknown> {
  state: S;
  /** Releases the view state's subscriptions; awaited before a block is deleted. */
  unsubscribe: () => Promise<void>;
}

export interface BlockKind {
  makeViewState(block: Block, ctx: BlockContext): Promise<BuiltViewState>;
  /** Runs after every change of the stored block; `previous` is the record it replaced. */
  afterUpdate?(block: Block, ctx: BlockContext, previous: Block): Promise<void>;
  /** Removes what the block owns outside the document (its result and preview files). */
  cleanUp?(block: Block): Promise<void>;
  onSelect?(block: Block, ctx: BlockContext): void;
  /** Runs the block; absent for kinds that never run. */
  run?(block: Block, ctx: BlockContext, extraData?: Record<string, unknown>): Promise<BlockRunOutcome>;
  cancel?(block: Block, ctx: BlockContext): Promise<void>;
  /** Whether the block shows an entity of this connection (re-run after its edits are committed). */
  showsEntityOf?(block: Block, connId: string, isSessionDb: boolean, ctx: BlockContext): boolean;
  /** The session has a new session database: blocks on the old one move to it. */
  sessionDbChanged?(block: Block, ctx: BlockContext): void;
}

const kinds = new Map<BlockType, BlockKind>();

const plainKind: BlockKind = {
  async makeViewState(block) {
    return { state: { block }, unsubscribe: async () => {} };
  }
};

export function registerBlockKind(type: BlockType, kind: BlockKind): void {
  kinds.set(type, kind);
}

export function blockKind(type: BlockType): BlockKind {
  return kinds.get(type) ?? plainKind;
}
