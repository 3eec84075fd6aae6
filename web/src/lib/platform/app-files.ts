// Text files under the application-data directory, through the scoped
// file-system plug-in, which takes absolute paths only.
import { getBridge } from './bridge';
import { pluginInvoke } from './index';

function appDataPath(relative: string): string {
  const dir = getBridge().app?.dataDir;
  if (typeof dir !== 'string' || dir === '') throw new Error('The application-data directory is not known');
  return `${dir.replace(/\/+$/, '')}/${relative}`;
}

export async function writeAppDataTextFile(path: string, contents: string): Promise<void> {
  await pluginInvoke('fs', 'write_text_file', { path: appDataPath(path), contents });
}

export function readAppDataTextFile(path: string): Promise<string> {
  return pluginInvoke<string>('fs', 'read_text_file', { path: appDataPath(path) });
}

export async function removeAppDataFile(path: string): Promise<void> {
  await pluginInvoke('fs', 'remove', { path: appDataPath(path) });
}
