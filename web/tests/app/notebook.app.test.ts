// A notebook in the real application: a SQL block on the notebook's session
// database (DuckDB in the shared Python worker) runs and keeps its result
// under a name, and a table block shows that named result.
import { afterAll, beforeAll, expect, it } from 'vitest';
import { AppSession, Key, button, inDialog } from './app-session';

let app: AppSession | undefined;

beforeAll(async () => {
  app = await AppSession.start('notebook');
});

afterAll(async () => {
  await app?.end();
});

const gridCells = (within: string) =>
  app!.run(
    `return [...document.querySelectorAll(${JSON.stringify(within)} + ' [role=grid] tr[data-kind=row] td[data-col]')].map((td) => td.innerText)`
  ) as Promise<string[]>;

async function chooseOption(selectLabel: string, optionText: string) {
  const a = app!;
  await a.element(`//select[@aria-label=${JSON.stringify(selectLabel)}]`);
  await a.run(`const s = [...document.querySelectorAll('select[aria-label=${JSON.stringify(selectLabel).slice(1, -1)}]')].pop();
    const o = [...s.options].find((x) => x.text.startsWith(${JSON.stringify(optionText)}));
    s.value = o.value; s.dispatchEvent(new Event('change', { bubbles: true }));`);
}

it('runs a SQL block on the session database and shows its named result in a table block', async () => {
  const a = app!;
  await a.click(button('Add workspace'));
  await a.type(inDialog('//input'), 'Notebooks');
  await a.click(inDialog(button('Create workspace')));
  await a.clickUntil("//button[.//span[normalize-space()='New notebook']]", "//input[@aria-label='Notebook title']");
  await a.keys('Real run');
  await a.keys(Key.enter);
  await a.element("//h1[normalize-space()='Real run']");

  await a.click(button('SQL'));
  await chooseOption('Database', 'Notebook session database');
  await a.click("//div[@data-block-id]//div[contains(@class,'monaco-editor')]//div[contains(@class,'view-lines')]");
  await a.keys('SELECT 42 AS answer, ');
  await a.keys("'north' AS region");
  await a.keys(Key.control + Key.enter);
  await a.waitFor('the SQL result', async () => (await gridCells('[aria-label="SQL block sql 1"]')).join(',') === '42,north', 60_000);
  await a.screenshot('notebook-sql');

  await a.click(button('Table & Chart'));
  await a.waitFor('the named result to pick', () => a.run("return [...document.querySelectorAll('select[aria-label=Entity] option')].some((o) => o.text.startsWith('result_1'))"));
  await chooseOption('Entity', 'result_1');
  await a.waitFor('the table block', async () => (await gridCells('[aria-label="Table & Chart block data 1"]')).join(',') === '42,north', 60_000);
  await a.screenshot('notebook-table');
  expect(await a.pageText()).not.toContain('An error occurred');
});
