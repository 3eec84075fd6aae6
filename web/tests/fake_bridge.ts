// A stand-in for the native bridge the shell injects (window.__VELTRANE__),
// speaking the same contract: invoke answers or rejects, listen resolves with
// an id, events reach handlers as {event, id, payload}. Every call is logged
// in order so tests can check what was registered before what was invoked.
// Kept free of imports: the browser tests transpile this file and inject it
// into the page as a plain script.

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
  os?: Record<string, unknown>;
  appVersion?: string;
}

export interface FakeBridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: { event: string; id: number; payload: unknown }) => void): Promise<number>;
  unlisten(event: string, id: number): void;
  emit(event: string, payload?: unknown): Promise<void>;
  os: Record<string, unknown>;
  cli: unknown;
  app: { version: string; name: string; dataDir: string; cacheDir: string; tempDir: string };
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
  const listeners = new Map<string, Map<number, (e: { event: string; id: number; payload: unknown }) => void>>();
  let nextId = 1;
  const clone = (v: unknown) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

  const fake: FakeBridge = {
    calls: [],
    handlers: {},
    storeFiles: clone(options.storeFiles ?? {}) as Record<string, Record<string, unknown>>,
    savedStoreFiles: {},
    files: {},
    clipboard: '',
    os: options.os ?? { arch: 'x86_64', type: 'linux', version: '12', family: 'unix', platform: 'linux' },
    cli: { args: {}, subcommand: null },
    app: { version: options.appVersion ?? '0.0.0-test', name: 'Veltrane', dataDir: '/fake/data', cacheDir: '/fake/cache', tempDir: '/fake/tmp' },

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
      const id = nextId++;
      fake.calls.push({ kind: 'listen', name: event });
      let map = listeners.get(event);
      if (!map) listeners.set(event, (map = new Map()));
      map.set(id, handler);
      return Promise.resolve(id);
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
      for (const [id, handler] of [...map]) handler({ event, id, payload: clone(payload) });
    },

    listenerCount(event) {
      return listeners.get(event)?.size ?? 0;
    }
  };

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
