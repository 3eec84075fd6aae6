// The real application, driven by WebKitWebDriver on the test services'
// display: a workspace is created, a connection to the test PostgreSQL is
// added through the form, its schema tree shows a table made for the test,
// and the connection is deleted again.
import { afterAll, beforeAll, expect, it } from 'vitest';
import { spawn, type ChildProcess } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const webDir = resolve(fileURLToPath(new URL('../..', import.meta.url)));
const bundleDir = process.env.VELTRANE_BUNDLE_DIR ?? resolve(webDir, '../build/bundle');
const executable = join(bundleDir, 'veltrane');
const require = createRequire(join(webDir, 'packages/shared/package.json'));

const need = (name: string): string => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set: source the test services' environment first`);
  return v;
};
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

let driver: ChildProcess | undefined;
let base = '';
let session = '';
let home = '';
let pgSchema = '';
let pg: { connect(): Promise<void>; query(q: string): Promise<unknown>; end(): Promise<void> } | undefined;

function freePort(): Promise<number> {
  return new Promise((done, fail) => {
    const s = createServer();
    s.once('error', fail);
    s.listen(0, '127.0.0.1', () => {
      const port = (s.address() as { port: number }).port;
      s.close(() => done(port));
    });
  });
}

async function call(method: string, path: string, body?: unknown): Promise<unknown> {
  const res = await fetch(base + path, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body === undefined && method !== 'POST' ? undefined : JSON.stringify(body ?? {})
  });
  const json = (await res.json()) as { value: unknown };
  return json.value;
}

const run = (script: string) => call('POST', `/session/${session}/execute/sync`, { script, args: [] });

async function waitFor<T>(what: string, probe: () => Promise<T | undefined | null | false>, ms = 60_000): Promise<T> {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > deadline) {
      const text = await run('return document.body.innerText');
      throw new Error(`timed out waiting for ${what}; the page shows:\n${String(text)}`);
    }
    await sleep(250);
  }
}

async function element(xpath: string): Promise<string> {
  return waitFor(xpath, async () => {
    const found = (await call('POST', `/session/${session}/elements`, { using: 'xpath', value: xpath })) as Record<string, string>[];
    return Array.isArray(found) && found.length > 0 ? Object.values(found[0])[0] : undefined;
  });
}

async function click(xpath: string) {
  await call('POST', `/session/${session}/element/${await element(xpath)}/click`, {});
}

async function type(xpath: string, text: string) {
  const id = await element(xpath);
  await call('POST', `/session/${session}/element/${id}/clear`, {});
  await call('POST', `/session/${session}/element/${id}/value`, { text });
}

/** Clicks until `shows` is on the page: a click during a closing dialog's animation can miss. */
async function clickUntil(xpath: string, shows: string) {
  await waitFor(shows, async () => {
    await click(xpath);
    await sleep(300);
    const found = (await call('POST', `/session/${session}/elements`, { using: 'xpath', value: shows })) as unknown[];
    return Array.isArray(found) && found.length > 0;
  });
}

const button = (name: string) => `//button[normalize-space()=${JSON.stringify(name)}]`;
const inDialog = (xpath: string) => `//div[@role='dialog']${xpath}`;

beforeAll(async () => {
  if (!existsSync(executable)) throw new Error(`The application is not built: ${executable} is missing`);
  const display = need('DISPLAY');
  need('DBUS_SESSION_BUS_ADDRESS');
  const { Client } = require('pg');
  const client = new Client({
    host: need('VELTRANE_TEST_PG_HOST'),
    port: Number(need('VELTRANE_TEST_PG_PORT')),
    user: need('VELTRANE_TEST_PG_USER'),
    database: need('VELTRANE_TEST_PG_DB'),
    password: process.env.VELTRANE_TEST_PG_PASSWORD
  });
  await client.connect();
  pg = client;
  pgSchema = `app_conn_${process.pid}`;
  await client.query(`CREATE SCHEMA ${pgSchema}`);
  await client.query(`CREATE TABLE ${pgSchema}.shipments (id int4 PRIMARY KEY, destination text NOT NULL)`);

  home = mkdtempSync(join(tmpdir(), 'veltrane-app-conn-'));
  const runtime = join(home, 'run');
  mkdirSync(runtime);
  chmodSync(runtime, 0o700);
  const port = await freePort();
  driver = spawn('WebKitWebDriver', [`--port=${port}`], {
    env: {
      PATH: process.env.PATH,
      HOME: home,
      XDG_DATA_HOME: join(home, 'data'),
      XDG_CACHE_HOME: join(home, 'cache'),
      XDG_STATE_HOME: join(home, 'state'),
      XDG_CONFIG_HOME: join(home, 'config'),
      XDG_RUNTIME_DIR: runtime,
      DISPLAY: display,
      GDK_BACKEND: 'x11',
      LIBGL_ALWAYS_SOFTWARE: '1',
      DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS
    },
    stdio: 'ignore'
  });
  base = `http://127.0.0.1:${port}`;
  await waitFor('WebKitWebDriver', () => fetch(`${base}/status`).then((r) => r.ok, () => false), 10_000);
  const s = (await call('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: executable, args: ['--automation'] } } }
  })) as { sessionId?: string };
  if (!s.sessionId) throw new Error(`no session: ${JSON.stringify(s)}`);
  session = s.sessionId;
});

afterAll(async () => {
  if (session) await call('DELETE', `/session/${session}`).catch(() => undefined);
  driver?.kill('SIGKILL');
  if (pg) {
    await pg.query(`DROP SCHEMA IF EXISTS ${pgSchema} CASCADE`).catch(() => undefined);
    await pg.end();
  }
  if (home) rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
});

it('adds a PostgreSQL connection through the form, shows its tables and deletes it', async () => {
  const facts = (await run('return window.__VELTRANE__.app')) as { dataDir: string; cacheDir: string };
  expect(facts.dataDir).toBe(join(home, 'data', 'io.veltrane'));
  expect(facts.cacheDir).toBe(join(home, 'cache', 'io.veltrane'));

  await click(button('Add workspace'));
  await type(inDialog('//input'), 'Shipping');
  await click(inDialog(button('Create workspace')));

  await clickUntil(`(${button('Add data source')})[1]`, inDialog("//button[.//span[normalize-space()='PostgreSQL']]"));
  await click(inDialog("//button[.//span[normalize-space()='PostgreSQL']]"));
  await type("//input[@id='name']", 'Test PostgreSQL');
  await type("//input[@id='database']", need('VELTRANE_TEST_PG_DB'));
  await type("//input[@id='host']", need('VELTRANE_TEST_PG_HOST'));
  await type("//input[@id='port']", need('VELTRANE_TEST_PG_PORT'));
  await type("//input[@id='user']", need('VELTRANE_TEST_PG_USER'));
  if (process.env.VELTRANE_TEST_PG_PASSWORD) await type("//input[@id='password']", process.env.VELTRANE_TEST_PG_PASSWORD);
  await click(inDialog(button('Save')));

  // The new connection is chosen and its schema tree lists the test's table.
  await waitFor('the schema tree', async () => {
    const formError = await run("const e = document.querySelector('.modal-form-error'); return e ? e.innerText : ''");
    if (formError) throw new Error(`the form reported: ${String(formError)}`);
    return run(`return [...document.querySelectorAll('[role=tree]')].some((t) => t.innerText.includes(${JSON.stringify(pgSchema)}))`);
  });
  const shown = "return [...document.querySelectorAll('[role=tree] button')].some((s) => s.innerText.includes('shipments') && s.getClientRects().length > 0)";
  await waitFor('the table', async () => {
    if (!(await run(shown))) await click(`//div[@role='tree']//button[contains(normalize-space(), ${JSON.stringify(pgSchema)})]`);
    await sleep(200);
    return run(shown);
  });
  const shot = (await call('GET', `/session/${session}/screenshot`)) as string;
  mkdirSync(join(webDir, 'test-results'), { recursive: true });
  writeFileSync(join(webDir, 'test-results', 'real-app-connection.png'), Buffer.from(shot, 'base64'));

  const Database = require('better-sqlite3');
  const rows = () => {
    const db = new Database(join(home, 'data', 'io.veltrane', 'app.db'), { readonly: true });
    try {
      return db.prepare('SELECT name, type_, extra_data FROM connections').all() as { name: string; type_: string; extra_data: string }[];
    } finally {
      db.close();
    }
  };
  const saved = rows();
  expect(saved.map((r) => [r.name, r.type_])).toEqual([['Test PostgreSQL', 'postgresql']]);
  expect(saved[0].extra_data).not.toContain(process.env.VELTRANE_TEST_PG_PASSWORD ?? '\u0000');

  await click("//button[@aria-label='Data source actions']");
  await click("//*[@role='menuitem'][normalize-space()='Remove data source']");
  await click(inDialog(button('Remove')));
  await waitFor('the empty workspace', () => run("return document.body.innerText.includes('No data sources in this workspace yet.')"));
  expect(rows()).toEqual([]);
});
