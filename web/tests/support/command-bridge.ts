// The real native command surface for tests in the page's terms: the
// project's command bridge program (the app's set-up step and commands over
// standard input and output) as `window.__VELTRANE__`. Each bridge gets a
// fresh home with its own app.db, results and keyring entries; the keyring is
// the test services' secret service. Plug-in calls the page makes are
// answered here: resource paths below the bridge's folder and an in-memory
// clipboard.
import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { mkdtempSync, realpathSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import type { BridgeHandler, NativeBridge } from '$lib/platform/bridge';
import { keepEvents, keepLogsOf, keepText } from './session-record';

const webDir = resolve(fileURLToPath(new URL('../..', import.meta.url)));
const program = process.env.VELTRANE_COMMAND_BRIDGE ?? resolve(webDir, '../build/command-bridge/command_bridge');

export interface CommandBridge {
  bridge: NativeBridge;
  dataDir: string;
  /** The bridge's process id (its workers and kernels run below it). */
  pid: number;
  /** Every native event seen so far, in order. */
  events: { event: string; payload: unknown }[];
  /** What the bridge said of each line it could not read, in order. */
  refusals: string[];
  /** Sends one line as it stands, as a page whose message is not what JSON.stringify makes. */
  sendLine(line: string): void;
  stop(): Promise<void>;
}

export async function startCommandBridge(): Promise<CommandBridge> {
  if (!existsSync(program)) throw new Error(`${program} is missing: build the native side first`);
  const bus = process.env.DBUS_SESSION_BUS_ADDRESS;
  if (!bus) throw new Error('DBUS_SESSION_BUS_ADDRESS is not set: source the test services\' environment first');
  const home = mkdtempSync(join(tmpdir(), 'veltrane-bridge-'));
  const env = {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_STATE_HOME: join(home, 'state'),
    DBUS_SESSION_BUS_ADDRESS: bus
  };
  const child: ChildProcessWithoutNullStreams = spawn(program, [], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += String(d)));
  const pending = new Map<number, { resolve(v: unknown): void; reject(e: unknown): void }>();
  const listeners = new Map<number, { event: string; handler: BridgeHandler }>();
  const events: CommandBridge['events'] = [];
  const refusals: string[] = [];
  let nextId = 1;
  let clipboard = '';
  let ready!: () => void;
  const started = new Promise<void>((r) => (ready = r));
  const exited = new Promise<number | null>((r) => child.on('exit', (code) => r(code)));

  let logLines = '';
  createInterface({ input: child.stdout }).on('line', (line) => {
    // The set-up step's log lines share the output; only JSON objects are messages.
    if (!line.startsWith('{')) {
      logLines += `${line}\n`;
      return;
    }
    const m = JSON.parse(line) as {
      id?: number;
      ok?: boolean;
      value?: unknown;
      event?: string;
      payload?: unknown;
      ready?: boolean;
      refused?: string;
    };
    if (m.ready) return ready();
    if (m.refused !== undefined) return void refusals.push(m.refused);
    if (m.event !== undefined) {
      events.push({ event: m.event, payload: m.payload });
      for (const [id, l] of [...listeners]) if (l.event === m.event) l.handler({ event: m.event, id, payload: m.payload });
      return;
    }
    const waiting = m.id === undefined ? undefined : pending.get(m.id);
    if (!waiting) return;
    pending.delete(m.id!);
    if (m.ok) waiting.resolve(m.value);
    else waiting.reject(m.value);
  });
  void exited.then((code) => {
    for (const p of pending.values()) p.reject(`command bridge ended (${code}): ${stderr.slice(-2000)}`);
  });

  const send = (message: unknown) => child.stdin.write(`${JSON.stringify(message)}\n`);
  const folder = dirname(realpathSync(program));

  function plugin(name: string, args: Record<string, unknown>): unknown {
    switch (name) {
      case 'plugin:path|resolve_resource':
        return join(folder, String(args.path));
      case 'plugin:clipboard|write_text':
        clipboard = String(args.text);
        return null;
      case 'plugin:clipboard|read_text':
        return clipboard;
      default:
        throw `${name} is not answered by the command bridge`;
    }
  }

  const bridge: NativeBridge = {
    invoke(name, args = {}) {
      if (name.startsWith('plugin:')) {
        try {
          return Promise.resolve(plugin(name, args));
        } catch (e) {
          return Promise.reject(e);
        }
      }
      const id = nextId++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        send({ id, invoke: name, args });
      });
    },
    async listen(event, handler) {
      const id = nextId++;
      listeners.set(id, { event, handler });
      return id;
    },
    async once(event, handler) {
      const id = nextId++;
      listeners.set(id, {
        event,
        handler: (e) => {
          listeners.delete(id);
          handler(e);
        }
      });
      return id;
    },
    unlisten(_event, id) {
      listeners.delete(id);
    },
    emit(event, payload) {
      send({ emit: event, payload: payload ?? null });
    },
    os: { platform: 'linux', type: 'Linux', family: 'unix', arch: 'x86_64', version: '', locale: null, eol: '\n' },
    cli: { subcommand: null, smokeTest: false },
    app: {
      name: 'veltrane',
      version: '0.0.0',
      identifier: 'io.veltrane',
      dataDir: join(home, 'data', 'io.veltrane'),
      cacheDir: join(home, 'cache', 'io.veltrane'),
      tempDir: join(home, 'tmp')
    },
    windowLabel: 'main'
  };

  await Promise.race([
    started,
    exited.then((code) => {
      throw new Error(`command bridge ended at start (${code}): ${stderr.slice(-2000)}`);
    })
  ]);

  return {
    bridge,
    dataDir: bridge.app.dataDir,
    pid: child.pid!,
    events,
    refusals,
    sendLine: (line) => child.stdin.write(`${line}\n`),
    async stop() {
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), 10_000);
      await exited;
      clearTimeout(timer);
      keepEvents('command-bridge', events);
      keepText('command-bridge', logLines + stderr);
      keepLogsOf(home, 'command-bridge');
      rmSync(home, { recursive: true, force: true });
    }
  };
}
