// The view state every block kind of the screen starts from: the block's
// stored data record and its metadata (kind, node id, last run), each a store
// the components read. Edits go through the document's `updateBlock`
// (which saves them); the kinds' update hook puts the stored block back into
// the store, so the screen shows what the document holds.
import { gettableWritable, type GettableWritable } from '../gettable-stores';
import type { BlockContext, BuiltViewState } from './block-kinds';
import type { Block } from './notebook-types';
import type { NotebookDocument } from './notebook-document';

/** A block without its data record: what it is and when it last ran. */
export type BlockMeta<B extends Block = Block> = Omit<B, 'data'>;

export interface BlockViewState<B extends Block = Block> {
  blockData: GettableWritable<B['data']>;
  blockMeta: GettableWritable<BlockMeta<B>>;
}

function splitBlock<B extends Block>(block: B): { data: B['data']; meta: BlockMeta<B> } {
  const { data, ...meta } = structuredClone(block);
  return { data, meta };
}

export function makeBlockViewState<B extends Block, X extends object = object>(block: B, extra?: X): BuiltViewState<BlockViewState<B> & X> {
  const { data, meta } = splitBlock(block);
  return { state: { blockData: gettableWritable(data), blockMeta: gettableWritable(meta), ...(extra as X) }, unsubscribe: async () => {} };
}

/** The block a view state shows, put back together from its data and metadata. */
export function viewStateBlock<B extends Block>(view: BlockViewState<B>): B {
  return { ...view.blockMeta.value, data: view.blockData.value } as B;
}

/** Shows the stored block in its view state. */
export function syncBlockViewState(doc: NotebookDocument, block: Block): void {
  const view = doc.getViewState<BlockViewState>(block.nodeId);
  if (!view) return;
  const { data, meta } = splitBlock(block);
  view.blockMeta.set(meta);
  view.blockData.set(data);
}

/** Edits a block of the document in place; `edit` returning false leaves it unchanged. */
export function editBlock<B extends Block>(ctx: BlockContext, nodeId: string, edit: (block: B) => void | false): Promise<Block | undefined> {
  return ctx.doc.updateBlock(nodeId, ctx.session, ctx.workspace, (b) => (edit(b as B) === false ? false : b));
}
