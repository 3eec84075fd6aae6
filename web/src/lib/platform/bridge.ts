// Shape of the object the native shell injects into the page before any
// script runs. Only the platform module reads it; everything else goes
// through the functions in ./index.ts so tests can swap in a fake.

/** What a native event handler receives. */
export interface BridgeEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type BridgeHandler = (event: BridgeEvent) => void;

// The members and facts follow the bridge contract the native side keeps
// (src/shell/bridge_contract.json).

/** Facts about the OS the shell hands over at page load. */
export interface OsFacts {
  platform: string;
  type: string;
  family: string;
  arch: string;
  version: string;
  locale: string | null;
  eol: string;
}

/** The parsed command line: normal mode, or the subcommand "run" with its flag. */
export interface CliFacts {
  subcommand: string | null;
  smokeTest: boolean;
}

export interface AppFacts {
  name: string;
  version: string;
  identifier: string;
  /** The application-data and application-cache directories. */
  dataDir: string;
  cacheDir: string;
  /** A private (0700) directory of this run, removed at exit. */
  tempDir: string;
}

export interface NativeBridge {
  /** Resolves with the command's JSON result, rejects with its error value. */
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Registers a handler for a native event; resolves with the listener id. */
  listen(event: string, handler: BridgeHandler): Promise<number>;
  /** As listen; the listener is removed before its first event is handled. */
  once(event: string, handler: BridgeHandler): Promise<number>;
  unlisten(event: string, id: number): void;
  /** Page-to-native event. */
  emit(event: string, payload?: unknown): Promise<void> | void;
  os: OsFacts;
  cli: CliFacts;
  app: AppFacts;
  windowLabel: string;
}

declare global {
  interface Window {
    __VELTRANE__?: NativeBridge;
  }
}

export class BridgeMissingError extends Error {
  constructor() {
    super('The native bridge is not available in this page');
    this.name = 'BridgeMissingError';
  }
}

export function getBridge(): NativeBridge {
  const bridge = typeof window !== 'undefined' ? window.__VELTRANE__ : undefined;
  if (!bridge) throw new BridgeMissingError();
  return bridge;
}
