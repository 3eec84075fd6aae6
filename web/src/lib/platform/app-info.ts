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
