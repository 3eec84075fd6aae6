// The real application: an error the page does not catch reaches the app's
// log as a crash report, masked like every log record (this build has no
// crash-report address, so nothing is sent).
import { afterAll, beforeAll, expect, it } from 'vitest';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { AppSession } from './app-session';

let app: AppSession | undefined;
beforeAll(async () => {
  app = await AppSession.start('crash-report');
});
afterAll(async () => {
  await app?.end();
});

it("logs the page's uncaught error and rejection as crash reports, secrets masked", async () => {
  const a = app!;
  const logFile = join(a.home, 'state', 'io.veltrane', 'Veltrane.log');
  const log = () => (existsSync(logFile) ? readFileSync(logFile, 'utf8') : '');
  await a.waitFor('the intro screen', () => a.exists("//*[normalize-space()='Welcome to Veltrane']"));

  await a.run(`setTimeout(() => { throw new Error('page fault while connecting to postgres://ann:hunter2@db.example/shop'); }, 0);
    Promise.reject(new Error('rejected with password=hunter2'));`);
  const lines = await a.waitFor('two crash reports in the log', async () => {
    const found = log().split('\n').filter((l) => l.includes('[webview][ERROR] crash report: '));
    return found.length >= 2 ? found : undefined;
  }, 20_000);
  expect(lines.some((l) => l.includes('Error: page fault while connecting to postgres://ann:***@db.example/shop'))).toBe(true);
  expect(lines.some((l) => l.includes('Error: rejected with password=***'))).toBe(true);
  expect(log()).not.toContain('hunter2');
});
