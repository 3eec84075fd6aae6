// The update offer over the built app: the check at start, the dialog with its
// release notes rendered safe, and the install with its toasts.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { nativeCalls, screenshot, useBuiltApp } from './harness';

const notes = [
  '## Fixes',
  '',
  '- Faster start, see [the notes](https://example.com/notes)',
  '- [a trap](javascript:alert(1))',
  '',
  '<script>window.__ran = 1</script><img src="x" onerror="window.__ran = 2"><iframe src="https://example.com"></iframe>'
].join('\n');

const setup = (install: string) => `
  fake.handlers['select_internal'] = function (a) {
    if (/_migration/.test(a.query)) return { columns: [], rows: [{ version: '14' }] };
    return { columns: [], rows: [] };
  };
  fake.handlers['execute_batch'] = function () { return null; };
  fake.handlers['load_keyring_password'] = function () { throw 'No matching entry found in secure storage'; };
  fake.handlers['plugin:updater|check'] = function () {
    return { version: '2.0.0', currentVersion: '1.2.3', body: ${JSON.stringify(notes)} };
  };
  fake.handlers['plugin:updater|download_and_install'] = function () { ${install} };
  fake.handlers['plugin:process|restart'] = function () { return null; };
`;

const app = useBuiltApp();

const count = async (page: Page, name: string) => (await nativeCalls(page)).filter((c) => c === name).length;

describe('the update dialog', () => {
  it('offers the version at start with safe notes; closing installs nothing, the manual check offers again', async () => {
    const page = await app.open(setup('return null;'));
    const dialog = page.getByRole('dialog', { name: 'New version available' });
    await dialog.getByText('A new version of Veltrane is available: 2.0.0').waitFor();
    await dialog.getByRole('heading', { name: 'Fixes' }).waitFor();
    await screenshot(page, 'update-dialog');

    const shown = await dialog.locator('.release-notes').evaluate((el) => ({
      html: el.innerHTML,
      ran: (window as unknown as { __ran?: number }).__ran
    }));
    expect(shown.ran).toBeUndefined();
    expect(shown.html).not.toMatch(/<script|<img|<iframe|onerror|javascript:/);

    // A link opens in the browser, and the page stays where it is.
    const url = page.url();
    await dialog.getByRole('link', { name: 'the notes' }).click();
    await expect.poll(() => count(page, 'invoke:plugin:shell|open')).toBe(1);
    expect(page.url()).toBe(url);

    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Check for updates' }).click();
    await dialog.getByRole('button', { name: 'Close' }).click();
    await dialog.waitFor({ state: 'detached' });
    expect(await count(page, 'invoke:plugin:updater|download_and_install')).toBe(0);
  });

  it('installs on the user word and offers the restart', async () => {
    const page = await app.open(setup('return new Promise(function (r) { setTimeout(function () { r(null); }, 400); });'));
    await page.getByRole('button', { name: 'Install update' }).click();
    await page.getByText('Downloading update...').waitFor();
    await screenshot(page, 'update-downloading');
    await page.getByText('Update downloaded. Restart now?').waitFor();
    expect(await page.getByRole('dialog', { name: 'New version available' }).count()).toBe(0);
    await page.getByRole('button', { name: 'Restart' }).click();
    await expect.poll(() => count(page, 'invoke:plugin:process|restart')).toBe(1);
  });

  it('a refused package gives the error toast, whose details open the error dialog', async () => {
    const page = await app.open(setup("throw 'update signature verification failed';"));
    await page.getByRole('button', { name: 'Install update' }).click();
    await page.getByText('Failed to download update').waitFor();
    await page.getByText('update signature verification failed').waitFor();
    await screenshot(page, 'update-failed');
    await page.getByRole('button', { name: 'Details' }).click();
    await page.getByRole('dialog', { name: 'Failed to download update' }).waitFor();
  });
});
