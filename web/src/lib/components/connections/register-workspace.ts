// Places the workspace screen into the main screen and registers what it
// needs: the workspace buttons' document-level handler and the keyboard map
// at start-up, the code editor's language services with the workspace view
// (the first screen that shows an editor; the intro has none).
import { get } from 'svelte/store';
import { mainScreenParts } from '$lib/components/main-screen-parts';
import { loadFeatureDialogs } from '$lib/components/feature-modals';
import { preloadScreen } from '$lib/components/LazyScreen.svelte';
import { startupRegistry, type Cleanup } from '$lib/models/init-app';
import { workspacesStore } from '$lib/components/connections/connections-store';
import { keyboardShortcuts } from '$lib/models/view-actions';
import { commands } from '$lib/models/platform';
import { installWorkspaceButtonHandler } from '$lib/models/workspace/workspace-button-handler';
import '$lib/components/ai/register';

// The workspace view, its tabs' stores and the actions on them are loaded
// when a workspace is first shown; until then there are no tabs to reset.
type Sources = typeof import('$lib/models/workspace/workspace-sources');
let sources: Sources | undefined;
mainScreenParts.workspaceView = async () => {
  const [s, view] = await Promise.all([
    import('$lib/models/workspace/workspace-sources'),
    import('./Workspace.svelte'),
    loadEditorServices(),
    // The sidebar offers the registered dialogs (feedback).
    preloadScreen(loadFeatureDialogs)
  ]);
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
workspacesStore.addConnectionRemovalStep(async (db) =>
  (await import('$lib/models/workspace/query-favorites-store')).deleteAllQueryFavoritesForDb(commands.appDb, db.connId)
);
workspacesStore.addConnectionRemovalStep(async (db) => sources?.dropConnectionFromTabs(db.connId));

// The editor's code is the largest part of the app: it loads once, with the
// first workspace view, and its services stay until the page's cleanup.
let editorServices: Promise<Cleanup> | undefined;
function loadEditorServices(): Promise<Cleanup> {
  if (editorServices) return editorServices;
  editorServices = (async () => {
    const [{ monaco }, { initEditorExtensions, setPythonSessions }, { disposeEditorPools }, { documentSessionsStore }] =
      await Promise.all([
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
      disposeEditorPools();
    };
  })();
  // A failed load is tried again by the next workspace view.
  editorServices.catch(() => (editorServices = undefined));
  return editorServices;
}

startupRegistry.services.push(() => {
  const removeWorkspaceButtonHandler = installWorkspaceButtonHandler();
  return () => {
    removeWorkspaceButtonHandler();
    const loaded = editorServices;
    editorServices = undefined;
    void loaded?.then((dispose) => dispose(), () => undefined);
  };
});
