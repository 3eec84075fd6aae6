// The view state every block kind of the screen starts from: the block as a
// store the components read. Edits go through the document's `updateBlock`
// (which saves them); the kinds' update hook puts the stored block back into
// the store, so the screen shows what the document holds.
import { gettableWritable, type GettableWritable } from '../gettable-stores';
import type { BlockContext, BuiltViewState } from './block-kinds';
import type { Block } from './notebook-types';
import type { NotebookDocument } from './notebook-document';

export interface BlockViewState<B extends Block = Block> {
  block: GettableWritable<B>;
}

export function makeBlockViewState<B extends Block, X extends object = object>(block: B, extra?: X): BuiltViewState<BlockViewState<B> & X> {
  return { state: { block: gettableWritable(structuredClone(block)), ...(extra as X) }, unsubscribe: async () => {} };
}

/** Shows the stored block in its view state. */
export function syncBlockViewState(doc: NotebookDocument, block: Block): void {
  doc.getViewState<BlockViewState>(block.nodeId)?.block.set(structuredClone(block));
}

/** Edits a block of the document in place; `edit` returning false leaves it unchanged. */
export function editBlock<B extends Block>(ctx: BlockContext, nodeId: string, edit: (block: B) => void | false): Promise<Block | undefined> {
  return ctx.doc.updateBlock(nodeId, ctx.session, ctx.workspace, (b) => (edit(b as B) === false ? false : b));
}
