import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { screenshot, useBuiltApp } from './harness';
import { documentsFake } from './notebook-store-fake';
import { shopOrdersFake } from './shop-orders-fake';

// A workspace with one PostgreSQL connection "Shop" whose table "orders" has
// 120 rows, and notebooks kept in the page as app.db would keep them. Every
// page query on the connection is kept in __selects with its client, every
// statement on the embedded DuckDB (the export's) in __embedded.
const setup = `${documentsFake}${shopOrdersFake}
  var connections = [{ conn_id: 'pg1', name: 'Shop', type_: 'postgresql',
    extra_data: '{"host":"127.0.0.1","port":5432,"database":"shop","user":"ann","has_password":false}', workspace_id: 'w1' }];
  var selects = [];
  fake.handlers['load_keyring_password'] = function () { throw 'Could not load password'; };
  fake.handlers['plugin:updater|check'] = function () { return null; };
  fake.handlers['plugin:path|resolve_resource'] = function (a) { return '/fake/' + a.path; };
  fake.handlers['connect'] = function () { return null; };
  fake.handlers['connect_with_password'] = function () { return null; };
  fake.handlers['connect_in_memory'] = function () { return null; };
  fake.handlers['disconnect'] = function () { return null; };
  var cleared = [], embedded = [];
  fake.handlers['clear_result_cache'] = function (a) { cleared.push(a.operationId); return null; };
  fake.handlers['remove_file'] = function () { return null; };
  var batches = [];
  fake.handlers['execute_batch'] = function (a) { batches.push({ connId: a.connId, clientId: a.clientId, query: a.query }); return null; };
  fake.handlers['python_lib_command'] = function (a) { return a.requestData.type === 'ListSessionQueryResults' ? { query_results: [] } : null; };
  fake.handlers['select_internal'] = function (a) {
    var q = a.query, b = a.bindValues || [];
    if (a.connId === 'app_db') {
      if (/FROM workspaces/.test(q)) return { columns: [], rows: [{ id: 'w1', name: 'Analytics' }] };
      if (/FROM connections/.test(q)) return { columns: [], rows: connections };
      return documentsQuery(q, b) || { columns: [], rows: [] };
    }
    if (a.connId === 'embedded_duckdb') {
      // A COPY writes its target file, as DuckDB does.
      embedded.push(q);
      var to = /\\nTO '([^']*)'/.exec(q);
      if (to) fake.files[to[1]] = 'id,region\\n1,US\\n';
      return { columns: [], rows: [] };
    }
    return shopOrdersCatalog(q) || { columns: [], rows: [] };
  };
  fake.handlers['select'] = function (a) {
    selects.push({ connId: a.connId, clientId: a.clientId, query: a.query, bindValues: a.bindValues, operationId: a.operationId, dir: a.persist ? a.dir : undefined });
    var offset = Number(a.bindValues[a.bindValues.length - 1] || 0), rows = [];
    for (var i = offset + 1; i <= Math.min(offset + 50, 120); i++) rows.push([String(i), ['EU', 'US', 'APAC'][i % 3]]);
    fake.emitNative(a.operationId, { operation_id: a.operationId, total_rows: rows.length, rows_from: 0, rows_to: rows.length,
      columns: [{ name: 'id', type: 'int4', oid: 23, is_binary: false }, { name: 'region', type: 'text', oid: 25, is_binary: false }], rows: rows });
    return null;
  };
  window.__selects = selects;
  window.__batches = batches;
  window.__embedded = embedded;
  window.__cleared = cleared;
  window.__docs = docs;
`;

const app = useBuiltApp();

type StoredTable = { dataTablePersistedState: Record<string, unknown>; dataPreviewInfo?: { fileId: string; totalRows: number }; resultName?: string };

const storedTable = (page: Page) =>
  page.evaluate(() => {
    const d = Object.values((window as unknown as { __docs: Record<string, { document: string }> }).__docs)[0];
    const doc = JSON.parse(d.document) as { blocks: Record<string, { type: string; data: unknown }> };
    return Object.values(doc.blocks).find((b) => b.type === 'dataTable')?.data as StoredTable | undefined;
  });

const previewFiles = (page: Page) =>
  page.evaluate(() => {
    const files = (window as unknown as { __VELTRANE__: { files: Record<string, string> } }).__VELTRANE__.files;
    return Object.fromEntries(Object.entries(files).filter(([p]) => p.includes('/data-previews/')));
  });

describe('a Table & Chart block', () => {
  it('shows a table picked from a connection, keeps its rows in a preview file shown on reopening, and saves its result under a name', async () => {
    const page = await app.open(setup);
    await page.getByRole('button', { name: 'Analytics' }).click();
    await page.getByRole('button', { name: 'New notebook' }).click();
    await page.getByRole('textbox', { name: 'Notebook title' }).waitFor();
    await page.keyboard.type('Orders');
    await page.keyboard.press('Enter');
    await page.getByRole('button', { name: 'Table & Chart' }).click();
    const block = page.getByRole('group', { name: 'Table & Chart block data 1' });
    await block.getByText('Select a table, a query result or a dataframe to show.').waitFor();

    // The selector: the session database and the connection, then the connection's tree.
    await block.getByRole('button', { name: 'Entity' }).click();
    const popover = page.locator('.entity-popover');
    await popover.getByRole('group', { name: 'Databases' }).waitFor();
    expect(await popover.getByRole('group', { name: 'Databases' }).getByRole('button').allInnerTexts()).toEqual([
      expect.stringContaining('Notebook session database'),
      expect.stringContaining('Shop')
    ]);
    await screenshot(page, 'notebook-table-selector');
    await popover.getByRole('button', { name: 'Shop' }).click();
    await popover.getByRole('button', { name: 'orders' }).click();
    await block.getByText('1 to 50 of 120').waitFor();
    expect(await block.getByRole('button', { name: 'Entity' }).innerText()).toContain('Shop - orders');
    // The notebook reads a workspace connection on a client of its own.
    const sel = await page.evaluate(() => (window as unknown as { __selects: { connId: string; clientId?: string; query: string }[] }).__selects);
    expect(sel[0]).toMatchObject({ connId: 'pg1', clientId: expect.any(String) });
    await screenshot(page, 'notebook-table-block');

    // Rows not saved: the export reads the table again up to the chosen limit into a file of its own, exports that and removes it.
    await block.getByRole('button', { name: 'Export results' }).click();
    await page.getByRole('menuitem', { name: 'CSV' }).nth(1).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Copy to clipboard as CSV').waitFor();
    await dialog.getByLabel('Limit', { exact: true }).fill('60');
    await screenshot(page, 'notebook-table-export');
    await dialog.getByRole('button', { name: 'Copy to clipboard' }).click();
    await page.getByText('Results copied to clipboard.').waitFor();
    const run = await page.evaluate(() => (window as unknown as { __selects: { query: string; bindValues: string[]; operationId: string; dir?: string }[] }).__selects.at(-1)!);
    expect(run).toMatchObject({ dir: 'Persistent', bindValues: expect.arrayContaining(['60']) });
    const copy = await page.evaluate(() => (window as unknown as { __embedded: string[] }).__embedded.find((q) => q.startsWith('COPY')));
    expect(copy).toContain(`FROM read_parquet('/fake/data/results/${run.operationId}')`);
    expect(await page.evaluate(() => (window as unknown as { __VELTRANE__: { clipboard: string } }).__VELTRANE__.clipboard)).toBe('id,region\n1,US\n');
    expect(await page.evaluate(() => (window as unknown as { __cleared: string[] }).__cleared)).toContain(run.operationId);

    // An edit is the notebook's: committed on its client, then the block reads again.
    await block.locator('tr[data-kind="row"][data-index="0"] td[data-col="1"]').click({ button: 'right' });
    await page.locator('.menu [role="menuitem"]', { hasText: 'Set to NULL' }).click();
    await block.locator('tr[data-kind="row"][data-index="0"] td[data-col="1"]').click({ button: 'right' });
    await page.locator('.menu [role="menuitem"]', { hasText: 'Commit changes for Shop' }).click();
    await page.getByText('Changes committed successfully.').waitFor();
    const batches = await page.evaluate(() => (window as unknown as { __batches: { connId: string; clientId?: string; query: string }[] }).__batches);
    expect(batches.filter((b) => b.connId === 'pg1')).toEqual([
      { connId: 'pg1', clientId: sel[0].clientId, query: "BEGIN; UPDATE public.orders SET region = NULL::text WHERE id = '1'::int4; COMMIT;" }
    ]);
    await expect.poll(() => page.evaluate(() => (window as unknown as { __selects: unknown[] }).__selects.length)).toBeGreaterThan(sel.length);
    sel.length = await page.evaluate(() => (window as unknown as { __selects: unknown[] }).__selects.length);

    // A second after the rows are shown, they are in a preview file the block names.
    await expect.poll(() => storedTable(page).then((t) => t?.dataPreviewInfo?.totalRows), { timeout: 5000 }).toBe(120);
    const { fileId } = (await storedTable(page))!.dataPreviewInfo!;
    const files = await previewFiles(page);
    expect(Object.keys(files)).toEqual([expect.stringMatching(new RegExp(`/data-previews/${fileId}\\.json$`))]);
    expect(JSON.parse(Object.values(files)[0]).slice(0, 2)).toEqual([['1', 'US'], ['2', 'APAC']]);

    // Reopened, the block shows the preview without a query; paging waits for a run.
    await page.getByRole('button', { name: 'Close tab' }).click();
    await page.getByRole('button', { name: 'Notebooks' }).click();
    await page.getByRole('button', { name: 'Orders' }).click();
    const reopened = page.getByRole('group', { name: 'Table & Chart block data 1' });
    await reopened.getByText('(Preview)').waitFor();
    expect(await reopened.getByRole('button', { name: 'Next page' }).getAttribute('title')).toBe('Rerun the block to enable pagination');
    expect(await reopened.getByRole('button', { name: 'Next page' }).isDisabled()).toBe(true);
    expect(await page.evaluate(() => (window as unknown as { __selects: unknown[] }).__selects.length)).toBe(sel.length);
    await screenshot(page, 'notebook-table-preview');
    // The plain rows of a table with its key would be editable after a run: the menu says so.
    await reopened.locator('tr[data-kind="row"][data-index="0"] td[data-col="1"]').click({ button: 'right' });
    await page.locator('.menu .hint', { hasText: 'Rerun the block to enable editing' }).first().waitFor();
    await page.keyboard.press('Escape');

    // Saved under a name with a limit; the block runs again with both.
    await reopened.getByRole('button', { name: 'Save result' }).click();
    const form = page.getByRole('form', { name: 'Save result settings' });
    await form.getByRole('switch', { name: 'Save result' }).click();
    await form.getByLabel('Result name').fill('big orders');
    await form.getByLabel('Limit').selectOption('Custom');
    await form.getByLabel('Custom limit').fill('0');
    await form.getByText('Enter a whole number of rows, at least 1.').waitFor();
    expect(await form.getByRole('button', { name: 'Apply' }).isDisabled()).toBe(true);
    await form.getByLabel('Custom limit').fill('75');
    await screenshot(page, 'notebook-table-save-result');
    await form.getByRole('button', { name: 'Apply' }).click();
    await reopened.getByRole('button', { name: 'Save result' }).getByText('big_orders').waitFor();
    await expect
      .poll(() => storedTable(page).then((t) => [t?.resultName, t?.dataTablePersistedState.persistResultsConfig]), { timeout: 5000 })
      .toEqual(['big_orders', { persist: true, limit: 75 }]);
    await expect.poll(() => page.evaluate(() => (window as unknown as { __selects: unknown[] }).__selects.length)).toBeGreaterThan(sel.length);
  });
});

describe('a connection that failed to connect', () => {
  it('keeps its chart as a box of the chart\'s height while far off screen, and draws it when near again', async () => {
    const page = await app.open(setup);
    await page.getByRole('button', { name: 'Analytics' }).click();
    await page.getByRole('button', { name: 'New notebook' }).click();
    await page.getByRole('textbox', { name: 'Notebook title' }).waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: 'Table & Chart' }).click();
    const block = page.getByRole('group', { name: 'Table & Chart block data 1' });
    await block.getByRole('button', { name: 'Entity' }).click();
    await page.locator('.entity-popover').getByRole('button', { name: 'Shop' }).click();
    await page.locator('.entity-popover').getByRole('button', { name: 'orders' }).click();
    await block.getByText('1 to 50 of 120').waitFor();
    await block.getByRole('button', { name: /Filters & Query Settings/ }).click();
    await page.getByLabel('Visualization', { exact: true }).selectOption('bar');
    await page.getByLabel('X Axis column').selectOption('region');
    await page.getByRole('button', { name: 'Apply changes' }).click();
    const chart = block.getByRole('img', { name: 'Chart' });
    await chart.locator('canvas').waitFor();
    const drawnHeight = await block.locator('.chart').evaluate((e) => e.getBoundingClientRect().height);

    // A tall text block below: scrolled to its end, the table block is far above the view.
    await page.getByRole('button', { name: 'Text', exact: true }).last().click();
    await page.waitForFunction(() => document.activeElement?.closest('.rich-text-content'));
    for (let i = 0; i < 60; i++) await page.keyboard.press('Enter');
    await page.keyboard.type('The end');
    await page.getByText('The end').scrollIntoViewIfNeeded();
    await expect.poll(() => chart.count()).toBe(0);
    const box = block.locator('.lazy-chart');
    expect(await box.evaluate((e) => [e.getBoundingClientRect().height, e.childElementCount])).toEqual([drawnHeight, 0]);
    await block.scrollIntoViewIfNeeded();
    await chart.locator('canvas').waitFor();
  });

  it("connects the notebook's own client too when retried with a notebook open", async () => {
    // The first connect fails; later ones succeed.
    const page = await app.open(`${setup}
      var connectTries = 0;
      fake.handlers['connect'] = function () { if (connectTries++ === 0) throw 'could not connect to server'; return null; };`);
    await page.getByRole('button', { name: 'Analytics' }).click();
    await page.getByRole('dialog').getByText('could not connect to server').waitFor();
    await page.getByRole('dialog').getByRole('button', { name: 'Close' }).click();
    await page.getByRole('button', { name: 'New notebook' }).click();
    await page.getByRole('textbox', { name: 'Notebook title' }).waitFor();
    await page.keyboard.press('Escape');

    const documentId = await page.evaluate(() => Object.keys((window as unknown as { __docs: Record<string, unknown> }).__docs)[0]);
    const clients = () =>
      page.evaluate(() =>
        (window as unknown as { __VELTRANE__: { calls: { kind: string; name: string; args: { connId: string; clientId?: string } }[] } }).__VELTRANE__.calls
          .filter((c) => c.kind === 'invoke' && c.name === 'connect_with_password' && c.args.connId === 'pg1')
          .map((c) => c.args.clientId)
      );
    expect(await clients()).not.toContain(documentId);
    await page.getByRole('button', { name: 'Retry' }).click();
    await expect.poll(clients).toContain(documentId);
    await expect.poll(() => page.getByText('Connection failed.').count()).toBe(0);
  });
});
