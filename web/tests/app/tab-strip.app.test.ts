// The workspace's tab strip in the real application with more tabs than fit:
// each new tab and "New" stay in view, a click anywhere on a tab (its lower
// half too, where a scroll bar could lie) selects it, with the X server's own
// pointer, and at every window size the strip's arrows show that more tabs
// lie beyond it and reach the first and the last, none drawn under another
// element.
import { afterAll, beforeAll, expect, it } from 'vitest';
import { AppSession, Key, button, inDialog } from './app-session';
import { clickAt } from './real-pointer';
import { resizeWindow, windowSizes } from './window-size';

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

/**
 * The strip as drawn: each tab's part within the strip, and whether the
 * element drawn at that part's middle is the tab itself (not the sidebar or
 * an arrow over it); the arrows' states.
 */
const strip = () =>
  app!.run(`const list = document.querySelector('[role=tablist]').getBoundingClientRect();
    const arrow = (name) => { const b = document.querySelector('button[aria-label="' + name + '"]'); return b ? (b.disabled ? 'off' : 'on') : 'none'; };
    const tabs = [...document.querySelectorAll('[role=tab]')].map((t) => {
      const r = t.getBoundingClientRect();
      const left = Math.max(r.left, list.left), right = Math.min(r.right, list.right);
      if (right - left < 1) return 'hidden';
      const on = document.elementFromPoint((left + right) / 2, (r.top + r.bottom) / 2);
      if (!t.contains(on)) return 'under ' + (on?.className || on?.tagName);
      return r.left >= list.left - 0.5 && r.right <= list.right + 0.5 ? 'whole' : 'cut';
    });
    const selected = [...document.querySelectorAll('[role=tab]')].findIndex((t) => t.getAttribute('aria-selected') === 'true');
    return { tabs, selected, left: arrow('Scroll tabs left'), right: arrow('Scroll tabs right') };`) as Promise<{ tabs: string[]; selected: number; left: string; right: string }>;

it('shows the hidden tabs by its arrows at every window size and reaches the first and the last, never under another element', async () => {
  const a = app!;
  for (const [width, height] of windowSizes) {
    await resizeWindow(a, width, height);
    // The selected tab is in view, and an arrow says that more tabs lie beyond the strip.
    await a.waitFor(`the strip at ${width} x ${height}`, async () => {
      const s = await strip();
      return s.tabs[s.selected] === 'whole' && (s.left === 'on' || s.right === 'on');
    }, 10_000);
    await a.screenshot(`tab-strip-${width}x${height}`);
    let s = await strip();
    expect(s.tabs.filter((t) => t.startsWith('under'))).toEqual([]);

    // The left arrow, clicked with the pointer until it is off, brings the first tab wholly into view.
    while ((s = await strip()).left === 'on') {
      const [x, y] = (await a.run(`const r = document.querySelector('button[aria-label="Scroll tabs left"]').getBoundingClientRect();
        return [(r.left + r.right) / 2, (r.top + r.bottom) / 2];`)) as [number, number];
      await clickAt(a, x, y);
      await a.waitFor('the strip to settle', async () => JSON.stringify(await strip()) === JSON.stringify(await strip()), 5000);
    }
    expect(s.tabs[0]).toBe('whole');
    expect(s.right).toBe('on');
    expect(s.tabs.filter((t) => t.startsWith('under'))).toEqual([]);
    await a.screenshot(`tab-strip-${width}x${height}-start`);

    // And the right arrow back to the last.
    while ((s = await strip()).right === 'on') {
      await a.click("//button[@aria-label='Scroll tabs right']");
      await a.waitFor('the strip to settle', async () => JSON.stringify(await strip()) === JSON.stringify(await strip()), 5000);
    }
    expect(s.tabs[11]).toBe('whole');
    expect(s.left).toBe('on');
    expect(s.tabs.filter((t) => t.startsWith('under'))).toEqual([]);
    await a.screenshot(`tab-strip-${width}x${height}-end`);
  }
});
