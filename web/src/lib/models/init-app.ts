// Start-up of the front end, in a fixed order: settings, workspaces (a
// failure there is recorded and start-up goes on), the sign-in token, then
// the services features register (once the first screen is drawn), the
// selected workspace's data, and the background jobs that are not waited for.
import { settingsStore } from '$lib/components/stores';
import { authStore } from './auth-store';
import { workspacesStore } from '../components/connections/connections-store';
import { errorText } from '$lib/models/helpers';

export type Cleanup = () => void;

/** Services started after the sign-in token (telemetry, deep links, editor ...). */
type ServiceStart = () => Promise<Cleanup | void> | Cleanup | void;
/** Loads what belongs to the selected workspace (documents, environment variables). */
type WorkspaceLoader = (workspaceId: string | undefined) => Promise<void>;
/** Started without being waited for (the updater). */
type BackgroundJob = () => Promise<void>;

export const startupRegistry = {
  services: [] as ServiceStart[],
  workspaceLoaders: [] as WorkspaceLoader[],
  backgroundJobs: [] as BackgroundJob[]
};

/** Resolves once the page has drawn the frame that shows the current screen. */
function afterNextPaint() {
  return new Promise<void>((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
}

async function loadWorkspaceData(workspaceId: string | undefined) {
  for (const load of startupRegistry.workspaceLoaders) await load(workspaceId);
}

export function initApp(
  opts: { onConnectionStoreInitialized?: () => void; onAllInitialized?: () => void } = {},
  deps = { settingsStore, workspacesStore, authStore }
): { cleanup: Cleanup; initError: Promise<string | undefined> } {
  const cleanups: Cleanup[] = [];
  let stopped = false;

  const initError = (async () => {
    await deps.settingsStore.init();
    let error: string | undefined;
    try {
      await deps.workspacesStore.init();
    } catch (e) {
      error = errorText(e);
    }
    opts.onConnectionStoreInitialized?.();
    return error;
  })();

  void (async () => {
    await initError;
    // The services load the code of later screens (the editor's is the
    // largest part of the app): the first screen goes to the display first.
    await afterNextPaint();
    await deps.authStore.init();
    for (const start of startupRegistry.services) {
      const c = await start();
      if (c) cleanups.push(c);
    }
    await loadWorkspaceData(deps.workspacesStore.value.selectedWorkspaceId);
    for (const job of startupRegistry.backgroundJobs) void job().catch((e) => console.error(e));
    if (stopped) return;
    opts.onAllInitialized?.();
    let lastSelected = deps.workspacesStore.value.selectedWorkspaceId;
    cleanups.push(
      deps.workspacesStore.onChange((s) => {
        if (s.selectedWorkspaceId === lastSelected) return;
        lastSelected = s.selectedWorkspaceId;
        void loadWorkspaceData(lastSelected).catch((e) => console.error(e));
      })
    );
  })().catch((e) => {
    // Leaves the spinner in place; the page's error handler reports it.
    setTimeout(() => {
      throw e;
    });
  });

  return {
    initError,
    cleanup() {
      stopped = true;
      for (const c of cleanups.splice(0)) c();
    }
  };
}
