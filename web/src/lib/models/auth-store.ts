// The sign-in token. It lives in the keychain entry "auth-token"; a token an
// older version left in the ".auth-token" store file is moved there once.
import { gettableWritable } from './gettable-stores';
import { commands, persistedWritable } from './platform';
import type { Result } from './result';

export interface AuthState {
  accessToken?: string;
}

const keychainId = 'auth-token';

function createAuthStore() {
  const inner = gettableWritable<AuthState | undefined>(undefined);
  let initialized = false;
  // Before init the keychain was not read: a subscriber would take "signed
  // out" for the truth and a write could be overwritten by the stored token.
  const assertInitialized = (use: string) => {
    if (!initialized) throw new Error(`authStore.${use} before authStore.init`);
  };
  return {
    async init() {
      const legacy = await persistedWritable<AuthState>({ accessToken: undefined }, '.auth-token');
      const legacyToken = legacy.value.accessToken;
      if (legacyToken) {
        const moved = await commands.setKeyringPassword(keychainId, legacyToken);
        // The file keeps the token until the keychain really holds it.
        if (moved.ok) await legacy.delete();
      }
      const stored = await commands.loadKeyringPassword(keychainId);
      inner.set({ accessToken: stored.ok ? stored.data : legacyToken });
      initialized = true;
    },
    subscribe(run: (value: AuthState | undefined) => void) {
      assertInitialized('subscribe');
      return inner.subscribe(run);
    },
    /** The token serves this run whatever the keychain says; the result tells whether it outlives it. */
    async set(state: AuthState): Promise<Result<null>> {
      assertInitialized('set');
      const r = state.accessToken
        ? await commands.setKeyringPassword(keychainId, state.accessToken)
        : await commands.deleteKeyringPassword(keychainId);
      if (!r.ok) console.error('Could not store the sign-in token', r.error);
      inner.set(state);
      return r;
    },
    get value() {
      return inner.value;
    }
  };
}

export const authStore = createAuthStore();
