// The window on screens of the sizes users have, in the real application with
// a window manager (openbox): the intro screen and an opened workspace each
// lie wholly on the screen, centred in it, at their own size where it fits
// and at the screen's size where it does not.
import { afterEach, it } from 'vitest';
import type { ChildProcess } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { AppSession, button, inDialog, sleep, stopChild, webDir } from './app-session';
import { grabScreen, startWindowManager, startXvfb, toPng, windowGeometry, xdotool, type Box } from './x11-screen';

let started: { app?: AppSession; wm?: ChildProcess; xvfb?: ChildProcess } = {};

afterEach(async () => {
  await started.app?.end();
  await stopChild(started.wm);
  await stopChild(started.xvfb);
  started = {};
});

it.each([
  [1600, 1000],
  [1024, 768],
  [800, 600]
])('on a %i x %i screen both screens lie wholly on it, centred', async (width, height) => {
  const { display, xvfb } = await startXvfb(`${width}x${height}`);
  started.xvfb = xvfb;
  started.wm = await startWindowManager(display);
  const app = (started.app = await AppSession.start('window-size', undefined, display));
  const win = await app.waitFor('the window "Veltrane"', async () => {
    try {
      return xdotool(display, 'search', '--onlyvisible', '--name', '^Veltrane$').split('\n')[0];
    } catch {
      return undefined;
    }
  }, 30_000);
  const keepShot = (name: string) => {
    mkdirSync(join(webDir, 'test-results'), { recursive: true });
    writeFileSync(join(webDir, 'test-results', `window-size-${width}x${height}-${name}.png`), toPng(grabScreen(display)));
  };

  /** Waits until the page has its size (or the screen's) and the window lies centred on the screen. */
  const settled = async (name: string, wanted: { width: number; height: number }) => {
    let last: { window: Box; page: number[] } | undefined;
    const fits = (w: Box, page: number[]) => {
      const inside = w.left >= 0 && w.top >= 0 && w.left + w.width <= width && w.top + w.height <= height;
      const centred = Math.abs(w.left + w.width / 2 - width / 2) <= 2 && Math.abs(w.top + w.height / 2 - height / 2) <= 2;
      // The page's own size, or all the room the screen leaves it.
      const sized = (want: number, got: number, room: number) => got === want || (got < want && room <= got + 20);
      return inside && centred && sized(wanted.width, page[0], width) && sized(wanted.height, page[1], height);
    };
    await app
      .waitFor(`the ${name} screen centred on the screen`, async () => {
        const page = (await app.run('return [window.innerWidth, window.innerHeight]')) as number[];
        last = { window: windowGeometry(display, win), page };
        return fits(last.window, page);
      }, 30_000)
      .catch((e) => {
        keepShot(`${name}-failed`);
        throw new Error(`${(e as Error).message.split('\n')[0]}; last seen: ${JSON.stringify(last)}`);
      });
    // For the eye only: the screen may show the frame before last for a moment.
    await sleep(1000);
    keepShot(name);
  };

  await app.waitForText('Welcome to Veltrane');
  await settled('intro', { width: 800, height: 650 });
  await app.click(button('Add workspace'));
  await app.type(inDialog('//input'), 'Sizes');
  await app.click(inDialog(button('Create workspace')));
  await app.element("//button[@aria-label='Toggle sidebar']");
  await settled('main', { width: 1200, height: 900 });
});
