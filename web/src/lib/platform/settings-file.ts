// A file of the settings-store plug-in: a JSON object of entries kept by the
// native side in the application-data directory. Changes are held in memory
// natively until `save` writes the file.
import { pluginInvoke } from './index';

export interface SettingsFile {
  readonly path: string;
  get<T = unknown>(key: string): Promise<T | undefined>;
  set(key: string, value: unknown): Promise<void>;
  delete(key: string): Promise<void>;
  clear(): Promise<void>;
  save(): Promise<void>;
}

export function settingsFile(path: string): SettingsFile {
  return {
    path,
    async get<T>(key: string) {
      const value = await pluginInvoke<T | null>('store', 'get', { path, key });
      return value === null ? undefined : value;
    },
    async set(key, value) {
      await pluginInvoke('store', 'set', { path, key, value });
    },
    async delete(key) {
      await pluginInvoke('store', 'delete', { path, key });
    },
    async clear() {
      await pluginInvoke('store', 'clear', { path });
    },
    async save() {
      await pluginInvoke('store', 'save', { path });
    }
  };
}
