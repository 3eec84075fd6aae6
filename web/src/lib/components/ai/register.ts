// The assistant's part in the workspaces' life: a deleted connection takes
// its table embeddings along (their code loads with the first removal).
import { commands } from '$lib/models/platform';
import { workspacesStore } from '$lib/components/connections/connections-store';

workspacesStore.addConnectionRemovalStep(async (db) =>
  (await import('$lib/models/ai/entity-embeddings')).deleteEntityEmbeddingTablesForDb(commands.appDb, db.connId)
);
