// What the view states of every block kind share: the block's metadata
// (kind, node id, last run) as a store, and the split of a stored block into
// it and its data record. Each kind keeps the parts of its record it shows in
// stores of its own and puts the block back together from them. Edits go
// through the document's `updateBlock` (which saves them); the kinds' update
// hook puts the stored block back into the stores, so the screen shows what
// the document holds.
import type { GettableWritable } from '../gettable-stores';
import { sameJson } from '../helpers';
import type { BlockContext } from './block-kinds';
import type { Block } from './notebook-types';

/** A block without its data record: what it is and when it last ran. */
export type BlockMeta<B extends Block = Block> = Omit<B, 'data'>;

/** A view state whose whole data record is one store (input blocks). */
export interface BlockViewState<B extends Block = Block> {
  blockData: GettableWritable<B['data']>;
  blockMeta: GettableWritable<BlockMeta<B>>;
}

/** A copy of the stored block, split into its data record and its metadata. */
export function splitBlock<B extends Block>(block: B): { data: B['data']; meta: BlockMeta<B> } {
  const { data, ...meta } = structuredClone(block);
  return { data, meta };
}

/** The block a view state shows, put back together from its metadata and data record. */
export function joinBlock<B extends Block>(meta: BlockMeta<B>, data: B['data']): B {
  return { ...meta, data } as B;
}

/**
 * Shows a stored block in its view state, if it has one: its metadata, and
 * its data record through the kind's `showData`. Gives the view state.
 */
export function showStoredBlock<B extends Block, V extends { blockMeta: GettableWritable<BlockMeta<B>> }>(
  ctx: BlockContext,
  block: B,
  showData: (view: V, data: B['data']) => void
): V | undefined {
  const view = ctx.doc.getViewState<V>(block.nodeId);
  if (!view) return undefined;
  const { data, meta } = splitBlock(block);
  view.blockMeta.set(meta);
  showData(view, data);
  return view;
}

/** Sets a store to a stored value unless it holds an equal one already (a store's own edit coming back). */
export function setIfChanged<T>(store: GettableWritable<T>, value: T): void {
  if (!sameJson(store.value, value)) store.set(value);
}

/** Edits a block of the document in place; `edit` returning false leaves it unchanged. */
export function editBlock<B extends Block>(ctx: BlockContext, nodeId: string, edit: (block: B) => void | false): Promise<Block | undefined> {
  return ctx.doc.updateBlock(nodeId, ctx.session, ctx.workspace, (b) => (edit(b as B) === false ? false : b));
}
