// The record of a test session that the secret scan reads: when
// VELTRANE_TEST_RECORD_DIR names a directory, the tests of the real native
// side keep there the events they saw and the log files of the homes they
// remove, and the fixture secrets they declare. Without it nothing is kept.
import { appendFileSync, copyFileSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

let kept = 0;

function recordDir(): string | undefined {
  const dir = process.env.VELTRANE_TEST_RECORD_DIR;
  if (!dir) return undefined;
  mkdirSync(dir, { recursive: true });
  return dir;
}

const fileName = (name: string, suffix: string) => `${name}-${process.pid}-${++kept}${suffix}`;

/** A secret of a test fixture that no log or event may hold. */
export function declareSecret(secret: string) {
  const dir = recordDir();
  if (dir) appendFileSync(join(dir, `secrets-${process.pid}.txt`), `${secret}\n`);
}

/** Events as the page got them, one line each: the name, a tab, the payload's JSON. */
export function keepEvents(name: string, events: { event: string; payload: unknown }[]) {
  const dir = recordDir();
  if (!dir) return;
  writeFileSync(join(dir, fileName(name, '.events')), events.map((e) => `${e.event}\t${JSON.stringify(e.payload)}\n`).join(''));
}

/** Text a process wrote (its log lines on standard output or error). */
export function keepText(name: string, text: string) {
  const dir = recordDir();
  if (dir) writeFileSync(join(dir, fileName(name, '.log')), text);
}

/** Every log file below `home`, before the home is removed. */
export function keepLogsOf(home: string, name: string) {
  const dir = recordDir();
  if (!dir) return;
  let entries: string[] = [];
  try {
    entries = readdirSync(home, { recursive: true }) as string[];
  } catch {
    return;
  }
  for (const entry of entries) {
    if (!entry.endsWith('.log')) continue;
    try {
      copyFileSync(join(home, entry), join(dir, fileName(`${name}-${entry.slice(0, -4).replaceAll('/', '_')}`, '.log')));
    } catch {
      // a folder of that name, or a file gone meanwhile
    }
  }
}
