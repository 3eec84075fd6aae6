import { describe, expect, it } from 'vitest';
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
  fake.handlers['select_internal'] = function (a) {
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
  window.__collections = collections;
`;

const app = useBuiltApp();

describe('attached sources in the built app', () => {
  it('attaches a local file with its checks, and a PostgreSQL connection under an alias after the SSL warning', async () => {
    const page = await app.open(setup);
    await page.getByRole('button', { name: 'Analytics' }).click();
    await page.getByRole('button', { name: '+ Add source' }).click();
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

    await page.getByRole('button', { name: '+ Add source' }).click();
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
});
