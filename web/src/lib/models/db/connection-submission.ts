// One test-connecting submission of a connection form at a time: a new
// attempt cancels the pending one, the cancel button and closing the form
// cancel it, and a cancelled attempt ends silently.
import { newUuid } from '../helpers';
import type { Result } from '../result';

const cancelledCode = 'operation_cancelled_by_user';

export type SubmissionOutcome = { kind: 'done' } | { kind: 'failed'; error: string } | { kind: 'silent' };

export function createConnectionSubmission(cancel: (operationId: string) => Promise<void>) {
  let pending: string | undefined;
  return {
    get pending() {
      return pending;
    },
    async run(start: (operationId: string) => Promise<Result<unknown>>): Promise<SubmissionOutcome> {
      if (pending) await cancel(pending);
      const id = newUuid();
      pending = id;
      const r = await start(id);
      // A newer attempt owns the form now.
      if (pending !== id) return { kind: 'silent' };
      pending = undefined;
      if (r.ok) return { kind: 'done' };
      return r.error === cancelledCode ? { kind: 'silent' } : { kind: 'failed', error: r.error };
    },
    cancel() {
      if (pending) void cancel(pending);
    }
  };
}
