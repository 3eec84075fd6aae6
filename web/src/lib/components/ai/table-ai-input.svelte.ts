// The assistant over a table view (an explorer tab, a table block): whether
// its inline input is shown, the input itself, and the proposal it or the chat
// made, shown beside the view's definition until accepted or rejected.
import type InlineAiInput from './InlineAiInput.svelte';
import type { DataTableAiCompletion, TableComparison } from '$lib/models/views/data-table/table-comparison';
import type { VeltraneError } from '$lib/models/result';

export class TableAiInput {
  input: InlineAiInput | undefined = $state();
  visible: boolean = $state(false);
  status: 'none' | 'running' | 'finished' = $state('none');
  /** An accepted proposal is being applied. */
  accepting = $state(false);
  /** The error the input shows (its own request's, or a failed accept's). */
  error: VeltraneError | undefined = $state();
  // Kept raw: the proposal is handed on as it came, and proxies cannot be cloned into a block.
  proposal: { completion: DataTableAiCompletion; comparison: TableComparison } | undefined = $state.raw();

  constructor(visible = false) {
    this.visible = visible;
  }

  /** Shows or hides the inline input; shown, it takes the focus. */
  toggle() {
    this.visible = !this.visible;
    if (this.visible) requestAnimationFrame(() => this.input?.focus());
  }

  /** Drops the proposal shown, and the input's request with it. */
  drop() {
    this.proposal = undefined;
    this.input?.onRejectDiff();
    this.status = 'none';
  }

  /** Applying an accepted proposal failed: the input shows why, opened again if it was hidden; a declined step shows nothing. */
  acceptFailed(error: VeltraneError) {
    if (error.code === 'userAborted') return;
    this.error = error;
    if (!this.visible) this.toggle();
  }

  /** The proposal taken: it leaves the view, the input's request ends. */
  accepted() {
    this.proposal = undefined;
    this.input?.onAcceptDiff();
    this.status = 'none';
  }
}
