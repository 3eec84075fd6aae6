// The one client of the maker's web service: addresses from the two bases,
// the JSON content type, the bearer token while signed in, and every reply
// turned into a VeltraneResult.
import { authStore } from '$lib/models/auth-store';
import { crashReporter } from '$lib/models/crash-reporting';
import { err, ok, type VeltraneError, type VeltraneResult } from '$lib/models/result';
import { appConfig } from '$lib/app-config';
import { NO_SERVICE_MESSAGE, serviceConfigured } from './service-config';

export const ApiErrorCodes = {
  UNAUTHORIZED: 'UNAUTHORIZED',
  ABORT_ERROR: 'ABORT_ERROR',
  MISSING_AI_API_KEY: 'MISSING_AI_API_KEY',
  INVALID_LLM_API_KEY: 'invalid_llm_api_key',
  CONTEXT_LENGTH_EXCEEDED: 'context_length_exceeded',
  BAD_REQUEST: 'BAD_REQUEST',
  NOT_FOUND: 'NOT_FOUND',
  TOO_MANY_REQUESTS: 'TOO_MANY_REQUESTS',
  NO_SERVICE: 'NO_SERVICE'
} as const;

export const GENERAL_ERROR_MESSAGE = 'An unexpected error occurred. Please try again.';
export const generalError = (): VeltraneError => ({ message: GENERAL_ERROR_MESSAGE });
export const noServiceError = (): VeltraneError => ({ message: NO_SERVICE_MESSAGE, code: ApiErrorCodes.NO_SERVICE });

export class NoServiceConfiguredError extends Error {
  constructor() {
    super(NO_SERVICE_MESSAGE);
    this.name = 'NoServiceConfiguredError';
  }
}

export type BackendMethod = 'GET' | 'POST' | 'PUT' | 'PATCH' | 'OPTIONS';

export interface BackendFetchOptions {
  method?: BackendMethod;
  body?: unknown;
  abortSignal?: AbortSignal;
}

export function backendRoute(path: string): string {
  return (path.startsWith('/api') ? appConfig.apiBaseUrl : appConfig.backendBaseUrl) + path;
}

/** The raw reply; rejects on a network failure, an abort, or with no service configured. */
export async function backendFetch(path: string, opts: BackendFetchOptions = {}): Promise<Response> {
  if (!serviceConfigured()) throw new NoServiceConfiguredError();
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  const token = authStore.value?.accessToken;
  if (token) headers.Authorization = `Bearer ${token}`;
  return fetch(backendRoute(path), {
    method: opts.method ?? 'GET',
    headers,
    body: opts.body === undefined ? undefined : JSON.stringify(opts.body),
    signal: opts.abortSignal
  });
}

/** Opens the sign-in dialog and waits for its outcome; set by the sign-in module. */
export const loginHooks: { waitForLogin?: () => Promise<'success' | 'aborted'> } = {};

export interface BackendFetchResultOptions extends BackendFetchOptions {
  parseOkAsJson?: boolean;
  retryOnAuthFailure?: boolean;
}

export async function backendFetchResult<T = unknown>(
  path: string,
  opts: BackendFetchResultOptions = {}
): Promise<VeltraneResult<T>> {
  const { parseOkAsJson, retryOnAuthFailure, ...fetchOpts } = opts;
  let res: Response;
  try {
    res = await backendFetch(path, fetchOpts);
  } catch (e) {
    if (e instanceof NoServiceConfiguredError) return err(noServiceError());
    if ((e as { name?: string })?.name === 'AbortError') return err({ message: 'Aborted', code: ApiErrorCodes.ABORT_ERROR });
    crashReporter.captureException(e);
    const message = (e as { message?: unknown })?.message;
    return err(typeof message === 'string' && message ? { message } : generalError());
  }
  if (res.ok) {
    if (!parseOkAsJson) return ok(undefined as T);
    try {
      return ok((await res.json()) as T);
    } catch (e) {
      crashReporter.captureException(e);
      return err(generalError());
    }
  }
  let body: unknown;
  try {
    body = await res.json();
  } catch (e) {
    crashReporter.captureException(e);
    return err(generalError());
  }
  const record = (typeof body === 'object' && body !== null ? body : {}) as Record<string, unknown>;
  if (record.code === ApiErrorCodes.UNAUTHORIZED) {
    // Not awaited: the caller goes on at once, signed out.
    void authStore.set({ accessToken: undefined });
    if (retryOnAuthFailure && loginHooks.waitForLogin) {
      if ((await loginHooks.waitForLogin()) === 'success') {
        return backendFetchResult<T>(path, { ...opts, retryOnAuthFailure: false });
      }
    }
  }
  crashReporter.withScope((scope, reporter) => {
    scope.setContext('data', body);
    reporter.captureMessage('Backend request failed with non-500 error.');
  });
  return err(typeof record.message === 'string' ? (record as VeltraneError) : generalError());
}

export interface UserState {
  failedToFetch: boolean;
  email?: string;
}

export async function fetchUserState(): Promise<UserState> {
  if (!authStore.value?.accessToken) return { failedToFetch: true };
  const r = await backendFetchResult<{ email?: unknown }>('/api/user', { parseOkAsJson: true });
  if (!r.ok || typeof r.data?.email !== 'string') return { failedToFetch: true };
  return { failedToFetch: false, email: r.data.email };
}
