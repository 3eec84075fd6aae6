// Places the workspace screen into the main screen and registers what it
// needs at start-up: the code editor's language services, the workspace
// buttons' document-level handler and the keyboard map.
import type { Component } from 'svelte';
import { get } from 'svelte/store';
import { mainScreenParts } from '$lib/components/main-screen-parts';
import { startupRegistry } from '$lib/models/init-app';
import { workspacesStore } from '$lib/components/connections/connections-store';
import { keyboardShortcuts } from '$lib/models/view-actions';
import { allConnections, dropConnectionFromTabs, resetAllQueriesStores } from '$lib/models/workspace/workspace-sources';
import { confirmCloseWithEdits } from '$lib/models/workspace/workspace-actions';
import { deleteAllQueryFavoritesForDb } from '$lib/models/workspace/query-favorites-store';
import { commands } from '$lib/models/platform';
import { installWorkspaceButtonHandler } from '$lib/models/workspace/workspace-button-handler';
import Workspace from './Workspace.svelte';
import '$lib/components/ai/register';

mainScreenParts.workspaceView = Workspace as Component<never>;
mainScreenParts.onMount.push(() => keyboardShortcuts(document.body).destroy);
mainScreenParts.mayClose.push(() => confirmCloseWithEdits(allConnections()));
workspacesStore.addResetHook(resetAllQueriesStores);
workspacesStore.addConnectionRemovalStep((db) => deleteAllQueryFavoritesForDb(commands.appDb, db.connId));
workspacesStore.addConnectionRemovalStep(async (db) => dropConnectionFromTabs(db.connId));

startupRegistry.services.push(async () => {
  const [{ monaco }, { initEditorExtensions, setPythonSessions }, { disposeEditorPools }, { documentSessionsStore }] = await Promise.all([
    import('$lib/models/editor/monaco'),
    import('$lib/models/editor/editor'),
    import('$lib/models/editor/code-editor-pool'),
    import('$lib/models/documents/document-sessions')
  ]);
  const extensions = initEditorExtensions(monaco);
  const removeWorkspaceButtonHandler = installWorkspaceButtonHandler();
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
