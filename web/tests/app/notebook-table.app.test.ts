// A notebook's table block in the real application against the test
// PostgreSQL: a table picked from the connection's tree in the block's
// selector is read on the notebook's own client, and its result, saved under a
// name with a limit, answers a SQL block on the session database.
import { expect, it } from 'vitest';
import { Key, button, useAppWithPgSchema } from './app-session';

const schema = `app_nb_table_${process.pid}`;

const { app } = useAppWithPgSchema('app-nb-table', schema, [
  `CREATE TABLE ${schema}.orders (id int4 PRIMARY KEY, region text NOT NULL)`,
  `INSERT INTO ${schema}.orders SELECT i, (ARRAY['EU', 'US', 'APAC'])[1 + i % 3] FROM generate_series(1, 120) i`
]);

const block = (name: string) => `//*[@aria-label=${JSON.stringify(name)}]`;
const popover = (xpath: string) => `//div[contains(@class,'entity-popover')]${xpath}`;
const gridCells = (within: string) =>
  app().run(
    `return [...document.querySelectorAll(${JSON.stringify(within)} + ' [role=grid] tr[data-kind=row] td[data-col]')].map((td) => td.innerText)`
  ) as Promise<string[]>;

it('shows a PostgreSQL table in a table block and offers its saved rows under their name to SQL', async () => {
  const a = app();
  await a.addTestPostgres('Notebook tables', 'Test PostgreSQL');
  await a.waitForSchema(schema);
  await a.clickUntil("//button[.//span[normalize-space()='New notebook']]", "//input[@aria-label='Notebook title']");
  await a.keys('Orders');
  await a.keys(Key.enter);
  await a.element("//h1[normalize-space()='Orders']");

  await a.click(button('Table & Chart'));
  await a.click(`${block('Table & Chart block data 1')}//button[@aria-label='Entity']`);
  await a.click(popover("//button[.//span[normalize-space()='Test PostgreSQL']]"));
  // The popover moves a few pixels just after its tree opens: a click sent
  // while it moves lands beside the row, so each is sent until it shows.
  const orders = popover("//div[contains(@class,'entity-list')]//button[normalize-space()='orders']");
  await a.clickUntil(popover(`//div[contains(@class,'entity-list')]//button[normalize-space()=${JSON.stringify(schema)}]`), orders);
  await a.clickUntil(orders, `${block('Table & Chart block data 1')}//button[@aria-label='Entity'][contains(normalize-space(), 'orders')]`);
  await a.waitFor('the first page', async () => (await a.pageText()).includes('1 to 50 of 120'), 60_000);
  await a.screenshot('notebook-table-postgres');

  // Saved as "orders saved" (stored as orders_saved) with at most 100 rows.
  await a.click(`${block('Table & Chart block data 1')}//button[@aria-label='Save result']`);
  await a.click("//div[contains(@class,'save-popover')]//button[@role='switch']");
  await a.type("//div[contains(@class,'save-popover')]//input[@placeholder='result_1']", 'orders saved');
  await a.run(`const s = document.querySelector('.save-popover select'); s.value = '100'; s.dispatchEvent(new Event('change', { bubbles: true }));`);
  await a.click("//div[contains(@class,'save-popover')]//button[normalize-space()='Apply']");
  await a.element(`${block('Table & Chart block data 1')}//button[@aria-label='Save result'][contains(normalize-space(), 'orders_saved')]`);
  await a.waitFor('the saved run', async () => (await a.pageText()).includes('1 to 50 of 100'), 60_000);

  await a.click("(//button[normalize-space()='SQL'])[last()]");
  await a.run(`const s = [...document.querySelectorAll('select[aria-label=Database]')].pop();
    s.value = 'session'; s.dispatchEvent(new Event('change', { bubbles: true }));`);
  await a.click("//*[@aria-label='SQL block sql 1']//div[contains(@class,'monaco-editor')]//div[contains(@class,'view-lines')]");
  await a.keys('SELECT count(*) AS n, count(DISTINCT region) AS regions FROM orders_saved');
  // The run button: the editor's completion list may hold Ctrl+Enter after a typed name.
  await a.click("//*[@aria-label='SQL block sql 1']//button[@aria-label='Run block']");
  await a.waitFor('the SQL result', async () => (await gridCells('[aria-label="SQL block sql 1"]')).join(',') === '100,3', 60_000);
  await a.screenshot('notebook-table-saved-result');
  expect(await a.pageText()).not.toContain('An error occurred');
});
