import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { screenshot, useBuiltApp } from './harness';

// One workspace in app.db; favorites and history tables answered empty.
const appDb = `
  fake.handlers['select_internal'] = function (a) {
    if (a.connId !== 'app_db') throw 'client None for database ' + a.connId + ' not loaded';
    if (/FROM workspaces/.test(a.query)) return { columns: [], rows: [{ id: 'w1', name: 'Sales' }] };
    if (/FROM query_favorites|FROM query_history|FROM connections/.test(a.query)) return { columns: [], rows: [] };
    if (/_migration/.test(a.query)) return { columns: [], rows: [{ version: '14' }] };
    return { columns: [], rows: [] };
  };
  fake.handlers['execute_batch'] = function () { return null; };
  fake.handlers['load_keyring_password'] = function () { throw 'Could not load password'; };
  fake.handlers['plugin:updater|check'] = function () { return null; };
`;

const app = useBuiltApp();

async function openWorkspace(): Promise<Page> {
  const page = await app.open(appDb);
  await page.getByRole('button', { name: 'Sales' }).click();
  await page.getByRole('navigation', { name: 'Sidebar' }).waitFor();
  return page;
}

/** The shown editor's text (the editor draws blanks as no-break spaces). */
const editorText = (page: Page) =>
  page.locator('.monaco-editor .view-lines').first().innerText().then((t) => t.replace(/\u00a0/g, ' '));
async function waitForEditorText(page: Page, text: string) {
  await expect.poll(() => editorText(page), { timeout: 10_000 }).toContain(text);
}

const tabNames = (page: Page) => page.getByRole('tab').evaluateAll((tabs) => tabs.map((t) => t.getAttribute('title')));

describe('the workspace screen', () => {
  it('offers the first steps when no tab is open, and an empty explorer', async () => {
    const page = await openWorkspace();
    await page.getByText('Write a new SQL query').waitFor();
    await page.getByText('No data sources in this workspace yet.').waitFor();
    // Each choice's title stays on one line.
    for (const title of await page.locator('.choice-title').all()) {
      const [height, line] = await title.evaluate((e) => [e.getBoundingClientRect().height, parseFloat(getComputedStyle(e).lineHeight) || 20]);
      expect(height, await title.innerText()).toBeLessThan(line * 1.5);
    }
    await screenshot(page, 'workspace-first-steps');
  });

  it('opens consoles with Ctrl+T, names them in turn, and closes the selected one with Ctrl+W', async () => {
    const page = await openWorkspace();
    await page.keyboard.press('Control+t');
    await page.locator('.monaco-editor').first().waitFor();
    await page.keyboard.press('Control+t');
    expect(await tabNames(page)).toEqual(['console', 'console_1']);
    await page.waitForFunction(() => document.activeElement?.closest('.monaco-editor'));
    await page.keyboard.type('select 1');
    await waitForEditorText(page, 'select 1');
    await screenshot(page, 'console');
    await page.getByRole('tab').first().click();
    await page.keyboard.press('Control+w');
    expect(await tabNames(page)).toEqual(['console_1']);
    await page.keyboard.press('Control+t');
    expect(await tabNames(page)).toEqual(['console_1', 'console']);
  });

  it('keeps each console text when switching tabs, reusing at most five hidden editors', async () => {
    const page = await openWorkspace();
    for (let i = 0; i < 8; i++) {
      await page.keyboard.press('Control+t');
      await page.locator('.monaco-editor').first().waitFor();
      await page.waitForFunction(() => document.activeElement?.closest('.monaco-editor'));
      await page.keyboard.type(`select ${i}`);
    }
    for (let i = 0; i < 8; i++) {
      await page.getByRole('tab').nth(i).click();
      await waitForEditorText(page, `select ${i}`);
    }
    // One editor on screen and at most five kept aside.
    expect(await page.locator('.monaco-editor:not(.monaco-diff-editor .monaco-editor)').count()).toBeLessThanOrEqual(6);
    await page.keyboard.press('Control+Shift+BracketRight');
    expect(await page.getByRole('tab', { selected: true }).getAttribute('title')).toBe('console');
  });

  it('shows the run error of a console without a connection, and the empty history and favorites', async () => {
    const page = await openWorkspace();
    await page.keyboard.press('Control+t');
    await page.waitForFunction(() => document.activeElement?.closest('.monaco-editor'));
    await page.keyboard.type('select 1');
    await page.keyboard.press('Control+Enter');
    await page.locator('.result-message.error').getByText('Please select a database').waitFor();
    await screenshot(page, 'console-error');
    await page.getByRole('button', { name: 'Query History', exact: true }).click();
    await page.getByText('No queries executed yet').waitFor();
    await screenshot(page, 'history-empty');
    await page.getByRole('button', { name: 'Favorites', exact: true }).click();
    await page.getByText('No favorites saved').waitFor();
    await page.getByRole('button', { name: 'Favorites', exact: true }).click();
    expect(await page.getByText('No favorites saved').count()).toBe(0);
  });
});

// Two workspaces; app.db statements are kept in window.__appDb.
const twoWorkspaces = `
  var names = { w1: 'Sales', w2: 'Ops' };
  var statements = [];
  window.__appDb = statements;
  fake.handlers['select_internal'] = function (a) {
    if (a.connId !== 'app_db') throw 'client None for database ' + a.connId + ' not loaded';
    statements.push({ query: a.query, bindValues: a.bindValues || [] });
    if (/FROM workspaces/.test(a.query)) return { columns: [], rows: Object.keys(names).map(function (id) { return { id: id, name: names[id] }; }) };
    if (/_migration/.test(a.query)) return { columns: [], rows: [{ version: '14' }] };
    return { columns: [], rows: [] };
  };
  fake.handlers['execute_batch'] = function (a) { statements.push({ query: a.query, bindValues: [] }); return null; };
  fake.handlers['load_keyring_password'] = function () { throw 'Could not load password'; };
  fake.handlers['plugin:updater|check'] = function () { return null; };
`;

describe('the title bar workspace menu', () => {
  it('switches, renames and removes workspaces', async () => {
    const page = await app.open(twoWorkspaces);
    await page.getByRole('button', { name: 'Sales', exact: true }).click();
    await page.getByRole('navigation', { name: 'Sidebar' }).waitFor();
    const trigger = (name: string) => page.getByRole('button', { name: `Workspaces: ${name}` });
    const menu = page.locator('.workspace-menu');
    await page.keyboard.press('Control+t');
    await page.locator('.monaco-editor').first().waitFor();

    await trigger('Sales').click();
    await menu.getByText('Workspaces', { exact: true }).waitFor();
    expect(await menu.locator('[aria-current="true"]').innerText()).toBe('Sales');
    await screenshot(page, 'workspace-menu');
    await menu.getByRole('button', { name: 'Ops', exact: true }).click();
    await trigger('Ops').waitFor();
    expect(await menu.count()).toBe(0);
    // The screen is the other workspace's: none of its tabs, and the first steps.
    await page.getByText('Write a new SQL query').waitFor();
    expect(await tabNames(page)).toEqual([]);
    // Back in the first workspace, its console is still open.
    await trigger('Ops').click();
    await menu.getByRole('button', { name: 'Sales', exact: true }).click();
    await trigger('Sales').waitFor();
    await expect.poll(() => tabNames(page)).toEqual(['console']);
    await trigger('Sales').click();
    await menu.getByRole('button', { name: 'Ops', exact: true }).click();
    await trigger('Ops').waitFor();

    // Renaming from the context menu, in place; Enter ends it without opening the workspace.
    await trigger('Ops').click();
    await menu.getByRole('button', { name: 'Sales', exact: true }).click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Rename workspace' }).click();
    const field = menu.getByRole('textbox', { name: 'Workspace name' });
    await field.fill("Sales EU'; --");
    await field.press('Enter');
    await menu.getByRole('button', { name: "Sales EU'; --", exact: true }).waitFor();
    await trigger('Ops').waitFor();
    const statements = () => page.evaluate(() => (window as unknown as { __appDb: { query: string; bindValues: string[] }[] }).__appDb);
    expect((await statements()).find((s) => s.query.startsWith('UPDATE workspaces'))).toEqual({
      query: 'UPDATE workspaces SET name = $1 WHERE id = $2',
      bindValues: ["Sales EU'; --", 'w1']
    });

    // Removing asks first, then the workspace leaves the list.
    await menu.locator('.workspace-button', { hasText: 'Sales EU' }).getByRole('button', { name: 'Workspace actions' }).click();
    await page.getByRole('menuitem', { name: 'Remove workspace' }).click();
    const dialog = page.getByRole('dialog', { name: "Remove workspace Sales EU'; --" });
    await dialog.getByText('Doing so will remove all connections, notebooks, and saved queries in this workspace.').waitFor();
    await dialog.getByRole('button', { name: 'Remove' }).click();
    await expect.poll(async () => (await statements()).some((s) => /DELETE FROM workspaces WHERE id = 'w1'/.test(s.query))).toBe(true);
    // The menu stays open behind the confirmation.
    await expect.poll(() => menu.locator('.workspace-button .open').allInnerTexts()).toEqual(['Ops']);
    await trigger('Ops').waitFor();
  });
});

describe('the workspace buttons of the intro screen', () => {
  it('end a rename with the click that lands on another workspace, without opening it', async () => {
    const page = await app.open(twoWorkspaces);
    await page.getByRole('button', { name: 'Sales', exact: true }).click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Rename workspace' }).click();
    await page.getByRole('textbox', { name: 'Workspace name' }).fill('Sales EU');
    await page.getByRole('button', { name: 'Ops', exact: true }).click();
    await page.getByRole('button', { name: 'Sales EU', exact: true }).waitFor();
    expect(await page.getByRole('navigation', { name: 'Sidebar' }).count()).toBe(0);
    // The next click opens it.
    await page.getByRole('button', { name: 'Ops', exact: true }).click();
    await page.getByRole('navigation', { name: 'Sidebar' }).waitFor();
  });
});
