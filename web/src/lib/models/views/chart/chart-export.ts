// Saving a drawn chart as a PNG file: the bytes go through the file plug-in's
// binary write, never through the text-only file command.
import { showErrorModal } from '../../global-modals';
import { showToast } from '../../toasts';
import { pluginInvoke } from '../../../platform';
import { savePathDialog } from '../../../platform/dialogs';
import { errorText } from '$lib/models/helpers';

/** The base64 payload of a "data:image/png;base64,..." URL. */
export function pngDataUrlToBase64(dataUrl: string): string {
  const marker = ';base64,';
  const at = dataUrl.indexOf(marker);
  if (!dataUrl.startsWith('data:image/png') || at < 0) throw new Error('The chart image is not a PNG');
  return dataUrl.slice(at + marker.length);
}

/** Asks where to save, writes the image, and tells the outcome; a cancelled dialog does nothing. */
export async function saveChartPng(dataUrl: string, defaultPath: string): Promise<void> {
  const path = await savePathDialog({ title: 'Save chart', defaultPath });
  if (!path) return;
  try {
    await pluginInvoke('fs', 'write_file', { path, data: pngDataUrlToBase64(dataUrl) });
    showToast('success', 'Chart saved');
  } catch (e) {
    showErrorModal(errorText(e));
  }
}
