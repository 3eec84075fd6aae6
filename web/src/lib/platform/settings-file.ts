// A file of the settings-store plug-in: a JSON object of entries kept by the
// native side in the application-data directory. Changes are held in memory
// natively until `save` writes the file.
import { pluginInvoke } from './index';

export interface SettingsFile {
  readonly path: string;
  /** Reads the file if it is not loaded yet; a missing file is an empty store. */
  load(): Promise<void>;
  get<T = unknown>(key: string): Promise<T | undefined>;
  set(key: string, value: unknown): Promise<void>;
  delete(key: string): Promise<void>;
  clear(): Promise<void>;
  save(): Promise<void>;
}

export function settingsFile(path: string): SettingsFile {
  return {
    path,
    async load() {
      await pluginInvoke('store', 'load', { path });
    },
    async get<T>(key: string) {
      const [value, found] = await pluginInvoke<[T | null, boolean]>('store', 'get', { path, key });
      return found ? (value as T) : undefined;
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
