// When to ask the updater, the offer's dialog state, and the install with its
// toasts. The dialog is offered at most once per version in a run by the
// periodic check; the manual check always offers.
import { writable } from 'svelte/store';
import { pluginInvoke } from '$lib/platform';
import { showErrorModal } from '$lib/models/global-modals';
import { err, ok, type Result } from '$lib/models/result';
import { toastResultPromise } from '$lib/models/toasts';
import { checkForUpdates, updateHooks, type UpdateOffer } from '$lib/models/update-check';

export const UPDATE_CHECK_INTERVAL_MS = 600_000;

export const updateModal = writable<UpdateOffer | undefined>(undefined);

export function showUpdateModal(update: UpdateOffer) {
  updateModal.set(update);
}

// The manual check offers through the hook, from the first screen on; the
// periodic one decides itself.
updateHooks.offer = showUpdateModal;

/** The periodic check; offers each version at most once in a run. */
export class AppUpdateManager {
  /** The version whose dialog was last shown in this run. */
  private lastShownVersion: string | undefined;

  /** Checks now and every ten minutes for the rest of the run. */
  async init() {
    const periodic = async () => {
      try {
        const update = await pluginInvoke<UpdateOffer | null>('updater', 'check');
        if (update && update.version !== this.lastShownVersion) {
          this.lastShownVersion = update.version;
          showUpdateModal(update);
        }
      } catch (e) {
        console.error('Update check failed', e);
      }
    };
    setInterval(() => void periodic(), UPDATE_CHECK_INTERVAL_MS);
    await periodic();
  }
}

export const appUpdateManager = new AppUpdateManager();

export { checkForUpdates };

function updateErrorText(e: unknown): string {
  if (typeof e === 'string') return e;
  const message = (e as { message?: unknown })?.message;
  return typeof message === 'string' ? message : 'An unknown error occurred. Failed to install update.';
}

/** Closes the dialog, downloads and installs, and offers the restart. */
export async function installUpdate(): Promise<Result<null, string>> {
  updateModal.set(undefined);
  const run = pluginInvoke('updater', 'download_and_install').then(
    () => ok(null),
    (e) => err(updateErrorText(e))
  );
  return toastResultPromise<null, string>(run, {
    loading: 'Downloading update...',
    ok: () => ({
      title: 'Update downloaded. Restart now?',
      duration: Number.POSITIVE_INFINITY,
      action: { label: 'Restart', onClick: () => void pluginInvoke('process', 'restart') }
    }),
    error: (text) => ({
      title: 'Failed to download update',
      description: text,
      duration: 10_000,
      action: { label: 'Details', onClick: () => showErrorModal(text, { title: 'Failed to download update' }) }
    })
  });
}
