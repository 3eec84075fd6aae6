// Stores whose current value can be read synchronously, for services that
// need the value without subscribing.
import { derived, get, writable, type Readable, type Writable } from 'svelte/store';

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

export interface GettableDerived<T> extends Readable<T> {
  /** The last value computed, or the initial one; it only follows the inputs while someone subscribes. */
  readonly value: T;
}

type StoresValues<S> = S extends Readable<infer U> ? U : { [K in keyof S]: S[K] extends Readable<infer U> ? U : never };

export function gettableDerived<S extends Readable<unknown> | [Readable<unknown>, ...Readable<unknown>[]], T>(
  stores: S,
  fn: (values: StoresValues<S>) => T,
  initial: T
): GettableDerived<T> {
  let current = initial;
  const inner = derived(stores, (values) => (current = fn(values as StoresValues<S>)), initial);
  return {
    subscribe: inner.subscribe,
    get value() {
      return current;
    }
  };
}

export { get };
