// The real application, driven by WebKitWebDriver on the test services'
// display: a workspace is created, a connection to the test PostgreSQL is
// added through the form, its schema tree shows a table made for the test,
// and the connection is deleted again.
import { expect, it } from 'vitest';
import { join } from 'node:path';
import { button, inDialog, requireFromTests, useAppWithPgSchema } from './app-session';

const pgSchema = `app_conn_${process.pid}`;

const { app } = useAppWithPgSchema('app-conn', pgSchema, [
  `CREATE TABLE ${pgSchema}.shipments (id int4 PRIMARY KEY, destination text NOT NULL)`
]);

it('adds a PostgreSQL connection through the form, shows its tables and deletes it', async () => {
  const a = app();
  const facts = (await a.run('return window.__VELTRANE__.app')) as { dataDir: string; cacheDir: string };
  expect(facts.dataDir).toBe(join(a.home, 'data', 'io.veltrane'));
  expect(facts.cacheDir).toBe(join(a.home, 'cache', 'io.veltrane'));

  await a.addTestPostgres('Shipping', 'Test PostgreSQL');
  // The new connection is chosen and its schema tree lists the test's table.
  await a.waitForSchema(pgSchema);
  await a.showTable(pgSchema, 'shipments');
  await a.screenshot('connection');

  const Database = requireFromTests('better-sqlite3');
  const rows = () => {
    const db = new Database(a.appDbPath, { readonly: true });
    try {
      return db.prepare('SELECT name, type_, extra_data FROM connections').all() as { name: string; type_: string; extra_data: string }[];
    } finally {
      db.close();
    }
  };
  const saved = rows();
  expect(saved.map((r) => [r.name, r.type_])).toEqual([['Test PostgreSQL', 'postgresql']]);
  expect(saved[0].extra_data).not.toContain(process.env.VELTRANE_TEST_PG_PASSWORD ?? '\u0000');

  await a.click("//button[@aria-label='Data source actions']");
  await a.click("//*[@role='menuitem'][normalize-space()='Remove data source']");
  const removeText = 'Are you sure you want to remove the connection?\n\nThis action cannot be undone.';
  await a.waitFor('the remove dialog', async () => (await a.run("return document.querySelector('.modal-description')?.textContent")) === removeText);
  await a.click(inDialog(button('Remove')));
  await a.waitFor('the empty workspace', async () => (await a.pageText()).includes('No data sources in this workspace yet.'));
  expect(rows()).toEqual([]);
});
