// App-wide dialogs, opened by plain functions. Each keeps its request in a
// store that the dialog host (GlobalModals) watches.
import { writable, get } from 'svelte/store';
import { isVeltraneError, type VeltraneError } from './result';
import { errorText } from '$lib/models/helpers';

export interface ErrorModalRequest {
  title: string;
  message: string;
  detail?: string[];
  detailRaw?: string[];
}
export const errorModal = writable<ErrorModalRequest | undefined>(undefined);

export function showErrorModal(
  messageOrError: string | VeltraneError,
  opts: { title?: string; detail?: string[]; detailRaw?: string[] } = {}
) {
  const e = isVeltraneError(messageOrError) ? messageOrError : undefined;
  errorModal.set({
    title: e?.title ?? opts.title ?? 'An error occurred...',
    message: e ? e.message : String(messageOrError),
    detail: e?.detail ?? opts.detail,
    detailRaw: e?.detailRaw ?? opts.detailRaw
  });
}

export const infoModal = writable<{ message: string; title: string } | undefined>(undefined);
export function showInfoModal(request: { message: string; title: string }) {
  infoModal.set(request);
}

export interface QueryModalContent {
  sql: string;
  bindValues?: (string | null)[];
}
export type QueryModalState =
  | { state: 'loading' }
  | { state: 'error'; message: string }
  | { state: 'ready'; query: QueryModalContent };
export const queryModal = writable<QueryModalState | undefined>(undefined);

/** Shows a spinner until the promise settles, then the query (or its error). */
export async function showQueryModal(promise: Promise<QueryModalContent | undefined>) {
  const token = { state: 'loading' } as const;
  queryModal.set(token);
  try {
    const query = await promise;
    if (get(queryModal) !== token) return;
    queryModal.set(query ? { state: 'ready', query } : undefined);
  } catch (e) {
    if (get(queryModal) !== token) return;
    queryModal.set({ state: 'error', message: errorText(e) });
  }
}

export interface ConfirmRequest {
  title: string;
  description?: string;
  style: 'normal' | 'danger';
  cancelText: string;
  confirmText: string;
  resolve: (answer: { confirmed: boolean }) => void;
}
export const confirmDialog = writable<ConfirmRequest | undefined>(undefined);

export function showConfirmDialog(opts: {
  title: string;
  description?: string;
  style?: 'normal' | 'danger';
  cancelText?: string;
  confirmText?: string;
}): Promise<{ confirmed: boolean }> {
  // A confirmation still open is answered "no" before the next one shows.
  get(confirmDialog)?.resolve({ confirmed: false });
  return new Promise((resolve) => {
    confirmDialog.set({
      title: opts.title,
      description: opts.description,
      style: opts.style ?? 'normal',
      cancelText: opts.cancelText ?? 'Cancel',
      confirmText: opts.confirmText ?? 'Confirm',
      resolve: (answer) => {
        confirmDialog.set(undefined);
        resolve(answer);
      }
    });
  });
}

export interface AlertRequest {
  id: number;
  message: string;
  type: 'success' | 'error';
}
export const alertBanner = writable<AlertRequest | undefined>(undefined);
let alertSeq = 0;

/** A banner at the top of the window; a newer one replaces it, and only its own timer hides it. */
export function showAlert(message: string, type: 'success' | 'error', { hideAfterSeconds = 3 }: { hideAfterSeconds?: number } = {}) {
  const id = ++alertSeq;
  alertBanner.set({ id, message, type });
  setTimeout(() => {
    if (get(alertBanner)?.id === id) alertBanner.set(undefined);
  }, hideAfterSeconds * 1000);
}

export type SettingsTab = 'account' | 'aiApiKeys' | 'customAiInstructions' | 'python' | 'env';
export const settingsModal = writable<{ tab: SettingsTab } | undefined>(undefined);
export function showSettingsModal(opts: { initialTab?: SettingsTab } = {}) {
  settingsModal.set({ tab: opts.initialTab ?? 'account' });
}

/** Dialogs that later features fill (forms, sign-in, updates ...): name -> props. */
export const featureModals = writable<{ name: string; props: Record<string, unknown> } | undefined>(undefined);

export const newWorkspaceModal = writable(false);
export function showNewWorkspaceModal() {
  newWorkspaceModal.set(true);
}

export function openFeatureModal(name: string, props: Record<string, unknown> = {}) {
  featureModals.set({ name, props });
}
export function closeFeatureModal() {
  featureModals.set(undefined);
}

// Forms of the connection features; their dialogs register under these names.
export const showConnectionDialog = (workspace: unknown) => openFeatureModal('connection', { workspace });
export const showEditConnectionDialog = (workspace: unknown, connection: unknown) =>
  openFeatureModal('editConnection', { workspace, connection });
