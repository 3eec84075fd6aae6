// What a block's component offers the assistant while it is shown: taking an
// applied answer, taking a proposed input block, and toggling its inline
// input. The screen hands each assistant event to the block it names, once
// that block's component exists.
import { showToast } from '../toasts';
import type { NotebookAiEdit } from '../ai/apply-in-workspace';
import type { InputBlockProposal } from '../ai/input-block-proposal';
import type { DataTableAiCompletion } from '../views/data-table/table-comparison';
import type { BlockType } from './notebook-types';
import { waitForValue } from './notebook-apply';

export const BLOCK_WAIT_POLL_MS = 100;
export const BLOCK_WAIT_TIMEOUT_MS = 20_000;

export interface BlockAssistant {
  kind: BlockType;
  applyAiEdit?(edit: NotebookAiEdit): void;
  applyInputBlockEdit?(proposal: InputBlockProposal, skipConfirmation: boolean): void;
  applyDataTableEdit?(proposal: DataTableAiCompletion, skipConfirmation: boolean): void;
  toggleAiInput?(): void;
}

/** The block kind an edit event is meant for. */
export const editKind: Record<NotebookAiEdit['type'], BlockType> = { notebookSql: 'sql', notebookCode: 'code', notebookRichText: 'richText' };

/**
 * Waits for the block's component, brings it into view and hands it the
 * proposal when its kind matches; otherwise the user is told it failed.
 */
export async function deliverToBlock(args: {
  blockId: string;
  kind: BlockType;
  find(blockId: string): BlockAssistant | undefined;
  scrollIntoView(blockId: string): void;
  deliver(block: BlockAssistant): boolean;
  intervalMs?: number;
  timeoutMs?: number;
}): Promise<void> {
  const block = await waitForValue(() => args.find(args.blockId), args.intervalMs ?? BLOCK_WAIT_POLL_MS, args.timeoutMs ?? BLOCK_WAIT_TIMEOUT_MS);
  if (!block) return void showToast('error', 'Apply failed', { description: 'Timeout waiting for block to initialize' });
  args.scrollIntoView(args.blockId);
  if (block.kind !== args.kind || !args.deliver(block)) showToast('error', 'Apply failed');
}
