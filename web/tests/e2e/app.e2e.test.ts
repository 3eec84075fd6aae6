import { describe, expect, it } from 'vitest';
import { nativeCalls, screenshot, useBuiltApp } from './harness';

// An app database with a workspaces table, answered by the fake bridge.
const appDb = `
  var workspaces = WORKSPACES;
  fake.handlers['select_internal'] = function (a) {
    if (a.connId !== 'app_db') throw 'client None for database ' + a.connId + ' not loaded';
    if (/FROM workspaces/.test(a.query)) return { columns: [], rows: workspaces };
    if (/FROM connections/.test(a.query)) return { columns: [], rows: [] };
    // A new app database: no version table yet.
    if (/FROM sqlite_master/.test(a.query)) return { columns: [], rows: [] };
    throw 'no such table';
  };
  fake.handlers['execute_batch'] = function (a) {
    var m = /INSERT INTO workspaces \\(id, name\\) VALUES \\('([^']*)', '((?:[^']|'')*)'\\)/.exec(a.query);
    if (m) workspaces.push({ id: m[1], name: m[2].replace(/''/g, "'") });
    return null;
  };
  fake.handlers['load_keyring_password'] = function () { throw 'Could not load password'; };
  fake.handlers['plugin:updater|check'] = function () { return null; };
`;

const withWorkspaces = (list: { id: string; name: string }[]) => appDb.replace('WORKSPACES', JSON.stringify(list));

const app = useBuiltApp();

describe('the built app with the fake bridge', () => {
  it('starts in order and shows the intro screen', async () => {
    const page = await app.open(withWorkspaces([]));
    await page.getByText('Welcome to Veltrane').waitFor();
    await page.getByText('Version 1.2.3').waitFor();
    expect(await page.getByRole('button', { name: 'Add workspace' }).count()).toBe(1);
    expect(await page.getByText('Workspaces', { exact: true }).count()).toBe(0);

    const calls = await nativeCalls(page);
    const at = (name: string) => {
      const i = calls.indexOf(name);
      expect(i, name).toBeGreaterThanOrEqual(0);
      return i;
    };
    // Settings first, then the workspaces from app.db, then the sign-in token.
    expect(at('invoke:plugin:store|load')).toBeLessThan(at('invoke:select_internal'));
    expect(at('invoke:select_internal')).toBeLessThan(at('invoke:load_keyring_password'));
    expect(calls).toContain('invoke:plugin:window|set_size');
    await screenshot(page, 'intro');
  });

  it('adds a workspace through its dialog and opens the main screen, which a close request leaves', async () => {
    const page = await app.open(withWorkspaces([]));
    await page.getByRole('button', { name: 'Add workspace' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('New workspace').waitFor();
    await screenshot(page, 'new-workspace-dialog');
    // The dialog's only field takes the keys at once: no click before typing.
    await page.keyboard.type("Ann's analytics");
    expect(await dialog.getByLabel('Name').inputValue()).toBe("Ann's analytics");
    await dialog.getByRole('button', { name: 'Create workspace' }).click();
    await page.getByText("Ann's analytics").waitFor();
    await page.getByRole('button', { name: 'AI Chat' }).waitFor();
    await screenshot(page, 'main-screen');

    await page.evaluate(() =>
      (window as unknown as { __VELTRANE__: { emitNative(e: string, p: unknown): void } }).__VELTRANE__.emitNative(
        'window://close-requested',
        null
      )
    );
    await page.getByText('Welcome to Veltrane').waitFor();
    await page.getByRole('button', { name: "Ann's analytics" }).waitFor();
    const calls = await nativeCalls(page);
    expect(calls).not.toContain('invoke:plugin:window|destroy');
  });

  it('confirms there is no update with a toast', async () => {
    const page = await app.open(withWorkspaces([{ id: 'w1', name: 'Sales' }]));
    await page.getByText('Workspaces', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Check for updates' }).click();
    await page.getByText("You're on the latest version").waitFor();
    await page.waitForTimeout(600); // let the toast finish sliding in
    await screenshot(page, 'toast');
  });

  it('shows a start-up failure as plain red text', async () => {
    const page = await app.open(
      withWorkspaces([]) +
        `fake.handlers['select_internal'] = function (a) {
          if (/FROM workspaces/.test(a.query)) throw 'no such table: <b>workspaces</b>';
          return { columns: [], rows: [] };
        };`
    );
    const message = page.getByText('no such table: <b>workspaces</b>');
    await message.waitFor();
    expect(await page.locator('b').count()).toBe(0);
    await screenshot(page, 'startup-error');
  });
});
