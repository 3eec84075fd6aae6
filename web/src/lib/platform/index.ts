// The one door to the native side: commands, plug-in calls and events.
// Relies on the bridge object the shell injects (see ./bridge.ts); looks it
// up on every call so a test can install a fake at any time.
import { getBridge, type BridgeEvent, type OsFacts } from './bridge';
import { unsendableReason } from './sendable';

export type { BridgeEvent, OsFacts } from './bridge';

export type UnlistenFn = () => void;

/** Invokes a named native command with one argument object. */
export function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  // Absent members are dropped so the native side reads them as null.
  const clean: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) {
    if (value !== undefined) clean[key] = value;
  }
  // Refused here: the web view would never answer such a call.
  const unsendable = unsendableReason(clean);
  if (unsendable) return Promise.reject(`Cannot send the arguments of ${name}: ${unsendable}`);
  try {
    return getBridge().invoke(name, clean) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

/** Invokes a command of a built-in plug-in ("plugin:<plugin>|<command>"). */
export function pluginInvoke<T = unknown>(
  plugin: string,
  command: string,
  args: Record<string, unknown> = {}
): Promise<T> {
  return invoke<T>(`plugin:${plugin}|${command}`, args);
}

/**
 * Listens to a native event. The returned promise resolves once the listener
 * is registered natively, so a caller that awaits it before invoking the
 * command that feeds the event cannot miss the first event.
 */
export async function listen<T = unknown>(
  event: string,
  handler: (event: BridgeEvent<T>) => void
): Promise<UnlistenFn> {
  const bridge = getBridge();
  const id = await bridge.listen(event, handler as (e: BridgeEvent) => void);
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    bridge.unlisten(event, id);
  };
}

/** Listens to the first occurrence of a native event only. */
export async function once<T = unknown>(
  event: string,
  handler: (event: BridgeEvent<T>) => void
): Promise<UnlistenFn> {
  let unlisten: UnlistenFn | undefined;
  let fired = false;
  unlisten = await listen<T>(event, (e) => {
    if (fired) return;
    fired = true;
    unlisten?.();
    handler(e);
  });
  // The event may have arrived before `listen` resolved.
  if (fired) unlisten();
  return unlisten;
}

/** Sends a page-to-native event. */
export async function emit(event: string, payload?: unknown): Promise<void> {
  const unsendable = unsendableReason(payload);
  if (unsendable) throw `Cannot send the event ${event}: ${unsendable}`;
  await getBridge().emit(event, payload);
}

/** OS facts handed over by the shell at page load (empty when absent). */
export function osFacts(): Partial<OsFacts> {
  try {
    return getBridge().os ?? {};
  } catch {
    return {};
  }
}
