// Input blocks: their value becomes a variable of the runtime under the
// block's result name; a rename replaces the old variable.
import type { DateRangeBase } from '@veltrane/shared';
import { gettableWritable } from '../../gettable-stores';
import { sameJson } from '../../helpers';
import type { BlockContext, BlockKind, BlockRunOutcome, BuiltViewState } from '../block-kinds';
import { editBlock, showStoredBlock, splitBlock, type BlockViewState } from '../block-view-state';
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

/** An input block's view state: its whole record and its metadata. */
export type InputViewState = BlockViewState<InputBlock>;

/**
 * Stores a new variable name, normalised, in the block's view state; says
 * which name the runtime's variable replaces, or nothing when the name stays.
 */
export function updateDocumentInputResultName(newName: string, state: InputViewState): { inputNameToReplace: string } | undefined {
  const resultName = normalizeVariableName(newName);
  const old = state.blockData.value.resultName;
  if (!resultName || resultName === old) return undefined;
  state.blockData.update((d) => ({ ...d, resultName }));
  return { inputNameToReplace: old };
}

/** Stores an assistant's proposal in the block: the name normalised (a rename replaces the old variable), the label, the input. */
export function acceptInputBlockAiGeneration(state: InputViewState, proposal: InputBlockProposal): { inputNameToReplace?: string } {
  const rename = proposal.resultName ? updateDocumentInputResultName(proposal.resultName, state) : undefined;
  state.blockData.update((d) => ({ ...d, ...(proposal.blockName ? { blockName: proposal.blockName } : {}), input: structuredClone(proposal.input) }));
  return rename ?? {};
}

/** The view state over the stored record; a change of its record is stored through `updateBlock`. */
function initializeInputBlockViewState(block: InputBlock, ctx: BlockContext): BuiltViewState<InputViewState> {
  const { data, meta } = splitBlock(block);
  const state: InputViewState = { blockData: gettableWritable(data), blockMeta: gettableWritable(meta) };
  const unsubscribe = state.blockData.subscribe((d) => {
    const stored = ctx.doc.data.blocks[block.nodeId] as InputBlock | undefined;
    if (stored && !sameJson(stored.data, d)) void editBlock<InputBlock>(ctx, block.nodeId, (b) => void (b.data = structuredClone(d)));
  });
  return { state, unsubscribe: async () => unsubscribe() };
}

export const inputKind: BlockKind = {
  async makeViewState(block, ctx) {
    return initializeInputBlockViewState(block as InputBlock, ctx);
  },
  async afterUpdate(block, ctx) {
    showStoredBlock(ctx, block as InputBlock, (view: InputViewState, data) => view.blockData.set(data));
    ctx.session.emitter.emit('inputBlocksChanged');
  },
  run(block, ctx, extraData) {
    return executeDocumentInputBlock(block as InputBlock, ctx, extraData);
  }
};
