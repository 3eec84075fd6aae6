// Screenshots of an X display without a browser: `xwd` dumps the root window,
// this reads the dump into RGB pixels and writes it as a PNG.
import { execFileSync } from 'node:child_process';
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
