// The main road in the real application against the test PostgreSQL: write a
// query with completion, run it with Ctrl+Enter over the open suggestion
// list, page and sort (no row stays highlighted over other rows), export it to the
// clipboard as CSV, save it as a favorite, find it in the history, edit a cell
// and commit it, cancel a long statement on the server, export a money result
// to a CSV file, and switch to another workspace and back from the title bar.
import { expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Key, button, inDialog, runButton, useAppWithPgSchema } from './app-session';
import { resizeWindow, windowSizes } from './window-size';

const schema = `app_road_${process.pid}`;
const rowCount = 120;

const { app, pg } = useAppWithPgSchema('app-road', schema, [
  // Names run against the ids, so a sort by name visibly reorders the rows.
  `CREATE TABLE ${schema}.orders (id int4 PRIMARY KEY, customer_name text NOT NULL)`,
  `INSERT INTO ${schema}.orders SELECT i, 'customer ' || lpad((${rowCount + 1} - i)::text, 3, '0') FROM generate_series(1, ${rowCount}) i`
]);

const editorText = () =>
  app().run("return document.querySelector('.monaco-editor .view-lines').innerText.replace(/\\u00a0/g, ' ')") as Promise<string>;
const firstCells = () =>
  app().run("const tr = document.querySelector('[role=grid] tr[data-kind=row]'); return tr ? [...tr.querySelectorAll('td[data-col]')].map((td) => td.innerText) : []") as Promise<string[]>;
const suggestion = (label: string) => `//div[contains(@class,'suggest-widget')]//*[contains(@class,'monaco-list-row')][contains(normalize-space(), ${JSON.stringify(label)})]`;

async function complete(typed: string, label: string) {
  const a = app();
  await a.keys(typed);
  await a.keys(Key.control + Key.space);
  await a.element(suggestion(label));
  await a.keys(Key.enter);
}

it('completes, runs, pages, sorts, exports, saves a favorite, lists the history, commits an edit, cancels, exports a file and switches workspace', async () => {
  const a = app();
  await a.addTestPostgres('Sales', 'Test PostgreSQL');
  await a.waitForSchema(schema);
  await a.showTable(schema, 'orders');

  await a.keys(Key.control + 't');
  await a.waitFor('the SQL editor focus', () => a.run("return !!document.activeElement?.closest('.monaco-editor')"));
  await complete(`SELECT * FROM ${schema}.ord`, 'orders');
  await complete(' ORDER BY cust', 'customer_name');
  await a.waitFor('the completed text', async () => (await editorText()).includes(`SELECT * FROM ${schema}.orders ORDER BY customer_name`));
  await a.screenshot('editor');

  // The run key runs the text over an open suggestion list too.
  await a.keys(Key.control + Key.space);
  await a.element("//div[contains(@class,'suggest-widget')][contains(@class,'visible')]");
  await a.screenshot('editor-suggestions-open');
  await a.keys(Key.control + Key.enter);
  await a.waitForText(`1 to 50 of ${rowCount}`);
  expect(await firstCells()).toEqual(['120', 'customer 001']);
  expect(await editorText()).toBe(`SELECT * FROM ${schema}.orders ORDER BY customer_name`);

  // Another page or order puts other rows where the focused row was: no row stays highlighted.
  const focusedRow = "//*[@role='grid']//tr[contains(concat(' ', @class, ' '), ' focused ')]";
  await a.click("//*[@role='grid']//tr[@data-kind='row'][3]/td[@data-col][2]");
  await a.element(focusedRow);
  await a.click("//button[@aria-label='Next page']");
  await a.waitForText(`51 to 100 of ${rowCount}`);
  expect((await firstCells())[0]).toBe('70');
  expect(await a.exists(focusedRow)).toBe(false);
  // The grid at every window size, then back at the window's own.
  const own = (await a.call('GET', '/window/rect')) as { width: number; height: number };
  for (const [width, height] of [...windowSizes, [own.width, own.height]]) {
    await resizeWindow(a, width, height);
    await a.screenshot(`result-${width}x${height}`);
  }

  // A sort keeps the page: the second page of the rows by id, either way.
  await a.click("//*[@role='grid']//tr[@data-kind='row'][3]/td[@data-col][2]");
  await a.element(focusedRow);
  await a.click("//th//button[contains(normalize-space(), 'id')]");
  await a.waitFor('the ascending sort', async () => (await firstCells())[0] === '51');
  expect(await a.exists(focusedRow)).toBe(false);
  await a.click("//th//button[contains(normalize-space(), 'id')]");
  await a.waitFor('the descending sort', async () => (await firstCells())[0] === '70');

  // The clipboard export holds every row of the result, not just the page.
  await a.click("//button[@aria-label='Export results']");
  await a.click("(//*[@role='menuitem'][normalize-space()='CSV'])[2]");
  await a.click(inDialog(button('Copy to clipboard')));
  await a.waitForText('Results copied to clipboard.');
  const csv = String(await a.runAsync("window.__VELTRANE__.invoke('plugin:clipboard|read_text', {}).then(done, (e) => done('failed: ' + e))"));
  const lines = csv.trim().split(/\r?\n/);
  expect(lines[0]).toBe('id,customer_name');
  expect(lines).toHaveLength(rowCount + 1);

  // Right after the export menu and its dialog, the page may still hold pointer events back for a moment.
  await a.clickUntil(button('Add to Favorites'), "//input[@aria-label='Favorite name']");
  await a.type("//input[@aria-label='Favorite name']", 'Orders by name');
  await a.keys(Key.enter);
  await a.element(button('Orders by name'));
  // The web view would leave the focus on the page body once the name field is gone.
  await a.waitFor('the focus on the saved favorite', () =>
    a.run("return document.activeElement?.textContent?.trim() === 'Orders by name'")
  );

  await a.click("//button[@aria-label='Query History']");
  await a.waitFor('the history entry', async () => (await a.pageText()).includes(`ORDER BY customer_name`));

  // Console results are never editable: a table tab is, and a commit (Ctrl+S) writes its edited cell.
  await a.click("//button[@aria-label='Explorer']");
  await a.showTable(schema, 'orders');
  await a.click("//div[@role='tree']//button[normalize-space()='orders']");
  await a.waitFor('the table tab', async () => (await a.exists("//*[@role='tab'][contains(normalize-space(), 'orders')]")) && (await firstCells())[0] === '1');
  // Enter opens the focused cell's editor: the driver's two clicks never make a double click.
  await a.click("//*[@role='grid']//tr[@data-kind='row'][1]/td[@data-col][2]");
  await a.keys(Key.enter);
  await a.type("//div[contains(@class,'table-input')]//textarea", 'edited customer');
  await a.keys(Key.control + Key.enter);
  await a.element("//*[@role='grid']//td[contains(@class,'changed')]");
  await a.screenshot('edited');
  await a.keys(Key.control + 's');
  await a.waitForText('Changes committed successfully.');
  const edited = await pg().query(`SELECT customer_name FROM ${schema}.orders WHERE id = 1`);
  expect(edited.rows).toEqual([{ customer_name: 'edited customer' }]);
  await a.click("//*[@role='tab'][contains(normalize-space(), 'console')]");

  // Cancel stops the statement on the server, not only the wait for it.
  await a.replaceStatement('SELECT pg_sleep(60)');
  await a.keys(Key.control + Key.enter);
  const sleeping = async () =>
    // A plain select reaches the server inside its COPY wrapper.
    (await pg().query("SELECT count(*)::int AS n FROM pg_stat_activity WHERE state = 'active' AND pid <> pg_backend_pid() AND query LIKE '%SELECT pg_sleep(60)%'")).rows[0].n as number;
  await a.cancelRunningStatement(sleeping);
  await a.screenshot('cancelled');

  // A file export keeps every digit and trailing zero of a money column.
  await a.replaceStatement('SELECT 12345678901234567.89::numeric AS amount, 66.80::numeric(5,2) AS price, 9007199254740993::int8 AS big');
  await a.click(runButton);
  await a.waitFor('the money result', async () => (await firstCells()).length === 3);
  expect(await firstCells()).toEqual(['12345678901234567.89', '66.80', '9007199254740993']);
  const file = join(a.home, 'money.csv');
  await a.exportResultsToCsvFile(file);
  expect(readFileSync(file, 'utf8').trim().split(/\r?\n/)).toEqual(['amount,price,big', '12345678901234567.89,66.80,9007199254740993']);

  // The title bar's workspace menu opens another workspace and comes back with the open console.
  const menu = "//button[starts-with(@aria-label, 'Workspaces: ')]";
  await a.clickUntil(menu, button('Add workspace'));
  await a.click(button('Add workspace'));
  await a.type(inDialog('//input'), 'Archive');
  await a.click(inDialog(button('Create workspace')));
  await a.waitFor('the new workspace', () => a.exists("//button[@aria-label='Workspaces: Archive']"));
  await a.waitForText('No data sources in this workspace yet.');
  await a.screenshot('other-workspace');
  const sales = "//button[@aria-current!='true' or not(@aria-current)][contains(concat(' ', @class, ' '), ' open ')][normalize-space()='Sales']";
  await a.clickUntil(menu, sales);
  await a.screenshot('workspace-menu');
  await a.click(sales);
  await a.waitFor('the first workspace', () => a.exists("//button[@aria-label='Workspaces: Sales']"));
  await a.waitForSchema(schema);
  expect(await editorText()).toContain('12345678901234567.89::numeric');
  await a.screenshot('switched-back');
});
