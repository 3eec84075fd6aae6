// The assistant's requests against the web-service stand-in: request data,
// failures by kind, and the chat conversation's life.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installFakeBridge } from '../../fake_bridge';
import { startServiceStandIn, type ServiceStandIn } from '../../support/service-stand-in';
import { fakeKeyringHandlers } from '../../support/fake-keyring';
import { ok } from '$lib/models/result';
import type { ContextItem } from '$lib/models/ai/context-items';

// The first test imports the whole client afresh, which takes a while on a busy machine.
vi.setConfig({ testTimeout: 20_000 });

let service: ServiceStandIn;
let defaultAnswer: ServiceStandIn['answerStream'];
beforeAll(async () => {
  service = await startServiceStandIn();
  defaultAnswer = service.answerStream;
});
afterAll(() => service.close());

async function load(opts: { token?: string; keys?: Record<string, string> } = {}) {
  const keyring = new Map<string, string>([...(opts.token ? [['auth-token', opts.token]] : []), ...Object.entries(opts.keys ?? {})] as [string, string][]);
  installFakeBridge(window, {
    handlers: {
      ...fakeKeyringHandlers(keyring),
      get_machine_uid: () => 'machine-1'
    }
  });
  vi.resetModules();
  (await import('$lib/models/service/service-config')).configureService({ backendBaseUrl: service.url, apiBaseUrl: service.url });
  const { authStore } = await import('$lib/models/auth-store');
  await authStore.init();
  const stores = await import('$lib/components/stores');
  await stores.settingsStore.init();
  if (opts.keys) {
    const flags = Object.fromEntries(Object.keys(opts.keys).map((k) => [k.replace(/-key$/, ''), true]));
    await stores.settingsStore.update((s) => ({ ...s, hasAiApiKey: { ...s.hasAiApiKey, ...flags } }));
  }
  return {
    authStore,
    request: await import('$lib/models/ai/ai-request'),
    session: await import('$lib/models/ai/chat-session'),
    signIn: await import('$lib/models/service/sign-in')
  };
}

const emptyContext = (items: ContextItem[] = []) => ({
  value: items,
  getContextPayload: async () => ok({ items: [] }),
  commit() {},
  resetToDefault() {},
  cleanup() {}
});

beforeEach(() => {
  service.requests.length = 0;
  service.answerStream = defaultAnswer;
  service.tokens.clear();
  service.tokens.set('tok', 'ann@example.org');
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

describe('request data', () => {
  it('sends only the keys that are set, each under its own member, with the local time and offset', async () => {
    const { request } = await load({ token: 'tok', keys: { 'xai-key': 'xai-secret' } });
    const r = await request.getAiRequestData(emptyContext(), [], { name: 'grok-3', thinkingEnabled: false });
    if (!r.ok) throw new Error(r.error.message);
    expect(r.data).toMatchObject({ model: 'grok-3', thinkingEnabled: false, machineId: 'machine-1', xaiApiKey: 'xai-secret', context: { items: [] } });
    expect(Object.keys(r.data)).not.toContain('openAiApiKey');
    expect(r.data.localDatetime).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$/);
  });

  it('writes the local time with an offset that names the same instant', async () => {
    const { request } = await load();
    const d = new Date(Date.UTC(2025, 3, 24, 14, 4, 33));
    const text = request.localDatetime(d);
    expect(new Date(text).getTime()).toBe(d.getTime());
    if (d.getTimezoneOffset() === 0) expect(text).toBe('2025-04-24T14:04:33Z');
  });
});

describe('reply handling', () => {
  async function chat(opts: { token?: string } = { token: 'tok' }) {
    const mods = await load(opts);
    const errors: unknown[] = [];
    const parts: unknown[] = [];
    const done = await mods.request.streamAiRequest('/api/ai/chat/v5', { body: {}, onPart: (p) => parts.push(p), onError: (e) => errors.push(e) });
    return { ...mods, errors, parts, done };
  }

  it.each([
    ['with a message', undefined, { message: 'Unauthorized', code: 'UNAUTHORIZED' }],
    ['with the code alone', '401 code only' as const, { message: 'An unexpected error occurred. Please try again.', code: 'UNAUTHORIZED' }]
  ])('a 401 with "UNAUTHORIZED" %s clears the token and asks to sign in', async (_, failure, error) => {
    if (failure) service.failNext('/api/ai/chat/v5', failure);
    const { errors, authStore, signIn, done } = await chat(failure ? { token: 'tok' } : {});
    expect(done).toBe(false);
    expect(errors).toEqual([error]);
    expect(authStore.value?.accessToken).toBeUndefined();
    expect(get(signIn.loginModal)).toEqual({ open: true, title: 'Sign in', description: 'Please sign in to use AI features.', showSuccessBanner: true });
  });

  it('a 502 page shows the general message and reads no stream', async () => {
    service.failNext('/api/ai/chat/v5', 502);
    const { errors, parts } = await chat();
    expect(errors).toEqual([{ message: 'An unexpected error occurred. Please try again.' }]);
    expect(parts).toEqual([]);
  });

  it('a malformed line ends the answer with the reader\'s message', async () => {
    service.answerStream = [['0', 'partial '], ['x', 1]];
    const { errors, parts } = await chat();
    expect(parts).toEqual([{ type: 'text', value: 'partial ' }]);
    expect(errors).toEqual([{ message: 'Failed to parse stream string. Invalid code x.' }]);
  });

  it('an unreachable service shows the general message', async () => {
    const mods = await load({ token: 'tok' });
    (await import('$lib/models/service/service-config')).configureService({ apiBaseUrl: 'http://127.0.0.1:1' });
    const errors: unknown[] = [];
    await mods.request.streamAiRequest('/api/ai/chat/v5', { body: {}, onPart: () => {}, onError: (e) => errors.push(e) });
    expect(errors).toEqual([{ message: 'An unexpected error occurred. Please try again.' }]);
  });

  it('an abort is no error', async () => {
    const { request } = await load({ token: 'tok' });
    expect(request.handleAiError({ name: 'AbortError', message: 'x' })).toBeUndefined();
    expect(request.handleAiError({ code: 'ABORT_ERROR' })).toBeUndefined();
    expect(request.handleAiError({})).toEqual({ message: 'An unexpected error occurred. Please try again.' });
  });
});

describe('the conversation', () => {
  async function session() {
    const mods = await load({ token: 'tok' });
    const contexts: string[] = [];
    const s = mods.session.createChatSession({
      model: () => ({ name: 'gpt-5', thinkingEnabled: false }),
      frozenContext: (items) => {
        const c = emptyContext(items);
        c.getContextPayload = async () => (contexts.push(items.map((i) => i.id).join(',')), ok({ items: [] }));
        return c as never;
      }
    });
    const idle = () => vi.waitFor(() => expect(s.loading()).toBe(false));
    return { s, contexts, idle };
  }
  const sent = () => service.requests.filter((r) => r.path === '/api/ai/chat/v5').map((r) => JSON.parse(r.body).messages.map((m: { content: string }) => m.content));

  it('refuses an empty message and sends nothing', async () => {
    const { s } = await session();
    expect(s.send('   ', [[]], emptyContext() as never)).toBe(false);
    expect(s.value.error).toEqual({ message: 'Please enter a message.' });
    expect(sent()).toEqual([]);
  });

  it('regenerating sends the conversation without the last answer; editing cuts after the edited message', async () => {
    const { s, contexts, idle } = await session();
    const input = (id: string) => emptyContext([{ id } as ContextItem]) as never;
    s.send('one', [[]], input('ctx-1'));
    await idle();
    s.send('two', [[]], input('ctx-2'));
    await idle();
    s.send('three', [[]], input('ctx-3'));
    await idle();
    expect(s.value.messages.map((m) => m.role)).toEqual(['user', 'assistant', 'user', 'assistant', 'user', 'assistant']);
    expect(s.value.messages[1]).toMatchObject({ id: 'msg-1', content: 'Hello from the stand-in.' });

    s.regenerate();
    await idle();
    expect(sent()[3]).toEqual(['one', 'Hello from the stand-in.', 'two', 'Hello from the stand-in.', 'three']);

    s.submitEdit(2, 'two, edited', [[]]);
    await idle();
    expect(sent()[4]).toEqual(['one', 'Hello from the stand-in.', 'two, edited']);
    // The edited message keeps its own context, not the input's.
    expect(contexts[4]).toBe('ctx-2');
    expect(s.value.messages).toHaveLength(4);
  });

  it('a failed request keeps the user\'s message for Regenerate', async () => {
    const { s, idle } = await session();
    service.failNext('/api/ai/chat/v5', 502);
    s.send('hello', [[]], emptyContext() as never);
    await idle();
    expect(s.value.messages.map((m) => m.content)).toEqual(['hello']);
    expect(s.value.error?.message).toBe('An unexpected error occurred. Please try again.');
    s.regenerate();
    await idle();
    expect(s.value.messages.map((m) => m.role)).toEqual(['user', 'assistant']);
    expect(s.value.error).toBeUndefined();
  });
});
