// Which table edits the workspace's commit, preview and discard act on: with a
// notebook as the selected tab, its session database first and every
// connection under the notebook's own client (its table blocks edit there);
// otherwise every connection's default client.
import type { ConnectionData } from '../../components/connections/connections-store';
import type { QueryTab } from '../../components/connections/queries-store';
import type { NotebookDocument } from './notebook-document';
import { dbClientIdForDocument, type DocumentSession } from './document-session-types';
import type { NotebookViewState } from './notebook-tab-state';

export interface EditScope {
  conns: ConnectionData[];
  clientIdOf: (conn: ConnectionData) => string | undefined;
  /** The selected notebook, whose table blocks of a committed connection run again. */
  notebook?: { doc: NotebookDocument; session: DocumentSession };
}

export function editScope(activeTab: QueryTab | undefined, conns: ConnectionData[]): EditScope {
  const state = activeTab?.type === 'document' ? (activeTab.state as NotebookViewState | undefined)?.state.value : undefined;
  if (state?.type !== 'initialized') return { conns, clientIdOf: () => undefined };
  const { doc, session } = state;
  const sessionConn = session.sessionConn as unknown as ConnectionData;
  return {
    conns: [sessionConn, ...conns],
    clientIdOf: (c) => (c.db === session.sessionConn.db ? undefined : dbClientIdForDocument(doc.documentId)),
    notebook: { doc, session }
  };
}
