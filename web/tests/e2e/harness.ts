// Serves the built app on loopback and drives Debian's Chromium over it with
// the fake native bridge injected before the page's own scripts.
import { createServer, type Server } from 'node:http';
import { readFileSync, statSync, mkdirSync } from 'node:fs';
import { extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';
import { chromium, type Browser as PlaywrightBrowser, type BrowserContext, type Locator, type Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach, expect } from 'vitest';
import { startServiceStandIn, type ServiceStandIn } from '../support/service-stand-in';

const webDir = resolve(fileURLToPath(new URL('../..', import.meta.url)));
const appBuildDir = join(webDir, 'build');
export const screenshotDir = join(webDir, 'test-results');

const chromiumPath = process.env.VELTRANE_CHROMIUM ?? '/usr/bin/chromium';
const chromiumFlags = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync'
];

const types: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2'
};

export async function serveBuild(buildDir = appBuildDir): Promise<{ url: string; close: () => Promise<void> }> {
  statSync(join(buildDir, 'index.html')); // the build must exist
  const server: Server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    let file = join(buildDir, path);
    try {
      if (!file.startsWith(buildDir) || !statSync(file).isFile()) file = join(buildDir, 'index.html');
    } catch {
      file = join(buildDir, 'index.html');
    }
    res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  const address = server.address();
  if (!address || typeof address === 'string') throw new Error('no server address');
  return {
    url: `http://127.0.0.1:${address.port}/`,
    close: () => new Promise((r) => server.close(() => r()))
  };
}

let fakeSource: string | undefined;

/** The fake bridge as a page script; `setup` is JS run with `fake` in scope. */
export function fakeBridgeScript(setup: string): string {
  fakeSource ??= ts.transpileModule(readFileSync(join(webDir, 'tests/fake_bridge.ts'), 'utf8'), {
    compilerOptions: { module: ts.ModuleKind.CommonJS, target: ts.ScriptTarget.ES2022 }
  }).outputText;
  return `(function () {
    var exports = {};
    ${fakeSource}
    var fake = exports.installFakeBridge(window, { appVersion: '1.2.3' });
    ${setup}
  })();`;
}

export interface Browser {
  context: BrowserContext;
  page: Page;
  close: () => Promise<void>;
}

/** Runs on the browser before the page loads (to expose test functions to it). */
export type BeforeLoad = (context: BrowserContext) => Promise<void>;

let sharedBrowser: Promise<PlaywrightBrowser> | undefined;

/** The test file's browser process, started by its first `openApp`. */
function browserProcess(): Promise<PlaywrightBrowser> {
  sharedBrowser ??= chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags });
  return sharedBrowser;
}

/** Ends the test file's browser process; call it after the file's tests. */
export async function closeBrowserProcess(): Promise<void> {
  const running = sharedBrowser;
  sharedBrowser = undefined;
  await (await running)?.close();
}

/**
 * The page in a fresh context (its own storage, nothing shared with the
 * file's other tests) of the file's one browser process: starting a browser
 * for every test cost seconds of each on a small machine.
 */
export async function openApp(url: string, setup: string, beforeLoad?: BeforeLoad): Promise<Browser> {
  const context = await (await browserProcess()).newContext({ viewport: { width: 1000, height: 700 } });
  await beforeLoad?.(context);
  await context.addInitScript({ content: fakeBridgeScript(setup) });
  const page = await context.newPage();
  page.on('pageerror', (e) => console.error('page error:', e));
  await page.goto(url);
  return { context, page, close: () => context.close() };
}

/**
 * The built app served for one test file. Each `open` opens it in a fresh
 * browser context with the fake bridge set up by `setup`; the context is
 * closed after its test, the browser after the file.
 */
export function useBuiltApp(): { open: (setup: string, hash?: string, beforeLoad?: BeforeLoad) => Promise<Page> } {
  let server: Awaited<ReturnType<typeof serveBuild>> | undefined;
  let browser: Browser | undefined;
  beforeAll(async () => {
    server = await serveBuild();
  });
  afterAll(async () => {
    await closeBrowserProcess();
    await server?.close();
  });
  afterEach(async () => {
    await browser?.close();
    browser = undefined;
  });
  return {
    async open(setup, hash, beforeLoad) {
      if (!server) throw new Error('the built app is not served yet');
      browser = await openApp(hash ? `${server.url}#${hash}` : server.url, setup, beforeLoad);
      return browser.page;
    }
  };
}

/**
 * The web-service stand-in for one test file (or describe block): started
 * before its tests and closed after them; before each test its recorded
 * requests are cleared and the access tokens of `signedIn` (token to e-mail)
 * accepted. The stand-in is reached through the returned function.
 */
export function useServiceStandIn(signedIn: Record<string, string> = {}): () => ServiceStandIn {
  let service: ServiceStandIn | undefined;
  beforeAll(async () => {
    service = await startServiceStandIn();
  });
  afterAll(() => service?.close());
  beforeEach(() => {
    service!.requests.length = 0;
    for (const [token, email] of Object.entries(signedIn)) service!.tokens.set(token, email);
  });
  return () => {
    if (!service) throw new Error('the service stand-in is not started yet');
    return service;
  };
}

export async function screenshot(page: Page, name: string) {
  mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: join(screenshotDir, `${name}.png`) });
}

/** Every control lies wholly inside a window of the page's viewport size. */
export async function expectInWindow(page: Page, controls: Locator[]) {
  const { width, height } = page.viewportSize()!;
  for (const control of controls) {
    const box = (await control.boundingBox())!;
    expect(box.x).toBeGreaterThanOrEqual(0);
    expect(box.x + box.width).toBeLessThanOrEqual(width);
    expect(box.y + box.height).toBeLessThanOrEqual(height);
  }
}

/** The names of native calls the page made, in order. */
export function nativeCalls(page: Page): Promise<string[]> {
  return page.evaluate(() =>
    (window as unknown as { __VELTRANE__: { calls: { kind: string; name: string }[] } }).__VELTRANE__.calls.map(
      (c) => `${c.kind}:${c.name}`
    )
  );
}
