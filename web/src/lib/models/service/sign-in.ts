// Sign-in by e-mail link or Google. Both end in a "veltrane://app-login-deeplink"
// link; one is accepted only while a sign-in started here is pending and only
// with the state value generated for it, so a link planted by someone else
// cannot sign the application into their account.
import { get, writable } from 'svelte/store';
import { authStore } from '$lib/models/auth-store';
import { crashReporter } from '$lib/models/crash-reporting';
import { emitter } from '$lib/models/emitter';
import { listen, pluginInvoke, type UnlistenFn } from '$lib/platform';
import { loginHooks, NoServiceConfiguredError } from './backend-client';
import { serviceConfig, serviceConfigured, NO_SERVICE_MESSAGE } from './service-config';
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
  pending = undefined;
  closeLoginModal('aborted');
}

/** Called by the dialog on "loginSuccess"; true when the banner is wanted. */
export function finishLogin(): boolean {
  const m = get(loginModal);
  const banner = m.open && !!m.showSuccessBanner;
  closeLoginModal('success');
  return banner;
}

const GENERIC_LOGIN_ERROR = 'An error occurred. Please try again.';
export const GOOGLE_START_ERROR = 'Could not initiate Google login. Please try again.';

/** The state value of the sign-in started last; one link may use it, once. */
let pending: string | undefined;

function newState(): string {
  const bytes = new Uint8Array(32);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

function begin(): string | undefined {
  if (!serviceConfigured()) {
    setLoginError(NO_SERVICE_MESSAGE);
    return undefined;
  }
  eventClient.sendEvent('app:login_start');
  setLoginError(undefined);
  pending = newState();
  return pending;
}

export function emailLoginUrl(state: string): string {
  const q = new URLSearchParams({ redirect: '/app-login-callback', state });
  return `${serviceConfig.backendBaseUrl}/login?${q.toString().replace('%2F', '/')}`;
}

export function googleLoginUrl(state: string): string {
  const redirect = encodeURIComponent(`${serviceConfig.backendBaseUrl}/app-login-callback`);
  const scope = ['https://www.googleapis.com/auth/userinfo.profile', 'https://www.googleapis.com/auth/userinfo.email']
    .map(encodeURIComponent)
    .join('+');
  return (
    'https://accounts.google.com/o/oauth2/v2/auth?response_type=code' +
    `&client_id=${encodeURIComponent(serviceConfig.googleClientId)}&redirect_uri=${redirect}` +
    `&scope=${scope}&prompt=consent&state=${state}`
  );
}

export async function startEmailLogin() {
  const state = begin();
  if (!state) return;
  try {
    await pluginInvoke('shell', 'open', { path: emailLoginUrl(state) });
  } catch (e) {
    setLoginError(GENERIC_LOGIN_ERROR);
    crashReporter.captureException(e);
  }
}

export async function startGoogleLogin() {
  const state = begin();
  if (!state) return;
  try {
    await pluginInvoke('shell', 'open', { path: googleLoginUrl(state) });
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
    await authStore.set({ accessToken: body.access_token });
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
  const state = url.searchParams.get('state');
  if (!pending || state !== pending) {
    crashReporter.captureMessage('Sign-in link ignored: no sign-in of this application is waiting for it');
    return;
  }
  pending = undefined;
  if (!serviceConfigured()) return;
  let res: Response;
  try {
    if (url.searchParams.get('auth_type') === 'magic_link') {
      // Sent as plain text and without the token, as the service expects it.
      res = await fetch(`${serviceConfig.apiBaseUrl}/api/magic-link`, {
        method: 'POST',
        body: JSON.stringify({ email: url.searchParams.get('email'), token: url.searchParams.get('token') })
      });
    } else {
      const q = new URLSearchParams(url.searchParams);
      q.append('redirect_uri', `${serviceConfig.backendBaseUrl}/app-login-callback`);
      res = await fetch(`${serviceConfig.apiBaseUrl}/api/oauth/google?${q.toString()}`);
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
