// A notebook across its runtimes in the real application: a SQL block on the
// test PostgreSQL and a SQL block on the session database reading the first
// block's named result run on the lite runtime; a Python block then moves the
// notebook to a kernel of Debian's python3 (ipykernel), which gets the lite
// session's named results as data frames.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { AppSession, button, sleep, testPostgres, webDir, type PgClient } from './app-session';
import { block, gridCells, newNotebook, runInEditor, storedNotebooks } from './notebook-steps';

const schema = `app_kernel_${process.pid}`;
let app: AppSession | undefined;
let pg: PgClient | undefined;
let venv: string | undefined;

/**
 * The set-up's python3 in a virtual environment over its own packages. Debian
 * ships older releases of the pinned packages and lacks some; their metadata
 * are written at the pinned versions so the install dialog stays away. What
 * this test runs needs none of the missing ones.
 */
function debianPythonEnvironment(): string {
  const dir = mkdtempSync(join(tmpdir(), 'veltrane-kernel-python-'));
  execFileSync('/usr/bin/python3', ['-m', 'venv', '--system-site-packages', dir]);
  const lib = join(dir, 'lib');
  const site = join(lib, readdirSync(lib).find((d) => d.startsWith('python'))!, 'site-packages');
  const pins = ['requirements-notebook.txt', 'requirements-shared.txt'].flatMap((f) =>
    readFileSync(join(webDir, 'src/lib/resources', f), 'utf8').split('\n').filter((l) => l.includes('==')).map((l) => l.trim().split('=='))
  );
  for (const [name, version] of pins) {
    const info = join(site, `${name}-${version}.dist-info`);
    mkdirSync(info);
    writeFileSync(join(info, 'METADATA'), `Metadata-Version: 2.1\nName: ${name}\nVersion: ${version}\n`);
    writeFileSync(join(info, 'RECORD'), '');
  }
  return dir;
}

beforeAll(async () => {
  pg = testPostgres();
  await pg.connect();
  await pg.query(`CREATE SCHEMA ${schema}`);
  await pg.query(`CREATE TABLE ${schema}.sales (region text, amount int4)`);
  await pg.query(`INSERT INTO ${schema}.sales VALUES ('north', 30), ('south', 12), ('north', 5)`);
  venv = debianPythonEnvironment();
  app = await AppSession.start('notebook-kernel', join(venv, 'bin'));
});

afterAll(async () => {
  await app?.end();
  if (pg) {
    await pg.query(`DROP SCHEMA IF EXISTS ${schema} CASCADE`).catch(() => undefined);
    await pg.end();
  }
  if (venv) rmSync(venv, { recursive: true, force: true });
});

async function chooseDatabase(optionText: string) {
  await app!.element("//select[@aria-label='Database']");
  await app!.run(`const s = [...document.querySelectorAll('select[aria-label=Database]')].pop();
    const o = [...s.options].find((x) => x.text.startsWith(${JSON.stringify(optionText)}));
    s.value = o.value; s.dispatchEvent(new Event('change', { bubbles: true }));`);
  await app!.waitFor(`the block on ${optionText}`, () =>
    app!.run(`const s = [...document.querySelectorAll('select[aria-label=Database]')].pop(); return s.selectedOptions[0]?.text.startsWith(${JSON.stringify(optionText)});`)
  );
}

const storedRuntime = () => storedNotebooks(app!)[0].runtime;

it('runs SQL on PostgreSQL and on the session database on the lite runtime, then Python on a kernel with their results', async () => {
  const a = app!;
  await a.addTestPostgres('Kernels', 'Test PostgreSQL');
  await a.waitForSchema(schema);
  await newNotebook(a, 'Across runtimes');

  await a.click(button('SQL'));
  await chooseDatabase('Test PostgreSQL');
  await runInEditor(a, block('SQL'), `SELECT region, sum(amount)::int AS total FROM ${schema}.sales GROUP BY region ORDER BY region`);
  await a.waitFor('the PostgreSQL result', async () => (await gridCells(a, block('SQL'))).join(',') === 'north,35,south,12', 60_000);

  await a.click("(//button[normalize-space()='SQL'])[last()]");
  await chooseDatabase('Notebook session database');
  await runInEditor(a, block('SQL', 2), 'SELECT sum(total)::INTEGER AS everything FROM result_1');
  await a.waitFor('the session database result', async () => (await gridCells(a, block('SQL', 2))).join(',') === '47', 60_000);
  expect(storedRuntime()).toBe(JSON.stringify({ type: 'lite' }));
  await a.screenshot('notebook-lite-sql');

  await a.click("(//button[normalize-space()='Python'])[last()]");
  await runInEditor(a, block('Python'), "print('total', int(result_1['total'].sum()), len(result_2))");
  await a.waitFor('the kernel output', async () => (await a.pageText()).includes('total 47 1'), 120_000);
  await a.element(button('Stop runtime'));
  // Printed once: the run's own listener and the session's block route both see the kernel's output.
  await sleep(1500);
  const output = String(await a.run(`return document.evaluate(${JSON.stringify(`${block('Python')}//*[@aria-label='Output']`)}, document, null, 9, null).singleNodeValue?.innerText ?? ''`));
  expect(output.trim()).toBe('total 47 1');
  expect(storedRuntime()).toContain('"python"');
  expect(await a.pageText()).not.toContain('An error occurred');
  await a.screenshot('notebook-kernel-python');
});
