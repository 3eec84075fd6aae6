// A store kept in a file of the settings-store plug-in. The whole value sits
// under the key "data"; every change is saved at once.
import { writable, type Readable } from 'svelte/store';
import { settingsFile } from '$lib/platform/settings-file';

export interface PersistedWritable<T> extends Readable<T> {
  set(data: T): Promise<void>;
  update(fn: (data: T) => T): Promise<void>;
  delete(): Promise<void>;
  readonly value: T;
}

export type PersistedWritableFactory = <T>(initialData: T, fileName: string) => Promise<PersistedWritable<T>>;

const dataKey = 'data';

function isEmpty(value: unknown) {
  return (
    value === undefined ||
    value === null ||
    (typeof value === 'object' && !Array.isArray(value) && Object.keys(value as object).length === 0)
  );
}

export const filesystemWritable: PersistedWritableFactory = async <T>(initialData: T, fileName: string) => {
  const file = settingsFile(fileName);
  const inner = writable(initialData);
  let current = initialData;

  const write = async (data: T) => {
    await file.set(dataKey, data);
    await file.save();
  };
  const change = (data: T) => {
    current = data;
    inner.set(data);
  };

  const store: PersistedWritable<T> = {
    subscribe: inner.subscribe,
    // Saved first: subscribers only see what is on disk.
    async set(data) {
      await write(data);
      change(data);
    },
    // Shown first: the screen follows the user at once, the save comes after.
    async update(fn) {
      const next = fn(current);
      change(next);
      await write(next);
    },
    async delete() {
      await file.clear();
      await file.save();
    },
    get value() {
      return current;
    }
  };

  await file.load();
  const stored = await file.get<T>(dataKey);
  if (!isEmpty(stored)) await store.set(stored as T);
  return store;
};
