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

/** Facts about the OS the shell hands over at page load. */
export interface OsFacts {
  arch?: string;
  type?: string;
  version?: string;
  family?: string;
  platform?: string;
  locale?: string | null;
  [key: string]: unknown;
}

export interface NativeBridge {
  /** Resolves with the command's JSON result, rejects with its error value. */
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Registers a handler for a native event; resolves with the listener id. */
  listen(event: string, handler: BridgeHandler): Promise<number>;
  unlisten(event: string, id: number): void;
  /** Page-to-native event. */
  emit(event: string, payload?: unknown): Promise<void> | void;
  os?: OsFacts;
  cli?: unknown;
  app?: { version?: string; name?: string; identifier?: string; dataDir?: string; cacheDir?: string; [key: string]: unknown };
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
