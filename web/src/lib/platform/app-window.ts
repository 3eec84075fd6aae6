// The application's one window: size, position and the close request.
import { listen, pluginInvoke, type UnlistenFn } from './index';

/** Sets the inner size in logical pixels. */
export function setWindowSize(width: number, height: number): Promise<void> {
  return pluginInvoke<void>('window', 'set_size', { width, height });
}

/**
 * The wanted window size where the monitor's work area holds it, otherwise
 * shrunk to that area, so no part of the window starts off-screen. An
 * unknown area (zero) leaves the wanted size.
 */
export function fittedWindowSize(
  wanted: { width: number; height: number },
  workArea: { width: number; height: number }
): { width: number; height: number } {
  const fit = (want: number, room: number) => (room > 0 ? Math.min(want, room) : want);
  return { width: fit(wanted.width, workArea.width), height: fit(wanted.height, workArea.height) };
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

/** Maximises the window, or restores a maximised one. */
export function toggleMaximize(): Promise<void> {
  return pluginInvoke<void>('window', 'toggle_maximize');
}

/** Starts moving the window from the current pointer position. */
export function startDragging(): Promise<void> {
  return pluginInvoke<void>('window', 'start_dragging');
}
