// One real application under WebKitWebDriver on the test services' display,
// with a fresh home of its own, and the few WebDriver calls the tests need.
import { spawn, type ChildProcess } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { basename, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { afterAll, beforeAll } from 'vitest';
import { keepLogsOf } from '../support/session-record';
import { xdotool } from './x11-screen';

export const webDir = resolve(fileURLToPath(new URL('../..', import.meta.url)));
const bundleDir = process.env.VELTRANE_BUNDLE_DIR ?? resolve(webDir, '../build/bundle');
export const executable = join(bundleDir, 'veltrane');
export const requireFromTests = createRequire(join(webDir, 'packages/shared/package.json'));

export const need = (name: string): string => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set: source the test services' environment first`);
  return v;
};
export const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** Ends a child with SIGTERM, and SIGKILL when it is still there 5 s later. */
export function stopChild(child: ChildProcess | undefined): Promise<void> {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise<void>((done) => {
    const hard = setTimeout(() => child.kill('SIGKILL'), 5000);
    child.once('exit', () => {
      clearTimeout(hard);
      done();
    });
    child.kill('SIGTERM');
  });
}

export const button = (name: string) => `//button[normalize-space()=${JSON.stringify(name)}]`;
export const inDialog = (xpath: string) => `//div[@role='dialog']${xpath}`;
/** The SQL console's editor and its run button, which is the cancel button while a statement runs. */
export const sqlEditor = "//div[contains(@class,'monaco-editor')]//div[contains(@class,'view-lines')]";
export const runButton = "//div[@role='toolbar']//button[contains(@class,'run')]";

/** WebDriver key codes of the keys the tests press. */
export const Key = { control: '\uE009', shift: '\uE008', enter: '\uE007', escape: '\uE00C', space: '\uE00D' } as const;

export interface PgClient {
  connect(): Promise<void>;
  query(q: string): Promise<{ rows: Record<string, unknown>[] }>;
  end(): Promise<void>;
}

export function testPostgres(): PgClient {
  const { Client } = requireFromTests('pg');
  return new Client({
    host: need('VELTRANE_TEST_PG_HOST'),
    port: Number(need('VELTRANE_TEST_PG_PORT')),
    user: need('VELTRANE_TEST_PG_USER'),
    database: need('VELTRANE_TEST_PG_DB'),
    password: process.env.VELTRANE_TEST_PG_PASSWORD
  });
}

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

/** An empty home for one app run, with its private runtime directory. */
export function freshHome(name: string): string {
  const home = mkdtempSync(join(tmpdir(), `veltrane-${name}-`));
  const runtime = join(home, 'run');
  mkdirSync(runtime);
  chmodSync(runtime, 0o700);
  return home;
}

/** The app's environment: only the fresh home's directories, the display and the test services. */
export function appEnvironment(home: string, display: string, pathFirst?: string): NodeJS.ProcessEnv {
  return {
    PATH: pathFirst ? `${pathFirst}:${process.env.PATH}` : process.env.PATH,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_STATE_HOME: join(home, 'state'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_RUNTIME_DIR: join(home, 'run'),
    DISPLAY: display,
    GDK_BACKEND: 'x11',
    LIBGL_ALWAYS_SOFTWARE: '1',
    ...(process.env.DBUS_SESSION_BUS_ADDRESS ? { DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS } : {}),
    // The test services' Docker engine, for the import runs.
    ...(process.env.DOCKER_HOST ? { DOCKER_HOST: process.env.DOCKER_HOST } : {})
  };
}

/**
 * The app for one test file, started as `name` once `setUp` has made the
 * file's own schema on the test PostgreSQL server (its statements name the
 * schema themselves); after the file's tests the app ends and the schema is
 * dropped. The app and the server's client are reached through the returned
 * functions.
 */
export function useAppWithPgSchema(name: string, schema: string, setUp: string[]): { app: () => AppSession; pg: () => PgClient } {
  let app: AppSession | undefined;
  let pg: PgClient | undefined;
  beforeAll(async () => {
    pg = testPostgres();
    await pg.connect();
    await pg.query(`CREATE SCHEMA ${schema}`);
    for (const statement of setUp) await pg.query(statement);
    app = await AppSession.start(name);
  });
  afterAll(async () => {
    await app?.end();
    if (pg) {
      await pg.query(`DROP SCHEMA IF EXISTS ${schema} CASCADE`).catch(() => undefined);
      await pg.end();
    }
  });
  const started = <T>(what: T | undefined, of: string): T => {
    if (!what) throw new Error(`${of} is not started yet`);
    return what;
  };
  return { app: () => started(app, 'the app'), pg: () => started(pg, 'the PostgreSQL client') };
}

export class AppSession {
  private constructor(
    readonly home: string,
    private readonly driver: ChildProcess,
    private readonly base: string,
    private readonly session: string
  ) {}

  /**
   * `pathFirst` leads the app's search path, as a user's own `python` would;
   * `display` is the test services' unless given.
   */
  static async start(name: string, pathFirst?: string, display = need('DISPLAY')): Promise<AppSession> {
    if (!existsSync(executable)) throw new Error(`The application is not built: ${executable} is missing`);
    need('DBUS_SESSION_BUS_ADDRESS');
    const home = freshHome(name);
    const port = await freePort();
    const driver = spawn('WebKitWebDriver', [`--port=${port}`], {
      env: appEnvironment(home, display, pathFirst),
      detached: true,
      stdio: 'ignore'
    });
    const base = `http://127.0.0.1:${port}`;
    const deadline = Date.now() + 10_000;
    while (!(await fetch(`${base}/status`).then((r) => r.ok, () => false))) {
      if (Date.now() > deadline) throw new Error('WebKitWebDriver did not start');
      await sleep(100);
    }
    const s = (await wire(base, 'POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: executable, args: ['--automation'] } } }
    })) as { sessionId?: string };
    if (!s.sessionId) throw new Error(`no session: ${JSON.stringify(s)}`);
    return new AppSession(home, driver, base, s.sessionId);
  }

  async end() {
    await this.call('DELETE', '').catch(() => undefined);
    // The driver leads a process group of its own: the app and its web
    // process go with it, so none of them still writes into the home below.
    if (this.driver.exitCode === null && this.driver.signalCode === null) {
      const ended = new Promise((done) => this.driver.once('exit', done));
      process.kill(-this.driver.pid!, 'SIGKILL');
      await ended;
    }
    keepLogsOf(this.home, basename(this.home));
    rmSync(this.home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  }

  get appDbPath() {
    return join(this.home, 'data', 'io.veltrane', 'app.db');
  }

  call(method: string, path: string, body?: unknown): Promise<unknown> {
    return wire(this.base, method, `/session/${this.session}${path}`, body);
  }

  run(script: string): Promise<unknown> {
    return this.call('POST', '/execute/sync', { script, args: [] });
  }

  /** Runs `script` with `done` as its last argument, as WebDriver's async scripts do. */
  runAsync(script: string): Promise<unknown> {
    return this.call('POST', '/execute/async', { script: `const done = arguments[arguments.length - 1]; ${script}`, args: [] });
  }

  async waitFor<T>(what: string, probe: () => Promise<T | undefined | null | false>, ms = 120_000): Promise<T> {
    const deadline = Date.now() + ms;
    for (;;) {
      const v = await probe();
      if (v) return v;
      if (Date.now() > deadline) {
        const text = await this.run('return document.body.innerText');
        throw new Error(`timed out waiting for ${what}; the page shows:\n${typeof text === 'string' ? text : JSON.stringify(text)}`);
      }
      await sleep(250);
    }
  }

  async exists(xpath: string): Promise<boolean> {
    const found = (await this.call('POST', '/elements', { using: 'xpath', value: xpath })) as unknown[];
    return Array.isArray(found) && found.length > 0;
  }

  element(xpath: string): Promise<string> {
    return this.waitFor(xpath, async () => {
      const found = (await this.call('POST', '/elements', { using: 'xpath', value: xpath })) as Record<string, string>[];
      return Array.isArray(found) && found.length > 0 ? Object.values(found[0])[0] : undefined;
    });
  }

  async click(xpath: string) {
    await this.call('POST', `/element/${await this.element(xpath)}/click`, {});
  }

  async type(xpath: string, text: string) {
    const id = await this.element(xpath);
    await this.call('POST', `/element/${id}/clear`, {});
    await this.call('POST', `/element/${id}/value`, { text });
  }

  /** Sends keys to the focused element; modifier keys stay down until the end of `text`. */
  async keys(text: string) {
    const modifiers = new Set<string>([Key.control, Key.shift]);
    const keys = [...text];
    // Plain characters are released right away; modifiers stay held until the end.
    const actions = keys.flatMap((value) =>
      modifiers.has(value) ? [{ type: 'keyDown', value }] : [{ type: 'keyDown', value }, { type: 'keyUp', value }]
    );
    for (const value of keys.reverse()) if (modifiers.has(value)) actions.push({ type: 'keyUp', value });
    await this.call('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
    await this.call('DELETE', '/actions');
  }

  /**
   * Answers the system's save dialog titled `title` with `path`: the dialog is
   * the toolkit's own window, out of the web view's reach, so it gets the keys
   * a user would type into it.
   */
  async saveFileAs(title: string, path: string) {
    const display = need('DISPLAY');
    const x = (...args: string[]) => xdotool(display, ...args);
    const window = await this.waitFor(`the dialog ${title}`, async () => {
      try {
        return x('search', '--onlyvisible', '--name', `^${title}$`).split('\n')[0];
      } catch {
        return undefined;
      }
    }, 20_000);
    x('windowfocus', '--sync', window);
    // The name field has the focus and holds the proposed name.
    x('key', '--window', window, 'ctrl+a');
    x('type', '--window', window, '--delay', '20', path);
    x('key', '--window', window, 'Return');
  }

  /** Exports the shown result to `file` as CSV through the save dialog. */
  async exportResultsToCsvFile(file: string) {
    await this.click("//button[@aria-label='Export results']");
    await this.click("(//*[@role='menuitem'][normalize-space()='CSV'])[1]");
    await this.click(inDialog(button('Select file')));
    await this.saveFileAs('Save Results as CSV', file);
    await this.waitForText('Results exported successfully.');
  }

  /** Replaces the console's statement with `text` and closes the editor's suggestions. */
  async replaceStatement(text: string) {
    await this.click(sqlEditor);
    await this.keys(Key.control + 'a');
    await this.keys(text);
    await this.keys(Key.escape);
  }

  /**
   * Cancels the statement once `running` (how many of it the server runs)
   * finds it, and waits until the server has stopped it and the run button is back.
   */
  async cancelRunningStatement(running: () => Promise<number>) {
    await this.waitFor('the running statement', async () => (await running()) === 1, 20_000);
    await this.waitForText('Loading...');
    await this.click(runButton);
    await this.waitFor('the stopped statement', async () => (await running()) === 0, 10_000);
    await this.waitFor('the run button', async () => !(await this.pageText()).includes('Loading...'), 10_000);
  }

  /** Clicks until `shows` is on the page: a click during a closing dialog's animation can miss. */
  async clickUntil(xpath: string, shows: string) {
    await this.waitFor(shows, async () => {
      // A click that took effect slowly leaves no button to click again.
      if (await this.exists(shows)) return true;
      if (await this.exists(xpath)) await this.click(xpath);
      await sleep(300);
      return this.exists(shows);
    });
  }

  async pageText(): Promise<string> {
    return String(await this.run('return document.body.innerText'));
  }

  async waitForText(text: string, ms?: number) {
    await this.waitFor(JSON.stringify(text), async () => (await this.pageText()).includes(text), ms);
  }

  async screenshot(name: string) {
    const shot = (await this.call('GET', '/screenshot')) as string;
    mkdirSync(join(webDir, 'test-results'), { recursive: true });
    writeFileSync(join(webDir, 'test-results', `real-app-${name}.png`), Buffer.from(shot, 'base64'));
  }

  /** Creates a workspace and opens the connection form of `engine` (its tile's name) in it. */
  private async newWorkspaceConnectionForm(workspace: string, engine: string) {
    await this.click(button('Add workspace'));
    await this.type(inDialog('//input'), workspace);
    await this.click(inDialog(button('Create workspace')));
    const tile = inDialog(`//button[.//span[normalize-space()=${JSON.stringify(engine)}]]`);
    await this.clickUntil(`(${button('Add data source')})[1]`, tile);
    await this.click(tile);
  }

  /** Creates a workspace and adds the test PostgreSQL to it through the form. */
  async addTestPostgres(workspace: string, connection: string) {
    await this.newWorkspaceConnectionForm(workspace, 'PostgreSQL');
    await this.saveTestPostgresForm(connection);
  }

  /** Fills the open PostgreSQL form with the test server's details, named `connection`, and saves it. */
  async saveTestPostgresForm(connection: string) {
    await this.type("//input[@id='name']", connection);
    await this.type("//input[@id='database']", need('VELTRANE_TEST_PG_DB'));
    await this.type("//input[@id='host']", need('VELTRANE_TEST_PG_HOST'));
    await this.type("//input[@id='port']", need('VELTRANE_TEST_PG_PORT'));
    await this.type("//input[@id='user']", need('VELTRANE_TEST_PG_USER'));
    if (process.env.VELTRANE_TEST_PG_PASSWORD) await this.type("//input[@id='password']", process.env.VELTRANE_TEST_PG_PASSWORD);
    await this.click(inDialog(button('Save')));
  }

  /** Creates a workspace and adds a chDB connection, its files in the home's `warehouse` folder, through the form. */
  async addChdb(workspace: string, connection: string) {
    await this.newWorkspaceConnectionForm(workspace, 'chDB');
    await this.type("//input[@id='name']", connection);
    await this.type("//input[@id='path']", join(this.home, 'warehouse'));
    await this.click(inDialog(button('Save')));
  }

  /** Waits until the schema tree lists `schema`, failing at once on a form error. */
  async waitForSchema(schema: string) {
    await this.waitFor('the schema tree', async () => {
      const formError = await this.run("const e = document.querySelector('.modal-form-error'); return e ? e.innerText : ''");
      if (formError) throw new Error(`the form reported: ${String(formError)}`);
      return this.run(`return [...document.querySelectorAll('[role=tree]')].some((t) => t.innerText.includes(${JSON.stringify(schema)}))`);
    });
  }

  /** Opens `schema` in the tree until its `table` shows. */
  async showTable(schema: string, table: string) {
    const shown = `return [...document.querySelectorAll('[role=tree] button')].some((s) => s.innerText.includes(${JSON.stringify(table)}) && s.getClientRects().length > 0)`;
    await this.waitFor(`the table ${table}`, async () => {
      if (!(await this.run(shown))) await this.click(`//div[@role='tree']//button[contains(normalize-space(), ${JSON.stringify(schema)})]`);
      await sleep(200);
      return this.run(shown);
    });
  }
}

async function wire(base: string, method: string, path: string, body?: unknown): Promise<unknown> {
  const res = await fetch(base + path, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body === undefined && method !== 'POST' ? undefined : JSON.stringify(body ?? {})
  });
  const json = (await res.json()) as { value: unknown };
  return json.value;
}
