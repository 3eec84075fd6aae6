// Displays of a test's own and what is on them, without a browser: Xvfb with
// an optional window manager, screenshots (`xwd` dumps the root window, this
// reads the dump into RGB pixels and writes it as a PNG), and the pointer and
// window properties through xdotool and xprop.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { deflateSync, crc32 } from 'node:zlib';

export interface Rgb {
  width: number;
  height: number;
  /** 3 bytes per pixel, row by row. */
  pixels: Buffer;
}

/** Runs xdotool on `display`, as a user's keyboard and mouse act on it; its output trimmed. */
export function xdotool(display: string, ...args: string[]): string {
  return execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display } }).toString().trim();
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** An Xvfb display of its own, of `size` ("1280x1024" unless given), on the first free number from 120. */
export async function startXvfb(size = '1280x1024'): Promise<{ display: string; xvfb: ChildProcess }> {
  for (let n = 120; n < 200; n++) {
    if (existsSync(`/tmp/.X11-unix/X${n}`) || existsSync(`/tmp/.X${n}-lock`)) continue;
    const xvfb = spawn('Xvfb', [`:${n}`, '-screen', '0', `${size}x24`, '-nolisten', 'tcp'], { stdio: 'ignore' });
    for (let i = 0; i < 50; i++) {
      if (existsSync(`/tmp/.X11-unix/X${n}`)) return { display: `:${n}`, xvfb };
      if (xvfb.exitCode !== null) break;
      await sleep(100);
    }
    xvfb.kill('SIGKILL');
  }
  throw new Error('Could not start Xvfb');
}

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** An X window's place and size on the screen. */
export function windowGeometry(display: string, window: string): Box {
  const shell = Object.fromEntries(
    xdotool(display, 'getwindowgeometry', '--shell', window)
      .split('\n')
      .map((line) => line.split('='))
  );
  return { left: Number(shell.X), top: Number(shell.Y), width: Number(shell.WIDTH), height: Number(shell.HEIGHT) };
}

/**
 * Where a page of `size` lies in the app's X window `window`: the window has
 * no title bar but the page's, and GTK's own edges (resize borders) lie
 * evenly around it. Undefined when the window cannot be the page's.
 */
export function pageInWindow(window: Box, size: { width: number; height: number }): Box | undefined {
  const edge = (window.width - size.width) / 2;
  if (edge < 0 || window.height - size.height !== 2 * edge) return undefined;
  return { left: window.left + edge, top: window.top + edge, width: size.width, height: size.height };
}

/** Runs xprop on `display`; its output trimmed. */
export function xprop(display: string, ...args: string[]): string {
  return execFileSync('xprop', args, { env: { ...process.env, DISPLAY: display } }).toString().trim();
}

/**
 * A small window manager (openbox) on `display`, for tests that need one:
 * minimising, maximising and moving windows are the window manager's work.
 * Resolves once it has taken the display.
 */
export async function startWindowManager(display: string): Promise<ChildProcess> {
  const home = mkdtempSync(join(tmpdir(), 'veltrane-wm-'));
  const wm = spawn('openbox', ['--sm-disable'], {
    env: { PATH: process.env.PATH, HOME: home, XDG_CONFIG_HOME: join(home, 'config'), DISPLAY: display },
    stdio: ['ignore', 'pipe', 'pipe']
  });
  // What it says (on both streams), for the error should it not start; read
  // for as long as it runs, so that a full pipe never holds it up.
  let said = '';
  const hear = (chunk: Buffer) => {
    if (said.length < 4000) said += chunk.toString();
  };
  wm.stdout?.on('data', hear);
  wm.stderr?.on('data', hear);
  const closed = new Promise<void>((resolve) => wm.once('close', () => resolve()));
  wm.once('exit', () => rmSync(home, { recursive: true, force: true }));
  const deadline = Date.now() + 20_000;
  while (!/window id # 0x/.test(safely(() => xprop(display, '-root', '_NET_SUPPORTING_WM_CHECK')))) {
    const ended = wm.exitCode !== null || wm.signalCode !== null;
    if (ended || Date.now() > deadline) {
      wm.kill('SIGKILL');
      // Its last words arrive after its exit.
      await Promise.race([closed, sleep(1000)]);
      const how = ended ? `it ended (${wm.exitCode ?? wm.signalCode})` : 'it did not take the display within 20 s';
      throw new Error(`openbox did not start on ${display}: ${how}${said ? `; it said: ${said.trim()}` : ''}`);
    }
    await sleep(100);
  }
  return wm;
}

const safely = (run: () => string) => {
  try {
    return run();
  } catch {
    return '';
  }
};

export function grabScreen(display: string): Rgb {
  const dump = execFileSync('xwd', ['-root', '-silent', '-display', display], { maxBuffer: 64 << 20 });
  return readXwd(dump);
}

export function readXwd(buf: Buffer): Rgb {
  const u32 = (i: number) => buf.readUInt32BE(i * 4);
  const headerSize = u32(0);
  if (u32(1) !== 7) throw new Error('not an XWD version 7 dump');
  const [width, height, byteOrder, bitsPerPixel, bytesPerLine] = [u32(4), u32(5), u32(7), u32(11), u32(12)];
  const [redMask, greenMask, blueMask, ncolors] = [u32(14), u32(15), u32(16), u32(19)];
  if (bitsPerPixel !== 32 && bitsPerPixel !== 24) throw new Error(`unsupported depth ${bitsPerPixel}`);
  const start = headerSize + ncolors * 12;
  const shift = (mask: number) => Math.clz32(0) - Math.clz32(mask) - 8;
  const [rs, gs, bs] = [shift(redMask), shift(greenMask), shift(blueMask)];
  const bpp = bitsPerPixel / 8;
  const pixels = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const at = start + y * bytesPerLine + x * bpp;
      let v = 0;
      for (let b = 0; b < bpp; b++) v |= buf[at + b] << (8 * (byteOrder === 0 ? b : bpp - 1 - b));
      const o = (y * width + x) * 3;
      pixels[o] = ((v >>> 0) & redMask) >>> rs;
      pixels[o + 1] = ((v >>> 0) & greenMask) >>> gs;
      pixels[o + 2] = ((v >>> 0) & blueMask) >>> bs;
    }
  }
  return { width, height, pixels };
}

/** How many pixels lie within `tolerance` of a colour on every channel. */
export function countColour(img: Rgb, [r, g, b]: [number, number, number], tolerance = 12): number {
  let n = 0;
  for (let i = 0; i < img.pixels.length; i += 3) {
    if (
      Math.abs(img.pixels[i] - r) <= tolerance &&
      Math.abs(img.pixels[i + 1] - g) <= tolerance &&
      Math.abs(img.pixels[i + 2] - b) <= tolerance
    )
      n++;
  }
  return n;
}

export function toPng(img: Rgb): Buffer {
  const chunk = (type: string, data: Buffer) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body) >>> 0);
    return Buffer.concat([len, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(img.width, 0);
  ihdr.writeUInt32BE(img.height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8); // 8-bit RGB
  const rows = Buffer.alloc((img.width * 3 + 1) * img.height);
  for (let y = 0; y < img.height; y++) {
    img.pixels.copy(rows, y * (img.width * 3 + 1) + 1, y * img.width * 3, (y + 1) * img.width * 3);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(rows)),
    chunk('IEND', Buffer.alloc(0))
  ]);
}
