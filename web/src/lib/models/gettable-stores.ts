// Stores whose current value can be read synchronously, for services that
// need the value without subscribing.
import { get, writable, type Writable } from 'svelte/store';

export interface GettableWritable<T> extends Writable<T> {
  readonly value: T;
  /** Runs after every set or update with the new value; never at registration. */
  onChange(fn: (value: T) => void): () => void;
}

export function gettableWritable<T>(initial: T): GettableWritable<T> {
  const inner = writable(initial);
  let current = initial;
  const listeners = new Map<string, (value: T) => void>();
  const set = (value: T) => {
    current = value;
    inner.set(value);
    for (const fn of [...listeners.values()]) fn(value);
  };
  return {
    subscribe: inner.subscribe,
    set,
    update: (fn) => set(fn(current)),
    get value() {
      return current;
    },
    onChange(fn) {
      const id = crypto.randomUUID();
      listeners.set(id, fn);
      return () => listeners.delete(id);
    }
  };
}

export { get };
