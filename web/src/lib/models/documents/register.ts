// Hooks of the notebooks feature into start-up and the workspace's life: the
// selected workspace's notebooks are listed whenever it changes, and a removed
// workspace takes its notebooks with it. The stores' code loads with the first
// listing, after the first screen is drawn: the intro screen needs none of it.
import { startupRegistry } from '../init-app';
import { workspacesStore } from '../../components/connections/connections-store';

const loadDocumentsStore = async () => (await import('./documents-store')).documentsStore;

/** A workspace loader whose failure is logged: one list that cannot be read must not stop the others. */
function loadLogged(what: string, refresh: () => Promise<{ ok: boolean; error?: { message: string } }>) {
  startupRegistry.workspaceLoaders.push(async () => {
    try {
      const r = await refresh();
      if (!r.ok) console.error(`Listing the ${what} failed`, r.error?.message);
    } catch (e) {
      // Without an app database (a failed start-up) there is nothing to list.
      console.error(`Listing the ${what} failed`, e);
    }
  });
}

loadLogged('notebooks', async () => (await loadDocumentsStore()).refresh());
// The workspace's and the global environment variables follow the selected workspace.
loadLogged('environment variables', async () => (await import('./environment-variables')).workspaceNotebookEnvironmentVariables.refresh());

workspacesStore.addWorkspaceRemovalStep(async (workspace) =>
  (await loadDocumentsStore()).deleteWorkspaceDocuments({ workspaceId: workspace.id })
);

// Answers of the assistant reach notebooks through these hooks; their code
// (the notebook model) loads with the services, after the first screen.
startupRegistry.services.push(async () => {
  const [{ makeNotebookApplyHooks }, { notebookApplyHooks }] = await Promise.all([
    import('./notebook-apply'),
    import('../ai/apply-in-workspace')
  ]);
  notebookApplyHooks.current = makeNotebookApplyHooks();
});
