import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installFakeBridge, type FakeBridge } from '../../fake_bridge';
import { startServiceStandIn, type ServiceStandIn, EMBEDDING_SIZE, standInEmbedding } from '../../support/service-stand-in';
import { fakeKeyringHandlers } from '../../support/fake-keyring';
import { configureCrashReporting, type CrashReportEvent } from '$lib/models/crash-reporting';

let service: ServiceStandIn;
let fake: FakeBridge;
let keyring: Map<string, string>;
let reports: CrashReportEvent[];

beforeAll(async () => {
  service = await startServiceStandIn();
});
afterAll(() => service.close());

async function load(opts: { configured?: boolean; token?: string } = {}) {
  keyring = new Map(opts.token ? [['auth-token', opts.token]] : []);
  fake = installFakeBridge(window, {
    handlers: {
      ...fakeKeyringHandlers(keyring),
      get_machine_uid: () => 'machine-1'
    }
  });
  vi.resetModules();
  const config = await import('$lib/models/service/service-config');
  if (opts.configured ?? true) config.configureService({ backendBaseUrl: service.url, apiBaseUrl: service.url, googleClientId: '123456789012-abc.apps.googleusercontent.com' });
  const crash = await import('$lib/models/crash-reporting');
  reports = [];
  crash.configureCrashReporting({ release: 't', sink: (e) => reports.push(e) });
  const { authStore } = await import('$lib/models/auth-store');
  await authStore.init();
  return {
    authStore,
    client: await import('$lib/models/service/backend-client'),
    signIn: await import('$lib/models/service/sign-in'),
    telemetry: await import('$lib/models/service/telemetry')
  };
}

const settle = () => new Promise((r) => setTimeout(r, 50));

beforeEach(() => {
  service.requests.length = 0;
  service.tokens.clear();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => configureCrashReporting(undefined));

describe('web-service client', () => {
  it('routes /api paths to the API base and the rest to the web base', async () => {
    const { client } = await load();
    const config = await import('$lib/models/service/service-config');
    config.configureService({ apiBaseUrl: 'https://api.example', backendBaseUrl: 'https://web.example' });
    expect(client.backendRoute('/api/user')).toBe('https://api.example/api/user');
    expect(client.backendRoute('/login?redirect=/app-login-callback')).toBe('https://web.example/login?redirect=/app-login-callback');
    expect(client.backendRoute('/app-login-callback')).toBe('https://web.example/app-login-callback');
  });

  it.each([
    [{ backendBaseUrl: 'https://web.example/', apiBaseUrl: 'https://api.example/v/' }, 'https://web.example', 'https://api.example/v'],
    [{ backendBaseUrl: 'https://web.example' }, '', ''],
    [{ backendBaseUrl: 'ftp://web.example', apiBaseUrl: 'https://api.example' }, '', ''],
    [{ backendBaseUrl: 'web.example', apiBaseUrl: 'https://api.example' }, '', ''],
    [{ backendBaseUrl: 'https://web.example?x=1', apiBaseUrl: 'https://api.example' }, '', ''],
    // Keys and tokens travel with the requests: plain http only on this machine.
    [{ backendBaseUrl: 'http://web.example', apiBaseUrl: 'http://api.example' }, '', ''],
    [{ backendBaseUrl: 'http://127.0.0.1:8080', apiBaseUrl: 'http://localhost:8080' }, 'http://127.0.0.1:8080', 'http://localhost:8080'],
    [undefined, '', '']
  ])('the addresses from the settings %j', async (settings, web, api) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { serviceConfigFromSettings } = await import('$lib/models/service/service-config');
    expect(serviceConfigFromSettings(settings)).toEqual({ backendBaseUrl: web, apiBaseUrl: api, googleClientId: '' });
  });

  it('with no service configured sends nothing and says so', async () => {
    const { client, telemetry } = await load({ configured: false, token: 't' });
    const r = await client.backendFetchResult('/api/user', { parseOkAsJson: true });
    expect(r).toEqual({ ok: false, error: { message: 'No web service is configured, so nothing was sent.', code: 'NO_SERVICE' } });
    telemetry.eventClient.sendEvent('app:beat');
    expect((await telemetry.submitFeedback('hi', '')).ok).toBe(false);
    await settle();
    expect(service.requests).toEqual([]);
  });

  it('signed out: no Authorization header, and the user state is not fetched', async () => {
    const { client } = await load();
    expect(await client.fetchUserState()).toEqual({ failedToFetch: true });
    expect(service.requests).toEqual([]);
    await client.backendFetchResult('/api/event', { method: 'POST', body: { name: 'x' } });
    expect(service.requests[0].headers).toEqual({ authorization: undefined, 'content-type': 'application/json' });
  });

  it('signed in: the bearer token goes along and the e-mail comes back', async () => {
    service.tokens.set('tok', 'ada@example.com');
    const { client } = await load({ token: 'tok' });
    expect(await client.fetchUserState()).toEqual({ failedToFetch: false, email: 'ada@example.com' });
    expect(service.requests[0].headers.authorization).toBe('Bearer tok');
  });

  it('a 502 HTML page gives the general error and one crash report; a JSON 404 its own record', async () => {
    const { client } = await load();
    service.failNext('/api/event', 502);
    expect(await client.backendFetchResult('/api/event', { method: 'POST', body: {} })).toEqual({
      ok: false,
      error: { message: 'An unexpected error occurred. Please try again.' }
    });
    expect(reports).toHaveLength(1);
    expect(await client.backendFetchResult('/api/nowhere')).toEqual({
      ok: false,
      error: { message: 'No route /api/nowhere', code: 'NOT_FOUND' }
    });
    expect(reports[1]).toMatchObject({ message: 'Backend request failed with non-500 error.', contexts: { data: { code: 'NOT_FOUND' } } });
  });

  it('an abort is an ABORT_ERROR and is not reported', async () => {
    const { client } = await load();
    const ctl = new AbortController();
    ctl.abort();
    const r = await client.backendFetchResult('/api/user', { abortSignal: ctl.signal });
    expect(r).toEqual({ ok: false, error: { message: 'Aborted', code: 'ABORT_ERROR' } });
    expect(reports).toEqual([]);
  });

  it('UNAUTHORIZED clears the token even when the caller ignores the error', async () => {
    const { client, authStore } = await load({ token: 'stale' });
    const r = await client.backendFetchResult('/api/user', { parseOkAsJson: true });
    expect(r).toMatchObject({ ok: false, error: { code: 'UNAUTHORIZED' } });
    await settle();
    expect(authStore.value).toEqual({ accessToken: undefined });
    expect(keyring.has('auth-token')).toBe(false);
  });

  it('with retryOnAuthFailure: closing the dialog returns the first error, signing in repeats once', async () => {
    const { client, signIn, authStore } = await load({ token: 'stale' });
    const aborted = client.backendFetchResult('/api/user', { parseOkAsJson: true, retryOnAuthFailure: true });
    await vi.waitFor(() => expect(get(signIn.loginModal).open).toBe(true));
    signIn.abortLogin();
    expect(await aborted).toMatchObject({ ok: false, error: { code: 'UNAUTHORIZED' } });

    service.tokens.set('fresh', 'ada@example.com');
    const retried = client.backendFetchResult('/api/user', { parseOkAsJson: true, retryOnAuthFailure: true });
    await vi.waitFor(() => expect(get(signIn.loginModal).open).toBe(true));
    await authStore.set({ accessToken: 'fresh' });
    signIn.finishLogin();
    expect(await retried).toEqual({ ok: true, data: { email: 'ada@example.com' } });
    expect(service.requests.filter((q) => q.path === '/api/user')).toHaveLength(3);
  });
});

describe('sign-in deep links', () => {
  const deepLink = (q: Record<string, string>) => `veltrane://app-login-deeplink?${new URLSearchParams(q)}`;

  it('exchanges e-mail links only while a sign-in started here is pending, each link of a list in order', async () => {
    const { signIn, authStore } = await load();
    const loginSuccess = vi.fn();
    (await import('$lib/models/emitter')).emitter.on('loginSuccess', loginSuccess);
    service.magicLinkTokens.set('mt', 'ada@example.com');
    const magicLinkPosts = () => service.requests.filter((q) => q.path === '/api/magic-link');

    // Planted: no sign-in pending. Nothing is sent; the dialog says why.
    await signIn.handleDeepLinks([deepLink({ auth_type: 'magic_link', email: 'ada@example.com', token: 'mt' })]);
    expect(magicLinkPosts()).toEqual([]);
    expect(get(signIn.loginModal).open).toBe(true);
    expect(get(signIn.loginError)).toBe(signIn.UNREQUESTED_LINK_ERROR);
    expect(authStore.value?.accessToken).toBeUndefined();

    await signIn.startEmailLogin();
    expect((fake.calls.find((c) => c.name === 'plugin:shell|open')!.args as { path: string }).path).toBe(`${service.url}/login?redirect=/app-login-callback`);
    // Garbage, another host, a refused token and the good link in one list: the
    // last two are exchanged in their order, the refusal does not end the sign-in.
    await signIn.handleDeepLinks([
      'not a url',
      'veltrane://other?auth_type=magic_link&email=ada%40example.com&token=mt',
      deepLink({ auth_type: 'magic_link', email: 'ada@example.com', token: 'expired' }),
      deepLink({ auth_type: 'magic_link', email: 'ada@example.com', token: 'mt' })
    ]);
    expect(magicLinkPosts().map((q) => JSON.parse(q.body))).toEqual([
      { email: 'ada@example.com', token: 'expired' },
      { email: 'ada@example.com', token: 'mt' }
    ]);
    const sent = magicLinkPosts()[1];
    expect(sent.headers.authorization).toBeUndefined();
    expect(sent.headers['content-type']).toMatch(/^text\/plain/);
    expect(authStore.value?.accessToken).toMatch(/^token-/);
    expect(keyring.get('auth-token')).toBe(authStore.value?.accessToken);
    expect(loginSuccess).toHaveBeenCalledOnce();

    // Replayed after the sign-in ended: refused.
    await signIn.handleDeepLinks([deepLink({ auth_type: 'magic_link', email: 'ada@example.com', token: 'mt' })]);
    expect(magicLinkPosts()).toHaveLength(2);
  });

  it('a token the keychain refuses serves this run, and the user reads that it will not outlive it', async () => {
    const { signIn, authStore } = await load();
    const { alertBanner } = await import('$lib/models/global-modals');
    service.magicLinkTokens.set('mt', 'ada@example.com');
    fake.handlers.set_keyring_password = () => {
      throw 'The keyring is locked';
    };
    signIn.showLoginModal({ showSuccessBanner: true });
    await signIn.startEmailLogin();
    await signIn.handleDeepLinks([deepLink({ auth_type: 'magic_link', email: 'ada@example.com', token: 'mt' })]);
    expect(authStore.value?.accessToken).toMatch(/^token-/);
    expect(keyring.has('auth-token')).toBe(false);
    expect(get(alertBanner)).toMatchObject({ type: 'error', message: `${signIn.TOKEN_NOT_KEPT_WARNING} (The keyring is locked)` });
    // The dialog closes as signed in, without "Signed in successfully.".
    expect(signIn.finishLogin()).toBe(false);
  });

  it('a sign-in started too long ago takes no link', async () => {
    const { signIn } = await load();
    service.magicLinkTokens.set('mt', 'ada@example.com');
    vi.useFakeTimers({ toFake: ['Date'] });
    try {
      await signIn.startEmailLogin();
      vi.setSystemTime(Date.now() + 31 * 60_000);
      await signIn.handleDeepLinks([deepLink({ auth_type: 'magic_link', email: 'ada@example.com', token: 'mt' })]);
    } finally {
      vi.useRealTimers();
    }
    expect(service.requests.filter((q) => q.path === '/api/magic-link')).toEqual([]);
    expect(get(signIn.loginError)).toBe(signIn.UNREQUESTED_LINK_ERROR);
  });

  it('Google: opens the consent page, exchanges the code with the redirect address last', async () => {
    const { signIn, authStore } = await load();
    service.googleCodes.set('gc', 'ada@example.com');
    await signIn.startGoogleLogin();
    const opened = new URL((fake.calls.find((c) => c.name === 'plugin:shell|open')!.args as { path: string }).path);
    expect(opened.origin + opened.pathname).toBe('https://accounts.google.com/o/oauth2/v2/auth');
    expect(opened.search).toMatch(
      /^\?response_type=code&client_id=123456789012-abc\.apps\.googleusercontent\.com&redirect_uri=http%3A%2F%2F127\.0\.0\.1%3A\d+%2Fapp-login-callback&scope=https%3A%2F%2Fwww\.googleapis\.com%2Fauth%2Fuserinfo\.profile\+https%3A%2F%2Fwww\.googleapis\.com%2Fauth%2Fuserinfo\.email&prompt=consent$/
    );
    await signIn.handleDeepLinks([deepLink({ code: 'gc', scope: 'email' })]);
    const sent = service.requests.find((q) => q.path === '/api/oauth/google')!;
    expect(Object.keys(sent.query)).toEqual(['code', 'scope', 'redirect_uri']);
    expect(sent.query.redirect_uri).toBe(`${service.url}/app-login-callback`);
    expect(authStore.value?.accessToken).toMatch(/^token-/);
  });

  it('a refused sign-in opens the dialog with the service message', async () => {
    const { signIn } = await load();
    await signIn.startGoogleLogin();
    await signIn.handleDeepLinks([deepLink({ code: 'unknown' })]);
    expect(get(signIn.loginModal).open).toBe(true);
    expect(get(signIn.loginError)).toBe('Google sign-in failed.');
    expect(reports.map((r) => r.message)).toContain('Login failed: Google sign-in failed.');
  });

  it('links the application was started with are handled at init, later ones from the event', async () => {
    const { signIn, authStore } = await load();
    service.googleCodes.set('gc', 'ada@example.com');
    await signIn.startGoogleLogin();
    fake.handlers['plugin:deep-link|get_current'] = () => [deepLink({ code: 'unknown' })];
    await signIn.loginHandler.init();
    const exchanged = () => service.requests.filter((q) => q.path === '/api/oauth/google').map((q) => q.query.code);
    expect(exchanged()).toEqual(['unknown']);
    expect(get(signIn.loginError)).toBe('Google sign-in failed.');

    fake.emitNative('deep-link://new-url', [deepLink({ code: 'gc' })]);
    await vi.waitFor(() => expect(exchanged()).toEqual(['unknown', 'gc']));
    await signIn.loginHandler.idle();
    expect(authStore.value?.accessToken).toMatch(/^token-/);
    signIn.loginHandler.destroy();
    expect(fake.listenerCount('deep-link://new-url')).toBe(0);
  });

  it('the token store refuses subscribe and set before init, and reads the keychain at init', async () => {
    keyring = new Map([['auth-token', 'kept']]);
    installFakeBridge(window, { handlers: fakeKeyringHandlers(keyring) });
    vi.resetModules();
    const { authStore } = await import('$lib/models/auth-store');
    expect(authStore.value).toBeUndefined();
    expect(() => authStore.subscribe(() => {})).toThrow(/before authStore\.init/);
    await expect(authStore.set({ accessToken: 'early' })).rejects.toThrow(/before authStore\.init/);
    expect(keyring.get('auth-token')).toBe('kept');
    await authStore.init();
    expect(authStore.value).toEqual({ accessToken: 'kept' });
    expect(() => authStore.subscribe(() => {})()).not.toThrow();
  });
});

describe('telemetry and feedback', () => {
  it('an event carries its name, data and the metadata; without a machine id only name and data', async () => {
    const { telemetry } = await load();
    expect(await telemetry.eventBody('app:etl_run_started', { etlConnectionId: 1, source: 'Faker' })).toEqual({
      name: 'app:etl_run_started',
      data: { etlConnectionId: 1, source: 'Faker' },
      machineId: 'machine-1',
      buildVersion: '0.0.0-test',
      buildArch: 'x86_64',
      systemType: 'linux',
      systemVersion: '6.1.0'
    });
    telemetry.eventClient.resetMetadata();
    fake.handlers.get_machine_uid = () => {
      throw 'no machine id';
    };
    expect(await telemetry.eventBody('app:beat')).toEqual({ name: 'app:beat' });
    expect(reports).toHaveLength(1);
  });

  it('the beat goes to /api/event; an unreachable service only produces a crash report', async () => {
    const { telemetry } = await load();
    await settle();
    service.requests.length = 0;
    telemetry.eventClient.sendEvent('app:beat');
    // An earlier test's unawaited event may still arrive; only the beats count here.
    const beats = () => service.requests.filter((q) => q.path === '/api/event' && JSON.parse(q.body).name === 'app:beat');
    await vi.waitFor(() => expect(beats()).toHaveLength(1));
    expect(JSON.parse(beats()[0].body)).toMatchObject({ name: 'app:beat', machineId: 'machine-1' });
    const config = await import('$lib/models/service/service-config');
    config.configureService({ apiBaseUrl: 'http://127.0.0.1:1' });
    telemetry.eventClient.sendEvent('app:beat');
    await vi.waitFor(() => expect(reports).toHaveLength(1));
  });

  it('feedback: a blank e-mail is left out, and "app:feedback" goes out even when the post failed', async () => {
    const { telemetry } = await load();
    service.failNext('/api/feedback', 502);
    const r = await telemetry.submitFeedback('Nice tool', '   ');
    expect(r).toEqual({ ok: false, error: { message: 'An unexpected error occurred. Please try again.' } });
    await vi.waitFor(() => expect(service.requests.map((q) => q.path)).toEqual(['/api/feedback', '/api/event']));
    expect(JSON.parse(service.requests[0].body)).toEqual({ message: 'Nice tool' });
    expect(JSON.parse(service.requests[1].body).data).toEqual({ message: 'Nice tool' });
  });
});

describe('service stand-in', () => {
  it('streams answers as code:json lines and embeds deterministically in 1,536 numbers', async () => {
    service.tokens.set('tok', 'ada@example.com');
    const post = (path: string, body: unknown, token = 'tok') =>
      fetch(service.url + path, { method: 'POST', headers: { Authorization: `Bearer ${token}` }, body: JSON.stringify(body) });
    const text = await (await post('/api/ai/chat/v5', {})).text();
    for (const line of text.trimEnd().split('\n')) expect(line).toMatch(/^[0-9a-j]:/);
    const a = await (await post('/api/ai/embed-chat', { messages: ['hi'] })).json();
    const b = await (await post('/api/ai/embed-chat', { messages: ['hi'] })).json();
    expect(a.embedding).toHaveLength(EMBEDDING_SIZE);
    expect(a).toEqual(b);
    expect(standInEmbedding('x')).not.toEqual(standInEmbedding('y'));
    expect((await post('/api/ai/generate-code/v1', {}, 'bad')).status).toBe(401);
  });
});
