// Small stand-ins for connection objects and their entity trees.
import { readable, writable } from 'svelte/store';
import type { ConnectionData } from '$lib/components/connections/connections-store';
import { Database } from '$lib/models/db/db';
import type { EntitiesState } from '$lib/components/connections/entities-store';
import type { DbType } from '@veltrane/shared';

const pgQuote = (n: string) => (/^[a-z_][a-z0-9_]*$/.test(n) ? n : `"${n.replaceAll('"', '""')}"`);

export function table(name: string, columns: Record<string, string>, type: 'table' | 'view' = 'table') {
  return {
    name,
    type,
    columns: Object.fromEntries(Object.entries(columns).map(([c, t]) => [c, { name: c, dataType: t, isNullable: true }]))
  };
}

export function tree(schemas: Record<string, ReturnType<typeof table>[]>, opts: { catalogs?: string[] } = {}): EntitiesState {
  const schemaMap = () =>
    Object.fromEntries(
      Object.entries(schemas).map(([s, tables]) => [s, { name: s, entities: Object.fromEntries(tables.map((t) => [t.name, t])) }])
    );
  const catalogNames = opts.catalogs ?? [''];
  return {
    catalogs: Object.fromEntries(catalogNames.map((c) => [c, { name: c, schemas: schemaMap() }])),
    hasCatalogs: !!opts.catalogs,
    keywords: [
      { name: 'SELECT', priority: '1' },
      { name: 'WINDOW', priority: '3' }
    ],
    functions: [{ name: 'count', description: ' Counts rows ', documentation: ' `count(x)` ' }]
  };
}

/** The query side of a connection object, unused by these tests. */
function queryDatabaseStubs() {
  const unused = () => {
    throw new Error('not used in this test');
  };
  return {
    sqlBuilder: undefined as never,
    sqlBuilderFor: unused,
    escapeLiteral: unused,
    isConnected: () => true,
    connect: unused,
    executeBatch: unused,
    selectAsObjects: unused,
    selectAsLists: unused,
    selectAsListsSqlsafe: unused,
    runUserQuery: unused,
    clearResultCache: unused
  };
}

export function connection(connId: string, opts: { type?: DbType; name?: string; entities?: EntitiesState } = {}): ConnectionData {
  const status = writable({ defaultClientIsConnected: true, hasConnectionError: false });
  const entities = opts.entities;
  const db = {
    connId,
    type: opts.type ?? 'postgresql',
    name: opts.name ?? connId,
    defaultSchema: 'public',
    info: { details: { type: opts.type ?? 'postgresql', name: opts.name ?? connId } },
    subscribe: status.subscribe,
    entitiesStore: Object.assign(readable(entities), { initializationState: 'done' as const, value: entities }),
    onRefresh: () => () => {},
    triggerRefresh: () => {},
    setConnectionError: () => {},
    escapeIdentifier: pgQuote,
    makeSqlQueryTableIdentifier: Database.prototype.makeSqlQueryTableIdentifier,
    ...queryDatabaseStubs()
  } as unknown as Database;
  Object.defineProperty(db, 'hasMultipleCatalogs', Object.getOwnPropertyDescriptor(Database.prototype, 'hasMultipleCatalogs')!);
  const all = { internal: entities };
  return { db, allEntitiesStore: Object.assign(readable(all), { value: all }) };
}
