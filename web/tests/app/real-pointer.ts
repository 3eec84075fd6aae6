// The X server's own pointer on the app's window (xdotool), as a user's mouse
// acts on it: page points mapped to screen points, presses and clicks.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { need, sleep, type AppSession } from './app-session';
import { pageInWindow, windowGeometry, xdotool } from './x11-screen';

export const onDisplay = (...args: string[]) => xdotool(need('DISPLAY'), ...args);

/** The app's process: the one whose home is this session's. */
function appPid(app: AppSession): number {
  const pids = execFileSync('pgrep', ['-x', 'veltrane']).toString().trim().split('\n');
  // Another run's app may end between the listing and the read.
  const environOf = (p: string) => {
    try {
      return readFileSync(`/proc/${p}/environ`, 'utf8').split('\0');
    } catch {
      return [];
    }
  };
  const pid = pids.find((p) => environOf(p).includes(`HOME=${app.home}`));
  if (!pid) throw new Error('the app process is not found');
  return Number(pid);
}

/** Where the page's point (x, y) lies on the X screen: the app's window is the one that holds a page of its size. */
export async function onScreen(app: AppSession, x: number, y: number): Promise<[number, number]> {
  const [width, height] = (await app.run('return [window.innerWidth, window.innerHeight]')) as number[];
  for (const window of onDisplay('search', '--onlyvisible', '--pid', String(appPid(app))).split('\n')) {
    const page = pageInWindow(windowGeometry(need('DISPLAY'), window), { width, height });
    if (page) return [Math.round(page.left + x), Math.round(page.top + y)];
  }
  throw new Error('the app window is not found');
}

/** A left click at the page's point (x, y), then the pointer out of the way. */
export async function clickAt(app: AppSession, x: number, y: number) {
  const [sx, sy] = await onScreen(app, x, y);
  onDisplay('mousemove', String(sx), String(sy));
  await sleep(200);
  onDisplay('click', '1');
  onDisplay('mousemove', '0', '0');
}
