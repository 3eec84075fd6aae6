// The table explorer in the real application against the test PostgreSQL:
// a table opened from the sidebar shows its first page, exports every row,
// the query builder turns it into a bar chart of rows per region, and back
// into a table, whose grid shows the grouped rows' columns.
import { expect, it } from 'vitest';
import { button, inDialog, useAppWithPgSchema } from './app-session';
import { resizeWindow, windowSizes } from './window-size';

const schema = `app_explorer_${process.pid}`;

const { app } = useAppWithPgSchema('app-explorer', schema, [
  `CREATE TABLE ${schema}.orders (id int4 PRIMARY KEY, region text NOT NULL, amount float8)`,
  `INSERT INTO ${schema}.orders SELECT i, (ARRAY['EU', 'US', 'APAC'])[1 + i % 3], i * 1.5 FROM generate_series(1, 120) i`
]);

/** Picks an option of the query builder's select named `label`, as a user's choice fires it. */
const choose = (label: string, value: string) =>
  app().run(
    `const s = [...document.querySelectorAll('select')].find((e) => e.getAttribute('aria-label') === ${JSON.stringify(label)});
     if (!s) return false;
     s.value = ${JSON.stringify(value)};
     s.dispatchEvent(new Event('change', { bubbles: true }));
     return true;`
  );

it('opens a table from the sidebar, exports it, draws it as a bar chart and shows the chart\'s rows as a table again', async () => {
  const a = app();
  await a.addTestPostgres('Explorer', 'Test PostgreSQL');
  await a.waitForSchema(schema);
  await a.showTable(schema, 'orders');
  await a.click("//div[@role='tree']//button[normalize-space()='orders']");
  await a.waitForText('1 to 50 of 120');
  await a.screenshot('explorer-table');

  // Without a result file the export runs the query again up to the row limit, then removes its file.
  await a.click("//button[@aria-label='Export results']");
  await a.click("(//*[@role='menuitem'][normalize-space()='CSV'])[2]");
  await a.click(inDialog(button('Copy to clipboard')));
  await a.waitForText('Results copied to clipboard.');
  const csv = String(await a.runAsync("window.__VELTRANE__.invoke('plugin:clipboard|read_text', {}).then(done, (e) => done('failed: ' + e))"));
  const lines = csv.trim().split(/\r?\n/);
  expect(lines[0]).toBe('id,region,amount');
  expect(lines).toHaveLength(121);

  // The closing export dialog may still hold the focus: click until the builder shows.
  await a.clickUntil("//button[contains(normalize-space(), 'Filters & Query Settings')]", button('Apply changes'));
  await a.waitFor('the query builder', () => choose('Visualization', 'bar'));
  await a.waitFor('the x axis choice', () => choose('X Axis column', 'region'));
  await a.click(button('Apply changes'));
  await a.waitFor('the drawn chart', () => a.run("return !!document.querySelector('[role=img][aria-label=Chart] canvas')"));
  const counts = (await a.run(
    "return [...document.querySelectorAll('[role=grid] tr[data-kind=row]')].map((tr) => [...tr.querySelectorAll('td[data-col]')].map((td) => td.innerText))"
  )) as string[][];
  // The grouped rows stay in the hidden grid: forty orders in each region.
  expect(Object.fromEntries(counts)).toEqual({ APAC: '40', EU: '40', US: '40' });
  await a.screenshot('explorer-chart');

  // Back to a table: the grid measures the grouped columns it now shows, not
  // the zero widths they had in the hidden grid behind the chart.
  await a.clickUntil("//button[contains(normalize-space(), 'Filters & Query Settings')]", button('Apply changes'));
  await a.waitFor('the query builder', () => choose('Visualization', 'table'));
  await a.click(button('Apply changes'));
  await a.waitForText('3 of 3 rows');
  const header = () =>
    a.run(
      "return [...document.querySelectorAll('[role=grid] thead th')].filter((th) => th.querySelector('.name')).map((th) => [th.innerText.trim(), Math.round(th.getBoundingClientRect().width)])"
    ) as Promise<[string, number][]>;
  await a.waitFor('the grid\'s header', async () => (await header()).length === 2 && (await header()).every(([, w]) => w > 0), 10_000).catch(() => undefined);
  for (const [width, height] of windowSizes) {
    await resizeWindow(a, width, height);
    const shown = await header();
    expect(shown.map(([name]) => name)).toEqual(['region', 'count']);
    expect(shown.every(([, w]) => w >= 40), JSON.stringify(shown)).toBe(true);
    await a.screenshot(`explorer-table-again-${width}x${height}`);
  }
});
