// The system's open, save and question dialogs, modal to the main window.
import { pluginInvoke } from './index';

/** One chosen file or folder, or null when cancelled. */
export function openPathDialog(opts: { title?: string; directory?: boolean; defaultPath?: string } = {}): Promise<string | null> {
  return pluginInvoke<string | null>('dialog', 'open', { ...opts, multiple: false });
}

export function savePathDialog(opts: { title?: string; defaultPath?: string } = {}): Promise<string | null> {
  return pluginInvoke<string | null>('dialog', 'save', opts);
}

/** A question in the system's dialog: true when the user confirmed. */
export function askDialog(message: string, opts: { title: string; kind?: 'info' | 'warning' | 'error'; okLabel?: string; cancelLabel?: string }): Promise<boolean> {
  return pluginInvoke<boolean>('dialog', 'ask', { message, ...opts });
}
