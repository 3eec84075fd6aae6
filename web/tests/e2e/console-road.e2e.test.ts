import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { expectInWindow, nativeCalls, screenshot, useBuiltApp } from './harness';

// A workspace with one PostgreSQL connection whose schema, completion info and
// query results the fake bridge answers; result-file reads of the embedded
// DuckDB are answered from the same 60 rows.
const setup = `
  var connections = [{ conn_id: 'pg1', name: 'Shop', type_: 'postgresql',
    extra_data: '{"host":"127.0.0.1","port":5432,"database":"shop","user":"ann","has_password":false}', workspace_id: 'w1' }];
  var favorites = [];
  var favoriteRenames = [];
  var history = [];
  var embedded = [];
  var rows = [];
  for (var i = 1; i <= 60; i++) rows.push([String(i), 'customer ' + i]);
  // The rows of the last select: a LIMIT n takes the first n.
  var shown = rows;
  fake.handlers['load_keyring_password'] = function () { throw 'Could not load password'; };
  fake.handlers['plugin:updater|check'] = function () { return null; };
  fake.handlers['execute_batch'] = function (a) {
    var m = /INSERT INTO query_history \\(id, conn_id, query, finished_at, successful\\) VALUES \\('([^']*)', '([^']*)', '((?:[^']|'')*)', (\\d+), (true|false)\\)/.exec(a.query);
    if (m) history.unshift({ id: m[1], conn_id: m[2], query: m[3].replace(/''/g, "'"), finished_at: m[4], successful: m[5] === 'true' ? '1' : '0' });
    return null;
  };
  fake.handlers['select_internal'] = function (a) {
    if (a.connId === 'app_db') {
      if (/FROM workspaces/.test(a.query)) return { columns: [], rows: [{ id: 'w1', name: 'Analytics' }] };
      if (/^INSERT INTO query_favorites/.test(a.query)) {
        favorites.push({ id: String(favorites.length + 1), name: a.bindValues[0], query: a.bindValues[1], updatedAt: '2026-12-15 10:00:00', connId: a.bindValues[2] });
        return { columns: [], rows: [] };
      }
      if (/^UPDATE query_favorites SET name = \\?/.test(a.query)) {
        favoriteRenames.push(a.bindValues[0]);
        favorites.forEach(function (f) { if (f.id === a.bindValues[2]) f.name = a.bindValues[0]; });
        return { columns: [], rows: [] };
      }
      if (/FROM query_favorites/.test(a.query)) return { columns: [], rows: favorites };
      if (/FROM query_history/.test(a.query)) return { columns: [], rows: history };
      if (/FROM connections/.test(a.query)) return { columns: [], rows: connections };
      return { columns: [], rows: [] };
    }
    if (a.connId === 'embedded_duckdb') {
      embedded.push(a.query);
      if (/^COPY/.test(a.query)) return { columns: [], rows: [] };
      var n = String(shown.length);
      if (/count\\(\\*\\)/i.test(a.query)) return { columns: [], rows: [{ n: n, count: n, 'count_star()': n }] };
      var lim = /LIMIT (\\d+)/.exec(a.query), off = /OFFSET (\\d+)/.exec(a.query);
      var from = off ? Number(off[1]) : 0, to = lim ? from + Number(lim[1]) : shown.length;
      return { columns: [], rows: shown.slice(from, to).map(function (r) { return { '0': r[0], '1': r[1], c0: r[0], c1: r[1] }; }) };
    }
    if (/information_schema/.test(a.query)) {
      var r = function (s, e, t, c, d, n) { return { catalog_name: '', schema_name: s, entity_name: e, entity_type: t, column_name: c, data_type: d, is_nullable: n }; };
      return { columns: [], rows: [
        r('public', null, null, null, null, null),
        r('public', 'orders', 'table', null, null, null), r('public', 'orders', null, 'id', 'integer', 'NO'),
        r('public', 'orders', null, 'customer_name', 'text', 'YES')
      ] };
    }
    return { columns: [], rows: [] };
  };
  fake.handlers['connect'] = function () { return null; };
  fake.handlers['get_sql_completion_info'] = function (a) {
    return { identifiers: [{ identifier: ['orders'], alias: null }], suggest_entities_for_identifier: null, preferred_suggestion: 'ColumnsForSelect' };
  };
  fake.handlers['select'] = function (a) {
    // A sleeping statement runs until it is cancelled.
    if (/pg_sleep/.test(a.query)) return null;
    var lim = /LIMIT (\\d+)/.exec(a.query);
    shown = lim ? rows.slice(0, Number(lim[1])) : rows;
    fake.emitNative(a.operationId, { operation_id: a.operationId, total_rows: shown.length, rows_from: 0, rows_to: shown.length,
      columns: [{ name: 'id', type: 'int4', oid: 23, is_binary: false }, { name: 'customer_name', type: 'text', oid: 25, is_binary: false }],
      rows: shown });
    return null;
  };
  fake.handlers['clear_result_cache'] = function () { return null; };
  fake.handlers['plugin:fs|read_text_file'] = function (a) { return 'id,customer_name\\n1,customer 1\\n'; };
  fake.handlers['remove_file'] = function () { return null; };
  window.__embedded = embedded;
  window.__favoriteRenames = favoriteRenames;
`;

const app = useBuiltApp();

async function openConsole(): Promise<Page> {
  const page = await app.open(setup);
  await page.getByRole('button', { name: 'Analytics' }).click();
  // One connection with one schema: the explorer opens it by itself.
  await page.getByRole('button', { name: 'orders' }).waitFor();
  await page.keyboard.press('Control+t');
  await page.waitForFunction(() => document.activeElement?.closest('.monaco-editor'));
  return page;
}

describe('the SQL console on a connection', () => {
  it('completes a column of the mentioned table from the schema tree', async () => {
    const page = await openConsole();
    await page.keyboard.type('SELECT cust');
    await page.keyboard.press('Control+Space');
    const widget = page.locator('.suggest-widget');
    await widget.getByText('customer_name').first().waitFor();
    await screenshot(page, 'completion');
    await page.keyboard.press('Enter');
    await expect
      .poll(() => page.locator('.monaco-editor .view-lines').first().innerText().then((t) => t.replace(/\u00a0/g, ' ')))
      .toContain('SELECT customer_name');
  });

  it('runs with Ctrl+Enter once, pages the result, lists it in the history and saves a favorite', async () => {
    const page = await openConsole();
    await page.keyboard.type('SELECT * FROM orders');
    await page.keyboard.press('Control+Enter');
    await page.getByText('1 to 50 of 60').waitFor();
    const selects = await page.evaluate(() =>
      (window as unknown as { __VELTRANE__: { calls: { name: string }[] } }).__VELTRANE__.calls.filter((c) => c.name === 'select').length
    );
    expect(selects).toBe(1);
    await screenshot(page, 'console-result');
    await page.getByRole('button', { name: 'Next page' }).click();
    await page.getByText('51 to 60 of 60').waitFor();

    await page.getByRole('button', { name: 'Query History', exact: true }).click();
    await page.locator('.entry').getByText('SELECT * FROM orders').waitFor();

    await page.getByRole('button', { name: 'Add to Favorites' }).click();
    const name = page.getByLabel('Favorite name');
    await name.waitFor();
    await name.fill('All orders');
    await name.press('Enter');
    await page.getByRole('button', { name: 'All orders' }).waitFor();
    await screenshot(page, 'favorites');

    // Both lists show the whole text on hover, highlighted as SQL.
    const tooltip = page.locator('.tooltip .sql-tooltip');
    await page.getByRole('button', { name: 'All orders' }).hover();
    await expect.poll(() => tooltip.locator('.hljs-keyword').allInnerTexts()).toEqual(['SELECT', 'FROM']);
    expect(await tooltip.innerText()).toBe('SELECT * FROM orders');
    await page.mouse.move(0, 0);
    await tooltip.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Query History', exact: true }).click();
    await page.locator('.entry').first().hover();
    await expect.poll(() => tooltip.locator('.hljs-keyword').allInnerTexts()).toEqual(['SELECT', 'FROM']);
  });

  it('previews the workspace\'s pending changes from the result grid\'s menu', async () => {
    const page = await openConsole();
    await page.keyboard.type('SELECT * FROM orders');
    await page.keyboard.press('Escape');
    await page.keyboard.press('Control+Enter');
    await page.getByText('1 to 50 of 60').waitFor();
    await page.locator('[data-kind="row"][data-index="0"] [data-col="0"]').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Preview changes' }).click();
    await page.getByRole('dialog', { name: 'Preview changes' }).waitFor();
  });

  it('keeps every tool bar control in sight in an 800 x 600 window', async () => {
    const page = await openConsole();
    await page.setViewportSize({ width: 800, height: 600 });
    await page.keyboard.type('SELECT * FROM orders');
    await page.keyboard.press('Escape');
    await page.keyboard.press('Control+Enter');
    await page.getByText('1 to 50 of 60').waitFor();
    await expectInWindow(page, [
      page.getByRole('button', { name: 'Format SQL' }),
      page.getByRole('button', { name: 'Next page' }),
      page.getByRole('button', { name: 'Export results' })
    ]);
    await screenshot(page, 'console-narrow');
  });

  it('exports the result to the clipboard as CSV through a COPY of the result file', async () => {
    const page = await openConsole();
    await page.keyboard.type('SELECT * FROM orders');
    await page.keyboard.press('Control+Enter');
    await page.getByText('1 to 50 of 60').waitFor();
    await page.getByRole('button', { name: 'Export results' }).click();
    await page.getByRole('menuitem', { name: 'CSV' }).nth(1).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Copy to clipboard as CSV').waitFor();
    await screenshot(page, 'export-dialog');
    await dialog.getByRole('button', { name: 'Copy to clipboard' }).click();
    await page.getByText('Results copied to clipboard.').waitFor();
    const copy = await page.evaluate(() => (window as unknown as { __embedded: string[] }).__embedded.find((q) => q.startsWith('COPY')));
    expect(copy).toMatch(/^COPY \(SELECT .* AS "id", .* AS "customer_name"\nFROM read_parquet\('\/fake\/cache\/results\/[0-9a-f-]{36}'\)\)\nTO '\/fake\/tmp\/export-[0-9a-f-]{36}\.csv'\n\(FORMAT CSV, HEADER 1, DELIMITER ','\)$/);
    expect(await page.evaluate(() => (window as unknown as { __VELTRANE__: { clipboard: string } }).__VELTRANE__.clipboard)).toContain('id,customer_name');
  });
});

describe('the console tool bar and editor around the text', () => {
  it('disables Run, Add to Favorites and Format SQL only on an empty text, and gives the assistant input its room from the editor', async () => {
    const page = await openConsole();
    const toolbar = page.getByRole('toolbar', { name: 'Console' });
    const buttons = [toolbar.locator('button.run'), toolbar.getByRole('button', { name: 'Add to Favorites' }), toolbar.getByRole('button', { name: 'Format SQL' })];
    const disabled = () => Promise.all(buttons.map((b) => b.isDisabled()));
    await page.getByText('Enter a query or generate with AI').waitFor();
    expect(await disabled()).toEqual([true, true, true]);
    await page.keyboard.type('  ');
    await expect.poll(disabled).toEqual([false, false, false]);
    await page.keyboard.press('Control+a');
    await page.keyboard.type('SELECT * FROM orders');
    await page.keyboard.press('Escape');
    await page.keyboard.press('Control+Enter');
    await page.getByText('1 to 50 of 60').waitFor();
    const editorArea = page.locator('.editor-area');
    expect((await editorArea.boundingBox())!.height).toBeCloseTo(150, 0);
    await page.keyboard.press('Control+k');
    const input = page.locator('.ai-input');
    await input.waitFor();
    await expect.poll(async () => (await editorArea.boundingBox())!.height + (await input.boundingBox())!.height).toBeCloseTo(150, 0);
  });
});

const selectCalls = (page: Page) =>
  page.evaluate(() => (window as unknown as { __VELTRANE__: { calls: { name: string }[] } }).__VELTRANE__.calls.filter((c) => c.name === 'select').length);
const editorLines = (page: Page) => page.locator('.monaco-editor .view-lines .view-line').allInnerTexts();

async function runText(page: Page, text: string) {
  await page.locator('.monaco-editor').first().click();
  await page.keyboard.press('Control+a');
  await page.keyboard.type(text);
  await page.keyboard.press('Escape');
  await page.keyboard.press('Control+Enter');
}

describe('the console between runs', () => {
  it('shows a new result from its first row, wherever the previous one was scrolled', async () => {
    const page = await openConsole();
    await runText(page, 'SELECT * FROM orders');
    await page.getByText('1 to 50 of 60').waitFor();
    const grid = page.locator('[role=grid]');
    await grid.evaluate((g) => (g.scrollTop = g.scrollHeight));
    await expect.poll(() => grid.evaluate((g) => g.scrollTop)).toBeGreaterThan(500);
    await runText(page, 'SELECT * FROM orders LIMIT 5');
    await page.getByText('5 of 5 rows').waitFor();
    await page.locator('[data-kind="row"][data-index="4"]').waitFor();
    expect(await grid.evaluate((g) => g.scrollTop)).toBe(0);
    const box = (await grid.boundingBox())!;
    const first = (await page.locator('[data-kind="row"][data-index="0"]').boundingBox())!;
    expect(first.y).toBeGreaterThanOrEqual(box.y);
    expect(first.y + first.height).toBeLessThanOrEqual(box.y + box.height);
    await screenshot(page, 'console-new-result-top');
  });

  it('names no run key for cancelling: while running the key says "Already running." and a click cancels', async () => {
    const page = await openConsole();
    await runText(page, 'SELECT pg_sleep(60)');
    const run = page.getByRole('toolbar', { name: 'Console' }).locator('button.run');
    await run.getByText('Loading...').waitFor();
    await screenshot(page, 'console-running');
    await run.hover();
    const tooltip = page.locator('.tooltip');
    await tooltip.getByText('Cancel').waitFor();
    expect(await tooltip.innerText()).toBe('Cancel');
    await page.locator('.monaco-editor').first().click();
    await page.keyboard.press('Control+Enter');
    await page.getByText('Already running.').waitFor();
    expect(await selectCalls(page)).toBe(1);
    await run.click();
    await run.getByText('Run').waitFor();
    expect((await nativeCalls(page)).some((c) => c.endsWith(':cancel_db_operation'))).toBe(true);
  });

  it('runs the text on the run key over an open suggestion list, closing the list without a line break', async () => {
    const page = await openConsole();
    await page.keyboard.type('SELECT cust');
    await page.keyboard.press('Control+Space');
    const widget = page.locator('.suggest-widget.visible');
    await widget.getByText('customer_name').first().waitFor();
    await page.keyboard.press('Control+Enter');
    await widget.waitFor({ state: 'detached' }).catch(() => widget.waitFor({ state: 'hidden' }));
    expect((await editorLines(page)).map((l) => l.replace(/\u00a0/g, ' '))).toEqual(['SELECT cust']);
    await expect.poll(() => selectCalls(page)).toBe(1);
  });
});

describe('a console whose connection is removed', () => {
  it('shows no connection and asks for one on Run, with no internal text', async () => {
    const page = await app.open(
      setup +
        `fake.handlers['delete_saved_connection'] = function (a) {
          connections = connections.filter(function (x) { return x.conn_id !== a.connId; });
          return null;
        };`
    );
    await page.getByRole('button', { name: 'Analytics' }).click();
    await page.getByRole('button', { name: 'orders' }).waitFor();
    await page.keyboard.press('Control+t');
    await page.waitForFunction(() => document.activeElement?.closest('.monaco-editor'));
    await page.keyboard.type('SELECT 1');
    const toolbar = page.getByRole('toolbar', { name: 'Console' });
    await toolbar.getByText('Shop').waitFor();
    await page.getByRole('button', { name: 'Data source actions' }).click({ force: true });
    await page.getByRole('menuitem', { name: 'Remove data source' }).click();
    await page.getByRole('dialog', { name: 'Remove Shop' }).getByRole('button', { name: 'Remove' }).click();
    await page.getByRole('button', { name: 'orders' }).waitFor({ state: 'detached' });
    await toolbar.getByText('Select a database...').waitFor();
    expect(await toolbar.innerText()).not.toContain('Shop');
    await toolbar.locator('button.run').click();
    const message = page.locator('.result-message.error');
    await message.getByText('Please select a database').waitFor();
    expect(await message.innerText()).not.toMatch(/client|not loaded/);
    await screenshot(page, 'console-connection-removed');
  });

  it("lists each connection in its picker with the source icon of its engine", async () => {
    const page = await app.open(
      setup +
        `connections.push({ conn_id: 'cr1', name: 'Ledger', type_: 'postgresql',
          extra_data: '{"host":"127.0.0.1","port":26257,"database":"ledger","user":"ann","has_password":false,"variant":"cockroachdb"}', workspace_id: 'w1' });`
    );
    await page.getByRole('button', { name: 'Analytics' }).click();
    // The workspace's code loads when it is first shown: its shortcuts work once the sidebar is drawn.
    await page.getByRole('button', { name: 'Data source actions' }).first().waitFor();
    await page.keyboard.press('Control+t');
    await page.waitForFunction(() => document.activeElement?.closest('.monaco-editor'));
    await page.getByRole('toolbar', { name: 'Console' }).getByRole('button', { name: 'Select a database' }).click();
    const entry = (name: string) => page.getByRole('menuitem', { name });
    await entry('Ledger').waitFor();
    const icons = await Promise.all(['Ledger', 'Shop'].map((n) => entry(n).locator('.engine').getAttribute('title')));
    expect(icons).toEqual(['CockroachDB', 'PostgreSQL']);
    await screenshot(page, 'console-connection-picker');
    await entry('Ledger').click();
    expect(await page.getByRole('toolbar', { name: 'Console' }).locator('.picker .engine').getAttribute('title')).toBe('CockroachDB');
  });
});

/** A console on "SELECT * FROM orders", saved as the favorite "All orders". */
async function consoleWithFavorite(): Promise<Page> {
  const page = await openConsole();
  await page.keyboard.type('SELECT * FROM orders');
  await page.keyboard.press('Escape');
  await page.getByRole('button', { name: 'Add to Favorites' }).click();
  const name = page.getByLabel('Favorite name');
  await name.fill('All orders');
  await name.press('Enter');
  return page;
}

describe('the favorites panel', () => {
  it('renames a favorite from its menu: Enter and Escape store a changed name, trimmed; an unchanged or empty one stores nothing', async () => {
    const page = await consoleWithFavorite();
    const renames = () => page.evaluate(() => (window as unknown as { __favoriteRenames: string[] }).__favoriteRenames);
    const cases: [typed: string, key: string, shown: string, stored: string[]][] = [
      ['EU orders', 'Enter', 'EU orders', ['EU orders']],
      ['  US orders ', 'Escape', 'US orders', ['EU orders', 'US orders']],
      ['US orders', 'Enter', 'US orders', ['EU orders', 'US orders']],
      ['   ', 'Escape', 'US orders', ['EU orders', 'US orders']]
    ];
    let current = 'All orders';
    for (const [typed, key, shown, stored] of cases) {
      await page.getByRole('button', { name: current, exact: true }).hover();
      await page.getByRole('button', { name: 'Favorite actions' }).click();
      await page.getByRole('menuitem', { name: 'Rename' }).click();
      const field = page.getByLabel('Favorite name');
      await expect.poll(() => field.evaluate((f) => f === document.activeElement)).toBe(true);
      await field.fill(typed);
      if (current === 'All orders') await screenshot(page, 'favorites-rename');
      await field.press(key);
      // Left by key: the field goes and the entry, under its stored name, takes the focus.
      const entry = page.getByRole('button', { name: shown, exact: true });
      await expect.poll(() => entry.evaluate((e) => e === document.activeElement), { message: `${key} on "${typed}"` }).toBe(true);
      expect(await field.count()).toBe(0);
      expect(await renames(), `${key} on "${typed}"`).toEqual(stored);
      current = shown;
    }
  });
});

describe('a console opened from a favorite', () => {
  it('disables both entries of the favorites menu while the text is empty', async () => {
    const page = await consoleWithFavorite();
    await page.getByRole('button', { name: 'All orders' }).click();
    const menu = page.getByRole('toolbar', { name: 'Console' }).getByRole('button', { name: 'Favorites' });
    await menu.waitFor();
    const entries = () =>
      Promise.all(['Save as new favorite', 'Update favorite: All orders'].map((n) => page.getByRole('menuitem', { name: n }).getAttribute('data-disabled')));
    await menu.click();
    expect(await entries()).toEqual([null, null]);
    await page.keyboard.press('Escape');
    await page.locator('.monaco-editor').first().click();
    await page.keyboard.press('Control+a');
    await page.keyboard.press('Delete');
    await page.getByText('Enter a query or generate with AI').waitFor();
    await menu.click();
    expect(await entries()).toEqual(['', '']);
  });
});
