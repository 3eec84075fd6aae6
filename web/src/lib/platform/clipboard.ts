// Text clipboard through the native clipboard plug-in.
import { pluginInvoke } from './index';

export function writeClipboardText(text: string): Promise<void> {
  return pluginInvoke<void>('clipboard', 'write_text', { text });
}

export async function readClipboardText(): Promise<string> {
  return (await pluginInvoke<string | null>('clipboard', 'read_text')) ?? '';
}
