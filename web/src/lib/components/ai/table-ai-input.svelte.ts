// The assistant over a table view (an explorer tab, a table block): whether
// its inline input is shown, the input itself, and the proposal it or the chat
// made, shown beside the view's definition until accepted or rejected.
import type InlineAiInput from './InlineAiInput.svelte';
import type { DataTableAiCompletion, TableComparison } from '$lib/models/views/data-table/table-comparison';

export class TableAiInput {
  input: InlineAiInput | undefined = $state();
  visible: boolean = $state(false);
  status: 'none' | 'running' | 'finished' = $state('none');
  /** An accepted proposal is being applied. */
  accepting = $state(false);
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

  /** The proposal taken: it leaves the view, the input's request ends. */
  accepted() {
    this.proposal = undefined;
    this.input?.onAcceptDiff();
    this.status = 'none';
  }
}
