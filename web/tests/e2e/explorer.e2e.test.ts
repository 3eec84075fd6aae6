import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { expectInWindow, screenshot, useBuiltApp, useServiceStandIn } from './harness';
import { shopOrdersProposal } from './shop-orders-fake';
import { signedInAccount, signedInSetup } from './service-setup';

// One PostgreSQL connection with a table "orders" of 120 rows (id, region,
// amount); the fake answers its catalog, page and count queries, and a
// grouped query with three regions. Every page query is kept in __selects.
const setup = `
  var connections = [{ conn_id: 'pg1', name: 'Shop', type_: 'postgresql',
    extra_data: '{"host":"127.0.0.1","port":5432,"database":"shop","user":"ann","has_password":false}', workspace_id: 'w1' }];
  var selects = [];
  var regions = ['EU', 'US', 'APAC'];
  fake.handlers['load_keyring_password'] = function () { throw 'Could not load password'; };
  fake.handlers['plugin:updater|check'] = function () { return null; };
  fake.handlers['connect'] = function () { return null; };
  fake.handlers['clear_result_cache'] = function () { return null; };
  fake.handlers['select_internal'] = function (a) {
    if (a.connId === 'app_db') {
      if (/FROM workspaces/.test(a.query)) return { columns: [], rows: [{ id: 'w1', name: 'Analytics' }] };
      if (/FROM connections/.test(a.query)) return { columns: [], rows: connections };
      return { columns: [], rows: [] };
    }
    if (/SELECT column_name AS name/.test(a.query))
      return { columns: [], rows: [{ name: 'id', type: 'integer' }, { name: 'region', type: 'text' }, { name: 'amount', type: 'numeric' }] };
    if (/PRIMARY KEY/.test(a.query)) return { columns: [], rows: [{ name: 'id' }] };
    if (/total_rows/.test(a.query)) return { columns: [], rows: [{ total_rows: /GROUP BY/.test(a.query) ? '3' : /WHERE/.test(a.query) ? '40' : '120' }] };
    if (/information_schema/.test(a.query)) {
      var r = function (s, e, t, c, d, n) { return { catalog_name: '', schema_name: s, entity_name: e, entity_type: t, column_name: c, data_type: d, is_nullable: n }; };
      return { columns: [], rows: [
        r('public', null, null, null, null, null),
        r('public', 'orders', 'table', null, null, null), r('public', 'orders', null, 'id', 'integer', 'NO'),
        r('public', 'orders', null, 'region', 'text', 'YES'), r('public', 'orders', null, 'amount', 'numeric', 'YES')
      ] };
    }
    return { columns: [], rows: [] };
  };
  fake.handlers['select'] = function (a) {
    selects.push({ query: a.query, bindValues: a.bindValues });
    var event;
    if (/GROUP BY/.test(a.query)) {
      event = { columns: [{ name: 'region', type: 'text', oid: 25, is_binary: false }, { name: 'count', type: 'int8', oid: 20, is_binary: false }],
        rows: [['EU', '52'], ['US', '41'], ['APAC', '27']] };
    } else {
      var offset = Number(a.bindValues[a.bindValues.length - 1] || 0), rows = [];
      var total = /WHERE/.test(a.query) ? 40 : 120;
      for (var i = offset + 1; i <= Math.min(offset + 50, total); i++) rows.push([String(i), regions[i % 3], String(i * 10) + '.50']);
      event = { columns: [{ name: 'id', type: 'int4', oid: 23, is_binary: false }, { name: 'region', type: 'text', oid: 25, is_binary: false },
        { name: 'amount', type: 'numeric', oid: 1700, is_binary: false }], rows: rows };
    }
    fake.emitNative(a.operationId, { operation_id: a.operationId, total_rows: event.rows.length, rows_from: 0, rows_to: event.rows.length,
      columns: event.columns, rows: event.rows });
    return null;
  };
  var written = [];
  fake.handlers['plugin:dialog|save'] = function () { return '/home/ann/chart.png'; };
  fake.handlers['plugin:fs|write_file'] = function (a) { written.push(a); return null; };
  window.__selects = selects;
  window.__written = written;
`;

const app = useBuiltApp();
const baselineDir = join(dirname(fileURLToPath(import.meta.url)), 'baselines');
const selects = (page: Page) => page.evaluate(() => (window as unknown as { __selects: { query: string; bindValues: string[] }[] }).__selects);

async function openExplorer(extra = ''): Promise<Page> {
  const page = await app.open(setup + extra);
  await page.getByRole('button', { name: 'Analytics' }).click();
  await page.getByRole('button', { name: 'orders' }).click();
  await page.getByText('1 to 50 of 120').waitFor();
  return page;
}

/** Share of pixels of two PNG images (same size) whose colour differs by more than a small step. */
async function imageDifference(page: Page, a: Buffer, b: Buffer): Promise<number> {
  return page.evaluate(
    async ([x, y]) => {
      const load = async (b64: string) => {
        const img = new Image();
        img.src = `data:image/png;base64,${b64}`;
        await img.decode();
        const c = document.createElement('canvas');
        c.width = img.width;
        c.height = img.height;
        const g = c.getContext('2d')!;
        g.drawImage(img, 0, 0);
        return g.getImageData(0, 0, img.width, img.height);
      };
      const [p, q] = await Promise.all([load(x), load(y)]);
      if (p.width !== q.width || p.height !== q.height) return 1;
      let off = 0;
      for (let i = 0; i < p.data.length; i += 4) {
        const d = Math.max(Math.abs(p.data[i] - q.data[i]), Math.abs(p.data[i + 1] - q.data[i + 1]), Math.abs(p.data[i + 2] - q.data[i + 2]));
        if (d > 24) off++;
      }
      return off / (p.width * p.height);
    },
    [a.toString('base64'), b.toString('base64')]
  );
}

describe('the table explorer', () => {
  it('opens a table from the sidebar, pages it, filters it and shows the compiled SQL', async () => {
    const page = await openExplorer();
    expect((await selects(page))[0].query).toBe("SELECT id AS id, region AS region, amount AS amount FROM public.orders ORDER BY id LIMIT $1 OFFSET $2");
    await page.getByRole('button', { name: 'Next page' }).click();
    await page.getByText('51 to 100 of 120').waitFor();
    await screenshot(page, 'explorer-table');

    await page.getByRole('button', { name: /Filters & Query Settings/ }).click();
    await page.getByRole('button', { name: 'Add filter' }).click();
    await page.getByLabel('Comparator').selectOption('Contains text');
    await page.getByLabel('Filter column').selectOption('region');
    await page.getByLabel('Filter value').fill('Eu');
    await screenshot(page, 'explorer-query-builder');
    await page.getByRole('button', { name: 'Apply changes' }).click();
    await page.getByText('40 of 40 rows').waitFor();
    const last = (await selects(page)).at(-1)!;
    expect(last.query).toMatch(/WHERE lower\(region\) LIKE \$1/);
    expect(last.bindValues[0]).toBe('%eu%');
    await expect.poll(() => page.locator('.badge').innerText()).toBe('1');

    await page.getByRole('button', { name: 'Edit' }).click();
    await page.getByRole('menuitem', { name: 'Show compiled SQL' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Parameters').waitFor();
    await expect.poll(() => dialog.locator('.query-param').allInnerTexts()).toEqual(['%eu%', '50', '0']);
  });

  it('keeps every tool bar control in sight in an 800 x 600 window', async () => {
    const page = await openExplorer();
    await page.setViewportSize({ width: 800, height: 600 });
    const bar = page.getByRole('toolbar', { name: 'Table explorer' });
    await expectInWindow(page, [
      bar.getByRole('button', { name: 'Refresh' }),
      bar.getByRole('button', { name: 'Generate with AI' }),
      bar.getByRole('button', { name: 'Next page' }),
      bar.getByRole('button', { name: 'Export results' })
    ]);
    await screenshot(page, 'explorer-narrow');
  });

  it("keeps the assistant input shown, with what was typed, while another tab is in front", async () => {
    const page = await openExplorer();
    await page.getByRole('button', { name: 'Generate with AI' }).click();
    const input = page.getByRole('textbox', { name: 'AI instructions' });
    await input.click();
    await page.keyboard.type('only EU orders');
    await page.keyboard.press('Control+t');
    await page.locator('.monaco-editor').first().waitFor();
    expect(await input.count()).toBe(0);
    await page.getByRole('tab', { name: 'orders' }).click();
    await expect.poll(() => input.innerText()).toBe('only EU orders');
  });

  it('shows why a commit failed in the one dialog that offers to discard the edits', async () => {
    const page = await openExplorer(`fake.handlers['execute_batch'] = function (a) {
      if (/UPDATE/.test(a.query)) throw 'invalid input syntax for type numeric: "abc"';
      return null;
    };`);
    await page.locator('tr[data-kind="row"][data-index="0"] td[data-col="2"]').dblclick();
    await page.locator('.table-input textarea').fill('abc');
    await page.keyboard.press('Control+Enter');
    await page.locator('td.changed').waitFor();
    await page.keyboard.press('Control+s');
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Shop: invalid input syntax for type numeric: "abc"').waitFor();
    await screenshot(page, 'explorer-commit-failed');
    expect(await dialog.count()).toBe(1);
    await dialog.getByRole('button', { name: 'Discard uncommitted changes' }).click();
    await expect.poll(() => page.locator('td.changed').count()).toBe(0);
  });

  it('asks before a close request drops uncommitted edits: Cancel keeps them, "Discard changes" leaves without them', async () => {
    const page = await openExplorer('window.__fake = fake;');
    await page.locator('tr[data-kind="row"][data-index="0"] td[data-col="2"]').dblclick();
    await page.locator('.table-input textarea').fill('21');
    await page.keyboard.press('Control+Enter');
    await page.locator('td.changed').waitFor();
    const closeRequest = () =>
      page.evaluate(() => (window as unknown as { __fake: { emitNative(e: string, p: null): void } }).__fake.emitNative('window://close-requested', null));
    await closeRequest();
    const dialog = page.getByRole('dialog', { name: 'Close and discard changes?' });
    await dialog.getByText('All uncommitted changes will be discarded.').waitFor();
    await screenshot(page, 'explorer-close-with-edits');
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
    expect(await page.locator('td.changed').count()).toBe(1);
    await page.getByText('1 to 50 of 120').waitFor();
    await closeRequest();
    await dialog.getByRole('button', { name: 'Discard changes' }).click();
    await page.getByRole('button', { name: 'orders' }).waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Analytics' }).click();
    await page.getByRole('button', { name: 'orders' }).click();
    await page.getByText('1 to 50 of 120').waitFor();
    expect(await page.locator('td.changed').count()).toBe(0);
    // With nothing pending a close request asks nothing.
    await closeRequest();
    await page.getByRole('button', { name: 'orders' }).waitFor({ state: 'detached' });
    expect(await dialog.count()).toBe(0);
  });

  it("drops the edits of a chDB connection's attached PostgreSQL source when that workspace discards its changes", async () => {
    // A second workspace whose chDB connection reads "Shop" as an attached source.
    const page = await openExplorer(`
      var ownInternal = fake.handlers['select_internal'];
      fake.handlers['select_internal'] = function (a) {
        if (a.connId === 'app_db' && /FROM workspaces/.test(a.query)) return { columns: [], rows: [{ id: 'w1', name: 'Analytics' }, { id: 'w2', name: 'Lake' }] };
        // An app database that is up to date keeps the stored sources as they are.
        if (a.connId === 'app_db' && /_migration/.test(a.query)) return { columns: [], rows: [{ version: '14', name: '_migration' }] };
        return ownInternal(a);
      };
      connections.push({ conn_id: 'ch1', name: 'Warehouse', type_: 'chdb', extra_data: '{"path":"/data/wh","has_password":false}', workspace_id: 'w2' });
      fake.storeFiles['.external-sources/ch1'] = { data: [{ id: 'p1', type: 'postgresql', connId: 'pg1', alias: 'shop' }] };
    `);
    await page.locator('tr[data-kind="row"][data-index="0"] td[data-col="2"]').dblclick();
    await page.locator('.table-input textarea').fill('21');
    await page.keyboard.press('Control+Enter');
    await page.locator('td.changed').waitFor();
    const trigger = (name: string) => page.getByRole('button', { name: `Workspaces: ${name}` });
    const switchTo = async (from: string, to: string) => {
      await trigger(from).click();
      await page.locator('.workspace-menu').getByRole('button', { name: to, exact: true }).click();
      await trigger(to).waitFor();
    };
    await switchTo('Analytics', 'Lake');
    await page.keyboard.press('Control+t');
    await page.waitForFunction(() => document.activeElement?.closest('.monaco-editor'));
    await page.keyboard.type('SELECT * FROM postgresql(shop, table = \'orders\')');
    await page.keyboard.press('Control+Enter');
    await page.locator('tr[data-kind="row"][data-index="0"] td[data-col="1"]').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Discard changes' }).click();
    await switchTo('Lake', 'Analytics');
    await page.getByText('1 to 50 of 120').waitFor();
    expect(await page.locator('td.changed').count()).toBe(0);
    // Nothing is left to commit either.
    await page.keyboard.press('Control+s');
    await page.getByText('No changes to commit.').waitFor();
  });

  it('shows the rows of new filters from the first one, wherever the grid was scrolled', async () => {
    const page = await openExplorer();
    const grid = page.locator('[role=grid]');
    await grid.evaluate((g) => (g.scrollTop = g.scrollHeight));
    await expect.poll(() => grid.evaluate((g) => g.scrollTop)).toBeGreaterThan(300);
    await page.getByRole('button', { name: /Filters & Query Settings/ }).click();
    await page.getByRole('button', { name: 'Add filter' }).click();
    await page.getByLabel('Comparator').selectOption('Contains text');
    await page.getByLabel('Filter column').selectOption('region');
    await page.getByLabel('Filter value').fill('Eu');
    await page.getByRole('button', { name: 'Apply changes' }).click();
    await page.getByText('40 of 40 rows').waitFor();
    await expect.poll(() => grid.evaluate((g) => g.scrollTop)).toBe(0);
  });

  it('answers Ctrl+Enter on a running tab with "Already running." and neither cancels nor runs again', async () => {
    // Once held, a page read never answers: the tab stays running.
    const page = await openExplorer(`var answer = fake.handlers['select'];
      fake.handlers['select'] = function (a, f) { return window.__hold ? new Promise(function () {}) : answer(a, f); };`);
    await page.evaluate(() => ((window as unknown as { __hold: boolean }).__hold = true));
    const calls = (name: string) =>
      page.evaluate((n) => (window as unknown as { __VELTRANE__: { calls: { name: string }[] } }).__VELTRANE__.calls.filter((c) => c.name === n).length, name);
    const idle = await calls('select');
    await page.keyboard.press('Control+Enter');
    await expect.poll(() => calls('select')).toBeGreaterThan(idle);
    const running = await calls('select');
    await page.keyboard.press('Control+Enter');
    await page.getByText('Already running.').waitFor();
    await page.waitForTimeout(200);
    expect(await calls('select')).toBe(running);
    expect(await calls('cancel_db_operation')).toBe(0);
  });

  it('groups the table into a bar chart that looks as stored', async () => {
    const page = await openExplorer();
    await page.getByRole('button', { name: /Filters & Query Settings/ }).click();
    await page.getByLabel('Visualization', { exact: true }).selectOption('bar');
    await page.getByLabel('X Axis column').selectOption('region');
    // A chart's only series can move nowhere and cannot go: its move buttons are drawn disabled, without remove.
    const seriesButtons = () =>
      Promise.all(['Move metric up', 'Move metric down', 'Remove metric'].map((n) => page.getByRole('button', { name: n }).evaluateAll((b) => b.map((x) => (x as HTMLButtonElement).disabled))));
    expect(await seriesButtons()).toEqual([[true], [true], []]);
    await screenshot(page, 'explorer-chart-settings');
    await page.getByRole('button', { name: 'Apply changes' }).click();
    const chart = page.getByRole('img', { name: 'Chart' });
    await chart.locator('canvas').waitFor();
    expect((await selects(page)).at(-1)!.query).toMatch(/SELECT region AS region, count\(\*\) AS count FROM public\.orders GROUP BY 1 ORDER BY 1 LIMIT \$1 OFFSET \$2/);
    // The pager is for tables only; a chart shows the count of its rows, here every group drawn.
    await page.getByText('3 rows', { exact: true }).waitFor();
    expect(await page.getByText(/of 120/).count()).toBe(0);
    expect(await page.getByRole('button', { name: 'Next page' }).count()).toBe(0);
    await page.waitForTimeout(300);
    const shot = await chart.screenshot();
    await screenshot(page, 'explorer-bar-chart');
    const baseline = join(baselineDir, 'explorer-bar-chart.png');
    if (process.env.VELTRANE_UPDATE_BASELINES === '1') {
      mkdirSync(baselineDir, { recursive: true });
      writeFileSync(baseline, shot);
    }
    expect(existsSync(baseline), 'the stored chart image (set VELTRANE_UPDATE_BASELINES=1 to make it)').toBe(true);
    expect(await imageDifference(page, shot, readFileSync(baseline))).toBeLessThan(0.02);

    // The export menu saves the drawn chart as PNG bytes through the binary file call.
    await page.getByRole('button', { name: 'Export results' }).click();
    await page.getByRole('menuitem', { name: 'Export chart to PNG file' }).click();
    await page.getByText('Chart saved').waitFor();
    const written = await page.evaluate(() => (window as unknown as { __written: { path: string; data: string }[] }).__written);
    expect(written.map((w) => [w.path, Buffer.from(w.data, 'base64').subarray(1, 4).toString()])).toEqual([['/home/ann/chart.png', 'PNG']]);
  });
});

// A view "order_totals" beside the table: the catalogue says which kind each is.
const withView = `
  var baseInternal = fake.handlers['select_internal'];
  fake.handlers['select_internal'] = function (a) {
    if (/^SELECT CASE WHEN table_type = 'VIEW'/.test(a.query))
      return { columns: [], rows: [{ entity_type: JSON.stringify(a.bindValues || []).indexOf('order_totals') >= 0 ? 'view' : 'table' }] };
    return baseInternal(a);
  };
`;
const onView = (region: string) => ({
  ...shopOrdersProposal(region),
  entityIdentifier: 'order_totals',
  entityMeta: { catalog: '', schema: 'public', entity: 'order_totals' }
});

/** Asks the explorer's inline assistant; the proposal shown is returned. */
async function askInline(page: Page, text: string) {
  if (!(await page.getByRole('textbox', { name: 'AI instructions' }).isVisible())) await page.getByRole('button', { name: 'Generate with AI' }).click();
  await page.getByRole('textbox', { name: 'AI instructions' }).click();
  await page.keyboard.press('Control+a');
  await page.keyboard.type(text);
  await page.keyboard.press('Control+Enter');
  return page.getByRole('region', { name: 'Proposed change' });
}

/** A cell of the shown grid opens for editing (a view's opens read-only). */
async function cellEditable(page: Page): Promise<boolean> {
  await page.locator('tr[data-kind="row"][data-index="0"] td[data-col="1"]').dblclick();
  const input = page.locator('.table-input textarea');
  await input.waitFor();
  return !(await input.evaluate((t: HTMLTextAreaElement) => t.readOnly));
}

describe("the explorer's assistant", () => {
  const service = useServiceStandIn(signedInAccount);
  const signedIn = () => signedInSetup(service().url);

  it('proposes a filter beside the current definition, read-only and marked, and runs it once accepted', async () => {
    service().dataTableReply = shopOrdersProposal('EU');
    const page = await openExplorer(signedIn());
    const proposal = await askInline(page, 'Only EU orders');
    const current = proposal.getByRole('group', { name: 'Current' });
    const proposed = proposal.getByRole('group', { name: 'Proposed' });
    await proposed.getByLabel('Filter value').waitFor();
    await screenshot(page, 'explorer-ai-proposal');
    // Both sides name the table on its connection, with the engine's badge; only the filter is new.
    for (const side of [current, proposed]) {
      expect(await side.locator('.entity').innerText()).toMatch(/Shop - public\.orders$/);
      expect(await side.locator('.entity .engine').count()).toBe(1);
      expect(await side.getByLabel('Visualization', { exact: true }).evaluate((s: HTMLSelectElement) => s.selectedOptions[0].text)).toBe('Table');
    }
    await current.getByText('No filters applied').waitFor();
    expect(await proposed.locator('.filter.added').count()).toBe(1);
    expect(await proposed.getByLabel('Filter value').inputValue()).toBe('EU');
    expect(await proposed.getByLabel('Filter value').evaluate((i: HTMLInputElement) => i.readOnly)).toBe(true);
    expect(await proposed.getByLabel('Comparator').isDisabled()).toBe(true);
    expect(await proposal.locator('.added, .removed').count()).toBe(1);
    expect(await proposal.getByRole('button', { name: 'Reject' }).count()).toBe(1);
    const body = JSON.parse(service().requests.find((r) => r.path === '/api/ai/data-table/v1')!.body);
    expect(body.messages).toEqual([{ role: 'user', content: 'Only EU orders' }]);
    expect(body.context.activeItem).toMatchObject({ type: 'dataTable' });
    expect(body.context.items.find((i: { type: string }) => i.type === 'dataTable')).toMatchObject({
      entity: { connId: 'pg1', connectionName: 'Shop', dbType: 'postgresql', entityIdentifier: 'orders' },
      config: { visualization: { type: 'table' }, filters: [] }
    });
    await proposal.getByRole('button', { name: 'Accept' }).click();
    await page.getByText('40 of 40 rows').waitFor();
    const last = (await selects(page)).at(-1)!;
    expect(last.query).toMatch(/WHERE region = CAST\(\$1 AS text\)/);
    expect(last.bindValues[0]).toBe('EU');
  });
  it('applies a visualization the chat proposes into the open explorer tab', async () => {
    const args = shopOrdersProposal('US');
    service().answerStream = [
      ['f', { messageId: 'm1' }],
      ['b', { toolCallId: 't1', toolName: 'visualization' }],
      ['c', { toolCallId: 't1', argsTextDelta: JSON.stringify(args).slice(0, 30) }],
      ['9', { toolCallId: 't1', toolName: 'visualization', args }],
      ['e', { finishReason: 'tool-calls', isContinued: false }],
      ['d', { finishReason: 'tool-calls' }]
    ];
    const page = await openExplorer(signedIn());
    await page.keyboard.press('Control+l');
    const panel = page.getByRole('complementary', { name: 'AI Chat' });
    await panel.getByRole('textbox', { name: 'Message' }).last().click();
    await page.keyboard.type('US orders please');
    await page.keyboard.press('Control+Enter');
    await panel.getByText('Shop - orders').waitFor();
    await panel.getByRole('button', { name: 'Apply' }).click();
    await page.getByRole('menuitem', { name: 'Open in current tab' }).click();
    const proposal = page.getByRole('region', { name: 'Proposed change' });
    await expect.poll(() => proposal.getByRole('group', { name: 'Proposed' }).getByLabel('Filter value').inputValue()).toBe('US');
    await screenshot(page, 'explorer-chat-proposal');
    await proposal.getByRole('button', { name: 'Accept' }).click();
    await expect.poll(async () => (await selects(page)).at(-1)!.bindValues[0]).toBe('US');
  });

  it('offers Cancel while the next answer is awaited, which stops it and drops the proposal', async () => {
    service().dataTableReply = shopOrdersProposal('EU');
    const page = await openExplorer(signedIn());
    const proposal = await askInline(page, 'Only EU orders');
    await proposal.getByRole('button', { name: 'Reject' }).waitFor();
    service().dataTableHold = true;
    try {
      service().dataTableReply = shopOrdersProposal('US');
      await askInline(page, 'Only US orders');
      // The shown proposal stays while the new one is asked for; it cannot be taken before the answer ends.
      await proposal.getByRole('button', { name: 'Cancel' }).waitFor();
      const accept = proposal.getByRole('button', { name: 'Loading...' });
      expect(await accept.isDisabled()).toBe(true);
      await screenshot(page, 'explorer-ai-proposal-running');
      await proposal.getByRole('button', { name: 'Cancel' }).click();
      await expect.poll(() => proposal.count()).toBe(0);
      service().releaseAnswer();
      await page.waitForTimeout(300);
      expect(await proposal.count()).toBe(0);
      expect((await selects(page)).some((q) => /WHERE/.test(q.query))).toBe(false);
    } finally {
      service().dataTableHold = false;
      service().releaseAnswer();
    }
  });

  it('takes a proposal on a view into the tab: renamed, run on the view and read-only', async () => {
    service().dataTableReply = onView('EU');
    const page = await openExplorer(signedIn() + withView);
    expect(await cellEditable(page)).toBe(true);
    await page.keyboard.press('Escape');
    const proposal = await askInline(page, 'EU totals');
    await proposal.getByRole('group', { name: 'Proposed' }).getByText('Shop - public.order_totals').waitFor();
    expect(await proposal.locator('.entity.removed, .entity.added').count()).toBe(2);
    await proposal.getByRole('button', { name: 'Accept' }).click();
    await page.getByText('40 of 40 rows').waitFor();
    expect((await selects(page)).at(-1)!.query).toMatch(/FROM public\.order_totals WHERE region = CAST\(\$1 AS text\)/);
    expect(await page.getByRole('tab').locator('.tab-name').allInnerTexts()).toEqual(['order_totals']);
    expect(await cellEditable(page)).toBe(false);
  });

  it("opens the chat's proposal on a view in a new tab of a view, applied and run", async () => {
    const args = onView('US');
    service().answerStream = [
      ['f', { messageId: 'm1' }],
      ['9', { toolCallId: 't1', toolName: 'visualization', args }],
      ['e', { finishReason: 'tool-calls', isContinued: false }],
      ['d', { finishReason: 'tool-calls' }]
    ];
    const page = await openExplorer(signedIn() + withView);
    await page.keyboard.press('Control+l');
    const panel = page.getByRole('complementary', { name: 'AI Chat' });
    await panel.getByRole('textbox', { name: 'Message' }).last().click();
    await page.keyboard.type('US totals please');
    await page.keyboard.press('Control+Enter');
    await panel.getByRole('button', { name: 'Apply' }).click();
    await page.getByRole('menuitem', { name: 'Open in new tab' }).click();
    await page.getByText('40 of 40 rows').waitFor();
    expect(await page.getByRole('tab').locator('.tab-name').allInnerTexts()).toEqual(['orders', 'order_totals']);
    const last = (await selects(page)).at(-1)!;
    expect([last.query.match(/FROM public\.\w+/)?.[0], last.bindValues[0]]).toEqual(['FROM public.order_totals', 'US']);
    expect(await page.getByRole('region', { name: 'Proposed change' }).count()).toBe(0);
    expect(await cellEditable(page)).toBe(false);
  });
});
