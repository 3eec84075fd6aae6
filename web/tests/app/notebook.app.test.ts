// A notebook in the real application: a SQL block on the notebook's session
// database (DuckDB in the shared Python worker) runs and keeps its result
// under a name, and table blocks show that named result, once as a result and
// once as a view picked from the session database's tree; the block's query is
// formatted and compiled by the worker, and a notebook's own variable keeps its
// value in the system keyring.
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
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

const entityButton = (block: string) => `//*[@aria-label=${JSON.stringify(`Table & Chart block ${block}`)}]//button[@aria-label='Entity']`;
const inEntityPopover = (xpath: string) => `//div[contains(@class,'entity-popover')]${xpath}`;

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
  await a.click(entityButton('data 1'));
  await a.click(inEntityPopover(`//button[.//span[normalize-space()='result_1']]`));
  await a.waitFor('the table block', async () => (await gridCells('[aria-label="Table & Chart block data 1"]')).join(',') === '42,north', 60_000);
  await a.screenshot('notebook-table');

  // The same rows as a view of the session database, picked from its tree;
  // a second after they are shown they are in the block's preview file.
  await a.click("(//button[normalize-space()='Table & Chart'])[last()]");
  await a.click(entityButton('data 2'));
  await a.click(inEntityPopover(`//button[.//span[normalize-space()='Notebook session database']]`));
  await a.waitFor('the view in the session database', () =>
    a.run(`const rows = [...document.querySelectorAll('.entity-popover [aria-expanded=false]')];
      rows.forEach((r) => r.click());
      return [...document.querySelectorAll('.entity-popover .entity-list button')].some((b) => b.innerText.trim() === 'result_1');`)
  );
  // The popover moves a few pixels just after its tree opens: a click sent
  // while it moves lands beside the row, so it is sent until the choice shows.
  await a.clickUntil(
    inEntityPopover(`//div[contains(@class,'entity-list')]//button[normalize-space()='result_1']`),
    `${entityButton('data 2')}[contains(normalize-space(), 'result_1')]`
  );
  await a.waitFor('the second table block', async () => (await gridCells('[aria-label="Table & Chart block data 2"]')).join(',') === '42,north', 60_000);
  const previews = join(a.home, 'data', 'io.veltrane', 'data-previews');
  const written = await a.waitFor('the preview files', async () => {
    const files = existsSync(previews) ? readdirSync(previews) : [];
    return files.length === 2 ? files.map((f) => readFileSync(join(previews, f), 'utf8')) : undefined;
  }, 20_000);
  expect(written).toEqual(['[["42","north"]]', '[["42","north"]]']);
  await a.screenshot('notebook-table-on-session-view');
  expect(await a.pageText()).not.toContain('An error occurred');
});

it("formats and compiles the SQL block's query in the worker, and keeps a notebook variable's value in the keyring", async () => {
  const a = app!;
  const sqlBlock = '//div[@aria-label="SQL block sql 1"]';
  const editorLines = () => a.run(`return [...document.querySelectorAll('[aria-label="SQL block sql 1"] .view-line')].map((l) => l.innerText.replace(/\\s+/g, ' ').trim())`) as Promise<string[]>;
  await a.click(`${sqlBlock}//button[@aria-label='Format SQL']`);
  await a.waitFor('the formatted query', async () => (await editorLines()).join('|') === "SELECT 42 AS answer,|'north' AS region");

  await a.click(`${sqlBlock}//button[@aria-label='Show compiled SQL']`);
  await a.waitFor('the compiled query', async () =>
    ((await a.run("return document.querySelector('[role=dialog] pre')?.innerText ?? ''")) as string).includes("'north' AS region")
  );
  await a.screenshot('notebook-sql-compiled');
  await a.keys(Key.escape);

  const configure = "//*[@role='menuitem'][normalize-space()='Configure environment variables']";
  await a.clickUntil(`//div[@role='toolbar'][@aria-label='Notebook']${button('Edit ▾')}`, configure);
  await a.click(configure);
  const own = "//div[@role='dialog']//section[@aria-label='Current notebook']";
  await a.type(`${own}//input[@placeholder='Add new...']`, 'API_TOKEN');
  await a.type(`${own}//input[@placeholder='Value']`, 'tok-123');
  await a.click(`${own}//button[normalize-space()='Save']`);
  // Editing reads the value back from the keyring.
  await a.click(`${own}//button[@aria-label='Edit API_TOKEN']`);
  await a.waitFor('the stored value', async () =>
    (await a.run(`return document.evaluate(${JSON.stringify(`${own}//form//input[@type='password']`)}, document, null, 9, null).singleNodeValue?.value`)) === 'tok-123'
  );
  await a.screenshot('notebook-environment-variables');
  await a.keys(Key.escape);
  expect(await a.pageText()).not.toContain('An error occurred');
});
