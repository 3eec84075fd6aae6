// Text blocks: no run; their tree is stored as the editor reports it.
import type { BlockKind } from '../block-kinds';
import { makeBlockViewState, syncBlockViewState } from '../block-view-state';

export const richTextKind: BlockKind = {
  async makeViewState(block) {
    return makeBlockViewState(block);
  },
  async afterUpdate(block, ctx) {
    syncBlockViewState(ctx.doc, block);
  }
};
