import { describe, expect, it } from 'vitest';
import type { Locator, Page } from 'playwright-core';
import { screenshot, useBuiltApp } from './harness';

// One PostgreSQL table "orders" (id, region, ordered_at, amount). Grouped
// queries get the fixture in window.__grouped: the rows a chart draws.
const setup = `
  var connections = [{ conn_id: 'pg1', name: 'Shop', type_: 'postgresql',
    extra_data: '{"host":"127.0.0.1","port":5432,"database":"shop","user":"ann","has_password":false}', workspace_id: 'w1' }];
  fake.handlers['load_keyring_password'] = function () { throw 'Could not load password'; };
  fake.handlers['plugin:updater|check'] = function () { return null; };
  fake.handlers['connect'] = function () { return null; };
  fake.handlers['clear_result_cache'] = function () { return null; };
  var columns = [['id', 'integer'], ['region', 'text'], ['ordered_at', 'date'], ['amount', 'numeric']];
  fake.handlers['select_internal'] = function (a) {
    if (a.connId === 'app_db') {
      if (/FROM workspaces/.test(a.query)) return { columns: [], rows: [{ id: 'w1', name: 'Analytics' }] };
      if (/FROM connections/.test(a.query)) return { columns: [], rows: connections };
      return { columns: [], rows: [] };
    }
    if (/SELECT column_name AS name/.test(a.query)) return { columns: [], rows: columns.map(function (c) { return { name: c[0], type: c[1] }; }) };
    if (/PRIMARY KEY/.test(a.query)) return { columns: [], rows: [{ name: 'id' }] };
    if (/total_rows/.test(a.query)) return { columns: [], rows: [{ total_rows: /GROUP BY/.test(a.query) ? String(window.__grouped.rows.length) : '3' }] };
    if (/information_schema/.test(a.query)) {
      var r = function (s, e, t, c, d, n) { return { catalog_name: '', schema_name: s, entity_name: e, entity_type: t, column_name: c, data_type: d, is_nullable: n }; };
      return { columns: [], rows: [r('public', null, null, null, null, null), r('public', 'orders', 'table', null, null, null)]
        .concat(columns.map(function (c) { return r('public', 'orders', null, c[0], c[1], c[0] === 'id' ? 'NO' : 'YES'); })) };
    }
    return { columns: [], rows: [] };
  };
  fake.handlers['select'] = function (a) {
    var event = /GROUP BY/.test(a.query) ? window.__grouped : {
      columns: [{ name: 'id', type: 'int4', oid: 23, is_binary: false }, { name: 'region', type: 'text', oid: 25, is_binary: false },
        { name: 'ordered_at', type: 'date', oid: 1082, is_binary: false }, { name: 'amount', type: 'numeric', oid: 1700, is_binary: false }],
      rows: [['1', 'EU', '2024-01-03', '10.50'], ['2', 'US', '2024-02-04', '20.50'], ['3', null, null, '30.50']] };
    fake.emitNative(a.operationId, { operation_id: a.operationId, total_rows: event.rows.length, rows_from: 0, rows_to: event.rows.length,
      columns: event.columns, rows: event.rows });
    return null;
  };
`;

const col = (name: string, type: string, oid: number) => ({ name, type, oid, is_binary: false });

const app = useBuiltApp();

async function drawChart(grouped: { columns: unknown[]; rows: (string | null)[][] }, visualization: string, x: string): Promise<{ page: Page; chart: Locator }> {
  const page = await app.open(`${setup}\nwindow.__grouped = ${JSON.stringify(grouped)};`);
  await page.setViewportSize({ width: 1600, height: 1000 });
  await page.getByRole('button', { name: 'Analytics' }).click();
  await page.getByRole('button', { name: 'orders' }).click();
  await page.getByRole('button', { name: /Filters & Query Settings/ }).click();
  await page.getByLabel('Visualization', { exact: true }).selectOption(visualization);
  await page.getByLabel('X Axis column').selectOption(x);
  await page.getByRole('button', { name: 'Apply changes' }).click();
  const chart = page.getByRole('img', { name: 'Chart' });
  await chart.locator('canvas').waitFor();
  await page.getByText(`${grouped.rows.length} rows`, { exact: true }).waitFor();
  await page.waitForTimeout(300);
  return { page, chart };
}

/**
 * The rows of the chart's canvas that hold pixels of the colour given, and
 * the row of the x axis's line (the lower half's row most covered by dark
 * grey), each as its share of the canvas height from the top.
 */
async function canvasRows(chart: Locator, rgb: [number, number, number]) {
  return chart.locator('canvas').first().evaluate((canvas: HTMLCanvasElement, [r, g, b]) => {
    const { width, height } = canvas;
    const data = canvas.getContext('2d')!.getImageData(0, 0, width, height).data;
    const near = (i: number, p: number[], step: number) => p.every((v, k) => Math.abs(data[i + k] - v) < step);
    const coloured: number[] = [];
    let axis = 0;
    let axisCover = 0;
    for (let y = 0; y < height; y++) {
      let hit = false;
      let grey = 0;
      for (let x = 0; x < width; x++) {
        const i = (y * width + x) * 4;
        if (near(i, [r, g, b], 12)) hit = true;
        if (near(i, [0x6e, 0x70, 0x79], 24)) grey++;
      }
      if (hit) coloured.push(y / height);
      if (y > height / 2 && grey > axisCover) [axis, axisCover] = [y / height, grey];
    }
    return { coloured, axis, rowHeight: 1 / height };
  }, rgb);
}

describe('charts', () => {
  it('keeps the legend of a two-metric bar chart clear of the x-axis labels', async () => {
    const { page, chart } = await drawChart(
      {
        columns: [col('region', 'text', 25), col('count', 'int8', 20), col('total', 'numeric', 1700)],
        rows: [['EU', '52', '610.5'], ['US', '41', '480'], ['APAC', '27', '300.25']]
      },
      'bar',
      'region'
    );
    await screenshot(page, 'chart-bar-two-metrics');
    // The series' colours (bars and legend swatches): the legend above the
    // plot, and nothing of them in the band of the x-axis labels at the foot.
    for (const colour of [[0x63, 0x66, 0xf1], [0x22, 0xc5, 0x5e]] as [number, number, number][]) {
      const { coloured, axis, rowHeight } = await canvasRows(chart, colour);
      expect(Math.min(...coloured)).toBeLessThan(0.08);
      expect(Math.max(...coloured)).toBeLessThanOrEqual(axis + rowHeight);
    }
  });

  it('leaves a NULL month out of a line chart by month, its scale included', async () => {
    const months = ['2024-01-01', '2024-02-01', '2024-03-01', '2024-04-01', '2024-05-01', '2024-06-01'];
    const { page, chart } = await drawChart(
      {
        columns: [col('ordered_at', 'date', 1082), col('count', 'int8', 20)],
        rows: [...months.map((m, i) => [m, String(1000 + i * 20)]), [null, '7000']]
      },
      'line',
      'ordered_at'
    );
    await screenshot(page, 'chart-line-null-month');
    // The line (the palette's first colour) lies near the plot's top when the
    // axis is scaled to the drawn points (about 1,100), near its foot when to 7,000.
    const line = (await canvasRows(chart, [0x63, 0x66, 0xf1])).coloured;
    expect(line.length).toBeGreaterThan(0);
    expect(Math.min(...line)).toBeLessThan(0.5);
  });

  it('shows the hovered row in the tooltip: its x value as title, a line per metric', async () => {
    const { page, chart } = await drawChart(
      {
        columns: [col('region', 'text', 25), col('count', 'int8', 20), col('total', 'numeric', 1700)],
        rows: [['<b>EU</b>', '52', '610.5'], ['US', '41', '480'], ['APAC', '27', '300.25']]
      },
      'bar',
      'region'
    );
    const box = (await chart.boundingBox())!;
    // The first of three categories: a sixth of the way across the plot.
    await page.mouse.move(box.x + box.width / 6, box.y + box.height / 2);
    const lines = page.locator('body > div').filter({ hasText: 'count:' }).last();
    await expect.poll(() => lines.innerText(), { timeout: 5000 }).toContain('count: 52');
    expect(await lines.innerText()).toContain('total: 610.5');
    expect(await lines.innerText()).toContain('<b>EU</b>');
    await screenshot(page, 'chart-tooltip');
  });
});
