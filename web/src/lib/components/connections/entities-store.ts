// The schema tree of a connection (catalogs, schemas, tables and views with
// their columns, plus the engine's keywords and functions), loaded with one
// catalog query and kept per connection. Derived views publish only on real
// change, so completion and menus are not woken by identical reloads.
import { derived, writable, type Readable } from 'svelte/store';
import { deepEqual } from '@veltrane/shared';
import {
  type Catalogs,
  type DbFunctionInfo,
  type DbKeywordInfo,
  type DbQueries
} from '$lib/models/db/clients/catalog-queries';
import type { DbResult } from '$lib/models/result';

export interface EntitiesState {
  catalogs: Catalogs;
  hasCatalogs: boolean;
  keywords: DbKeywordInfo[];
  functions: DbFunctionInfo[];
}

export type InitializationState = 'uninitialized' | 'done';

export interface EntitiesStore extends Readable<EntitiesState | undefined> {
  set(catalogs: Catalogs, keywords: DbKeywordInfo[], functions: DbFunctionInfo[]): void;
  readonly initializationState: InitializationState;
  readonly value: EntitiesState | undefined;
}

export function createEntitiesStore(hasCatalogs: boolean): EntitiesStore {
  let current: EntitiesState = { catalogs: {}, hasCatalogs, keywords: [], functions: [] };
  let state: InitializationState = 'uninitialized';
  const inner = writable<EntitiesState | undefined>(current);
  return {
    subscribe: inner.subscribe,
    set(catalogs, keywords, functions) {
      current = { catalogs, hasCatalogs, keywords, functions };
      state = 'done';
      inner.set(current);
    },
    get initializationState() {
      return state;
    },
    get value() {
      return current;
    }
  };
}

/** What loading needs of a connection object. */
export interface EntitiesOwner {
  readonly queries: DbQueries;
  readonly entitiesStore: EntitiesStore;
}

/** Loads the tree, keywords and functions; the first failure leaves the store as it was. */
export async function loadDbEntities(db: EntitiesOwner): Promise<DbResult<null>> {
  const catalogs = await db.queries.listAllEntities();
  if (!catalogs.ok) return catalogs;
  const keywords = await db.queries.getKeywords();
  if (!keywords.ok) return keywords;
  const functions = await db.queries.getFunctions();
  if (!functions.ok) return functions;
  db.entitiesStore.set(catalogs.data, keywords.data, functions.data);
  return { ok: true, data: null };
}

export async function ensureEntitiesLoaded(db: EntitiesOwner): Promise<DbResult<null>> {
  if (db.entitiesStore.initializationState === 'done') return { ok: true, data: null };
  return loadDbEntities(db);
}

export interface AllEntities {
  internal: EntitiesState | undefined;
}

export interface AllEntitiesStore extends Readable<AllEntities> {
  readonly value: AllEntities;
}

/** A readable that forwards only values that differ (deeply) from the last one forwarded. */
export function distinctReadable<T>(source: Readable<T>, initial: T): Readable<T> & { readonly value: T } {
  let last = initial;
  let seen = false;
  const inner = derived<Readable<T>, T>(
    source,
    (value, set) => {
      if (seen && deepEqual(value, last)) return;
      seen = true;
      last = value;
      set(value);
    },
    initial
  );
  // Kept subscribed so `value` is current even before a screen subscribes.
  inner.subscribe(() => {});
  return {
    subscribe: inner.subscribe,
    get value() {
      return last;
    }
  };
}

/**
 * The entity view of a connection. The attached-sources store is taken so
 * that views depending on the sources follow them; today the view shows the
 * connection's own tree.
 */
export function createAllEntitiesStore(db: EntitiesOwner, sources?: Readable<unknown>): AllEntitiesStore {
  const source = sources
    ? derived([db.entitiesStore, sources], ([internal]) => ({ internal }))
    : derived(db.entitiesStore, (internal) => ({ internal }));
  return distinctReadable<AllEntities>(source, { internal: db.entitiesStore.value });
}

/** The connection whose SQL editor is active, with its entity view. */
export const activeEditorConn = writable<{ db: EntitiesOwner; allEntities: AllEntitiesStore } | undefined>(undefined);

function lowercaseKeys<T>(record: Record<string, T>, inner: (v: T) => T): Record<string, T> {
  return Object.fromEntries(Object.entries(record).map(([k, v]) => [k.toLowerCase(), inner(v)]));
}

/** The tree with every catalog, schema, entity and column key lower-cased; no keywords or functions. */
export function lowercaseEntities(state: EntitiesState | undefined): EntitiesState | undefined {
  if (!state) return undefined;
  return {
    hasCatalogs: state.hasCatalogs,
    keywords: [],
    functions: [],
    catalogs: lowercaseKeys(state.catalogs, (c) => ({
      ...c,
      schemas: lowercaseKeys(c.schemas, (s) => ({
        ...s,
        entities: lowercaseKeys(s.entities, (e) => ({ ...e, columns: lowercaseKeys(e.columns, (col) => col) }))
      }))
    }))
  };
}

const activeLowercase = derived<typeof activeEditorConn, AllEntities | undefined>(
  activeEditorConn,
  (active, set) => {
    if (!active) {
      set(undefined);
      return;
    }
    return active.allEntities.subscribe((v) => set({ internal: lowercaseEntities(v.internal) }));
  },
  undefined
);

export const activeEditorConnAllEntitiesLowercase = distinctReadable<AllEntities | undefined>(activeLowercase, undefined);
