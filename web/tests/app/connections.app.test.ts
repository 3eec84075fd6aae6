// The real application, driven by WebKitWebDriver on the test services'
// display: a workspace is created, a connection to the test PostgreSQL is
// added through the form, its schema tree shows a table made for the test,
// and the connection is deleted again; the form with its SSL options open
// fits its dialog at every window size.
import { expect, it } from 'vitest';
import { join } from 'node:path';
import { Key, button, inDialog, requireFromTests, useAppWithPgSchema } from './app-session';
import { overflowOf, resizeWindow, windowSizes } from './window-size';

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

it('fits the PostgreSQL form with its SSL options open into its dialog at every window size', async () => {
  const a = app();
  const pgTile = inDialog("//button[.//span[normalize-space()='PostgreSQL']]");
  await a.clickUntil(`(${button('Add data source')})[1]`, pgTile);
  await a.click(pgTile);
  await a.click("//button[contains(normalize-space(), 'SSL Options')]");
  await a.element(inDialog("//label[normalize-space()='SSL CA Certificate']"));
  for (const [width, height] of windowSizes) {
    await resizeWindow(a, width, height);
    // No part of the form lies beyond the dialog's body, nor under the
    // scroll bar (WebKitGTK's overlays the body's last 8 pixels) of a body that scrolls.
    expect(await overflowOf(a, '.modal-form-body')).toBe(0);
    const beyond = await a.run(`const body = document.querySelector('.modal-form-body');
      const right = body.getBoundingClientRect().left + body.clientWidth - (body.scrollHeight > body.clientHeight ? 8 : 0);
      return [...body.querySelectorAll('input, select, button')].filter((e) => e.getClientRects().length > 0 && e.getBoundingClientRect().right > right + 0.5)
        .map((e) => e.id || e.textContent.trim());`);
    expect(beyond).toEqual([]);
    await a.screenshot(`connection-form-ssl-${width}x${height}`);
  }
  await a.keys(Key.escape);
});
