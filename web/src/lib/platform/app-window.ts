// The application's one window: size, position and the close request.
import { listen, pluginInvoke, type UnlistenFn } from './index';

/** Sets the inner size in logical pixels; the shell shrinks it to what the monitor's work area holds. */
export function setWindowSize(width: number, height: number): Promise<void> {
  return pluginInvoke<void>('window', 'set_size', { width, height });
}

/** Centres the window in the work area once the size last set has taken effect. */
export function centerWindow(): Promise<void> {
  return pluginInvoke<void>('window', 'center');
}

/** A screen's window size, centred where it fits. */
export function showWindowAtSize(width: number, height: number): Promise<void> {
  return setWindowSize(width, height).then(() => centerWindow());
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

/** Maximises the window, or restores a maximised one. */
export function toggleMaximize(): Promise<void> {
  return pluginInvoke<void>('window', 'toggle_maximize');
}

/** Starts moving the window from the current pointer position. */
export function startDragging(): Promise<void> {
  return pluginInvoke<void>('window', 'start_dragging');
}
