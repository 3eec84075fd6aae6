// Application facts from the shell: version, and opening addresses outside.
import { getBridge } from './bridge';
import { pluginInvoke } from './index';

export async function appVersion(): Promise<string> {
  const injected = getBridge().app?.version;
  if (typeof injected === 'string') return injected;
  return pluginInvoke<string>('app', 'version');
}

/** Opens an http(s) or mailto address in the system's handler. */
export function openExternal(url: string): Promise<void> {
  return pluginInvoke<void>('shell', 'open', { path: url });
}

/** The application's data and cache directories, as the shell hands them over at page load. */
export function appDirectories(): { dataDir: string; cacheDir: string } {
  const app = getBridge().app;
  const dataDir = app?.dataDir;
  const cacheDir = app?.cacheDir;
  if (typeof dataDir !== 'string' || dataDir === '' || typeof cacheDir !== 'string' || cacheDir === '') {
    throw new Error('The application directories are not known');
  }
  return { dataDir: dataDir.replace(/\/+$/, ''), cacheDir: cacheDir.replace(/\/+$/, '') };
}
