// The items an assistant input may refer to: databases down to single
// tables, saved queries, consoles, table-explorer tabs and notebooks. Each
// item's id is the JSON text of its kind and key; it is also the id of the
// mention that names it.
import type { ConnectionData } from '$lib/components/connections/connections-store';
import type { QueryTabQuery, QueryTabTableExplorer } from '$lib/components/connections/queries-store';
import { gettableWritable, type GettableWritable } from '../gettable-stores';

export interface FavoriteRef {
  id: string;
  name: string;
  query: string;
  connId?: string | null;
}

interface ItemFlags {
  id: string;
  addedByUser: boolean;
  addedByMention?: boolean;
  isCurrent?: boolean;
}

export type ConnectionItem = ItemFlags & { type: 'connection'; conn: ConnectionData; isSessionDbForNotebookId?: string };
export type CatalogItem = ItemFlags & { type: 'catalog'; conn: ConnectionData; catalog: string };
export type SchemaItem = ItemFlags & { type: 'schema'; conn: ConnectionData; catalog: string; schema: string };
export type EntityItem = ItemFlags & {
  type: 'entity';
  conn: ConnectionData;
  catalog: string;
  schema: string;
  entity: string;
  entityType: 'table' | 'view';
};
export type FavoriteItem = ItemFlags & { type: 'favorite'; favorite: FavoriteRef; underlyingId: string };
export type SqlConsoleItem = ItemFlags & { type: 'sqlConsole'; queryTab: QueryTabQuery; underlyingId: string };
export type DataTableItem = ItemFlags & { type: 'dataTable'; queryTab: QueryTabTableExplorer; underlyingId: string };
export type NotebookItem = ItemFlags & { type: 'notebook'; notebookId: string; underlyingId: string; title: string };

export type ContextItem =
  | ConnectionItem
  | CatalogItem
  | SchemaItem
  | EntityItem
  | FavoriteItem
  | SqlConsoleItem
  | DataTableItem
  | NotebookItem;
export type DbContextItem = ConnectionItem | CatalogItem | SchemaItem | EntityItem;

export const isDbItem = (i: ContextItem): i is DbContextItem =>
  i.type === 'connection' || i.type === 'catalog' || i.type === 'schema' || i.type === 'entity';

type Flags = { addedByUser?: boolean; addedByMention?: boolean; isCurrent?: boolean };
const flags = (f: Flags) => ({ addedByUser: f.addedByUser ?? false, addedByMention: f.addedByMention, isCurrent: f.isCurrent });

// The id texts keep their members in this order: the same item always gets the same id.
export const itemIds = {
  connection: (connId: string) => JSON.stringify({ type: 'connection', connId }),
  catalog: (connId: string, catalog: string) => JSON.stringify({ type: 'catalog', connId, catalog }),
  schema: (connId: string, catalog: string, schema: string) => JSON.stringify({ type: 'schema', connId, catalog, schema }),
  entity: (connId: string, catalog: string, schema: string, entity: string) =>
    JSON.stringify({ type: 'entity', connId, catalog, schema, entity }),
  favorite: (favoriteId: string) => JSON.stringify({ type: 'favorite', favoriteId }),
  sqlConsole: (queryTabId: string) => JSON.stringify({ type: 'sqlConsole', queryTabId }),
  dataTable: (queryTabId: string) => JSON.stringify({ type: 'dataTable', queryTabId }),
  notebook: (notebookId: string) => JSON.stringify({ type: 'notebook', notebookId })
};

export const makeItem = {
  connection: (conn: ConnectionData, f: Flags & { isSessionDbForNotebookId?: string } = {}): ConnectionItem => ({
    type: 'connection',
    id: itemIds.connection(conn.db.connId),
    conn,
    isSessionDbForNotebookId: f.isSessionDbForNotebookId,
    ...flags(f)
  }),
  catalog: (conn: ConnectionData, catalog: string, f: Flags = {}): CatalogItem => ({
    type: 'catalog',
    id: itemIds.catalog(conn.db.connId, catalog),
    conn,
    catalog,
    ...flags(f)
  }),
  schema: (conn: ConnectionData, catalog: string, schema: string, f: Flags = {}): SchemaItem => ({
    type: 'schema',
    id: itemIds.schema(conn.db.connId, catalog, schema),
    conn,
    catalog,
    schema,
    ...flags(f)
  }),
  entity: (conn: ConnectionData, catalog: string, schema: string, entity: string, entityType: 'table' | 'view', f: Flags = {}): EntityItem => ({
    type: 'entity',
    id: itemIds.entity(conn.db.connId, catalog, schema, entity),
    conn,
    catalog,
    schema,
    entity,
    entityType,
    ...flags(f)
  }),
  favorite: (favorite: FavoriteRef, f: Flags = {}): FavoriteItem => ({
    type: 'favorite',
    id: itemIds.favorite(favorite.id),
    favorite,
    underlyingId: favorite.id,
    ...flags(f)
  }),
  sqlConsole: (queryTab: QueryTabQuery, f: Flags = {}): SqlConsoleItem => ({
    type: 'sqlConsole',
    id: itemIds.sqlConsole(queryTab.id),
    queryTab,
    underlyingId: queryTab.id,
    ...flags(f)
  }),
  dataTable: (queryTab: QueryTabTableExplorer, f: Flags = {}): DataTableItem => ({
    type: 'dataTable',
    id: itemIds.dataTable(queryTab.id),
    queryTab,
    underlyingId: queryTab.id,
    ...flags(f)
  }),
  notebook: (notebookId: string, title: string, f: Flags = {}): NotebookItem => ({
    type: 'notebook',
    id: itemIds.notebook(notebookId),
    notebookId,
    underlyingId: notebookId,
    title,
    ...flags(f)
  })
};

/** Same kind and same key. */
export function sameItem(a: ContextItem, b: ContextItem): boolean {
  if (a.type !== b.type) return false;
  switch (a.type) {
    case 'favorite':
      return a.favorite.id === (b as FavoriteItem).favorite.id;
    case 'connection':
      return a.conn.db.connId === (b as ConnectionItem).conn.db.connId;
    case 'catalog': {
      const o = b as CatalogItem;
      return a.conn.db.connId === o.conn.db.connId && a.catalog === o.catalog;
    }
    case 'schema': {
      const o = b as SchemaItem;
      return a.conn.db.connId === o.conn.db.connId && a.catalog === o.catalog && a.schema === o.schema;
    }
    case 'entity': {
      const o = b as EntityItem;
      return a.conn.db.connId === o.conn.db.connId && a.catalog === o.catalog && a.schema === o.schema && a.entity === o.entity;
    }
    case 'sqlConsole':
      return a.queryTab.id === (b as SqlConsoleItem).queryTab.id;
    case 'dataTable':
      return a.id === b.id;
    case 'notebook':
      return a.notebookId === (b as NotebookItem).notebookId;
  }
}

/** What a tab's view held at sending: its saved part copied, its live part (the connection) referred to. */
function frozenTabState<S>(state: S): S {
  const s = state as { persisted?: GettableWritable<unknown>; client?: GettableWritable<object> } | undefined;
  if (!s?.persisted || !s.client) return state;
  return { ...s, persisted: gettableWritable(structuredClone(s.persisted.value)), client: gettableWritable({ ...s.client.value }) } as S;
}

/**
 * A copy for a sent message, never current: a regenerate sends what the
 * consoles, tables and favorites held then, not what they hold now. The
 * connections stay the live ones, which a request opens.
 */
export function frozenCopy(items: ContextItem[]): ContextItem[] {
  return items.map((i): ContextItem => {
    const copy = { ...i, isCurrent: undefined };
    switch (copy.type) {
      case 'favorite':
        return { ...copy, favorite: { ...copy.favorite } };
      case 'sqlConsole':
        return { ...copy, queryTab: { ...copy.queryTab, state: frozenTabState(copy.queryTab.state) } };
      case 'dataTable':
        return { ...copy, queryTab: { ...copy.queryTab, entity: { ...copy.queryTab.entity }, state: frozenTabState(copy.queryTab.state) } };
      default:
        return copy;
    }
  });
}

/** The chip of an item: label and secondary label. */
export function chipLabels(item: ContextItem): { label: string; secondary: string } {
  const cur = (s: string) => (item.isCurrent ? `Current ${s}` : s);
  switch (item.type) {
    case 'favorite':
      return { label: item.favorite.name, secondary: cur('Favorite') };
    case 'connection':
      return { label: item.conn.db.name, secondary: cur('DB') };
    case 'catalog':
      return { label: item.catalog, secondary: cur(`Catalog - ${item.conn.db.name}`) };
    case 'schema':
      return { label: item.schema, secondary: cur(`Schema - ${item.conn.db.name}`) };
    case 'entity':
      return { label: item.entity, secondary: cur(`${item.entityType === 'view' ? 'View' : 'Table'} - ${item.conn.db.name}`) };
    case 'sqlConsole':
      return { label: item.queryTab.tabName, secondary: cur('SQL') };
    case 'dataTable':
      return { label: item.queryTab.tabName, secondary: cur('Entity') };
    case 'notebook':
      return { label: item.title, secondary: cur('Notebook') };
  }
}
