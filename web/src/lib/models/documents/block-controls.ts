// What the screen hands every block's view: the actions of the block's frame
// and menu, bound to its node, and where it lives (document, session).
import type { BlockAssistant } from './block-assistant';
import type { BlockContext } from './block-kinds';

export interface BlockControls {
  nodeId: string;
  ctx: BlockContext;
  /** The tab's own client id. */
  clientId: string;
  enqueueExecution(extraData?: Record<string, unknown>): void;
  enqueueExecutionAndFocusNext(): void;
  cancelExecution(): void;
  selectBlock(): void;
  selectPreviousBlock(): void;
  selectNextBlock(): void;
  deleteBlock(): void;
  copyBlock(): void;
  duplicateBlock(): void;
  /** Registers what Enter on the selected block and the screen's focus requests move into. */
  registerEditorFocus(focus: () => void): void;
  /** Registers what the block takes from the assistant while it is shown; the result unregisters it. */
  registerAssistant(assistant: BlockAssistant): () => void;
}

/**
 * The keys of a block's code editor that act on the notebook: run, run and
 * move to the next block, Escape to the block's frame, and up from the first
 * line or down from the last one to the block beside.
 */
export function blockEditorKeys(controls: BlockControls, focusFrame: () => void) {
  return {
    onRun: () => controls.enqueueExecution(),
    onRunAndNext: controls.enqueueExecutionAndFocusNext,
    onEscape: focusFrame,
    onFirstLineUp: controls.selectPreviousBlock,
    onLastLineDown: controls.selectNextBlock
  };
}
