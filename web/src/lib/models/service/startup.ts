// Registers the web-service features with start-up: the service addresses
// from the settings, telemetry once the token store is ready, then the
// sign-in deep links; the account's e-mail is read after start-up and after
// each sign-in.
import { writable } from 'svelte/store';
import { authStore } from '$lib/models/auth-store';
import { emitter } from '$lib/models/emitter';
import { startupRegistry } from '$lib/models/init-app';
import { settingsStore } from '$lib/components/stores';
import { fetchUserState } from './backend-client';
import { configureService, serviceConfigFromSettings } from './service-config';
import { appUpdateManager } from '../app-update-manager';
import { loginHandler } from './sign-in';
import { eventClient } from './telemetry';

/** The signed-in account's e-mail, when known. */
export const accountEmail = writable<string | undefined>(undefined);

export async function refreshAccount() {
  const state = await fetchUserState();
  accountEmail.set(state.failedToFetch ? undefined : state.email);
}

let registered = false;

export function registerServiceStartup() {
  if (registered) return;
  registered = true;
  // First among the services: the token is ready, the editor and the rest come after.
  startupRegistry.services.unshift(
    // The addresses follow the settings; nothing is sent before they are known.
    () => settingsStore.subscribe((s) => configureService(serviceConfigFromSettings(s.webService))),
    () => eventClient.init({ development: import.meta.env.DEV }),
    async () => {
      await loginHandler.init();
      const off = emitter.on('loginSuccess', () => void refreshAccount());
      // A token dropped anywhere (sign-out, a rejected token) forgets the account.
      const offToken = authStore.subscribe((s) => {
        if (!s?.accessToken) accountEmail.set(undefined);
      });
      return () => {
        off();
        offToken();
        loginHandler.destroy();
      };
    }
  );
  startupRegistry.backgroundJobs.push(refreshAccount, () => appUpdateManager.init());
}
