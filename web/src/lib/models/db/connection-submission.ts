// One test-connecting submission of a connection form at a time: a new
// attempt cancels the pending one, the cancel button and closing the form
// cancel it, and a cancelled attempt ends silently.
import { uuidv4 } from '../helpers';
import type { Result } from '../result';
import type { DbConnectDetailsCreate } from '../native-types';
import { workspacesStore, type ConnectionData } from '../../components/connections/connections-store';
import { cancelledText } from '../native-errors';


export type SubmissionOutcome = { kind: 'done'; created?: ConnectionData } | { kind: 'failed'; error: string } | { kind: 'silent' };

export function createConnectionSubmission(cancel: (operationId: string) => Promise<void>) {
  let pending: string | undefined;
  return {
    get pending() {
      return pending;
    },
    async run(start: (operationId: string) => Promise<Result<unknown>>): Promise<SubmissionOutcome> {
      if (pending) await cancel(pending);
      const id = uuidv4();
      pending = id;
      const r = await start(id);
      // A newer attempt owns the form now.
      if (pending !== id) return { kind: 'silent' };
      pending = undefined;
      if (r.ok) return { kind: 'done' };
      return r.error === cancelledText ? { kind: 'silent' } : { kind: 'failed', error: r.error };
    },
    /** Adds the connection to the workspace, or saves the edit of `connection`. */
    async save(details: DbConnectDetailsCreate, target: { connection?: ConnectionData; workspaceId: string }): Promise<SubmissionOutcome> {
      let created: ConnectionData | undefined;
      const outcome = await this.run(async (operationId) => {
        const r = target.connection
          ? await workspacesStore.editConnection(details, target.connection, operationId)
          : await workspacesStore.addConnection(details, target.workspaceId, operationId);
        if (r.ok && !target.connection) created = r.data;
        return r;
      });
      return outcome.kind === 'done' ? { kind: 'done', created } : outcome;
    },
    cancel() {
      if (pending) void cancel(pending);
    }
  };
}
