// The workspace's tab strip in the real application with more tabs than fit:
// each new tab and "New" stay in view, and a click anywhere on a tab (its
// lower half too, where a scroll bar could lie) selects it, with the X
// server's own pointer.
import { afterAll, beforeAll, expect, it } from 'vitest';
import { AppSession, Key, button, inDialog } from './app-session';
import { clickAt } from './real-pointer';

let app: AppSession | undefined;

beforeAll(async () => {
  app = await AppSession.start('tab-strip');
});

afterAll(async () => {
  await app?.end();
});

/** Whether the selected tab lies wholly within the strip and "New" wholly within the window. */
const inView = () =>
  app!.run(`const list = document.querySelector('[role=tablist]').getBoundingClientRect();
    const tab = document.querySelector('[role=tab][aria-selected=true]')?.getBoundingClientRect();
    const add = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'New').getBoundingClientRect();
    return { tabs: document.querySelectorAll('[role=tab]').length, selected: !!tab && tab.left >= list.left - 1 && tab.right <= list.right + 1,
      add: add.left >= 0 && add.right <= window.innerWidth }`) as Promise<{ tabs: number; selected: boolean; add: boolean }>;

it('keeps each new tab and "New" in view, and a click low on a tab selects it', async () => {
  const a = app!;
  await a.click(button('Add workspace'));
  await a.type(inDialog('//input'), 'Tabs');
  await a.click(inDialog(button('Create workspace')));
  // Clicked again while the menu stays shut: a click during the closing dialog's animation can miss.
  const newConsole = "//*[@role='menuitem'][starts-with(normalize-space(), 'New SQL console')]";
  await a.clickUntil(button('New'), newConsole);
  await a.click(newConsole);
  for (let n = 2; n <= 12; n++) {
    await a.waitFor(`tab ${n - 1}`, async () => (await inView()).tabs === n - 1, 10_000);
    await a.keys(Key.control + 't');
  }
  await a.waitFor('the twelfth tab', async () => (await inView()).tabs === 12, 10_000);
  expect(await inView()).toEqual({ tabs: 12, selected: true, add: true });
  expect(await a.run("const l = document.querySelector('[role=tablist]'); return l.scrollWidth > l.clientWidth")).toBe(true);
  await a.screenshot('tab-strip-twelve-tabs');

  // A tab wholly in view that is not selected, clicked 4 px above its bottom edge.
  const [id, x, y] = (await a.run(`const list = document.querySelector('[role=tablist]').getBoundingClientRect();
    const tab = [...document.querySelectorAll('[role=tab]')].reverse().find((t) => {
      const r = t.getBoundingClientRect();
      return t.getAttribute('aria-selected') !== 'true' && r.left >= list.left && r.right <= list.right;
    });
    const r = tab.getBoundingClientRect();
    return [tab.dataset.tabId, r.left + 14, r.bottom - 4];`)) as [string, number, number];
  await clickAt(a, x, y);
  await a.waitFor('the clicked tab selected', async () => a.run(`return document.querySelector('[role=tab][aria-selected=true]')?.dataset.tabId === ${JSON.stringify(id)}`), 10_000);
  expect((await inView()).selected).toBe(true);
});
