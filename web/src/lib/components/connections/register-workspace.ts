// Places the workspace screen into the main screen and registers what it
// needs at start-up: the code editor's language services, the workspace
// buttons' document-level handler and the keyboard map.
import { get } from 'svelte/store';
import { mainScreenParts } from '$lib/components/main-screen-parts';
import { startupRegistry } from '$lib/models/init-app';
import { workspacesStore } from '$lib/components/connections/connections-store';
import { keyboardShortcuts } from '$lib/models/view-actions';
import { deleteAllQueryFavoritesForDb } from '$lib/models/workspace/query-favorites-store';
import { commands } from '$lib/models/platform';
import { installWorkspaceButtonHandler } from '$lib/models/workspace/workspace-button-handler';
import '$lib/components/ai/register';

// The workspace view, its tabs' stores and the actions on them are loaded
// when a workspace is first shown; until then there are no tabs to reset.
type Sources = typeof import('$lib/models/workspace/workspace-sources');
let sources: Sources | undefined;
mainScreenParts.workspaceView = async () => {
  const [s, view] = await Promise.all([import('$lib/models/workspace/workspace-sources'), import('./Workspace.svelte')]);
  sources = s;
  return view;
};
mainScreenParts.onMount.push(() => keyboardShortcuts(document.body).destroy);
mainScreenParts.mayClose.push(async () => {
  const [{ allConnections }, { confirmCloseWithEdits }] = await Promise.all([
    import('$lib/models/workspace/workspace-sources'),
    import('$lib/models/workspace/workspace-actions')
  ]);
  return confirmCloseWithEdits(allConnections());
});
workspacesStore.addResetHook(() => sources?.resetAllQueriesStores());
workspacesStore.addConnectionRemovalStep((db) => deleteAllQueryFavoritesForDb(commands.appDb, db.connId));
workspacesStore.addConnectionRemovalStep(async (db) => sources?.dropConnectionFromTabs(db.connId));

startupRegistry.services.push(async () => {
  // The intro screen's workspace buttons need it; the editor's code can come after.
  const removeWorkspaceButtonHandler = installWorkspaceButtonHandler();
  const [{ monaco }, { initEditorExtensions, setPythonSessions }, { disposeEditorPools }, { documentSessionsStore }] = await Promise.all([
    import('$lib/models/editor/monaco'),
    import('$lib/models/editor/editor'),
    import('$lib/models/editor/code-editor-pool'),
    import('$lib/models/documents/document-sessions')
  ]);
  const extensions = initEditorExtensions(monaco);
  // A notebook's kernel commands take the notebook session's own id.
  setPythonSessions({
    get(sessionId) {
      const s = get(documentSessionsStore).get(sessionId);
      if (!s || s.runtime.type !== 'python') return undefined;
      return { runtimeRunning: s.runtime.state === 'running', kernelSessionId: s.runtime.sessionId };
    }
  });
  return () => {
    extensions.dispose();
    removeWorkspaceButtonHandler();
    disposeEditorPools();
  };
});
