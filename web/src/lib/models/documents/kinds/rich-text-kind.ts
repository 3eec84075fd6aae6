// Text blocks: no run; their tree is stored as the editor reports it.
import { gettableWritable, type GettableWritable } from '../../gettable-stores';
import { releaseEditorData } from '../../editor/editor-data';
import type { BlockKind, BuiltViewState } from '../block-kinds';
import { showStoredBlock, splitBlock, type BlockMeta } from '../block-view-state';
import type { RichTextBlock, RichTextBlockAttrs } from '../notebook-types';

export interface RichTextClientState {
  /** The Markdown editor's model while a suggested change is shown. */
  editorData?: unknown;
}

export interface RichTextViewState {
  blockData: GettableWritable<Pick<RichTextBlockAttrs, 'content' | 'blockName'>>;
  client: RichTextClientState;
  blockMeta: GettableWritable<BlockMeta<RichTextBlock>>;
}

const shownData = (data: RichTextBlockAttrs) => ({ content: data.content, blockName: data.blockName });

export const richTextKind: BlockKind = {
  async makeViewState(block): Promise<BuiltViewState<RichTextViewState>> {
    const { data, meta } = splitBlock(block as RichTextBlock);
    const client: RichTextClientState = {};
    const state = { blockData: gettableWritable(shownData(data)), client, blockMeta: gettableWritable(meta) };
    return { state, unsubscribe: async () => releaseEditorData(client.editorData) };
  },
  async afterUpdate(block, ctx) {
    showStoredBlock(ctx, block as RichTextBlock, (view: RichTextViewState, data) => view.blockData.set(shownData(data)));
  }
};
