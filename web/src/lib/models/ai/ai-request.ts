// Requests to the assistant service: the request data every generation
// carries, the streamed chat and completion calls, and how failures reach
// the user. Request bodies hold the user's provider keys: they are never
// logged and never handed to crash reporting.
import type { AiModelChoice } from '$lib/components/stores';
import { settingsStore } from '$lib/components/stores';
import { authStore } from '$lib/models/auth-store';
import { crashReporter } from '$lib/models/crash-reporting';
import { commands } from '$lib/models/platform';
import { err, ok, type VeltraneError, type VeltraneResult } from '$lib/models/result';
import { getUserAiApiKeys, type UserAiApiKeys } from '$lib/models/service/ai-keys';
import { ApiErrorCodes, backendFetch, generalError, GENERAL_ERROR_MESSAGE, NoServiceConfiguredError, noServiceError } from '$lib/models/service/backend-client';
import { showLoginModal } from '$lib/models/service/sign-in';
import { readStreamParts, type StreamPart } from './answer-stream';
import type { ContextPayload } from './context-payload';

export interface AiRequestData {
  model: string;
  thinkingEnabled: boolean;
  localDatetime: string;
  machineId: string;
  openAiApiKey?: string;
  anthropicApiKey?: string;
  googleAiApiKey?: string;
  xaiApiKey?: string;
  customAiInstructions?: string;
  context: ContextPayload;
}

/** The local time in ISO 8601 extended form with its UTC offset ("Z" at zero). */
export function localDatetime(d = new Date()): string {
  const pad = (n: number) => String(Math.trunc(Math.abs(n))).padStart(2, '0');
  const offset = -d.getTimezoneOffset();
  const zone = offset === 0 ? 'Z' : `${offset > 0 ? '+' : '-'}${pad(offset / 60)}:${pad(offset % 60)}`;
  return (
    `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}` +
    `T${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}${zone}`
  );
}

/** What builds the context payload of a request (the context store of an input). */
export interface ContextSource {
  getContextPayload(messages: { role: string; content: string }[], keys: UserAiApiKeys): Promise<VeltraneResult<ContextPayload>>;
}

export interface RequestDataDeps {
  loadKeys(): Promise<VeltraneResult<UserAiApiKeys>>;
  machineId(): Promise<string>;
  customInstructions(): string | undefined;
  now(): Date;
}

const defaultDeps: RequestDataDeps = {
  async loadKeys() {
    const r = await getUserAiApiKeys();
    return r.ok ? r : err({ message: r.error });
  },
  machineId: () => commands.getMachineUid(),
  customInstructions: () => settingsStore.value.customAiInstructions || undefined,
  now: () => new Date()
};

export function keyMembers(keys: UserAiApiKeys) {
  return {
    openAiApiKey: keys.openai,
    anthropicApiKey: keys.anthropic,
    googleAiApiKey: keys.googleAi,
    xaiApiKey: keys.xai
  };
}

/** Absent members stay out of the JSON text. */
const compact = <T extends object>(o: T): T => Object.fromEntries(Object.entries(o).filter(([, v]) => v !== undefined)) as T;

export async function getAiRequestData(
  context: ContextSource,
  messages: { role: string; content: string }[],
  model: AiModelChoice,
  deps: RequestDataDeps = defaultDeps
): Promise<VeltraneResult<AiRequestData>> {
  const keys = await deps.loadKeys();
  if (!keys.ok) return keys;
  const payload = await context.getContextPayload(messages, keys.data);
  if (!payload.ok) return payload;
  let machineId: string;
  try {
    machineId = await deps.machineId();
  } catch (e) {
    return err({ message: `Could not read the machine id: ${String(e)}` });
  }
  return ok(
    compact({
      model: model.name,
      thinkingEnabled: model.thinkingEnabled,
      localDatetime: localDatetime(deps.now()),
      machineId,
      ...keyMembers(keys.data),
      customAiInstructions: deps.customInstructions(),
      context: payload.data
    })
  );
}

const isAbort = (e: unknown) => {
  const x = e as { name?: unknown; code?: unknown } | undefined;
  return x?.name === 'AbortError' || x?.code === ApiErrorCodes.ABORT_ERROR;
};

/** Nothing for an abort; otherwise the failure (reported unless expected) as a user error. */
export function handleAiError(e: unknown, opts: { expected?: boolean } = {}): VeltraneError | undefined {
  if (isAbort(e)) return undefined;
  if (!opts.expected) crashReporter.captureException(e);
  const message = (e as { message?: unknown } | undefined)?.message;
  if (typeof message === 'string' && message !== '') {
    const code = (e as { code?: unknown }).code;
    return typeof code === 'string' ? { message, code } : { message };
  }
  return generalError();
}

export interface StreamRequestOptions {
  body: Record<string, unknown>;
  signal?: AbortSignal;
  onPart(part: StreamPart): void;
  /** Called once with the error to show; aborts call nothing. */
  onError(error: VeltraneError): void;
}

/**
 * A reply that is not a success: its JSON body is the error record (the
 * general message where it has none); "UNAUTHORIZED", with or without a
 * message, signs out and asks to sign in.
 */
async function replyError(res: Response): Promise<VeltraneError> {
  let body: unknown;
  try {
    body = await res.json();
  } catch {
    return generalError();
  }
  if (typeof body !== 'object' || body === null) return generalError();
  const { message, code } = body as { message?: unknown; code?: unknown };
  if (code === ApiErrorCodes.UNAUTHORIZED) {
    await authStore.set({ accessToken: undefined });
    showLoginModal({ title: 'Sign in', description: 'Please sign in to use AI features.', showSuccessBanner: true });
  }
  if (typeof message === 'string') return body as VeltraneError;
  return typeof code === 'string' ? { ...generalError(), code } : generalError();
}

/** The reply and failure handling the chat and the completions share. */
export interface AiOptions {
  /** Whether the reply's stream is to be read; a failed reply goes to the error callback instead. */
  onResponse(res: Response): Promise<boolean>;
  /** The request did not reach the service, or was stopped. */
  onRequestFailure(e: unknown): void;
  /** Reading the stream failed (a format error, an error part), or it was stopped. */
  onStreamFailure(e: unknown): void;
}

export function baseAiOptions(onError: (error: VeltraneError) => void): AiOptions {
  return {
    async onResponse(res) {
      if (!res.ok) {
        onError(await replyError(res));
        return false;
      }
      if (!res.body) {
        onError(generalError());
        return false;
      }
      return true;
    },
    onRequestFailure(e) {
      if (isAbort(e)) return;
      if (e instanceof NoServiceConfiguredError) onError(noServiceError());
      // The web view's network failure says nothing useful to the user.
      else onError(generalError());
    },
    onStreamFailure(e) {
      if (isAbort(e)) return;
      const message = (e as { message?: unknown })?.message;
      // The follow-up of a failed reply whose body was already read.
      if (message === 'Body is disturbed or locked') return;
      onError(typeof message === 'string' && message ? { message } : { message: GENERAL_ERROR_MESSAGE });
    }
  };
}

/**
 * POSTs a streaming request and feeds its parts in order. Resolves true when
 * the stream ended normally, false after a failure or a stop.
 */
export async function streamAiRequest(path: string, opts: StreamRequestOptions): Promise<boolean> {
  const handling = baseAiOptions(opts.onError);
  let res: Response;
  try {
    res = await backendFetch(path, { method: 'POST', body: opts.body, abortSignal: opts.signal });
  } catch (e) {
    handling.onRequestFailure(e);
    return false;
  }
  if (!(await handling.onResponse(res))) return false;
  try {
    for await (const part of readStreamParts(res.body!)) opts.onPart(part);
    return true;
  } catch (e) {
    if (!opts.signal?.aborted) handling.onStreamFailure(e);
    return false;
  }
}

export const aiPaths = {
  chat: '/api/ai/chat/v5',
  apply: '/api/ai/apply/v1',
  generateCode: '/api/ai/generate-code/v1',
  dataTable: '/api/ai/data-table/v1',
  embedChat: '/api/ai/embed-chat',
  embedEntities: '/api/ai/embed-entities'
} as const;
