// Text and rings the real application would cut, as a new user meets them at
// every window size: the focus ring of the sidebar's "Add data source", two
// long chDB database names that share their start, and the notebook's runtime
// choice of an interpreter with a long path. What is cut carries its whole
// text as a tooltip.
import { execFileSync } from 'node:child_process';
import { mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { AppSession, Key, button, inDialog, sleep, sqlEditor } from './app-session';
import { newNotebook, pick } from './notebook-steps';
import { cutTextsWithoutTooltip, resizeWindow, windowSizes } from './window-size';

let app: AppSession | undefined;
// An interpreter whose path is longer than any picker is wide.
const venv = join(tmpdir(), `veltrane-interpreters-of-a-user-with-a-long-home-${process.pid}`, 'projects', 'analysis', 'venv');

beforeAll(async () => {
  mkdirSync(venv, { recursive: true });
  execFileSync('python3', ['-m', 'venv', venv]);
  app = await AppSession.start('clipped-text');
});

afterAll(async () => {
  await app?.end();
  rmSync(join(venv, '..', '..', '..'), { recursive: true, force: true });
});

const arrowDown = '\uE015';
const databases = ['sample_data_faker_users_and_purchases_2024', 'sample_data_faker_users_and_purchases_2025'];

/** The sidebar rows of the chDB databases: their names as the tree holds them and whether each is drawn cut. */
const databaseRows = () =>
  app!.run(`return [...document.querySelectorAll('[role=tree] .row .name')].filter((n) => n.textContent.startsWith('sample_data_faker'))
    .map((n) => [n.textContent, n.scrollWidth > n.clientWidth])`) as Promise<[string, boolean][]>;

/** How far the focused element's ring reaches beyond the box that clips it, in pixels (0: drawn whole). */
const ringCut = () =>
  app!.run(`const el = document.activeElement;
    const s = getComputedStyle(el);
    const reach = s.outlineStyle === 'none' ? 0 : Math.max(0, (s.outlineStyle === 'auto' ? 3 : parseFloat(s.outlineWidth)) + parseFloat(s.outlineOffset));
    const r = el.getBoundingClientRect();
    let clip = el.parentElement;
    while (clip && getComputedStyle(clip).overflowX === 'visible' && getComputedStyle(clip).overflowY === 'visible') clip = clip.parentElement;
    const c = clip.getBoundingClientRect();
    return Math.max(0, c.left - (r.left - reach), c.top - (r.top - reach), r.right + reach - c.right);`) as Promise<number>;

it('draws the focus ring of "Add data source" whole and gives cut database names and interpreter paths their whole text', async () => {
  const a = app!;
  await a.click(button('Add workspace'));
  await a.type(inDialog('//input'), 'Clipped');
  await a.click(inDialog(button('Create workspace')));

  // The keyboard's road to "Add data source": from the panel's title on.
  await a.click("//h2[normalize-space()='Explorer']");
  for (let i = 0; i < 5 && !(await a.run("return document.activeElement?.classList.contains('add-btn')")); i++) await a.keys('\t');
  expect(await a.run("return document.activeElement?.matches('.add-btn:focus-visible')")).toBe(true);
  for (const [width, height] of windowSizes) {
    await resizeWindow(a, width, height);
    expect(await ringCut()).toBe(0);
  }
  await a.screenshot('add-data-source-focused');

  const chdbTile = inDialog("//button[.//span[normalize-space()='chDB']]");
  await a.clickUntil(`(${button('Add data source')})[1]`, chdbTile);
  await a.click(chdbTile);
  await a.type("//input[@id='name']", 'Warehouse');
  await a.type("//input[@id='path']", join(a.home, 'warehouse'));
  await a.click(inDialog(button('Save')));
  await a.waitFor('the chDB connection', () => a.exists("//span[contains(@class,'conn-name')][normalize-space()='Warehouse']"));
  for (const name of databases) {
    // A console of its own each, on the workspace's only connection.
    await a.keys(Key.control + 't');
    await a.click(sqlEditor);
    await a.keys(`CREATE DATABASE ${name}`);
    await a.keys(Key.control + Key.enter);
    await a.waitForText('Query successful. No data returned.', 60_000);
  }
  await a.keys(Key.control + 'r');
  await a.waitFor('both databases in the tree', async () => (await databaseRows()).length === 2, 30_000);
  for (const [width, height] of windowSizes) {
    await resizeWindow(a, width, height);
    // Cut at the sidebar's default width, so the tooltip is what tells them apart.
    expect(await databaseRows()).toEqual(databases.map((d) => [d, true]));
    expect(await cutTextsWithoutTooltip(a, '[role=tree]')).toEqual([]);
    await a.screenshot(`chdb-databases-${width}x${height}`);
  }

  // A registered interpreter with a long path, chosen as the notebook's runtime.
  // The consoles are open: a notebook from the strip's "New" menu.
  const newNotebookItem = "//*[@role='menuitem'][normalize-space()='New notebook']";
  await a.clickUntil(button('New'), newNotebookItem);
  await a.click(newNotebookItem);
  await newNotebook(a, 'Interpreters');
  await pick(a, 'Runtime', 'Manage Python interpreters');
  await a.type("//input[@placeholder='Add new...']", join(venv, 'bin', 'python'));
  await a.click(inDialog(button('Save')));
  await a.waitFor('the registered interpreter', async () => (await a.pageText()).includes(join(venv, 'bin', 'python')), 30_000);
  await a.keys(Key.escape);
  await a.waitFor('the settings closed', async () => !(await a.exists("//div[@role='dialog']")), 10_000);
  // Chosen with the keyboard, as the select's own popup does: the driver's
  // click on an option leaves the select drawing its former choice.
  const chosen = () => a.run("return document.querySelector('select[aria-label=Runtime]').selectedOptions[0].textContent") as Promise<string>;
  await a.run("document.querySelector('select[aria-label=Runtime]').focus()");
  for (let i = 0; i < 3 && !(await chosen()).startsWith('Python 3'); i++) {
    await a.keys(arrowDown);
    await sleep(1000);
  }
  for (const [width, height] of windowSizes) {
    await resizeWindow(a, width, height);
    expect(await chosen()).toContain(join(venv, 'bin', 'python'));
    expect(await cutTextsWithoutTooltip(a, '.runtime-choice')).toEqual([]);
    await a.screenshot(`runtime-choice-${width}x${height}`);
  }
});
