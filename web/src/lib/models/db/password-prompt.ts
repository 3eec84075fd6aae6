// The one password prompt of the application, as a queue of requests: a
// request made while another is open waits its turn, so no caller is left
// without an answer. The dialog shows the head of the queue.
import { get, writable } from 'svelte/store';
import type { ConnectionPasswords } from '../native-types';
import type { Result } from '../result';

export interface MissingSecrets {
  missingDbPassword: boolean;
  missingSslPassword: boolean;
  missingSshPassword: boolean;
  missingSshPrivateKeyPassphrase: boolean;
}

/** What the prompt needs of a connection: its name and a connect with the typed secrets. */
export interface PromptConnection {
  name: string;
  connectWithPassword(secrets: PromptSecrets): Promise<Result<null>>;
}

export interface PromptSecrets {
  password?: string;
  sslpassword?: string;
  sshPassword?: string;
  sshPrivateKeyPassphrase?: string;
}

export type PasswordPromptRequest =
  | {
      id: number;
      mode: 'connect';
      displayName: string;
      missing: MissingSecrets;
      connection: PromptConnection;
      resolve: (answer: { connectionSuccessful: boolean }) => void;
    }
  | {
      id: number;
      mode: 'password';
      displayName: string;
      missing: MissingSecrets;
      resolve: (answer: Pick<ConnectionPasswords, 'password' | 'sslpassword'>) => void;
    };

export const passwordPromptQueue = writable<PasswordPromptRequest[]>([]);
let nextId = 1;

function enqueue(request: PasswordPromptRequest) {
  passwordPromptQueue.update((q) => [...q, request]);
}

/** Removes a request from the queue; the next one, if any, is shown. */
export function finishPasswordPrompt(id: number) {
  passwordPromptQueue.update((q) => q.filter((r) => r.id !== id));
}

export function showDbPasswordModalAndConnect(
  connection: PromptConnection,
  missing: MissingSecrets
): Promise<{ connectionSuccessful: boolean }> {
  return new Promise((resolve) => {
    const id = nextId++;
    enqueue({
      id,
      mode: 'connect',
      displayName: connection.name,
      missing,
      connection,
      resolve: (answer) => {
        finishPasswordPrompt(id);
        resolve(answer);
      }
    });
  });
}

export function showGenericPasswordModal(
  displayName: string,
  opts: { missingStandardPassword?: boolean; missingSslPassword?: boolean } = {}
): Promise<Pick<ConnectionPasswords, 'password' | 'sslpassword'>> {
  return new Promise((resolve) => {
    const id = nextId++;
    enqueue({
      id,
      mode: 'password',
      displayName,
      missing: {
        missingDbPassword: opts.missingStandardPassword ?? true,
        missingSslPassword: opts.missingSslPassword ?? false,
        missingSshPassword: false,
        missingSshPrivateKeyPassphrase: false
      },
      resolve: (answer) => {
        finishPasswordPrompt(id);
        resolve(answer);
      }
    });
  });
}

export function currentPasswordPrompt(): PasswordPromptRequest | undefined {
  return get(passwordPromptQueue)[0];
}
