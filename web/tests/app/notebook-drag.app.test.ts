// Moving notebook blocks in the real application with the X server's own
// pointer (xdotool), as a user's mouse does: a block dropped on the right of
// another row joins it, and dropped below the last row gets a row of its own
// again; the notebook's row in app.db keeps each layout.
import { execFileSync } from 'node:child_process';
import { pageInWindow, windowGeometry, xdotool } from './x11-screen';
import { readFileSync } from 'node:fs';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { AppSession, button, inDialog, need, sleep } from './app-session';
import { newNotebook, storedNotebooks } from './notebook-steps';

let app: AppSession | undefined;

beforeAll(async () => {
  app = await AppSession.start('notebook-drag');
});

afterAll(async () => {
  await app?.end();
});

const onDisplay = (...args: string[]) => xdotool(need('DISPLAY'), ...args);

/** Node ids of each row, top to bottom, as the screen shows them. */
const shownRows = () =>
  app!.run("return [...document.querySelectorAll('[data-row-id]')].map((r) => [...r.querySelectorAll('[data-node-id]')].map((c) => c.getAttribute('data-node-id')))") as Promise<string[][]>;

const storedRows = () =>
  (JSON.parse(storedNotebooks(app!)[0].document) as { layout: { cols: { nodeId: string }[] }[] }).layout.map((r) => r.cols.map((c) => c.nodeId));

/** Where the page's point (x, y) lies on the X screen: the app's window is the one that holds a page of its size. */
async function onScreen(x: number, y: number): Promise<[number, number]> {
  const [width, height] = (await app!.run('return [window.innerWidth, window.innerHeight]')) as number[];
  for (const window of onDisplay('search', '--onlyvisible', '--pid', String(appPid())).split('\n')) {
    const page = pageInWindow(windowGeometry(need('DISPLAY'), window), { width, height });
    if (page) return [Math.round(page.left + x), Math.round(page.top + y)];
  }
  throw new Error('the app window is not found');
}

/** The app's process: the one whose home is this test's. */
function appPid(): number {
  const pids = execFileSync('pgrep', ['-x', 'veltrane']).toString().trim().split('\n');
  const pid = pids.find((p) => readFileSync(`/proc/${p}/environ`, 'utf8').split('\0').includes(`HOME=${app!.home}`));
  if (!pid) throw new Error('the app process is not found');
  return Number(pid);
}

/**
 * Presses the pointer on `fromXpath`'s centre, moves it in steps to the page
 * point `to` computes from the boxes of `targets` until the page shows
 * `preview` there, then moves it on a little and releases it soon after, as a
 * user lets go when the drop is drawn. That last move lands on what the
 * preview drew under the pointer, an element the page has not been dragged
 * over yet; the preview stays.
 */
async function drag(fromXpath: string, to: (rects: DOMRect[]) => [number, number], targets: string, preview: string) {
  const a = app!;
  const rect = (await a.run(
    `const e = document.evaluate(${JSON.stringify(fromXpath)}, document, null, 9, null).singleNodeValue; const r = e.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2];`
  )) as [number, number];
  const rects = (await a.run(`return [...document.querySelectorAll(${JSON.stringify(targets)})].map((e) => e.getBoundingClientRect().toJSON())`)) as DOMRect[];
  const [fx, fy] = await onScreen(rect[0], rect[1]);
  const [tx, ty] = await onScreen(...to(rects));
  onDisplay('mousemove', String(fx), String(fy));
  await sleep(300);
  onDisplay('mousedown', '1');
  for (let i = 1; i <= 20; i++) {
    onDisplay('mousemove', String(Math.round(fx + ((tx - fx) * i) / 20)), String(Math.round(fy + ((ty - fy) * i) / 20)));
    await sleep(50);
  }
  let nudge = 0;
  await a.waitFor(`the drop preview ${preview}`, async () => {
    onDisplay('mousemove', String(tx + (nudge++ % 2)), String(ty));
    await sleep(200);
    return a.run(`return !!document.querySelector(${JSON.stringify(preview)})`);
  }, 20_000);
  onDisplay('mousemove', String(tx + 3), String(ty));
  await sleep(150);
  const kept = await a.run(`return !!document.querySelector(${JSON.stringify(preview)})`);
  onDisplay('mouseup', '1');
  // Away from the blocks, so no hover stays behind.
  onDisplay('mousemove', '0', '0');
  expect(kept, `the preview ${preview} after the last move`).toBe(true);
}

it('moves a block beside another and back into a row of its own with the real pointer', async () => {
  const a = app!;
  await a.click(button('Add workspace'));
  await a.type(inDialog('//input'), 'Layouts');
  await a.click(inDialog(button('Create workspace')));
  await newNotebook(a, 'Moves');
  for (let i = 1; i <= 3; i++) {
    await a.click(`(${button('Input ▾')})[last()]`);
    await a.click("//*[@role='menuitem'][normalize-space()='Toggle']");
    await a.element(`//div[@role='group'][@aria-label='Input block Toggle ${i}']`);
  }
  const [[first], [second], [third]] = await shownRows();
  const handle = (id: string) => `//*[@data-node-id=${JSON.stringify(id)}]//*[@aria-label='Drag to move block']`;

  // Right half of the first row.
  await drag(handle(third), ([row]) => [row.x + row.width - 30, row.y + row.height / 2], '[data-row-id]', '[data-row-id].drop-target');
  await a.waitFor('the block beside the first one', async () => JSON.stringify(await shownRows()) === JSON.stringify([[first, third], [second]]), 10_000);
  await a.screenshot('notebook-dragged-beside');
  await a.waitFor('the stored layout', async () => JSON.stringify(storedRows()) === JSON.stringify([[first, third], [second]]), 10_000);

  // Below the last row.
  await drag(handle(third), (rows) => [rows[0].x + 40, rows[rows.length - 1].bottom + 8], '[data-row-id]', '.insert-line');
  await a.waitFor('the block in a row of its own', async () => JSON.stringify(await shownRows()) === JSON.stringify([[first], [second], [third]]), 10_000);
  await a.waitFor('the stored layout', async () => JSON.stringify(storedRows()) === JSON.stringify([[first], [second], [third]]), 10_000);
  await a.screenshot('notebook-dragged-below');
  expect(await a.pageText()).not.toContain('An error occurred');
});
