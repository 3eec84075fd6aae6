// The assistant's part in the workspaces' life: a deleted connection takes
// its table embeddings along.
import { commands } from '$lib/models/platform';
import { workspacesStore } from '$lib/components/connections/connections-store';
import { deleteEntityEmbeddingTablesForDb } from '$lib/models/ai/entity-embeddings';

workspacesStore.addConnectionRemovalStep((db) => deleteEntityEmbeddingTablesForDb(commands.appDb, db.connId));
