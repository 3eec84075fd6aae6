// A notebook's runtime in the real application, on a machine whose `python`
// is a fresh virtual environment without the kernel's packages: a Python
// block offers the package installation; cancelling it leaves no dialog
// behind and a notebook that still works once the tool bar puts it back on
// the lite runtime, which the notebook's row keeps.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { AppSession, Key, button, inDialog, sleep } from './app-session';
import { block, gridCells, newNotebook, pick, runInEditor, storedNotebooks, typeInEditor } from './notebook-steps';

let app: AppSession | undefined;
let venv: string | undefined;

beforeAll(async () => {
  venv = mkdtempSync(join(tmpdir(), 'veltrane-bare-python-'));
  execFileSync('python3', ['-m', 'venv', venv]);
  app = await AppSession.start('notebook-runtime', join(venv, 'bin'));
});

afterAll(async () => {
  await app?.end();
  if (venv) rmSync(venv, { recursive: true, force: true });
});

const storedRuntime = () => storedNotebooks(app!).map((r) => r.runtime);
const dialogs = () => app!.run("return [...document.querySelectorAll('[role=dialog]')].map((d) => d.innerText)") as Promise<string[]>;

async function runSql(nth: number, query: string) {
  await runInEditor(app!, block('SQL', nth), query);
  return block('SQL', nth);
}

async function cancelInstall(screenshot?: string) {
  const a = app!;
  await a.waitForText('Install required Python packages');
  await a.waitFor('the package list', async () => (await a.pageText()).includes('ipykernel 6.29.5'), 60_000);
  if (screenshot) await a.screenshot(screenshot);
  await a.click(inDialog(button('Cancel')));
  // A failed preparation must not leave an error dialog of its own behind.
  await sleep(3000);
  expect(await dialogs()).toEqual([]);
  expect(await a.pageText()).not.toContain('An error occurred');
}

it('offers the packages for a Python block; after Cancel every dialog is gone and the notebook runs on the lite runtime it stored', async () => {
  const a = app!;
  await a.click(button('Add workspace'));
  await a.type(inDialog('//input'), 'Runtimes');
  await a.click(inDialog(button('Create workspace')));
  await newNotebook(a, 'Bare python');
  expect(storedRuntime()).toEqual([JSON.stringify({ type: 'lite' })]);

  // A named result on the lite runtime first, as a user's notebook has.
  await a.click(button('SQL'));
  await pick(a, 'Database', 'Notebook session database');
  const firstSql = await runSql(1, 'SELECT 6 * 7 AS answer');
  await a.waitFor('the lite SQL result', async () => (await gridCells(a, firstSql)).join(',') === '42', 60_000);

  await a.click("(//button[normalize-space()='Python'])[last()]");
  await runInEditor(a, block('Python'), 'print(6 * 7)');
  await a.waitForText('Install required Python packages');
  await a.waitFor('the package list', async () => (await a.pageText()).includes('ipykernel 6.29.5'), 60_000);
  expect(await a.pageText()).toContain('duckdb 1.2.1');
  await cancelInstall('notebook-install-offered');
  await a.screenshot('notebook-install-cancelled');
  // The block is idle again, not marked failed: the user chose not to start the kernel.
  expect(await a.exists(`${block('Python')}//button[@aria-label='Run block'][not(contains(@class,'error'))]`)).toBe(true);
  // Nothing ran: no last run is shown.
  expect(await a.exists(`${block('Python')}//*[contains(concat(' ', @class, ' '), ' last-run ')][contains(concat(' ', @class, ' '), ' ran ')]`)).toBe(false);
  // The run switched the notebook to Python; the row says so.
  await a.waitFor('the Python runtime in the row', async () => storedRuntime()[0]?.includes('"python"'), 10_000);

  // The session database now lives in the kernel that is not running: a SQL
  // block on it offers the packages again, a table block's entity choice asks
  // for the runtime to be started.
  await typeInEditor(a, firstSql, ' ');
  await a.click(`${firstSql}//button[@aria-label='Run block']`);
  await cancelInstall();
  await a.click("(//button[normalize-space()='Table & Chart'])[last()]");
  await a.click(`${block('Table & Chart')}//button[@aria-label='Entity']`);
  await a.click(`//div[contains(@class,'entity-popover')]//button[.//span[normalize-space()='Notebook session database']]`);
  await a.waitForText('Please start the notebook runtime');
  await a.screenshot('notebook-start-runtime-first');
  await a.keys(Key.escape);
  await a.waitFor('the information dialog to close', async () => (await dialogs()).length === 0, 10_000);
  expect(await a.pageText()).not.toContain('An error occurred');

  // Back to the lite runtime through the tool bar: stored, and the session
  // database runs there without any kernel.
  await pick(a, 'Runtime', 'Lite runtime');
  await a.waitFor('the lite runtime in the row', async () => storedRuntime()[0] === JSON.stringify({ type: 'lite' }), 10_000);
  await a.click("(//button[normalize-space()='SQL'])[last()]");
  await pick(a, 'Database', 'Notebook session database');
  const secondSql = await runSql(2, 'SELECT 2 * 21 AS answer');
  await a.waitFor('the SQL result', async () => (await gridCells(a, secondSql)).join(',') === '42', 60_000);
  expect(await dialogs()).toEqual([]);
  expect(await a.pageText()).not.toContain('Install required Python packages');
  await a.screenshot('notebook-lite-again');
});
