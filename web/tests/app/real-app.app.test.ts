// The real application, started on a display of its own with a fresh home,
// shows the intro screen from the assets compiled into it.
import { afterAll, beforeAll, expect, it } from 'vitest';
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { countColour, grabScreen, startXvfb, toPng } from './x11-screen';
import { appEnvironment, executable, freshHome, requireFromTests, stopChild, webDir } from './app-session';
import { keepLogsOf, keepText } from '../support/session-record';

// The accent colour of the product icon and the primary button.
const accent: [number, number, number] = [0x25, 0x63, 0xeb];

let xvfb: ChildProcess | undefined;
let app: ChildProcess | undefined;
let home: string;
let display: string;
let appOutput = '';

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

beforeAll(async () => {
  if (!existsSync(executable)) throw new Error(`The application is not built: ${executable} is missing`);
  ({ display, xvfb } = await startXvfb());
  home = freshHome('app');
  app = spawn(executable, [], {
    cwd: home,
    env: appEnvironment(home, display),
    stdio: ['ignore', 'pipe', 'pipe']
  });
  app.stdout?.on('data', (d) => (appOutput += d));
  app.stderr?.on('data', (d) => (appOutput += d));
});

afterAll(async () => {
  await stopChild(app);
  await stopChild(xvfb);
  if (home) {
    keepText(basename(home), appOutput);
    keepLogsOf(home, basename(home));
    rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  }
});

it('shows the intro screen from its embedded assets', async () => {
  let shot = grabScreen(display);
  const deadline = Date.now() + 60_000;
  // The 64-pixel icon and the "Add workspace" button alone cover far more than this.
  while (countColour(shot, accent) < 2000) {
    if (app?.exitCode !== null || app?.signalCode !== null) {
      throw new Error(`veltrane ended (${app?.exitCode ?? app?.signalCode}):\n${appOutput}`);
    }
    if (Date.now() > deadline) break;
    await sleep(1000);
    shot = grabScreen(display);
  }
  mkdirSync(join(webDir, 'test-results'), { recursive: true });
  writeFileSync(join(webDir, 'test-results', 'real-app-intro.png'), toPng(shot));
  expect(countColour(shot, accent), `no intro screen on the display; app output:\n${appOutput}`).toBeGreaterThanOrEqual(2000);
  expect(app?.exitCode ?? app?.signalCode ?? null).toBeNull();

  // The page migrated the app database through the native query commands.
  const Database = requireFromTests('better-sqlite3');
  const appDb = new Database(join(home, 'data', 'io.veltrane', 'app.db'), { readonly: true });
  try {
    expect(appDb.prepare('SELECT version FROM _migration').all()).toEqual([{ version: 14 }]);
    expect(appDb.prepare('SELECT count(*) AS n FROM workspaces').get()).toEqual({ n: 0 });
  } finally {
    appDb.close();
  }
});
