import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { fileURLToPath } from 'node:url';
import { join } from 'node:path';
import { build } from 'vite';
import { closeBrowserProcess, openApp, screenshot, screenshotDir, serveBuild, type Browser } from './harness';

// The result grid over the real models in a page of its own (tests/e2e/grid).
let server: Awaited<ReturnType<typeof serveBuild>>;
let browser: Browser | undefined;

beforeAll(async () => {
  await build({ configFile: fileURLToPath(new URL('./grid/vite.config.ts', import.meta.url)) });
  server = await serveBuild(join(screenshotDir, 'grid-build'));
});
afterAll(async () => {
  await closeBrowserProcess();
  await server?.close();
});
afterEach(async () => {
  await browser?.close();
  browser = undefined;
});

async function open(view: string) {
  browser = await openApp(`${server.url}#${view}`, '');
  await browser.page.locator('.grid').waitFor();
  return browser.page;
}
const events = (page: Browser['page']) => page.evaluate(() => (window as unknown as { __gridEvents: unknown[] }).__gridEvents);

describe('the result grid', () => {
  it('shows a read-only result: row numbers, NULL muted, long texts cut, sort cycling on a header', async () => {
    const page = await open('results');
    await screenshot(page, 'grid-results');
    expect(await page.locator('tbody tr').count()).toBe(50);
    expect(await page.locator('tbody tr').first().locator('td.num').textContent()).toBe('1');
    expect(await page.locator('td .muted', { hasText: 'NULL' }).count()).toBeGreaterThan(0);
    const long = await page.locator('tbody tr[data-index="1"] td[data-col="5"]').textContent();
    expect(long).toHaveLength(103);
    expect(long!.endsWith('...')).toBe(true);

    const header = page.locator('thead th').nth(2);
    await header.locator('button').click();
    expect(await header.getAttribute('aria-sort')).toBe('ascending');
    await header.locator('button').click();
    expect(await header.getAttribute('aria-sort')).toBe('descending');
    expect(await page.locator('tbody tr').first().locator('td[data-col="1"]').textContent()).toBe('Ken Thompson');
    await screenshot(page, 'grid-results-sorted');
    await header.locator('button').click();
    expect(await header.getAttribute('aria-sort')).toBe('none');
    expect(await events(page)).toEqual([
      { sortBy: { columnIdx: 1, columnName: 'customer', direction: 'asc' } },
      { sortBy: { columnIdx: 1, columnName: 'customer', direction: 'desc' } },
      { sortBy: null }
    ]);
  });

  it('opens the whole value read-only on double click; Escape keeps it, Ctrl+Enter closes it and nothing is recorded', async () => {
    const page = await open('results');
    await page.locator('tbody tr[data-index="1"] td[data-col="5"]').dblclick();
    const area = page.locator('.table-input textarea');
    await area.waitFor();
    expect((await area.inputValue()).length).toBeGreaterThan(100);
    expect(await area.getAttribute('readonly')).not.toBeNull();
    await screenshot(page, 'grid-popup-readonly');
    expect(await page.locator('.table-input .hint').textContent()).toBe('Read only · Click outside to close');
    await page.keyboard.press('Escape');
    expect(await page.locator('.table-input').count()).toBe(1);
    await page.keyboard.press('Control+Enter');
    expect(await page.locator('.table-input').count()).toBe(0);
    expect(await events(page)).toEqual([]);
  });

  it('marks pending edits and records a new edit from the popup, the menu and the keyboard', async () => {
    const page = await open('editing');
    await page.locator('td.changed').first().waitFor();
    await screenshot(page, 'grid-editing');
    expect(await page.locator('tr[data-index="1"] td.changed').textContent()).toBe('21.00');
    expect(await page.locator('tr[data-index="2"] td.changed .muted').textContent()).toBe('NULL');
    expect(await page.locator('tr.deleted').count()).toBe(1);
    expect(await page.locator('tr.new td .muted', { hasText: 'DEFAULT' }).count()).toBe(4);

    // Keyboard: focus the grid, move to row 1, column 1, and open its value.
    await page.locator('tr[data-kind="row"][data-index="0"] td[data-col="0"]').click();
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Enter');
    const area = page.locator('.table-input textarea');
    await area.waitFor();
    await area.fill('Hemp rope');
    await page.locator('.bar').click(); // outside the popup: applied
    expect(await page.locator('tr[data-kind="row"][data-index="1"] td[data-col="1"]').textContent()).toBe('Hemp rope');
    expect(await page.locator('tr[data-kind="row"][data-index="1"] td[data-col="1"]').getAttribute('class')).toContain('changed');

    // Opening a value and leaving it unchanged records nothing.
    await page.locator('tr[data-kind="row"][data-index="3"] td[data-col="1"]').dblclick();
    await area.waitFor();
    await page.locator('.bar').click();

    await page.locator('tr[data-kind="row"][data-index="6"] td[data-col="2"]').click({ button: 'right' });
    const labels = await page.locator('.menu [role="menuitem"] .label').allTextContents();
    expect(labels).toEqual([
      'Set to NULL',
      'New row',
      'Delete row',
      'Discard changes',
      'Preview changes',
      'Commit changes for shop',
      'Commit changes for all data sources',
      'Refresh'
    ]);
    await screenshot(page, 'grid-context-menu');
    await page.locator('.menu [role="menuitem"]', { hasText: 'Set to NULL' }).click();
    expect(await page.locator('tr[data-kind="row"][data-index="6"] td[data-col="2"] .muted').textContent()).toBe('NULL');

    const recorded = (await events(page)) as Record<string, { columnToUpdate?: string; newValue?: { value: string | null } }>[];
    expect(recorded.map((e) => Object.keys(e)[0])).toEqual(['updateCell', 'updateCell']);
    expect(recorded[0].updateCell).toMatchObject({ columnToUpdate: 'name', newValue: { value: 'Hemp rope' } });
    expect(recorded[1].updateCell).toMatchObject({ columnToUpdate: 'price', newValue: { value: null } });
  });

  it('shows a row added below the visible rows and focuses its first cell', async () => {
    const page = await open('editing');
    await page.setViewportSize({ width: 1000, height: 200 });
    await page.locator('tr[data-kind="row"][data-index="0"] td[data-col="1"]').click({ button: 'right' });
    await page.locator('.menu [role="menuitem"]', { hasText: 'New row' }).click();
    const added = page.locator('tr[data-kind="new"]').last();
    const cell = added.locator('td[data-col="0"]');
    await cell.waitFor();
    const inView = () =>
      cell.evaluate((td) => {
        const r = td.getBoundingClientRect();
        const area = td.closest('.grid')!.getBoundingClientRect();
        return r.top >= area.top && r.bottom <= area.bottom;
      });
    await expect.poll(inView).toBe(true);
    expect(await cell.getAttribute('class')).toContain('cell-focus');
    // The keys work on from the new cell.
    await page.keyboard.press('ArrowRight');
    expect(await added.locator('td[data-col="1"]').getAttribute('class')).toContain('cell-focus');
  });

  it('resizes a column by its border, down to 8 px', async () => {
    const page = await open('results');
    const th = page.locator('thead th').nth(1);
    const before = (await th.boundingBox())!;
    const handle = (await th.locator('.resize').boundingBox())!;
    await page.mouse.move(handle.x + 3, handle.y + 5);
    await page.mouse.down();
    await page.mouse.move(handle.x + 83, handle.y + 5, { steps: 4 });
    await page.mouse.up();
    expect(Math.round((await th.boundingBox())!.width - before.width)).toBe(80);
    await page.mouse.move(handle.x + 83, handle.y + 5);
    await page.mouse.down();
    await page.mouse.move(handle.x - 400, handle.y + 5, { steps: 4 });
    await page.mouse.up();
    expect(Math.round((await th.boundingBox())!.width)).toBe(8);
  });

  it.each(['loading', 'error', 'empty'])('shows the %s state', async (view) => {
    const page = await open(view);
    await screenshot(page, `grid-${view}`);
    const expected = { loading: '.skeleton', error: 'td.error', empty: 'td.empty' }[view]!;
    expect(await page.locator(expected).count()).toBeGreaterThan(0);
  });
});
