// The import catalogue in the real application, on screens of two sizes: the
// grid shows every tile's logo from its first frame, and no tile of the
// right-hand column lies under the dialog's scroll bar (WebKitGTK's overlay
// scroll bar is drawn over the content).
import { afterEach, expect, it } from 'vitest';
import type { ChildProcess } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { AppSession, sleep, stopChild, webDir } from './app-session';
import { grabScreen, pageInWindow, startXvfb, toPng, windowGeometry, xdotool } from './x11-screen';
import { catalogueTestsSkipped } from '../../etl-catalogue';

let started: { app?: AppSession; xvfb?: ChildProcess } = {};

afterEach(async () => {
  await started.app?.end();
  await stopChild(started.xvfb);
  started = {};
});

// WebKitGTK's overlay scroll bar, at its widest (under the pointer).
const overlayScrollbarWidth = 13;

interface FirstFrame {
  tiles: number;
  logos: number;
  undrawn: string[];
  /** Room between the right-hand column's tiles and the scroll area's right edge, in pixels. */
  room: number;
  scrolls: boolean;
}

it.skipIf(catalogueTestsSkipped()).each([
  [1600, 1000],
  [1024, 768]
])('on a %i x %i screen the catalogue shows every logo at once, clear of the scroll bar', async (width, height) => {
  const { display, xvfb } = await startXvfb(`${width}x${height}`);
  started.xvfb = xvfb;
  const a = (started.app = await AppSession.start('import-catalogue', undefined, display));
  await a.addChdb('Imports', 'Warehouse');
  await a.element("//button[@aria-label='New sync']");

  // Looks at the grid in the first frame that draws it.
  await a.run(`window.__catalogueFrame = undefined;
    const look = (grid) => {
      const tiles = [...grid.querySelectorAll('.etl-source')];
      const images = [...grid.querySelectorAll('img')];
      let area = grid.parentElement;
      while (area && getComputedStyle(area).overflowY !== 'auto') area = area.parentElement;
      const box = area.getBoundingClientRect();
      const right = Math.max(...tiles.map((t) => t.getBoundingClientRect().right));
      window.__catalogueFrame = { tiles: tiles.length, logos: images.length,
        undrawn: images.filter((i) => !i.complete || i.naturalWidth === 0).map((i) => i.closest('.etl-source').innerText),
        room: Math.round(box.left + area.clientLeft + area.clientWidth - right), scrolls: area.scrollHeight > area.clientHeight };
    };
    const seen = new MutationObserver(() => {
      const grid = document.querySelector('.etl-overview');
      if (!grid) return;
      seen.disconnect();
      requestAnimationFrame(() => look(grid));
    });
    seen.observe(document.body, { childList: true, subtree: true });`);
  await a.clickUntil("//button[@aria-label='New sync']", "//*[normalize-space()='Set up a new Sync']");
  const frame = (await a.waitFor('the catalogue grid drawn', async () => a.run('return window.__catalogueFrame') as Promise<FirstFrame | undefined>, 60_000));

  // The overlay scroll bar at its widest: the pointer on it.
  const [x, y] = (await a.run(`let area = document.querySelector('.etl-overview').parentElement;
    while (getComputedStyle(area).overflowY !== 'auto') area = area.parentElement;
    const r = area.getBoundingClientRect();
    return [Math.round(r.right - 3), Math.round(r.top + 30)]`)) as [number, number];
  const [pageWidth, pageHeight] = (await a.run('return [window.innerWidth, window.innerHeight]')) as number[];
  const win = xdotool(display, 'search', '--onlyvisible', '--name', '^Veltrane$').split('\n')[0];
  const page = pageInWindow(windowGeometry(display, win), { width: pageWidth, height: pageHeight })!;
  xdotool(display, 'mousemove', '--sync', String(page.left + x), String(page.top + y));
  await sleep(2000);
  mkdirSync(join(webDir, 'test-results'), { recursive: true });
  writeFileSync(join(webDir, 'test-results', `import-catalogue-${width}x${height}.png`), toPng(grabScreen(display)));

  expect(frame.tiles).toBeGreaterThan(250);
  // The seven rows without a logo show the cloud symbol.
  expect(frame.logos).toBe(frame.tiles - 7);
  expect(frame.undrawn, 'tiles whose logo is not drawn in the first frame').toEqual([]);
  expect(frame.scrolls).toBe(true);
  expect(frame.room, 'room for the overlay scroll bar right of the last column').toBeGreaterThanOrEqual(overlayScrollbarWidth);
});
