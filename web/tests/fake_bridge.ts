// A stand-in for the native bridge the shell injects (window.__VELTRANE__),
// speaking the same contract (src/shell/bridge_contract.json, checked by
// tests/unit/bridge-contract.test.ts): invoke answers or rejects, listen and
// once resolve with an id, events reach handlers as {event, id, payload}, and
// the facts os, cli and app have exactly the native members. Every call is logged
// in order so tests can check what was registered before what was invoked.
// Only type imports: the browser tests transpile this file and inject it into
// the page as a plain script, and transpiling erases them.

import type { BridgeHandler, CliFacts, NativeBridge, OsFacts } from '../src/lib/platform/bridge';

export type FakeHandler = (args: Record<string, unknown>, fake: FakeBridge) => unknown;

export interface FakeCall {
  kind: 'invoke' | 'listen' | 'unlisten' | 'emit';
  name: string;
  args?: unknown;
}

export interface FakeBridgeOptions {
  /** Command (or "plugin:<p>|<cmd>") answers; a thrown value becomes the rejection. */
  handlers?: Record<string, FakeHandler>;
  /** Initial settings-store files: file name -> object of entries. */
  storeFiles?: Record<string, Record<string, unknown>>;
  /** Members replacing the default OS facts. */
  os?: Partial<OsFacts>;
  cli?: CliFacts;
  appVersion?: string;
}

export interface FakeBridge extends NativeBridge {
  emit(event: string, payload?: unknown): Promise<void>;
  // Test side:
  calls: FakeCall[];
  handlers: Record<string, FakeHandler>;
  storeFiles: Record<string, Record<string, unknown>>;
  savedStoreFiles: Record<string, Record<string, unknown>>;
  files: Record<string, string>;
  clipboard: string;
  /** Delivers a native event to every current listener of that name. */
  emitNative(event: string, payload?: unknown): void;
  listenerCount(event: string): number;
}

export function createFakeBridge(options: FakeBridgeOptions = {}): FakeBridge {
  const listeners = new Map<string, Map<number, { handler: BridgeHandler; once: boolean }>>();
  let nextId = 1;
  const clone = (v: unknown) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

  const fake: FakeBridge = {
    calls: [],
    handlers: {},
    storeFiles: clone(options.storeFiles ?? {}) as Record<string, Record<string, unknown>>,
    savedStoreFiles: {},
    files: {},
    clipboard: '',
    os: {
      platform: 'linux',
      type: 'linux',
      family: 'unix',
      arch: 'x86_64',
      version: '6.1.0',
      locale: 'en-US',
      eol: '\n',
      ...options.os
    },
    cli: options.cli ?? { subcommand: null, smokeTest: false },
    app: {
      name: 'Veltrane',
      version: options.appVersion ?? '0.0.0-test',
      identifier: 'io.veltrane',
      dataDir: '/fake/data',
      cacheDir: '/fake/cache',
      tempDir: '/fake/tmp'
    },
    windowLabel: 'main',

    invoke(name, args = {}) {
      // Round-trip through JSON like the real bridge does.
      const sent = clone(args) as Record<string, unknown>;
      fake.calls.push({ kind: 'invoke', name, args: sent });
      const handler = fake.handlers[name];
      return new Promise((resolve, reject) => {
        // Answer asynchronously, as the native side does.
        queueMicrotask(() => {
          if (!handler) {
            reject(`Command ${name} not found`);
            return;
          }
          try {
            Promise.resolve(handler(sent ?? {}, fake)).then(
              (v) => resolve(clone(v) ?? null),
              (e) => reject(e)
            );
          } catch (e) {
            reject(e);
          }
        });
      });
    },

    listen(event, handler) {
      return addListener(event, handler, false);
    },

    once(event, handler) {
      return addListener(event, handler, true);
    },

    unlisten(event, id) {
      fake.calls.push({ kind: 'unlisten', name: event });
      listeners.get(event)?.delete(id);
    },

    emit(event, payload) {
      fake.calls.push({ kind: 'emit', name: event, args: clone(payload) });
      return Promise.resolve();
    },

    emitNative(event, payload) {
      const map = listeners.get(event);
      if (!map) return;
      for (const [id, l] of [...map]) {
        if (l.once) fake.unlisten(event, id);
        l.handler({ event, id, payload: clone(payload) });
      }
    },

    listenerCount(event) {
      return listeners.get(event)?.size ?? 0;
    }
  };

  function addListener(event: string, handler: BridgeHandler, once: boolean): Promise<number> {
    const id = nextId++;
    fake.calls.push({ kind: 'listen', name: event });
    let map = listeners.get(event);
    if (!map) listeners.set(event, (map = new Map()));
    map.set(id, { handler, once });
    return Promise.resolve(id);
  }

  const storeFile = (args: Record<string, unknown>) => {
    const path = String(args.path);
    return (fake.storeFiles[path] ??= {});
  };
  const defaults: Record<string, FakeHandler> = {
    'plugin:store|load': (a) => (storeFile(a), null),
    'plugin:store|get': (a) => {
      const file = storeFile(a);
      const key = String(a.key);
      return key in file ? [file[key], true] : [null, false];
    },
    'plugin:store|set': (a) => {
      storeFile(a)[String(a.key)] = a.value;
      return null;
    },
    'plugin:store|delete': (a) => {
      const file = storeFile(a);
      const existed = String(a.key) in file;
      delete file[String(a.key)];
      return existed;
    },
    'plugin:store|clear': (a) => {
      fake.storeFiles[String(a.path)] = {};
      return null;
    },
    'plugin:store|save': (a) => {
      fake.savedStoreFiles[String(a.path)] = clone(storeFile(a)) as Record<string, unknown>;
      return null;
    },
    'plugin:clipboard|write_text': (a) => {
      fake.clipboard = String(a.text);
      return null;
    },
    'plugin:clipboard|read_text': () => fake.clipboard,
    'plugin:fs|write_text_file': (a) => {
      fake.files[String(a.path)] = String(a.contents);
      return null;
    },
    'plugin:fs|read_text_file': (a) => {
      const path = String(a.path);
      if (!(path in fake.files)) throw `No such file or directory: ${path}`;
      return fake.files[path];
    },
    'plugin:fs|remove': (a) => {
      const path = String(a.path);
      if (!(path in fake.files)) throw `No such file or directory: ${path}`;
      delete fake.files[path];
      return null;
    },
    'plugin:app|version': () => fake.app.version,
    'plugin:window|set_size': () => null,
    'plugin:window|center': () => null,
    'plugin:window|destroy': () => null,
    'plugin:shell|open': () => null
  };
  Object.assign(fake.handlers, defaults, options.handlers ?? {});
  return fake;
}

/** Installs a fake as the page's native bridge and returns it. */
export function installFakeBridge(target: { __VELTRANE__?: unknown }, options: FakeBridgeOptions = {}): FakeBridge {
  const fake = createFakeBridge(options);
  target.__VELTRANE__ = fake;
  return fake;
}
