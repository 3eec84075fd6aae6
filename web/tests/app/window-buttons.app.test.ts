// The window's own title bar in the real application, on a display of its
// own with a window manager (openbox), driven by the pointer as a user's
// mouse does: no title bar but the page's, the three window buttons in the
// page's first 80 pixels, minimise, zoom, dragging and double-clicking the
// page's bar, and close on the main screen (the intro returns) and on the
// intro screen (the window closes).
import { afterAll, beforeAll, expect, it } from 'vitest';
import type { ChildProcess } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { AppSession, button, inDialog, stopChild, webDir } from './app-session';
import {
  grabScreen,
  pageInWindow,
  startWindowManager,
  startXvfb,
  toPng,
  windowGeometry,
  xdotool,
  xprop,
  type Box,
  type Rgb
} from './x11-screen';

let xvfb: ChildProcess | undefined;
let wm: ChildProcess | undefined;
let app: AppSession | undefined;
let display: string;
let win: string;

const x = (...args: string[]) => xdotool(display, ...args);
const session = () => {
  if (!app) throw new Error('the app is not started');
  return app;
};

const until = <T>(what: string, probe: () => T | undefined | null | false | Promise<T | undefined | null | false>, ms = 30_000) =>
  session().waitFor(what, async () => probe(), ms);

const geometry = () => windowGeometry(display, win);

/** The page's area on the screen. */
async function pageArea(): Promise<Box> {
  const [width, height] = (await session().run('return [window.innerWidth, window.innerHeight]')) as [number, number];
  const page = pageInWindow(geometry(), { width, height });
  if (!page) throw new Error(`the window ${JSON.stringify(geometry())} does not hold a page of ${width} x ${height}`);
  return page;
}

const pageSizeIs = (width: number, height: number) =>
  until(`the page at ${width} x ${height}`, async () => {
    const [w, h] = (await session().run('return [window.innerWidth, window.innerHeight]')) as [number, number];
    return w === width && h === height;
  });

const pixel = (shot: Rgb, px: number, py: number) => shot.pixels.subarray((py * shot.width + px) * 3, (py * shot.width + px) * 3 + 3);

interface Found {
  left: number;
  right: number;
  top: number;
  bottom: number;
}

/**
 * The window buttons as drawn: the runs of columns in the page's top-left
 * 80 x 40 pixels that hold an icon's pixels (far from the bar's own colour).
 */
function windowButtons(shot: Rgb, page: Box): Found[] {
  const [br, bg, bb] = pixel(shot, page.left + 2, page.top + 2);
  const ink = (px: number, py: number) => {
    const [r, g, b] = pixel(shot, px, py);
    return Math.abs(r - br) + Math.abs(g - bg) + Math.abs(b - bb) > 200;
  };
  const found: Found[] = [];
  let run: Found | undefined;
  for (let px = page.left; px < page.left + 80; px++) {
    let top = -1;
    let bottom = -1;
    for (let py = page.top; py < page.top + 40; py++) {
      if (!ink(px, py)) continue;
      if (top < 0) top = py;
      bottom = py;
    }
    if (top < 0) {
      run = undefined;
      continue;
    }
    if (!run) found.push((run = { left: px, right: px, top, bottom }));
    run.right = px;
    run.top = Math.min(run.top, top);
    run.bottom = Math.max(run.bottom, bottom);
  }
  return found;
}

const centre = (b: Found) => [Math.round((b.left + b.right) / 2), Math.round((b.top + b.bottom) / 2)] as const;

function keepShot(name: string, shot: Rgb) {
  mkdirSync(join(webDir, 'test-results'), { recursive: true });
  writeFileSync(join(webDir, 'test-results', `window-buttons-${name}.png`), toPng(shot));
}

/** Checks the buttons' places on the screen and returns them: close, minimise, zoom. */
async function placedButtons(shotName?: string): Promise<Found[]> {
  const page = await pageArea();
  // The first frames after a change of size may still be drawing.
  let shot: Rgb | undefined;
  const found = await until('three window buttons', () => {
    shot = grabScreen(display);
    // The page drawn across the whole window: its bar has one colour at both ends.
    if (!pixel(shot, page.left + 2, page.top + 3).equals(pixel(shot, page.left + page.width - 3, page.top + 3))) return undefined;
    const buttons = windowButtons(shot, page);
    if (buttons.length !== 3) return undefined;
    if (shotName) keepShot(shotName, shot);
    return buttons;
  }).catch((e) => {
    if (shot) keepShot('without-buttons', shot);
    throw e;
  });
  const [close, minimise, zoom] = found.map(centre);
  expect(Math.abs(zoom[0] - minimise[0] - (minimise[0] - close[0])), 'evenly spaced').toBeLessThanOrEqual(1);
  expect(found[0].left - page.left, 'the first button starts 14 pixels in').toBeGreaterThanOrEqual(14);
  expect(found[2].right - page.left, 'all inside the first 80 pixels').toBeLessThan(80);
  for (const b of found) expect(b.bottom - page.top, 'inside the 40-pixel bar').toBeLessThan(40);
  return found;
}

/** Clicks there, then takes the pointer off the buttons: a hovered one shows its tooltip over the bar. */
async function clickAt([px, py]: readonly [number, number]) {
  x('mousemove', '--sync', String(px), String(py));
  x('click', '1');
  x('mousemove', '--sync', '1270', '1010');
}

const netState = () => xprop(display, '-id', win, '_NET_WM_STATE');
const wmState = () => xprop(display, '-id', win, 'WM_STATE');
const isMaximised = () => /_NET_WM_STATE_MAXIMIZED_VERT.*_NET_WM_STATE_MAXIMIZED_HORZ|_NET_WM_STATE_MAXIMIZED_HORZ.*_NET_WM_STATE_MAXIMIZED_VERT/.test(netState());

beforeAll(async () => {
  ({ display, xvfb } = await startXvfb());
  wm = await startWindowManager(display);
  app = await AppSession.start('window-buttons', undefined, display);
  await session().waitForText('Welcome to Veltrane');
  win = await until('the window "Veltrane"', () => {
    try {
      return x('search', '--onlyvisible', '--name', '^Veltrane$').split('\n')[0];
    } catch {
      return undefined;
    }
  });
  await pageSizeIs(800, 650);
});

afterAll(async () => {
  await app?.end();
  await stopChild(wm);
  await stopChild(xvfb);
});

it('has no title bar but the page, with its own buttons in the page\'s first 80 pixels', async () => {
  expect(x('getwindowname', win)).toBe('Veltrane');
  // The window manager draws no frame around it.
  expect(xprop(display, '-id', win, '_NET_FRAME_EXTENTS')).toMatch(/= 0, 0, 0, 0$/);
  const page = await pageArea();
  expect(page.top - geometry().top, 'the page starts at the top edge, below GTK\'s resize edge only').toBeLessThan(10);
  const [close] = await placedButtons('intro');

  // Hovering a button shows its tooltip, a window of its own.
  const visible = () => x('search', '--onlyvisible', '--class', '').split('\n').length;
  const before = visible();
  x('mousemove', '--sync', String(centre(close)[0]), String(centre(close)[1]));
  await until('the tooltip of the close button', () => visible() > before);
  keepShot('intro-hover', grabScreen(display));
  x('mousemove', '--sync', '1270', '1010');
});

it('minimises with its minimise button', async () => {
  const [, minimise] = await placedButtons();
  await clickAt(centre(minimise));
  await until('the window iconified', () => /Iconic/.test(wmState()));
  x('windowactivate', win);
  await until('the window shown again', () => /Normal/.test(wmState()));
  await placedButtons();
});

it('zooms with its zoom button, and a second click restores it', async () => {
  const before = geometry();
  const [, , zoom] = await placedButtons();
  await clickAt(centre(zoom));
  await until('the window maximised', () => isMaximised() && geometry().width === 1280);
  const [, , zoomed] = await placedButtons();
  await clickAt(centre(zoomed));
  await until('the window restored', () => !isMaximised() && geometry().width === before.width);
  await pageSizeIs(800, 650);
});

it('moves when the page\'s title bar is dragged and zooms on a double click there', async () => {
  const page = await pageArea();
  const start = geometry();
  // A blank spot of the intro's bar, right of its centred title.
  const grip = [page.left + 650, page.top + 20] as const;
  x('mousemove', '--sync', String(grip[0]), String(grip[1]));
  x('mousedown', '1');
  try {
    await until('the window moving with the pointer', () => {
      x('mousemove_relative', '--sync', '--', '6', '4');
      return geometry().left > start.left + 20;
    });
  } finally {
    x('mouseup', '1');
  }
  const moved = geometry();
  expect(moved.top).toBeGreaterThan(start.top);
  expect([moved.width, moved.height]).toEqual([start.width, start.height]);

  const spot = await pageArea();
  x('mousemove', '--sync', String(spot.left + 650), String(spot.top + 20));
  x('click', '--repeat', '2', '--delay', '80', '1');
  await until('the window maximised by a double click', () => isMaximised());
  const zoomed = await pageArea();
  x('mousemove', '--sync', String(zoomed.left + 900), String(zoomed.top + 20));
  x('click', '--repeat', '2', '--delay', '80', '1');
  await until('the window restored by a double click', () => !isMaximised());
  await pageSizeIs(800, 650);
});

it('on the main screen, close leaves the workspace and the intro returns', async () => {
  const a = session();
  await a.click(button('Add workspace'));
  await a.type(inDialog('//input'), 'Window buttons');
  await a.click(inDialog(button('Create workspace')));
  await a.element("//button[@aria-label='Toggle sidebar']");
  await pageSizeIs(1200, 900);
  const [close, , zoom] = await placedButtons('main');
  const page = await pageArea();
  const sidebarLeft = Number(
    await a.run("return document.querySelector('[aria-label=\"Toggle sidebar\"]').getBoundingClientRect().left")
  );
  expect(sidebarLeft).toBeGreaterThanOrEqual(80);
  expect(zoom.right - page.left, 'the buttons end before the sidebar button').toBeLessThan(sidebarLeft);

  await clickAt(centre(close));
  await a.waitForText('Welcome to Veltrane');
  await pageSizeIs(800, 650);
  expect(wmState()).toMatch(/Normal/);
});

it('on the intro screen, close closes the window', async () => {
  const [close] = await placedButtons();
  await clickAt(centre(close));
  await until('the window gone', () => {
    try {
      return !x('search', '--name', '^Veltrane$').split('\n').includes(win);
    } catch {
      return true; // no window of that name is left
    }
  });
});
