import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { screenshot, useBuiltApp } from './harness';

// A workspace with a chDB connection and a PostgreSQL connection; the named
// collections sent to the engine are recorded.
const setup = `
  var connections = [
    { conn_id: 'ch1', name: 'Warehouse', type_: 'chdb', extra_data: '{"path":"/data/wh","has_password":false}', workspace_id: 'w1' },
    { conn_id: 'pg1', name: 'Shop DB', type_: 'postgresql', extra_data: '{"host":"db.example","port":5432,"user":"ann","database":"shop","has_password":false}', workspace_id: 'w1' }
  ];
  var collections = [];
  fake.handlers['load_keyring_password'] = function () { throw 'Could not load password'; };
  fake.handlers['plugin:updater|check'] = function () { return null; };
  fake.handlers['execute_batch'] = function () { return null; };
  fake.handlers['connect'] = function () { return null; };
  fake.handlers['set_named_collections'] = function (a) { collections.push(a.namedCollectionsXml); return null; };
  fake.handlers['clear_result_cache'] = function () { return null; };
  fake.handlers['cancel_db_operation'] = function () { return null; };
  // The engine's answers for table functions: DESCRIBE, the count and the page.
  var engineQueries = [];
  fake.handlers['select_internal'] = function (a) {
    if (a.connId === 'ch1' && /^DESCRIBE/.test(a.query)) {
      engineQueries.push(a.query);
      if (/gone/.test(a.query)) throw 'Code: 107. Cannot stat file /data/gone.csv: No such file or directory';
      return { columns: [], rows: [{ name: 'id', type: 'Int32' }, { name: 'region', type: 'Nullable(String)' }] };
    }
    if (a.connId === 'ch1' && /total_rows/.test(a.query)) return { columns: [], rows: [{ total_rows: '2' }] };
    if (a.connId === 'pg1' && /information_schema/.test(a.query)) {
      var r = function (s, e, t, c, d, n) { return { catalog_name: '', schema_name: s, entity_name: e, entity_type: t, column_name: c, data_type: d, is_nullable: n }; };
      return { columns: [], rows: [
        r('public', null, null, null, null, null), r('public', 'orders', 'table', null, null, null), r('public', 'orders', null, 'id', 'integer', 'NO')
      ] };
    }
    if (a.connId === 'app_db') {
      if (/FROM workspaces/.test(a.query)) return { columns: [], rows: [{ id: 'w1', name: 'Analytics' }] };
      if (/FROM connections WHERE conn_id/.test(a.query)) {
        var c = connections.filter(function (x) { return x.conn_id === a.bindValues[0]; })[0];
        return { columns: [], rows: c ? [c] : [] };
      }
      if (/FROM connections/.test(a.query)) return { columns: [], rows: connections };
    }
    return { columns: [], rows: [] };
  };
  fake.handlers['select'] = function (a) {
    engineQueries.push(a.query);
    var columns = [{ name: 'id', type: 'Int32', oid: null, is_binary: false }, { name: 'region', type: 'Nullable(String)', oid: null, is_binary: false }];
    fake.emitNative(a.operationId, { operation_id: a.operationId, total_rows: 2, rows_from: 0, rows_to: 2, columns: columns, rows: [['1', 'EU'], ['2', 'US']] });
    return null;
  };
  fake.handlers['create_or_update_connection'] = function (a) {
    var d = JSON.parse(JSON.stringify(a.details));
    var id = 'new' + connections.length;
    d.has_password = !!d.password; delete d.password;
    connections.push({ conn_id: id, name: d.name, type_: d.type, extra_data: JSON.stringify(d), workspace_id: 'w1' });
    return { connId: id, details: d };
  };
  window.__collections = collections;
  window.__engineQueries = engineQueries;
`;
const engineQueries = (page: Page) => page.evaluate(() => (window as unknown as { __engineQueries: string[] }).__engineQueries);

const app = useBuiltApp();

describe('attached sources in the built app', () => {
  it('attaches a local file with its checks, and a PostgreSQL connection under an alias after the SSL warning', async () => {
    const page = await app.open(setup);
    await page.getByRole('button', { name: 'Analytics' }).click();
    // At the sidebar's default width the headings show whole, not cut to an ellipsis.
    for (const heading of ['Attached Sources', 'Syncs']) {
      const text = page.getByText(heading, { exact: true });
      await text.waitFor();
      expect(await text.evaluate((e) => e.scrollWidth <= e.clientWidth), heading).toBe(true);
    }
    await page.getByRole('button', { name: 'Add source' }).click();
    await page.getByRole('button', { name: 'Local File' }).click();
    await page.getByLabel('File path').fill('/data/sales.csv');
    await page.getByLabel('Compression').selectOption('gz');
    await page.getByRole('button', { name: 'Attach' }).click();
    await page.getByText('You must also specify format and structure when specifying compression.').waitFor();
    await screenshot(page, 'external-file-form');
    await page.getByLabel('Compression').selectOption('');
    await page.getByLabel('Format').selectOption('CSVWithNames');
    await page.getByRole('button', { name: 'Attach' }).click();
    await page.getByRole('button', { name: '/data/sales.csv' }).waitFor();

    await page.getByRole('button', { name: 'Add source' }).click();
    await page.getByRole('button', { name: 'Shop DB' }).click();
    expect(await page.getByRole('textbox', { name: 'Alias' }).inputValue()).toBe('shop_db');
    await page.getByRole('textbox', { name: 'Alias' }).fill('9 shop');
    await page.getByRole('button', { name: 'Attach' }).click();
    await page.getByText('Alias may only contain letters, numbers, and underscores, and must start with a letter or underscore.').waitFor();
    await page.getByRole('textbox', { name: 'Alias' }).fill('Shop');
    await page.getByRole('button', { name: 'Attach' }).click();
    await page.getByText(/without SSL, so the password of Shop DB is sent unencrypted/).waitFor();
    await page.getByRole('dialog', { name: 'Password sent without SSL' }).getByRole('button', { name: 'Attach' }).click();
    await page.getByRole('button', { name: 'shop' }).waitFor();
    await screenshot(page, 'external-sources');
    expect(await page.evaluate('window.__collections')).toEqual([
      '<clickhouse><named_collections><shop><user>ann</user><host>db.example</host><port>5432</port><database>shop</database><password></password></shop></named_collections></clickhouse>'
    ]);
  });

  it('opens a file source in the explorer with the columns DESCRIBE reads, and an unreadable one with the engine error', async () => {
    const page = await app.open(setup);
    await page.getByRole('button', { name: 'Analytics' }).click();
    const sources = page.getByRole('group', { name: 'Attached Sources of Warehouse' });
    for (const path of ['/data/sales.csv', '/data/gone.csv']) {
      await sources.getByRole('button', { name: 'Add source' }).click();
      await page.getByRole('button', { name: 'Local File' }).click();
      await page.getByLabel('File path').fill(path);
      await page.getByLabel('Format').selectOption('CSVWithNames');
      await page.getByRole('button', { name: 'Attach' }).click();
      await sources.getByRole('button', { name: path }).waitFor();
    }
    await sources.getByRole('button', { name: '/data/sales.csv' }).click();
    await page.getByRole('tab', { name: /sales\.csv/ }).waitFor();
    await page.getByText('2 of 2 rows').waitFor();
    await page.getByRole('columnheader', { name: /region/ }).waitFor();
    await screenshot(page, 'external-file-explorer');
    const queries = await engineQueries(page);
    expect(queries[0]).toBe("DESCRIBE file('/data/sales.csv', 'CSVWithNames')");
    expect(queries.some((q) => /FROM file\('\/data\/sales\.csv', 'CSVWithNames'\)/.test(q))).toBe(true);
    // Clicking again selects the open tab instead of opening another.
    await sources.getByRole('button', { name: '/data/sales.csv' }).click();
    expect(await page.getByRole('tab', { name: /sales\.csv/ }).count()).toBe(1);

    await sources.getByRole('button', { name: '/data/gone.csv' }).click();
    await page.getByText(/Cannot stat file \/data\/gone\.csv/).first().waitFor();
    await screenshot(page, 'external-file-explorer-error');
  });

  it("shows an attached database's own tree once it connects, whose tables open as table functions of the chDB connection", async () => {
    const down = `
      window.__pgDown = true;
      fake.handlers['connect'] = function (a) { if (a.connId === 'pg1' && window.__pgDown) throw 'could not connect to server: Connection refused'; return null; };
    `;
    const page = await app.open(setup + down);
    await page.getByRole('button', { name: 'Analytics' }).click();
    // The workspace's own connect fails first.
    const failure = page.getByRole('dialog').filter({ hasText: 'could not connect to server: Connection refused' });
    await failure.getByRole('button', { name: 'Close' }).click();
    const sources = page.getByRole('group', { name: 'Attached Sources of Warehouse' });
    await sources.getByRole('button', { name: 'Add source' }).click();
    await page.getByRole('button', { name: 'Shop DB' }).click();
    await page.getByRole('button', { name: 'Attach' }).click();
    await page.getByRole('dialog', { name: 'Password sent without SSL' }).getByRole('button', { name: 'Attach' }).click();
    await sources.getByRole('button', { name: 'shop_db' }).click();
    await failure.getByRole('button', { name: 'Close' }).click();
    await sources.getByText('Connection failed.').waitFor();
    await screenshot(page, 'external-db-failed');
    await page.evaluate(() => ((window as unknown as { __pgDown: boolean }).__pgDown = false));
    await sources.getByRole('button', { name: 'Retry' }).click();
    const tree = sources.getByRole('tree', { name: 'Schema of Shop DB' });
    await tree.getByRole('button', { name: 'public' }).waitFor();
    await tree.getByRole('button', { name: 'orders' }).click();
    await page.getByText('2 of 2 rows').waitFor();
    await screenshot(page, 'external-db-tree');
    expect((await engineQueries(page))[0]).toBe("DESCRIBE postgresql(shop_db, table = 'orders')");
  });

  it('creates a new SQLite or PostgreSQL connection from "Add source" and attaches it', async () => {
    const page = await app.open(setup);
    await page.getByRole('button', { name: 'Analytics' }).click();
    const sources = page.getByRole('group', { name: 'Attached Sources of Warehouse' });
    await sources.getByRole('button', { name: 'Add source' }).click();
    const menu = page.getByRole('dialog', { name: 'Attach New Source' });
    for (const kind of ['Local File', 'S3', 'PostgreSQL', 'CockroachDB', 'SQLite', 'Shop DB']) await menu.getByRole('button', { name: kind, exact: true }).waitFor();
    await screenshot(page, 'external-add-menu');
    await menu.getByRole('button', { name: 'SQLite', exact: true }).click();
    const form = page.getByRole('dialog', { name: 'New SQLite Connection' });
    await form.getByLabel('Name').fill('Field Notes');
    await form.getByLabel('Database').fill('/data/notes.db');
    await form.getByRole('button', { name: 'Save' }).click();
    await sources.getByRole('button', { name: 'Field Notes' }).waitFor();
    await page.getByRole('dialog').waitFor({ state: 'detached' });

    await sources.getByRole('button', { name: 'Add source' }).click();
    await page.getByRole('dialog', { name: 'Attach New Source' }).getByRole('button', { name: 'PostgreSQL', exact: true }).click();
    const pgForm = page.getByRole('dialog', { name: 'New PostgreSQL Connection' });
    await pgForm.getByLabel('Name').fill('Sales DB');
    await pgForm.getByLabel('Database').fill('sales');
    await pgForm.getByRole('button', { name: 'Save' }).click();
    expect(await page.getByRole('textbox', { name: 'Alias' }).inputValue()).toBe('sales_db');
    await page.getByRole('button', { name: 'Attach' }).click();
    await page.getByRole('dialog', { name: 'Password sent without SSL' }).getByRole('button', { name: 'Attach' }).click();
    await sources.getByRole('button', { name: 'sales_db' }).waitFor();
  });

  it('shows where each workspace connection points, and removes one from its context menu after the warning', async () => {
    const page = await app.open(setup + `
      fake.handlers['delete_saved_connection'] = function (a) {
        connections = connections.filter(function (x) { return x.conn_id !== a.connId; });
        return null;
      };
    `);
    await page.getByRole('button', { name: 'Analytics' }).click();
    await page.getByRole('group', { name: 'Attached Sources of Warehouse' }).getByRole('button', { name: 'Add source' }).click();
    const menu = page.getByRole('dialog', { name: 'Attach New Source' });
    const shop = menu.getByRole('button', { name: 'Shop DB', exact: true });
    expect(await shop.getAttribute('aria-describedby').then((id) => page.locator(`[id="${id}"]`).innerText())).toBe('db.example:5432 - shop');
    await shop.click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Remove data source' }).click();
    const dialog = page.getByRole('dialog', { name: 'Remove Shop DB' });
    await dialog.getByText('Are you sure you want to remove the data source?').waitFor();
    await dialog.getByRole('button', { name: 'Remove' }).click();
    await shop.waitFor({ state: 'detached' });
    await page.getByRole('tree', { name: 'Schema of Shop DB' }).waitFor({ state: 'detached' });
  });

  it.each([
    [false, 1],
    [true, 0]
  ])('asks in the system dialog, as a warning, before a source is detached (confirmed: %s)', async (confirmed, left) => {
    const page = await app.open(setup + `
      fake.storeFiles['.external-sources/ch1'] = { data: [{ id: 'f1', type: 'file', path: '/data/sales.csv', format: 'CSVWithNames' }] };
      window.__asked = [];
      fake.handlers['plugin:dialog|ask'] = function (a) { window.__asked.push(a); return ${confirmed}; };
    `);
    await page.getByRole('button', { name: 'Analytics' }).click();
    const sources = page.getByRole('group', { name: 'Attached Sources of Warehouse' });
    await sources.getByRole('button', { name: '/data/sales.csv' }).click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Detach source' }).click();
    await expect.poll(() => page.evaluate('window.__asked')).toEqual([
      { message: 'Are you sure you want to detach the source?', title: 'Detach source', kind: 'warning' }
    ]);
    await expect.poll(() => sources.getByRole('button', { name: '/data/sales.csv' }).count()).toBe(left);
    expect(await page.getByRole('dialog').count()).toBe(0);
  });

  it('asks for a missing S3 secret with a prompt that only an answer ends', async () => {
    const stored = `
      fake.storeFiles['.external-sources/ch1'] = { data: [{ id: 's3a', type: 's3', alias: 'files', path: 's3://bucket/k.csv', accessKeyId: 'AK', hasPassword: true }] };
      var connects = [];
      fake.handlers['connect'] = function (a) { connects.push(a); return null; };
      window.__connects = connects;
    `;
    const page = await app.open(setup + stored);
    await page.getByRole('button', { name: 'Analytics' }).click();
    const prompt = page.getByRole('dialog', { name: 'Enter password for S3 source files' });
    await prompt.waitFor();
    expect(await prompt.getByRole('button', { name: 'Close' }).count()).toBe(0);
    await page.keyboard.press('Escape');
    await page.mouse.click(5, 5);
    await prompt.getByRole('button', { name: 'Submit' }).click();
    await prompt.waitFor();
    await screenshot(page, 'external-s3-prompt');
    await prompt.getByLabel('Password', { exact: true }).fill('S&K');
    await prompt.getByRole('button', { name: 'Submit' }).click();
    await prompt.waitFor({ state: 'detached' });
    const connects = (await page.evaluate(() => (window as unknown as { __connects: Record<string, unknown>[] }).__connects)) as Record<string, unknown>[];
    const xml = connects.map((c) => c.namedCollectionsXml).find((x) => typeof x === 'string' && x.includes('<files>'));
    expect(xml).toBe(
      '<clickhouse><named_collections><files><url>s3://bucket/k.csv</url><access_key_id>AK</access_key_id><secret_access_key>S&amp;K</secret_access_key></files></named_collections></clickhouse>'
    );
  });
});
