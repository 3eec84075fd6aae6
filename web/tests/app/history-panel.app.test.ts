// The sidebar's History panel in the real application, in a workspace of two
// connections to the test PostgreSQL: at its default width each entry shows
// its connection's whole name (the time moves under it), at every window
// size; once a connection is removed its entries are no longer listed.
import { expect, it } from 'vitest';
import { Key, button, inDialog, sleep, sqlEditor, useAppWithPgSchema } from './app-session';
import { resizeWindow, windowSizes } from './window-size';

const schema = `app_history_${process.pid}`;

const { app } = useAppWithPgSchema('app-history', schema, [`CREATE TABLE ${schema}.items (id int4 PRIMARY KEY)`]);

/** Adds another connection to the test PostgreSQL, named `name`, to the open workspace. */
async function addConnection(name: string) {
  const a = app();
  const pgTile = inDialog("//button[.//span[normalize-space()='PostgreSQL']]");
  await a.clickUntil(`(${button('Add data source')})[1]`, pgTile);
  await a.click(pgTile);
  await a.saveTestPostgresForm(name);
  await a.waitFor(`the connection ${name}`, () => a.exists(`//span[contains(@class,'conn-name')][normalize-space()=${JSON.stringify(name)}]`));
}

/** Runs `query` in a new console on the connection `name`. */
async function runOn(name: string, query: string) {
  const a = app();
  await a.keys(Key.control + 't');
  // The entry's engine icon is drawn with a text of its own.
  const entry = `//*[@role='menuitem'][.//span[normalize-space()=${JSON.stringify(name)}]]`;
  await a.clickUntil("//button[@aria-label='Select a database']", entry);
  await a.click(entry);
  // The closing menu hands the focus back to its button: click until the editor keeps it.
  await a.waitFor('the SQL editor focus', async () => {
    await a.click(sqlEditor);
    await sleep(200);
    return a.run("return !!document.activeElement?.closest('.monaco-editor')");
  }, 20_000);
  await a.keys(query);
  await a.keys(Key.control + Key.enter);
  await a.waitForText('1 of 1 row');
}

/** Each listed entry's connection name as shown, and whether it is drawn whole. */
const entries = () =>
  app().run(`return [...document.querySelectorAll('.entry')].map((e) => {
    const c = e.querySelector('.conn');
    return { conn: c ? c.textContent : null, whole: c ? c.scrollWidth <= c.clientWidth : null, sql: e.querySelector('.sql').innerText.trim() };
  })`) as Promise<{ conn: string | null; whole: boolean | null; sql: string }[]>;

it('tells the entries apart by their connections at every window size and drops a removed connection\'s entries', async () => {
  const a = app();
  await a.addTestPostgres('Shop', 'Sales PostgreSQL');
  await a.waitForSchema(schema);
  await addConnection('Stock PostgreSQL');
  await runOn('Sales PostgreSQL', 'SELECT 1 AS sales');
  await runOn('Stock PostgreSQL', 'SELECT 2 AS stock');

  await a.click("//button[@aria-label='Query History']");
  const both = [
    { conn: 'Stock PostgreSQL', whole: true, sql: 'SELECT 2 AS stock' },
    { conn: 'Sales PostgreSQL', whole: true, sql: 'SELECT 1 AS sales' }
  ];
  for (const [width, height] of windowSizes) {
    await resizeWindow(a, width, height);
    await a.waitFor('both entries', async () => (await entries()).length === 2, 10_000);
    expect(await entries()).toEqual(both);
    await a.screenshot(`history-${width}x${height}`);
  }

  await a.click("//button[@aria-label='Explorer']");
  await a.click("(//div[contains(@class,'conn-head')][.//span[normalize-space()='Stock PostgreSQL']]//button[@aria-label='Data source actions'])[1]");
  await a.click("//*[@role='menuitem'][normalize-space()='Remove data source']");
  await a.click(inDialog(button('Remove')));
  await a.waitFor('the connection removed', async () => !(await a.exists("//span[contains(@class,'conn-name')][normalize-space()='Stock PostgreSQL']")), 10_000);
  // The closing dialog may swallow a click: until the panel shows.
  await a.waitFor('the History panel', async () => {
    await a.click("//button[@aria-label='Query History']");
    await sleep(300);
    return a.run("return [...document.querySelectorAll('h2')].some((h) => h.textContent === 'History' && h.getClientRects().length > 0)");
  }, 20_000);
  await a.waitFor('the removed connection\'s entry gone', async () => (await entries()).length === 1, 10_000);
  expect(await entries()).toEqual([both[1]]);
  await a.screenshot('history-after-removal');
});
