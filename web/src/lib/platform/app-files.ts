// Text files under the application-data directory, through the scoped
// file-system plug-in. Paths are relative to that directory.
import { pluginInvoke } from './index';

const baseDir = 'AppData';

export function writeAppDataTextFile(path: string, contents: string): Promise<void> {
  return pluginInvoke<void>('fs', 'write_text_file', { path, contents, baseDir });
}

export function readAppDataTextFile(path: string): Promise<string> {
  return pluginInvoke<string>('fs', 'read_text_file', { path, baseDir });
}

export function removeAppDataFile(path: string): Promise<void> {
  return pluginInvoke<void>('fs', 'remove', { path, baseDir });
}
