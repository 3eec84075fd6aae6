import { describe, expect, it } from 'vitest';
import { screenshot, useBuiltApp } from './harness';

// A workspace in app.db; a PostgreSQL server whose test connect and schema are
// answered by the fake bridge; a second connection that asks for its password.
const setup = `
  var connections = [{ conn_id: 'lite', name: 'Local cache', type_: 'sqlite', extra_data: '{"path":"/data/cache.db","has_password":false}', workspace_id: 'w1' }];
  var sent = [];
  fake.handlers['load_keyring_password'] = function () { throw 'Could not load password'; };
  fake.handlers['plugin:updater|check'] = function () { return null; };
  fake.handlers['execute_batch'] = function () { return null; };
  fake.handlers['select_internal'] = function (a) {
    if (a.connId === 'app_db') {
      if (/FROM workspaces/.test(a.query)) return { columns: [], rows: [{ id: 'w1', name: 'Analytics' }] };
      if (/FROM connections WHERE conn_id/.test(a.query)) {
        var c = connections.filter(function (x) { return x.conn_id === a.bindValues[0]; })[0];
        return { columns: [], rows: c ? [c] : [] };
      }
      if (/FROM connections/.test(a.query)) return { columns: [], rows: connections };
      if (/FROM sqlite_master/.test(a.query)) return { columns: [], rows: [] };
      throw 'no such table';
    }
    if (/information_schema|sqlite_master/.test(a.query)) {
      var r = function (s, e, t, c, d, n) { return { catalog_name: '', schema_name: s, entity_name: e, entity_type: t, column_name: c, data_type: d, is_nullable: n }; };
      return { columns: [], rows: [
        r('public', null, null, null, null, null), r('reporting', null, null, null, null, null),
        r('public', 'orders', 'table', null, null, null), r('public', 'orders', null, 'id', 'integer', 'NO'),
        r('public', 'orders', null, 'customer', 'text', 'YES'), r('public', 'order_totals', 'view', null, null, null),
        r('public', 'order_totals', null, 'total', 'numeric', 'YES')
      ] };
    }
    return { columns: [], rows: [] };
  };
  fake.handlers['create_or_update_connection'] = function (a) {
    sent.push(a.details);
    if (a.details.password === 'wrong') throw 'password authentication failed for user "ann"';
    var d = JSON.parse(JSON.stringify(a.details));
    d.has_password = !!d.password; delete d.password; d.user = d.user || 'ann';
    connections.push({ conn_id: 'pg1', name: d.name, type_: d.type, extra_data: JSON.stringify(d), workspace_id: 'w1' });
    return { connId: 'pg1', details: d };
  };
  fake.handlers['connect'] = function (a) {
    if (a.connId === 'lite') throw 'password_has_to_be_entered';
    return null;
  };
  fake.handlers['connect_with_password'] = function (a) {
    if (a.password !== 'secret') throw 'file is not a database';
    return null;
  };
  fake.handlers['cancel_db_operation'] = function () { return null; };
  window.__sent = sent;
`;

const app = useBuiltApp();

describe('connections in the built app', () => {
  it('adds a PostgreSQL connection through the form and shows its schema; a missing password is asked for', async () => {
    const page = await app.open(setup);
    await page.getByRole('button', { name: 'Analytics' }).click();

    // The saved SQLite connection needs a password the keyring does not hold.
    const prompt = page.getByRole('dialog');
    await prompt.getByText('Enter password for Local cache').waitFor();
    await screenshot(page, 'password-prompt');
    await prompt.getByLabel('Password', { exact: true }).fill('nope');
    await prompt.getByRole('button', { name: 'Connect' }).click();
    await prompt.getByText('file is not a database').waitFor();
    await prompt.getByLabel('Password', { exact: true }).fill('secret');
    await prompt.getByRole('button', { name: 'Connect' }).click();
    await page.getByRole('tree', { name: 'Schema of Local cache' }).waitFor();

    await page.getByRole('button', { name: 'Add data source' }).first().click();
    await page.getByRole('dialog').getByText('New Connection').waitFor();
    await screenshot(page, 'connection-chooser');
    await page.getByRole('dialog').getByRole('listitem').filter({ hasText: 'PostgreSQL' }).click();
    const form = page.getByRole('dialog');
    await form.getByText('New PostgreSQL Connection').waitFor();
    await form.getByLabel('Name').fill('Warehouse');
    await form.getByLabel('Database').fill('shop');
    await form.getByLabel('Port').fill('abc');
    await form.getByRole('button', { name: 'Save' }).click();
    await form.getByText('Port must be an integer.').waitFor();
    await form.getByLabel('Port').fill('5433x');
    await form.getByLabel('Password', { exact: true }).fill('wrong');
    await form.getByRole('switch', { name: 'Connect via SSH' }).click();
    await form.getByLabel('SSH Host').waitFor();
    await screenshot(page, 'server-form');
    await form.getByRole('button', { name: 'Save' }).click();
    await form.getByText('password authentication failed for user "ann"').waitFor();
    await form.getByLabel('Password', { exact: true }).fill('right');
    await form.getByRole('button', { name: 'Save' }).click();

    // With two connections no tree opens by itself.
    const tree = page.getByRole('tree', { name: 'Schema of Warehouse' });
    await tree.getByText('reporting').waitFor();
    await tree.getByRole('button', { name: 'public' }).click();
    await tree.getByText('orders', { exact: true }).click();
    await page.getByRole('tab', { name: /orders/ }).waitFor();
    await screenshot(page, 'workspace-connections');

    const sent = (await page.evaluate(() => (window as unknown as { __sent: unknown[] }).__sent)) as Record<string, unknown>[];
    expect(sent[1]).toMatchObject({ type: 'postgresql', name: 'Warehouse', database: 'shop', host: '127.0.0.1', port: 5433, sslmode: 'prefer', ssh_tunnel_enabled: true });
  });

  it.each([
    [1600, 1000],
    [1024, 768]
  ])('fits the PostgreSQL form with its SSL options open into its box at %i x %i', async (width, height) => {
    const page = await app.open(setup);
    await page.setViewportSize({ width, height });
    await page.getByRole('button', { name: 'Analytics' }).click();
    await page.getByRole('dialog').getByText('Enter password for Local cache').waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: 'Add data source' }).first().click();
    await page.getByRole('dialog').getByRole('listitem').filter({ hasText: 'PostgreSQL' }).click();
    const form = page.getByRole('dialog');
    await form.getByText('New PostgreSQL Connection').waitFor();
    await form.getByText('SSL Options').click();
    await form.getByLabel('SSL CA Certificate').waitFor();
    await screenshot(page, `server-form-ssl-${width}`);
    // No box inside the dialog scrolls sideways, and every control ends inside the dialog.
    const overflow = await form.evaluate((d) =>
      [d, ...d.querySelectorAll('*')].filter((e) => e.scrollWidth > e.clientWidth + 0.5 && getComputedStyle(e).overflowX !== 'visible').map((e) => e.className)
    );
    expect(overflow).toEqual([]);
    const box = (await form.boundingBox())!;
    const rights = await form.locator('input, select, button').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().right));
    for (const right of rights) expect(right).toBeLessThanOrEqual(box.x + box.width);
  });

  it('names the file of a SQLite connection that could not be opened', async () => {
    const page = await app.open(setup + "fake.handlers['connect'] = function () { throw 'unable to open database file'; };");
    await page.getByRole('button', { name: 'Analytics' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('unable to open database file').waitFor();
    await dialog.getByRole('button', { name: 'Details' }).click();
    await dialog.getByText('File: /data/cache.db').waitFor();
    await screenshot(page, 'connect-failed-file');
  });

  it('shows the empty workspace and the file form', async () => {
    const page = await app.open(setup.replace("workspace_id: 'w1' }]", "workspace_id: 'w0' }]"));
    await page.getByRole('button', { name: 'Analytics' }).click();
    await page.getByText('No data sources in this workspace yet.').waitFor();
    await screenshot(page, 'workspace-empty');
    await page.getByRole('button', { name: 'Add data source' }).last().click();
    await page.getByRole('dialog').getByRole('listitem').filter({ hasText: '(Local Clickhouse)' }).click();
    const form = page.getByRole('dialog');
    await form.getByText('New chDB Connection').waitFor();
    await form.getByLabel('Directory').waitFor();
    await screenshot(page, 'file-form');
    // Closing asks first.
    await form.getByRole('button', { name: 'Close' }).click();
    await page.getByText('Changes will be lost if you close the overlay.').waitFor();
  });
});
