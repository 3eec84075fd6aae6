// The update check behind "Check for updates". The updater feature registers
// how an available update is offered; without it an update is only logged.
import { pluginInvoke } from '$lib/platform';

export interface UpdateOffer {
  version: string;
  currentVersion: string;
  date?: string;
  body?: string;
}

export const updateHooks: { offer?: (update: UpdateOffer) => void } = {};

/** Resolves with the offer when an update is available, else null. */
export async function checkForUpdates(): Promise<UpdateOffer | null> {
  const update = await pluginInvoke<UpdateOffer | null>('updater', 'check');
  if (update) {
    if (updateHooks.offer) updateHooks.offer(update);
    else console.info('Update available', update.version);
  }
  return update;
}
