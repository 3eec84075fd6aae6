// An import in the real application with the real Docker engine: a stand-in
// for the catalogue's sample-data connector, served by the test services'
// loopback registry under the catalogue's image name, is set up as a sync of
// a chDB connection through the dialogs, run, its typed view queried, and run
// again with the state the first run kept.
import { afterAll, beforeAll, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { AppSession, Key, button, inDialog, need, requireFromTests, webDir } from './app-session';
import { catalogueTestsSkipped } from '../../etl-catalogue';

let app: AppSession | undefined;
let context: string | undefined;

const docker = (...args: string[]) => execFileSync('docker', args, { env: { ...process.env, DOCKER_BUILDKIT: '0' }, stdio: 'pipe' });

beforeAll(async () => {
  // Pushed under the registry's own name; the engine pulls it through the registry as its mirror.
  const image = `${need('VELTRANE_TEST_DOCKER_REGISTRY')}/airbyte/source-faker:5.0.0`;
  context = mkdtempSync(join(tmpdir(), 'veltrane-fake-source-'));
  copyFileSync(join(webDir, 'tests/app/fake-source/connector.sh'), join(context, 'connector.sh'));
  writeFileSync(
    join(context, 'Dockerfile'),
    `FROM ${need('VELTRANE_TEST_DOCKER_IMAGE')}\nCOPY connector.sh /connector.sh\nENTRYPOINT ["/bin/sh", "/connector.sh"]\n`
  );
  docker('build', '-q', '-t', image, context);
  docker('push', '-q', image);
  app = await AppSession.start('app-etl');
}, 120_000);

afterAll(async () => {
  await app?.end();
  if (context) rmSync(context, { recursive: true, force: true });
});

const cells = () =>
  app!.run(
    "return [...document.querySelectorAll('[role=grid] tr[data-kind=row]')].map((tr) => [...tr.querySelectorAll('td[data-col]')].map((td) => td.innerText))"
  ) as Promise<string[][]>;

async function runQuery(sql: string) {
  const a = app!;
  await a.keys(Key.control + 't');
  await a.waitFor('the SQL editor focus', () => a.run("return !!document.activeElement?.closest('.monaco-editor')"));
  await a.keys(sql);
  await a.keys(Key.escape);
  await a.keys(Key.control + Key.enter);
}

async function runSync(runs: number) {
  const a = app!;
  await a.click(inDialog(button('Run now')));
  await a.waitFor(`run ${runs} to succeed`, async () => {
    const text = await a.run("const d = document.querySelector('[role=dialog]'); return d ? d.innerText : ''");
    if (String(text).includes('Failed')) throw new Error(`the run failed: ${String(text)}`);
    return (String(text).match(/Success/g) ?? []).length === runs;
  }, 120_000);
}

it.skipIf(catalogueTestsSkipped())('sets up a sync, runs it, shows the typed rows and runs again from the kept state', { timeout: 400_000 }, async () => {
  const a = app!;
  await a.addChdb('Imports', 'Warehouse');

  await a.clickUntil("//button[@aria-label='New sync']", "//*[normalize-space()='Set up a new Sync']");
  await a.click("//button[.//span[normalize-space()='Sample Data (Faker)']]");
  await a.type("//label[normalize-space()='Count']/following::input[1]", '3');
  await a.click(inDialog(button('Next')));
  await a.element("//input[@aria-label='Enable users']");
  await a.click("//input[@aria-label='Enable users']");
  await a.screenshot('etl-streams');
  await a.click(inDialog(button('Next')));
  await a.element("//label[normalize-space()='Destination Database']");
  await a.click(inDialog(button('Save')));
  await a.waitForText('Sync - Sample Data (Faker)');

  await runSync(1);
  await a.screenshot('etl-first-run');
  await a.click(inDialog(button('Close')));
  await runQuery('SELECT id, name, updated_at, _conversion_errors FROM sample_data_faker.users ORDER BY id');
  await a.waitForText('3 of 3 rows', 60_000);
  expect(await cells()).toEqual([
    ['1', 'user1', '2024-05-01 10:00:00.000', 'NULL'],
    ['2', 'user2', '2024-05-02 10:00:00.000', 'NULL'],
    ['3', 'user3', '2024-05-03 10:00:00.000', 'NULL']
  ]);

  // The second run starts at the kept cursor; the view keeps the latest row of each id.
  await a.click("//div[contains(@class,'etl-syncs')]//button[contains(normalize-space(), 'Sample Data (Faker)')]");
  await a.waitForText('Sync - Sample Data (Faker)');
  await runSync(2);
  await a.click(inDialog(button('Close')));
  await runQuery('SELECT id, name FROM sample_data_faker.users ORDER BY id');
  await a.waitForText('5 of 5 rows', 60_000);
  expect(await cells()).toEqual([
    ['1', 'user1'],
    ['2', 'user2'],
    ['3', 'user3 again'],
    ['4', 'user4'],
    ['5', 'user5']
  ]);
  await a.screenshot('etl-typed-view');

  const Database = requireFromTests('better-sqlite3');
  const db = new Database(a.appDbPath, { readonly: true });
  try {
    const sync = db.prepare('SELECT state, source_config FROM etl_connections').get() as { state: string; source_config: string };
    expect(sync.state).toContain('"cursor":5');
    const runs = db.prepare('SELECT completion_status FROM etl_runs ORDER BY id').all() as { completion_status: string }[];
    expect(runs.map((r) => r.completion_status)).toEqual(['success', 'success']);
  } finally {
    db.close();
  }
});
