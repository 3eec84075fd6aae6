// The application's one window: size, position and the close request.
import { listen, pluginInvoke, type UnlistenFn } from './index';

/** Sets the inner size in logical pixels. */
export function setWindowSize(width: number, height: number): Promise<void> {
  return pluginInvoke<void>('window', 'set_size', { width, height });
}

export function centerWindow(): Promise<void> {
  return pluginInvoke<void>('window', 'center');
}

/** Closes the window for good, bypassing the close request. */
export function destroyWindow(): Promise<void> {
  return pluginInvoke<void>('window', 'destroy');
}

/**
 * While a handler is registered the shell does not close the window on the
 * user's request but raises this event; the handler decides.
 */
export function onCloseRequested(handler: () => void): Promise<UnlistenFn> {
  return listen('window://close-requested', () => handler());
}

/** Starts moving the window from the current pointer position. */
export function startDragging(): Promise<void> {
  return pluginInvoke<void>('window', 'start_dragging');
}
