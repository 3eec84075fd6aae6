// Hooks of the notebooks feature into start-up and the workspace's life: the
// selected workspace's notebooks are listed whenever it changes, and a removed
// workspace takes its notebooks with it.
import { startupRegistry } from '../init-app';
import { workspacesStore } from '../workspaces-store';
import { documentsStore } from './documents-store';

startupRegistry.workspaceLoaders.push(async () => {
  try {
    const r = await documentsStore.refresh();
    if (!r.ok) console.error('Listing the notebooks failed', r.error.message);
  } catch (e) {
    // Without an app database (a failed start-up) there is nothing to list.
    console.error('Listing the notebooks failed', e);
  }
});

workspacesStore.addWorkspaceRemovalStep((workspace) => documentsStore.deleteWorkspaceDocuments({ workspaceId: workspace.id }));
