import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { screenshot, useBuiltApp } from './harness';
import { documentsFake } from './notebook-store-fake';
import { baseSettings, pageFake, serviceSetup } from './service-setup';

// One workspace with one PostgreSQL connection; notebooks, favorites and a
// notebook's own environment variables kept in the page as app.db would keep
// them; the worker formats SQL and renders templates through the fake bridge.
const setup = `${documentsFake}
  var favorites = [], envRows = [], worker = [];
  var connections = [{ conn_id: 'pg1', name: 'Shop', type_: 'postgresql',
    extra_data: '{"host":"127.0.0.1","port":5432,"database":"shop","user":"ann","has_password":false}', workspace_id: 'w1' }];
  fake.handlers['select_internal'] = function (a) {
    if (a.connId !== 'app_db') return { columns: [], rows: [] };
    var q = a.query, b = a.bindValues || [];
    if (/FROM workspaces/.test(q)) return { columns: [], rows: [{ id: 'w1', name: 'Sales' }] };
    if (/^INSERT INTO query_favorites/.test(q)) {
      favorites.push({ id: String(favorites.length + 1), name: b[0], query: b[1], updatedAt: '2026-12-15 10:00:00', connId: b[2] });
      return { columns: [], rows: [] };
    }
    if (/FROM query_favorites/.test(q)) return { columns: [], rows: favorites };
    if (/FROM connections/.test(q)) return { columns: [], rows: connections };
    if (/^INSERT INTO notebook_environment_variables \\(id, document_id, name\\)/.test(q)) {
      envRows.push({ id: b[0], document_id: b[1], name: b[2], workspace_id: null });
      return { columns: [], rows: [] };
    }
    if (/^DELETE FROM notebook_environment_variables/.test(q)) {
      envRows = envRows.filter(function (r) { return r.id !== b[0]; });
      return { columns: [], rows: [] };
    }
    if (/FROM notebook_environment_variables WHERE document_id = /.test(q)) {
      return { columns: [], rows: envRows.filter(function (r) { return r.document_id === b[0]; }) };
    }
    return documentsQuery(q, b) || { columns: [], rows: [] };
  };
  fake.handlers['execute_batch'] = function () { return null; };
  fake.handlers['connect'] = function () { return null; };
  fake.handlers['connect_with_password'] = function () { return null; };
  fake.handlers['connect_in_memory'] = function () { return null; };
  fake.handlers['disconnect'] = function () { return null; };
  fake.handlers['python_lib_command'] = function (a) {
    var r = a.requestData;
    worker.push(r);
    if (r.type === 'FormatCode') return { formatted_code: 'SELECT id\\nFROM orders\\nWHERE id = {{ order_id }}' };
    if (r.type === 'GetSqlJinjaSqlTemplateParams') return { params: [{ type: 'bind', value: '42', value_type: 'text' }] };
    if (r.type === 'CompileSqlJinjaTemplate') return { query: r.template.replace('{{ order_id }}', r.escaped_bind_params.rest[0].escaped_value) };
    if (r.type === 'ListSessionQueryResults') return { query_results: [] };
    return null;
  };
  window.__worker = worker;
  window.__favorites = favorites;
`;

// Queries on "Shop" return three orders; the embedded DuckDB answers the
// block's result file and copies it out, every statement kept in __embedded.
const withResults = `
  var embedded = [], orders = [['1', 'EU'], ['2', 'US'], ['3', 'APAC']];
  var baseInternal = fake.handlers['select_internal'];
  fake.handlers['select_internal'] = function (a) {
    if (a.connId !== 'embedded_duckdb') return baseInternal(a);
    embedded.push(a.query);
    if (/^COPY/.test(a.query)) return { columns: [], rows: [] };
    if (/count\\(\\*\\)/i.test(a.query)) return { columns: [], rows: [{ count: '3', 'count_star()': '3' }] };
    return { columns: [], rows: orders.map(function (r) { return { '0': r[0], '1': r[1], c0: r[0], c1: r[1] }; }) };
  };
  fake.handlers['select'] = function (a) {
    fake.emitNative(a.operationId, { operation_id: a.operationId, total_rows: 3, rows_from: 0, rows_to: 3,
      columns: [{ name: 'id', type: 'int4', oid: 23, is_binary: false }, { name: 'region', type: 'text', oid: 25, is_binary: false }], rows: orders });
    return null;
  };
  fake.handlers['clear_result_cache'] = function () { return null; };
  fake.handlers['cancel_db_operation'] = function () { return null; };
  fake.handlers['remove_file'] = function () { return null; };
  fake.handlers['plugin:fs|read_text_file'] = function () { return 'id,region\\n1,EU\\n'; };
  window.__embedded = embedded;
`;

const app = useBuiltApp();

async function openNotebookWithSqlBlock(extra = ''): Promise<Page> {
  const page = await app.open(serviceSetup(baseSettings) + setup + extra);
  await page.getByRole('button', { name: 'Sales' }).click();
  await page.getByRole('button', { name: 'New notebook' }).click();
  await page.getByRole('textbox', { name: 'Notebook title' }).waitFor();
  await page.keyboard.press('Escape');
  await page.getByRole('button', { name: 'SQL', exact: true }).click();
  await page.waitForFunction(() => document.activeElement?.closest('.monaco-editor'));
  return page;
}

const workerCalls = (page: Page, type: string) =>
  page.evaluate((t) => (window as unknown as { __worker: { type: string }[] }).__worker.filter((r) => r.type === t), type);

/** Tabs from the focused element until `name` has the focus, then presses Enter. */
async function tabToAndPress(page: Page, name: string) {
  for (let i = 0; i < 12; i++) {
    if ((await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))) === name) {
      await page.keyboard.press('Enter');
      return;
    }
    await page.keyboard.press('Tab');
  }
  throw new Error(`${name} is not reached with Tab`);
}

describe('the notebook SQL block', () => {
  it('formats its query, shows it compiled for its connection and starts a favorite of it, all from the keyboard', async () => {
    const page = await openNotebookWithSqlBlock();
    const block = page.getByRole('group', { name: 'SQL block sql 1' });
    // The empty editor's hint is the console's.
    expect(await block.locator('.hint').innerText()).toBe('Enter a query or generate with AI');
    await page.keyboard.type('select id from orders where id = {{ order_id }}');
    await page.keyboard.press('Escape');

    // Without a connection: no favorite, and the compiled query names what is missing.
    await block.getByRole('textbox', { name: 'Block name' }).focus();
    await tabToAndPress(page, 'Show compiled SQL');
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Please select a database connection to view the compiled query').waitFor();
    await page.keyboard.press('Escape');
    await expect.poll(() => dialog.count()).toBe(0);
    await block.getByRole('button', { name: 'Add to Favorites' }).click();
    await page.getByText('Please select a database first').waitFor();

    await block.getByRole('combobox', { name: 'Database' }).selectOption({ label: 'Shop' });
    await block.getByRole('combobox', { name: 'Database' }).focus();
    await tabToAndPress(page, 'Format SQL');
    await block.locator('.view-lines', { hasText: 'WHERE id = {{ order_id }}' }).waitFor();
    expect((await workerCalls(page, 'FormatCode')).map((r) => (r as unknown as { dialect: string }).dialect)).toEqual(['postgresql']);

    await block.getByRole('button', { name: 'Show compiled SQL' }).focus();
    await page.keyboard.press('Enter');
    await dialog.getByText('Query', { exact: true }).waitFor();
    await dialog.locator('pre', { hasText: "WHERE id = '42'" }).waitFor();
    await screenshot(page, 'notebook-sql-compiled');
    await page.keyboard.press('Escape');

    await block.getByRole('button', { name: 'Add to Favorites' }).focus();
    await page.keyboard.press('Enter');
    const name = page.getByLabel('Favorite name');
    await name.waitFor();
    await expect.poll(() => name.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.type('Order by id');
    await page.keyboard.press('Enter');
    await page.getByRole('button', { name: 'Order by id' }).waitFor();
    expect(await page.evaluate(() => (window as unknown as { __favorites: unknown[] }).__favorites)).toEqual([
      expect.objectContaining({ name: 'Order by id', query: 'SELECT id\nFROM orders\nWHERE id = {{ order_id }}', connId: 'pg1' })
    ]);
    await screenshot(page, 'notebook-sql-favorite');

    // The session database keeps no favorites.
    await block.getByRole('combobox', { name: 'Database' }).selectOption({ label: 'Notebook session database' });
    await expect.poll(() => block.getByRole('button', { name: 'Add to Favorites' }).count()).toBe(0);
  });

  it("keeps the notebook's own variables in its dialog, their values in the keychain only, and hands them to the runtime", async () => {
    const page = await openNotebookWithSqlBlock();
    await page.getByRole('button', { name: 'Edit' }).click();
    await page.getByRole('menuitem', { name: 'Configure environment variables' }).click();
    const dialog = page.getByRole('dialog', { name: 'Environment variables' });
    const own = dialog.getByRole('region', { name: 'Current notebook' });
    await own.getByText('These variables will be available only in this notebook.').waitFor();
    await dialog.getByRole('region', { name: 'Workspace' }).waitFor();
    await dialog.getByRole('region', { name: 'Global' }).waitFor();

    await own.getByPlaceholder('Add new...').focus();
    await page.keyboard.type('API_TOKEN');
    await page.keyboard.press('Tab');
    await page.keyboard.type('tok-123');
    await page.keyboard.press('Enter');
    await own.getByText('API_TOKEN').waitFor();
    expect(await own.getByPlaceholder('Add new...').inputValue()).toBe('');
    await expect
      .poll(async () => (await workerCalls(page, 'SetEnvironmentVariables')).map((r) => (r as unknown as { variables: Record<string, string> }).variables))
      .toContainEqual({ API_TOKEN: 'tok-123' });
    expect(Object.values((await pageFake(page)).keychain)).toEqual(['tok-123']);
    await screenshot(page, 'notebook-environment-variables-dialog');

    await own.getByRole('button', { name: 'Delete API_TOKEN' }).click();
    await expect.poll(() => own.getByText('API_TOKEN').count()).toBe(0);
    await own.getByText('No variables yet').waitFor();
    await page.keyboard.press('Escape');
    await expect.poll(() => dialog.count()).toBe(0);
  });

  it('exports its stored result from its own menu, and keeps only the room of its grid while far off screen', async () => {
    const page = await openNotebookWithSqlBlock(withResults);
    const block = page.getByRole('group', { name: 'SQL block sql 1' });
    expect(await block.getByRole('button', { name: 'Export results' }).isDisabled()).toBe(true);
    await page.keyboard.type('select id, region from orders');
    await page.keyboard.press('Escape');
    await block.getByRole('combobox', { name: 'Database' }).selectOption({ label: 'Shop' });
    await block.getByRole('button', { name: 'Run block' }).click();
    await block.getByRole('cell', { name: 'APAC' }).waitFor();

    await block.getByRole('button', { name: 'Export results' }).click();
    await page.getByRole('menuitem', { name: 'CSV' }).nth(1).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Copy to clipboard' }).click();
    await page.getByText('Results copied to clipboard.').waitFor();
    const copy = await page.evaluate(() => (window as unknown as { __embedded: string[] }).__embedded.find((q) => q.startsWith('COPY')));
    // The block's result file is the persistent one, not the console's cache.
    expect(copy).toMatch(/\nFROM read_parquet\('\/fake\/data\/results\/[0-9a-f-]{36}'\)\)\n/);
    expect(await page.evaluate(() => (window as unknown as { __VELTRANE__: { clipboard: string } }).__VELTRANE__.clipboard)).toContain('id,region');

    // A tall text block below: scrolled to its end, the SQL block is far above the view.
    await page.getByRole('button', { name: 'Text', exact: true }).last().click();
    await page.waitForFunction(() => document.activeElement?.closest('.rich-text-content'));
    for (let i = 0; i < 60; i++) await page.keyboard.press('Enter');
    await page.keyboard.type('The end');
    await page.getByText('The end').scrollIntoViewIfNeeded();
    const room = block.locator('.lazy-table');
    await room.waitFor();
    expect(await block.locator('table').count()).toBe(0);
    expect(await room.evaluate((e) => e.getBoundingClientRect().height)).toBe(2 + 3 * 28 + 29);
    await block.scrollIntoViewIfNeeded();
    await block.getByRole('cell', { name: 'APAC' }).waitFor();
    expect(await block.locator('.lazy-table').count()).toBe(0);
    await screenshot(page, 'notebook-sql-result');
  });

  it('shows a failed run as the console does, with "Fix with AI" posting the error to the assistant chat', async () => {
    const failing = `
      fake.handlers['select'] = function () { throw 'relation "nope" does not exist'; };
      fake.handlers['clear_result_cache'] = function () { return null; };
    `;
    const page = await openNotebookWithSqlBlock(failing);
    await page.keyboard.type('SELECT * FROM nope');
    const block = page.getByRole('group', { name: 'SQL block sql 1' });
    await block.getByRole('combobox', { name: 'Database' }).selectOption({ label: 'Shop' });
    await block.getByRole('button', { name: 'Run block' }).click();
    await block.getByRole('alert').getByText('relation "nope" does not exist').waitFor();
    await block.getByRole('button', { name: 'Fix with AI' }).click();
    const panel = page.getByRole('complementary', { name: 'AI Chat' });
    await panel.getByText('For the query present, we get this error:').waitFor();
    await screenshot(page, 'notebook-sql-error');
  });

  it('keeps every control of its header inside its border when three blocks share a row', async () => {
    const page = await openNotebookWithSqlBlock();
    await page.keyboard.press('Escape');
    for (let i = 2; i <= 3; i++) {
      await page.getByRole('button', { name: 'SQL', exact: true }).last().click();
      await page.getByRole('group', { name: `SQL block sql ${i}` }).waitFor();
    }
    const rowIds = () => page.locator('[data-row-id]').evaluateAll((rows) => rows.map((r) => [...r.querySelectorAll('[data-node-id]')].map((c) => c.getAttribute('data-node-id'))));
    const [[a], [b], [c]] = await rowIds();
    // Each block dropped at the right end of the first row.
    for (const id of [b, c]) {
      const cell = page.locator(`[data-node-id="${id}"]`);
      const row = (await page.locator('[data-row-id]').first().locator('.grid').boundingBox())!;
      await cell.hover();
      await cell.locator('.drag-handle').dragTo(page.locator('[data-row-id]').first(), { targetPosition: { x: row.width - 12, y: row.height / 2 } });
    }
    await expect.poll(rowIds).toEqual([[a, b, c]]);

    for (let i = 1; i <= 3; i++) {
      const block = page.getByRole('group', { name: `SQL block sql ${i}` });
      const border = (await block.boundingBox())!;
      const controls = block.locator('.header').locator('button, input, select');
      expect(await controls.count()).toBeGreaterThan(5);
      for (const box of await controls.evaluateAll((els) => els.map((e) => e.getBoundingClientRect().toJSON() as DOMRect))) {
        expect(box.left).toBeGreaterThanOrEqual(border.x);
        expect(box.right).toBeLessThanOrEqual(border.x + border.width);
      }
    }
    await screenshot(page, 'notebook-sql-narrow');
  });
});
