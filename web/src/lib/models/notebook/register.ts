// Hooks of the notebooks feature into start-up and the workspace's life: the
// selected workspace's notebooks are listed whenever it changes, and a removed
// workspace takes its notebooks with it.
import { startupRegistry } from '../init-app';
import { workspacesStore } from '../workspaces-store';
import { documentsStore } from './documents-store';
import { workspaceNotebookEnvironmentVariables } from './environment-variables';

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

// The workspace's and the global environment variables follow the selected workspace.
startupRegistry.workspaceLoaders.push(async () => {
  try {
    const r = await workspaceNotebookEnvironmentVariables.refresh();
    if (!r.ok) console.error('Listing the environment variables failed', r.error.message);
  } catch (e) {
    console.error('Listing the environment variables failed', e);
  }
});
