// Moving notebook blocks in the real application with the X server's own
// pointer (xdotool), as a user's mouse does: an input, a SQL and a Python
// block each dropped on the right of another row join it, and dropped below
// the last row get a row of their own again; the notebook's row in app.db
// keeps each layout.
import { afterAll, beforeAll, expect, it } from 'vitest';
import { AppSession, button, inDialog, sleep } from './app-session';
import { onDisplay, onScreen } from './real-pointer';
import { block, newNotebook, storedNotebooks } from './notebook-steps';

let app: AppSession | undefined;

beforeAll(async () => {
  app = await AppSession.start('notebook-drag');
});

afterAll(async () => {
  await app?.end();
});

/** Node ids of each row, top to bottom, as the screen shows them. */
const shownRows = () =>
  app!.run("return [...document.querySelectorAll('[data-row-id]')].map((r) => [...r.querySelectorAll('[data-node-id]')].map((c) => c.getAttribute('data-node-id')))") as Promise<string[][]>;

const storedRows = () =>
  (JSON.parse(storedNotebooks(app!)[0].document) as { layout: { cols: { nodeId: string }[] }[] }).layout.map((r) => r.cols.map((c) => c.nodeId));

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
  const [fx, fy] = await onScreen(a, rect[0], rect[1]);
  const [tx, ty] = await onScreen(a, ...to(rects));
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

const handle = (id: string) => `//*[@data-node-id=${JSON.stringify(id)}]//*[@aria-label='Drag to move block']`;

/** The rows once `id` has joined the end of the first row it is not in. */
function besideFirstOther(rows: string[][], id: string): string[][] {
  const target = rows.findIndex((r) => !r.includes(id));
  return rows
    .map((r, i) => (i === target ? [...r, id] : r.filter((n) => n !== id)))
    .filter((r) => r.length > 0);
}

/** The rows once `id` has a row of its own below the last one. */
const belowLast = (rows: string[][], id: string) => [...rows.map((r) => r.filter((n) => n !== id)).filter((r) => r.length > 0), [id]];

async function expectRows(rows: string[][], what: string) {
  const a = app!;
  await a.waitFor(what, async () => JSON.stringify(await shownRows()) === JSON.stringify(rows), 10_000);
  await a.waitFor(`the stored layout: ${what}`, async () => JSON.stringify(storedRows()) === JSON.stringify(rows), 10_000);
}

// Every kind of block moves by its handle: the ones holding an editor too.
const kinds = [
  { kind: 'Input', add: async (a: AppSession) => {
    await a.click(`(${button('Input ▾')})[last()]`);
    await a.click("//*[@role='menuitem'][normalize-space()='Toggle']");
  } },
  { kind: 'SQL', add: (a: AppSession) => a.click(`(${button('SQL')})[last()]`) },
  { kind: 'Python', add: (a: AppSession) => a.click(`(${button('Python')})[last()]`) }
];

it('moves each kind of block beside another and back into a row of its own with the real pointer', async () => {
  const a = app!;
  await a.click(button('Add workspace'));
  await a.type(inDialog('//input'), 'Layouts');
  await a.click(inDialog(button('Create workspace')));
  await newNotebook(a, 'Moves');
  const ids: Record<string, string> = {};
  for (const { kind, add } of kinds) {
    await add(a);
    await a.element(block(kind));
    ids[kind] = (await a.run(
      `return document.evaluate(${JSON.stringify(block(kind))}, document, null, 9, null).singleNodeValue.closest('[data-node-id]').getAttribute('data-node-id')`
    )) as string;
  }
  await a.screenshot('notebook-blocks-of-each-kind');
  // Key hints name the keys that work here, not the Mac's.
  expect(await a.run("return [...document.querySelectorAll('[title]')].map((e) => e.title).filter((t) => /[⌘⇧⌫⌥]/.test(t))")).toEqual([]);
  expect(await a.exists(`${block('SQL')}//button[@aria-label='Run block'][@title='Run block (Ctrl+↵)']`)).toBe(true);

  for (const { kind } of kinds) {
    const id = ids[kind];
    // Right half of the first row it is not in.
    const before = await shownRows();
    const target = before.findIndex((r) => !r.includes(id));
    const beside = besideFirstOther(before, id);
    await drag(handle(id), (rows) => [rows[target].x + rows[target].width - 30, rows[target].y + rows[target].height / 2], '[data-row-id]', '[data-row-id].drop-target');
    await expectRows(beside, `the ${kind} block beside another`);
    await a.screenshot(`notebook-dragged-beside-${kind.toLowerCase()}`);

    // Below the last row.
    const below = belowLast(beside, id);
    await drag(handle(id), (rows) => [rows[0].x + 40, rows[rows.length - 1].bottom + 8], '[data-row-id]', '.insert-line');
    await expectRows(below, `the ${kind} block in a row of its own`);
  }
  await a.screenshot('notebook-dragged-below');
  expect(await a.pageText()).not.toContain('An error occurred');
});
