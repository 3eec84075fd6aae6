// Sign-in by e-mail link or Google. Both end in a "veltrane://app-login-deeplink"
// link. The service does not hand a state value back, so a link is exchanged
// only while a sign-in the user started here is pending: a link planted by
// someone else (at start-up or later) cannot sign the application into their
// account; it opens the sign-in dialog with an explanation instead.
import { get, writable } from 'svelte/store';
import { authStore } from '$lib/models/auth-store';
import { crashReporter } from '$lib/models/crash-reporting';
import { emitter } from '$lib/models/emitter';
import { showAlert } from '$lib/models/global-modals';
import { listen, pluginInvoke, type UnlistenFn } from '$lib/platform';
import { loginHooks, NoServiceConfiguredError } from './backend-client';
import { appConfig } from '$lib/app-config';
import { serviceConfigured, NO_SERVICE_MESSAGE } from './service-config';
import { eventClient } from './telemetry';

export interface LoginModalOptions {
  title?: string;
  description?: string;
  showSuccessBanner?: boolean;
}
export type LoginOutcome = 'success' | 'aborted';

export const loginModal = writable<{ open: false } | ({ open: true } & LoginModalOptions)>({ open: false });
export const loginError = writable<string | undefined>(undefined);
let waiting: ((outcome: LoginOutcome) => void)[] = [];

export function showLoginModal(opts: LoginModalOptions = {}) {
  loginModal.set({ open: true, ...opts });
}

export function waitForLogin(opts: LoginModalOptions = {}): Promise<LoginOutcome> {
  showLoginModal(opts);
  return new Promise((resolve) => waiting.push(resolve));
}
loginHooks.waitForLogin = () => waitForLogin();

export function setLoginError(text: string | undefined) {
  loginError.set(text);
}

function closeLoginModal(outcome: LoginOutcome) {
  loginModal.set({ open: false });
  if (outcome === 'aborted') loginError.set(undefined);
  for (const resolve of waiting.splice(0)) resolve(outcome);
}

/** The user closed the dialog. */
export function abortLogin() {
  pendingSince = undefined;
  closeLoginModal('aborted');
}

/** Called by the dialog on "loginSuccess"; true when the banner is wanted. */
export function finishLogin(): boolean {
  const m = get(loginModal);
  // A sign-in that ends at the next start is not told as a plain success.
  const banner = m.open && !!m.showSuccessBanner && tokenKept;
  closeLoginModal('success');
  return banner;
}

const GENERIC_LOGIN_ERROR = 'An error occurred. Please try again.';
export const TOKEN_NOT_KEPT_WARNING =
  'Signed in, but the sign-in could not be saved in the system keyring, so you will be signed out when the application restarts.';
/** Whether the last accepted sign-in's token reached the keychain. */
let tokenKept = true;
export const GOOGLE_START_ERROR = 'Could not initiate Google login. Please try again.';

/** When the sign-in the user started last began; none once it ended. */
let pendingSince: number | undefined;
// An e-mail link may take a while to arrive; an older sign-in is not waited for.
const PENDING_SIGN_IN_MS = 30 * 60_000;
export const UNREQUESTED_LINK_ERROR =
  'This sign-in link was not requested from this application, or the sign-in expired. Please sign in again.';

function begin(): boolean {
  if (!serviceConfigured()) {
    setLoginError(NO_SERVICE_MESSAGE);
    return false;
  }
  eventClient.sendEvent('app:login_start');
  setLoginError(undefined);
  pendingSince = Date.now();
  return true;
}

export function emailLoginUrl(): string {
  return `${appConfig.backendBaseUrl}/login?redirect=/app-login-callback`;
}

export function googleLoginUrl(): string {
  const redirect = encodeURIComponent(`${appConfig.backendBaseUrl}/app-login-callback`);
  const scope = ['https://www.googleapis.com/auth/userinfo.profile', 'https://www.googleapis.com/auth/userinfo.email']
    .map(encodeURIComponent)
    .join('+');
  return (
    'https://accounts.google.com/o/oauth2/v2/auth?response_type=code' +
    `&client_id=${encodeURIComponent(appConfig.googleClientId)}&redirect_uri=${redirect}` +
    `&scope=${scope}&prompt=consent`
  );
}

export async function startEmailLogin() {
  if (!begin()) return;
  try {
    await pluginInvoke('shell', 'open', { path: emailLoginUrl() });
  } catch (e) {
    setLoginError(GENERIC_LOGIN_ERROR);
    crashReporter.captureException(e);
  }
}

export async function startGoogleLogin() {
  if (!begin()) return;
  try {
    await pluginInvoke('shell', 'open', { path: googleLoginUrl() });
  } catch (e) {
    setLoginError(GOOGLE_START_ERROR);
    crashReporter.withScope((scope, reporter) => {
      scope.setContext('tags', { action: 'start-google-oauth' });
      reporter.captureException(e);
    });
  }
}

function showError(text: string) {
  setLoginError(text);
  showLoginModal();
}

async function handleReply(res: Response) {
  let body: Record<string, unknown>;
  try {
    body = await res.json();
  } catch (e) {
    crashReporter.captureException(e);
    eventClient.sendEvent('app:login_error');
    showError(GENERIC_LOGIN_ERROR);
    return;
  }
  if (res.ok && typeof body?.access_token === 'string') {
    // Used: the same link again, or another one, needs a new sign-in.
    pendingSince = undefined;
    const kept = await authStore.set({ accessToken: body.access_token });
    tokenKept = kept.ok;
    if (!kept.ok) showAlert(`${TOKEN_NOT_KEPT_WARNING} (${kept.error})`, 'error', { hideAfterSeconds: 10 });
    emitter.emit('loginSuccess');
    eventClient.sendEvent('app:login_success');
    return;
  }
  const message = typeof body?.message === 'string' ? body.message : GENERIC_LOGIN_ERROR;
  crashReporter.captureMessage(`Login failed: ${message}`);
  eventClient.sendEvent('app:login_error');
  showError(message);
}

async function handleUrl(text: string) {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return;
  }
  if (url.host !== 'app-login-deeplink') return;
  if (pendingSince === undefined || Date.now() - pendingSince > PENDING_SIGN_IN_MS) {
    pendingSince = undefined;
    showError(UNREQUESTED_LINK_ERROR);
    return;
  }
  if (!serviceConfigured()) return;
  let res: Response;
  try {
    if (url.searchParams.get('auth_type') === 'magic_link') {
      // Sent as plain text and without the token, as the service expects it.
      res = await fetch(`${appConfig.apiBaseUrl}/api/magic-link`, {
        method: 'POST',
        body: JSON.stringify({ email: url.searchParams.get('email'), token: url.searchParams.get('token') })
      });
    } else {
      const q = new URLSearchParams(url.searchParams);
      q.append('redirect_uri', `${appConfig.backendBaseUrl}/app-login-callback`);
      res = await fetch(`${appConfig.apiBaseUrl}/api/oauth/google?${q.toString()}`);
    }
  } catch (e) {
    if (e instanceof NoServiceConfiguredError) return;
    eventClient.sendEvent('app:login_error');
    crashReporter.captureException(e);
    showError(GENERIC_LOGIN_ERROR);
    return;
  }
  await handleReply(res);
}

/** Handles one delivered list of links strictly in order. */
export async function handleDeepLinks(urls: unknown): Promise<void> {
  if (!Array.isArray(urls)) return;
  for (const u of urls) if (typeof u === 'string') await handleUrl(u);
}

let unlisten: UnlistenFn | undefined;
let queue: Promise<void> = Promise.resolve();

export const loginHandler = {
  async init() {
    const current = await pluginInvoke<string[] | null>('deep-link', 'get_current').catch(() => null);
    queue = queue.then(() => handleDeepLinks(current));
    await queue;
    unlisten = await listen<string[]>('deep-link://new-url', (e) => {
      queue = queue.then(() => handleDeepLinks(e.payload)).catch((err) => crashReporter.captureException(err));
    });
  },
  destroy() {
    unlisten?.();
    unlisten = undefined;
  },
  /** The queue of link lists settled (tests). */
  idle: () => queue
};
