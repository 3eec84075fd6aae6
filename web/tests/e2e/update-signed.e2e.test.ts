// The update dialog against a loopback update host that serves a signed
// package, with the native updater (check, download, signature check and
// install) behind the page's updater calls.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { createServer, type Server } from 'node:http';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import type { BrowserContext } from 'playwright-core';
import { screenshot, useBuiltApp } from './harness';

const repo = resolve(fileURLToPath(new URL('../../..', import.meta.url)));
const probePath = process.env.VELTRANE_UPDATER_PROBE ?? join(repo, 'build/tests/veltrane_updater_probe');

interface Fixture {
  package: string;
  publicKey: string;
  signature: string;
  foreignSignature: string;
}

let probe: ChildProcessWithoutNullStreams;
let answers: ((line: string) => void)[] = [];
/** One request to the native updater; answers come back in order. */
function ask(req: Record<string, unknown>): Promise<{ ok?: unknown; error?: string }> {
  return new Promise((done) => {
    answers.push((line) => done(JSON.parse(line)));
    probe.stdin.write(JSON.stringify(req) + '\n');
  });
}

let host: Server;
let hostUrl: string;
let dir: string;
let fixture: Fixture;
let servedSignature: string;
const hostRequests: string[] = [];

beforeAll(async () => {
  if (!existsSync(probePath)) throw new Error(`${probePath} is missing: build the native tests first`);
  probe = spawn(probePath, [], { stdio: ['pipe', 'pipe', 'pipe'] });
  createInterface({ input: probe.stdout }).on('line', (line) => answers.shift()?.(line));
  host = createServer((req, res) => {
    hostRequests.push(req.url ?? '');
    if (req.url?.startsWith('/pkg')) {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
      res.end(readFileSync(fixture.package));
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(
      JSON.stringify({
        version: '2.0.0',
        notes: '## Fixes\n\n- Signed and sealed',
        pub_date: '2026-12-01T00:00:00Z',
        url: `${hostUrl}/pkg`,
        signature: servedSignature
      })
    );
  });
  await new Promise<void>((r) => host.listen(0, '127.0.0.1', r));
  const address = host.address();
  if (!address || typeof address === 'string') throw new Error('no host address');
  hostUrl = `http://127.0.0.1:${address.port}`;
});
afterAll(async () => {
  probe?.stdin.end();
  await new Promise<void>((r) => (host ? host.close(() => r()) : r()));
  if (dir) rmSync(dir, { recursive: true, force: true });
});
beforeEach(async () => {
  if (dir) rmSync(dir, { recursive: true, force: true });
  dir = mkdtempSync(join(tmpdir(), 'veltrane-update-'));
  hostRequests.length = 0;
  fixture = (await ask({ op: 'fixture', dir, version: '2.0.0' })).ok as Fixture;
  const configured = await ask({
    op: 'configure',
    endpoint: `${hostUrl}/api/version-update?target={{target}}&arch={{arch}}&current_version={{current_version}}`,
    publicKey: fixture.publicKey,
    currentVersion: '1.2.3',
    installDir: join(dir, 'app')
  });
  expect(configured).toEqual({ ok: null });
});

const app = useBuiltApp();

// The page's updater calls go to the native updater.
const setup = `
  fake.handlers['select_internal'] = function (a) {
    if (/_migration/.test(a.query)) return { columns: [], rows: [{ version: '14' }] };
    return { columns: [], rows: [] };
  };
  fake.handlers['execute_batch'] = function () { return null; };
  fake.handlers['load_keyring_password'] = function () { throw 'No matching entry found in secure storage'; };
  var native = function (op) {
    return window.__updater(op).then(function (a) { if ('error' in a) throw a.error; return a.ok; });
  };
  fake.handlers['plugin:updater|check'] = function () { return native('check'); };
  fake.handlers['plugin:updater|download_and_install'] = function () { return native('download_and_install'); };
  fake.handlers['plugin:process|restart'] = function () { return null; };
`;
const bindUpdater = async (context: BrowserContext) => {
  await context.exposeBinding('__updater', (_source, op: string) => ask({ op }));
};
const installed = () => readFileSync(join(dir, 'app/veltrane'), 'utf8');

describe('an update from the update host', () => {
  it('is offered at start, and installs a package signed with the trusted key', async () => {
    servedSignature = fixture.signature;
    const page = await app.open(setup, undefined, bindUpdater);
    const dialog = page.getByRole('dialog', { name: 'New version available' });
    await dialog.getByText('A new version of Veltrane is available: 2.0.0').waitFor();
    await dialog.getByText('Signed and sealed').waitFor();
    expect(hostRequests[0]).toBe('/api/version-update?target=linux&arch=x86_64&current_version=1.2.3');
    await dialog.getByRole('button', { name: 'Install update' }).click();
    await page.getByText('Update downloaded. Restart now?').waitFor();
    await screenshot(page, 'update-installed');
    expect(installed()).toBe('new executable');
  });

  it('refuses a package signed with another key and keeps the running version', async () => {
    servedSignature = fixture.foreignSignature;
    const page = await app.open(setup, undefined, bindUpdater);
    await page.getByRole('button', { name: 'Install update' }).click();
    await page.getByText('Failed to download update').waitFor();
    await page.getByText(/update signature verification failed/).waitFor();
    expect(installed()).toBe('old executable');
  });
});
