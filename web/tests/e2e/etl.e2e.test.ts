import { describe, expect, it } from 'vitest';
import { screenshot, useBuiltApp } from './harness';
import { catalogueTestsSkipped } from '../../etl-catalogue';

// A workspace with one chDB connection; the connector's check and discovery
// are answered by the fake bridge; app.db keeps the saved sync in memory.
const setup = `
  var connections = [{ conn_id: 'ch1', name: 'Warehouse', type_: 'chdb', extra_data: '{"path":"/data/wh","has_password":false}', workspace_id: 'w1' }];
  var syncs = [];
  var secrets = {};
  fake.handlers['load_keyring_password'] = function () { throw 'Could not load password'; };
  fake.handlers['set_keyring_password'] = function (a) { secrets[a.id] = a.password; return null; };
  fake.handlers['plugin:updater|check'] = function () { return null; };
  fake.handlers['execute_batch'] = function () { return null; };
  fake.handlers['connect'] = function () { return null; };
  fake.handlers['check_docker'] = function () { return null; };
  fake.handlers['run_etl_check'] = function (a) {
    var config = JSON.parse(a.etlConfig.source_config);
    if (config.count === 13) return ['{"type":"LOG","log":{"message":"trying"}}', '{"type":"CONNECTION_STATUS","connectionStatus":{"status":"FAILED","message":"count 13 is unlucky"}}'];
    return ['{"type":"CONNECTION_STATUS","connectionStatus":{"status":"SUCCEEDED"}}'];
  };
  fake.handlers['run_etl_discover'] = function () {
    return ['{"type":"CATALOG","catalog":{"streams":[' +
      '{"name":"users","supported_sync_modes":["full_refresh","incremental"],"source_defined_primary_key":[["id"]],"json_schema":{"properties":{"id":{"type":"integer"}}}},' +
      '{"name":"purchases","supported_sync_modes":["full_refresh"],"json_schema":{"properties":{"id":{"type":"integer"}}}}]}}'];
  };
  fake.handlers['select_internal'] = function (a) {
    if (a.connId === 'app_db') {
      if (/FROM workspaces/.test(a.query)) return { columns: [], rows: [{ id: 'w1', name: 'Analytics' }] };
      if (/INSERT INTO etl_connections/.test(a.query)) {
        var b = a.bindValues;
        syncs.push({ id: String(syncs.length + 1), target_conn_id: b[0], source_config: b[1], source_metadata: b[4], stream_selections: b[5], destination_schema: b[6], name: b[7] });
        return { columns: [], rows: [{ id: String(syncs.length) }] };
      }
      if (/FROM etl_connections WHERE target_conn_id IN/.test(a.query)) {
        return { columns: [], rows: syncs.map(function (s) { return { id: s.id, icon: JSON.parse(s.source_metadata).icon, destination_schema: s.destination_schema, name: s.name, target_conn_id: s.target_conn_id }; }) };
      }
      if (/FROM etl_connections WHERE id/.test(a.query)) {
        var s = syncs.filter(function (x) { return x.id === a.bindValues[0]; })[0];
        return { columns: [], rows: s ? [{ destination_schema: s.destination_schema, name: s.name, source_name: JSON.parse(s.source_metadata).name, icon: JSON.parse(s.source_metadata).icon, stream_selections: s.stream_selections }] : [] };
      }
      if (/FROM connections/.test(a.query)) return { columns: [], rows: connections };
      return { columns: [], rows: [] };
    }
    return { columns: [], rows: [] };
  };
  fake.handlers['select'] = function (a) {
    fake.emitNative(a.operationId, { operation_id: a.operationId, total_rows: 1, rows_from: 0, rows_to: 1, columns: [{ name: 'e', type: 'UInt8' }], rows: [['0']] });
    return null;
  };
  window.__syncs = syncs;
  window.__secrets = secrets;
`;

const app = useBuiltApp();

describe.skipIf(catalogueTestsSkipped())('imports in the built app', () => {
  it.each([
    [1600, 1000],
    [800, 600]
  ])('keeps every source tile clear of the scrollbar at %i x %i', async (width, height) => {
    const page = await app.open(setup);
    await page.setViewportSize({ width, height });
    await page.getByRole('button', { name: 'Analytics' }).click();
    await page.getByRole('button', { name: 'New sync' }).click();
    const grid = page.locator('.etl-overview');
    await grid.getByRole('listitem').first().waitFor();
    await screenshot(page, `etl-source-grid-${width}`);
    const right = await grid.evaluate((g) => g.getBoundingClientRect().left + g.clientWidth);
    const tiles = await grid.getByRole('listitem').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().right));
    for (const r of tiles) expect(r).toBeLessThanOrEqual(right + 0.5);
    expect(await grid.evaluate((g) => g.scrollWidth <= g.clientWidth)).toBe(true);
  });

  it('sets up a sync: source grid, connector form with its check, streams, name and destination', async () => {
    const page = await app.open(setup);
    await page.getByRole('button', { name: 'Analytics' }).click();
    await page.getByRole('button', { name: 'New sync' }).click();
    await page.getByRole('heading', { name: 'Set up a new Sync' }).or(page.getByText('Set up a new Sync')).first().waitFor();
    await page.getByRole('listitem').filter({ hasText: 'Sample Data (Faker)' }).waitFor();
    await screenshot(page, 'etl-source-grid');
    await page.getByRole('listitem').filter({ hasText: 'Sample Data (Faker)' }).click();

    const count = page.getByLabel('Count');
    await count.fill('13');
    await page.getByRole('button', { name: 'Next' }).click();
    await page.getByText('Configuration check failed').waitFor();
    await page.getByText('count 13 is unlucky').waitFor();
    await screenshot(page, 'etl-check-failed');
    await count.fill('20');
    await page.getByRole('button', { name: 'Next' }).click();

    await page.getByText('Choose the streams of Sample Data (Faker) to sync').waitFor();
    await page.getByRole('button', { name: 'Next' }).click();
    await page.getByText('Enable at least one stream to sync.').waitFor();
    expect(await page.getByLabel('Sync mode of users').inputValue()).toBe('incremental_append_dedupe');
    await page.getByLabel('Enable users').check();
    await screenshot(page, 'etl-streams');
    await page.getByRole('button', { name: 'Next' }).click();

    await expect.poll(() => page.getByLabel('Destination Database').inputValue()).toBe('sample_data_faker');
    await page.getByRole('button', { name: 'Save' }).click();
    await page.getByText('Sync - Sample Data (Faker)').waitFor();
    await page.getByText('Streams to sync:').waitFor();
    await screenshot(page, 'etl-configured-sync');
    const saved = (await page.evaluate('window.__syncs')) as { source_config: string; stream_selections: string }[];
    expect(JSON.parse(saved[0].source_config).properties.count).toEqual({ type: 'value', value: 20 });
    expect(JSON.parse(saved[0].stream_selections).users).toEqual({ syncMode: 'incremental', destinationSyncMode: 'append_dedup', enabled: true });
  });
});
