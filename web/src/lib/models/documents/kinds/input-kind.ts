// Input blocks: their value becomes a variable of the runtime under the
// block's result name; a rename replaces the old variable.
import type { DateRangeBase } from '@veltrane/shared';
import type { BlockContext, BlockKind, BlockRunOutcome } from '../block-kinds';
import { editBlock, makeBlockViewState, syncBlockViewState } from '../block-view-state';
import { normalizeVariableName } from '../block-names';
import { inputRuntimeValue, notebookVariables } from '../notebook-variables';
import type { InputBlock } from '../notebook-types';
import type { InputBlockProposal } from '../../ai/input-block-proposal';

export async function executeDocumentInputBlock(
  block: InputBlock,
  ctx: BlockContext,
  extraData?: Record<string, unknown>,
  variables: Pick<typeof notebookVariables, 'provideInputInRuntime'> = notebookVariables
): Promise<BlockRunOutcome> {
  await editBlock<InputBlock>(ctx, block.nodeId, (b) => void (b.data.executionState = 'running'));
  const value = inputRuntimeValue(block.data.input);
  const toReplace = typeof extraData?.inputNameToReplace === 'string' ? extraData.inputNameToReplace : undefined;
  // The answer is not checked: a variable that could not be made shows up where it is used.
  await variables.provideInputInRuntime({ session: ctx.session, input: block.data, inputNameToReplace: toReplace });
  await editBlock<InputBlock>(ctx, block.nodeId, (b) => {
    if (b.data.input.type === 'dateRange') {
      const range = value as { start: string; end: string };
      if ((b.data.input.value as DateRangeBase).type === 'none') delete b.data.input.computedValue;
      else b.data.input.computedValue = { start: range.start, end: range.end };
    }
    b.data.executionState = 'success';
  });
  return 'success';
}

/** A new variable name, normalised; the old name to replace when it changed. */
export function updateDocumentInputResultName(newName: string, block: InputBlock): { resultName: string; inputNameToReplace: string } | undefined {
  const resultName = normalizeVariableName(newName);
  if (!resultName || resultName === block.data.resultName) return undefined;
  return { resultName, inputNameToReplace: block.data.resultName };
}

/** Stores an assistant's proposal in the block: the name normalised (a rename replaces the old variable), the label, the input. */
export function acceptInputBlockAiGeneration(block: InputBlock, proposal: InputBlockProposal): { inputNameToReplace?: string } {
  const rename = proposal.resultName ? updateDocumentInputResultName(proposal.resultName, block) : undefined;
  if (rename) block.data.resultName = rename.resultName;
  if (proposal.blockName) block.data.blockName = proposal.blockName;
  block.data.input = structuredClone(proposal.input);
  return rename ? { inputNameToReplace: rename.inputNameToReplace } : {};
}

export const inputKind: BlockKind = {
  async makeViewState(block) {
    return makeBlockViewState(block);
  },
  async afterUpdate(block, ctx) {
    syncBlockViewState(ctx.doc, block);
    ctx.session.emitter.emit('inputBlocksChanged');
  },
  run(block, ctx, extraData) {
    return executeDocumentInputBlock(block as InputBlock, ctx, extraData);
  }
};
