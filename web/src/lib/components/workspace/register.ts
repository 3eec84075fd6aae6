// Places the workspace screen into the main screen and registers what it
// needs at start-up: the code editor's language services and the keyboard map.
import type { Component } from 'svelte';
import { mainScreenParts } from '$lib/components/main-screen-parts';
import { startupRegistry } from '$lib/models/init-app';
import { workspacesStore } from '$lib/models/workspaces-store';
import { keyboardShortcuts } from '$lib/models/view-actions';
import { resetAllQueriesStores } from '$lib/models/workspace/workspace-sources';
import Workspace from './Workspace.svelte';
import '$lib/components/ai/register';

mainScreenParts.workspaceView = Workspace as Component<never>;
mainScreenParts.onMount.push(() => keyboardShortcuts(document.body).destroy);
workspacesStore.addResetHook(resetAllQueriesStores);

startupRegistry.services.push(async () => {
  const [{ monaco }, { initEditorExtensions }, { disposeEditorPools }] = await Promise.all([
    import('$lib/models/editor/monaco'),
    import('$lib/models/editor/editor'),
    import('$lib/models/editor/code-editor-pool')
  ]);
  const extensions = initEditorExtensions(monaco);
  return () => {
    extensions.dispose();
    disposeEditorPools();
  };
});
