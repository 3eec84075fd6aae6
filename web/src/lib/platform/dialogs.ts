// The system's open and save dialogs, modal to the main window.
import { pluginInvoke } from './index';

/** One chosen file or folder, or null when cancelled. */
export function openPathDialog(opts: { title?: string; directory?: boolean; defaultPath?: string } = {}): Promise<string | null> {
  return pluginInvoke<string | null>('dialog', 'open', { ...opts, multiple: false });
}

export function savePathDialog(opts: { title?: string; defaultPath?: string } = {}): Promise<string | null> {
  return pluginInvoke<string | null>('dialog', 'save', opts);
}
