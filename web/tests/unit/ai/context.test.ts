// The context items of an assistant input and the payload built from them.
import { describe, expect, it, vi } from 'vitest';
import { readable, writable } from 'svelte/store';
import { makeDatabase } from '$lib/models/db/db';
import { err, ok } from '$lib/models/result';
import { frozenCopy, makeItem, type ContextItem } from '$lib/models/ai/context-items';
import { MAX_CHARS_BEFORE_EMBEDDING_SEARCH, buildContextPayload, schemaLength, type PayloadDeps } from '$lib/models/ai/context-payload';
import { makeAiChatContextStore } from '$lib/models/ai/context-store';
import { tableInfosFromRows, type SchemaRow } from '$lib/models/ai/schema-infos';
import { createQueriesStore, type QueryTabTableExplorer } from '$lib/components/connections/queries-store';
import { defaultSelectConfig, selectConfigToSelectConfigForAi } from '@veltrane/shared';
import type { ConnectionData } from '$lib/components/connections/connections-store';
import { tree, table } from '../workspace/fixtures';

function conn(connId: string, name: string, type: 'postgresql' | 'chdb' = 'postgresql'): ConnectionData {
  const db = makeDatabase({ connId, details: { type, name } as never }, 'w1', { connected: true, deps: { commands: {} as never } });
  db.entitiesStore.set(tree({ public: [table('orders', { id: 'int4' })], sales: [table('leads', { id: 'int4' })] }).catalogs, [], []);
  const all = { internal: db.entitiesStore.value };
  return { db, allEntitiesStore: Object.assign(readable(all), { value: all }) };
}

const rows = (schema: string, tables: string[], columns: string[] = ['id', 'name']): SchemaRow[] =>
  tables.flatMap((t) =>
    columns.map((c) => ({ catalog_name: '', schema_name: schema, table_name: t, column_name: c, data_type: 'text', is_nullable: c !== 'id' }))
  );

function setup(schema: SchemaRow[] = [...rows('public', ['orders']), ...rows('sales', ['leads'])]) {
  const shop = conn('c1', 'Shop');
  const connections = writable([shop]);
  const queries = createQueriesStore({ allConnections: () => [shop] });
  const searches: string[][] = [];
  const prepared: string[] = [];
  const deps: Partial<PayloadDeps> = {
    prepareConnection: async (c) => (prepared.push(c.db.connId), ok(null)),
    loadTables: async (db) => ok(tableInfosFromRows(db, schema)),
    embeddingSearch: async (conns) => {
      searches.push(conns.map((c) => c.connId));
      return ok(conns.map((c) => ({ ...c, tables: c.tables.slice(0, 2).map((t) => ({ ...t, distance: 0.5 })) })));
    }
  };
  const removed: ContextItem[] = [];
  const store = makeAiChatContextStore({ queries, connections, onRemoved: (i) => removed.push(i), payloadDeps: deps });
  return { shop, queries, store, searches, prepared, removed, deps };
}

const payload = (s: ReturnType<typeof setup>) => s.store.getContextPayload([{ role: 'user', content: 'hi' }], {});

describe('context items', () => {
  it('a console without a connection contributes only itself, as the active item', async () => {
    const s = setup();
    const tab = s.queries.addTab(undefined);
    tab.state.persisted.update((p) => ({ ...p, query: 'SELECT 1' }));
    expect(s.store.value.map((i) => [i.type, i.isCurrent])).toEqual([['sqlConsole', true]]);
    expect(await payload(s)).toEqual(
      ok({ items: [{ type: 'sqlConsole', id: tab.id, name: 'console', content: 'SELECT 1' }], activeItem: { type: 'sqlConsole', id: tab.id } })
    );
  });

  it("a sent message's copy keeps what the console and the favorite held when it was sent, and is never current", async () => {
    const s = setup();
    const tab = s.queries.addTab(undefined);
    tab.state.persisted.update((p) => ({ ...p, query: 'SELECT 1' }));
    const favorite = { id: 'f1', name: 'Top orders', query: 'SELECT * FROM orders' };
    s.store.add(makeItem.favorite(favorite));
    const frozen = makeAiChatContextStore(
      { queries: s.queries, connections: writable([s.shop]), payloadDeps: s.deps },
      { reactiveToActiveTab: false, initialItems: frozenCopy(s.store.value) }
    );
    tab.state.persisted.update((p) => ({ ...p, query: 'SELECT 2' }));
    favorite.query = 'SELECT 3';
    expect(frozen.value.every((i) => !i.isCurrent)).toBe(true);
    const sent = await frozen.getContextPayload([{ role: 'user', content: 'hi' }], {});
    expect(sent.ok && sent.data.items.map((i) => ('content' in i ? i.content : 'query' in i ? i.query : i.type))).toEqual(['SELECT * FROM orders', 'SELECT 1']);
  });

  it('a console on a connection brings the connection and its whole schema, the console staying active', async () => {
    const s = setup();
    const tab = s.queries.addTab(s.shop);
    expect(s.store.value.map((i) => i.type)).toEqual(['sqlConsole', 'connection']);
    const r = await payload(s);
    if (!r.ok) throw new Error(r.error.message);
    expect(s.prepared).toEqual(['c1']);
    expect(r.data.items[0]).toEqual({
      type: 'db',
      connId: 'c1',
      connectionName: 'Shop',
      dbType: 'postgresql',
      items: [
        {
          identifier: 'orders',
          rawIdentifier: 'orders',
          columns: [
            { name: 'id', rawName: 'id', dataType: 'text', isNullable: false },
            { name: 'name', rawName: 'name', dataType: 'text', isNullable: true }
          ],
          meta: { catalog: '', schema: 'public', entity: 'orders' }
        },
        expect.objectContaining({ identifier: 'sales.leads', rawIdentifier: 'sales.leads' })
      ]
    });
    expect(r.data.items[1]).toMatchObject({ type: 'sqlConsole', connection: { name: 'Shop', connId: 'c1', dbType: 'postgresql' } });
    expect(r.data.activeItem).toEqual({ type: 'sqlConsole', id: tab.id });
  });

  it('adding the current connection keeps one item, now user-added, which a removed mention leaves alone', () => {
    const s = setup();
    s.queries.addTab(s.shop);
    s.store.add(makeItem.connection(s.shop));
    const conns = s.store.value.filter((i) => i.type === 'connection');
    expect(conns).toHaveLength(1);
    expect(conns[0]).toMatchObject({ addedByUser: true, addedByMention: undefined, isCurrent: true });
    // Switching to no tab keeps only what the user added.
    s.queries.closeCurrentTab();
    expect(s.store.value.map((i) => i.type)).toEqual(['connection']);
    s.store.remove(makeItem.connection(s.shop));
    expect(s.store.value).toEqual([]);
    expect(s.removed.map((i) => i.type)).toEqual(['connection']);
  });

  it.each([
    ['an entity item keeps its own table', () => makeItem.entity(conn('c1', 'Shop'), '', 'sales', 'leads', 'table'), ['sales.leads']],
    ['a schema item the tables of that schema', () => makeItem.schema(conn('c1', 'Shop'), '', 'public'), ['orders']],
    ['a connection item all', () => makeItem.connection(conn('c1', 'Shop')), ['orders', 'sales.leads']]
  ])('%s', async (_n, item, identifiers) => {
    const s = setup();
    s.store.add(item());
    const r = await payload(s);
    if (!r.ok) throw new Error(r.error.message);
    expect((r.data.items[0] as { items: { identifier: string }[] }).items.map((t) => t.identifier)).toEqual(identifiers);
    expect(r.data.activeItem).toBeUndefined();
  });

  it('a favorite carries its connection when the connection is in the workspace', async () => {
    const s = setup();
    s.store.add(makeItem.favorite({ id: 'f1', name: 'Top', query: 'SELECT 2', connId: 'c1' }));
    s.store.add(makeItem.favorite({ id: 'f2', name: 'Gone', query: 'SELECT 3', connId: 'elsewhere' }));
    const r = await payload(s);
    expect(r.ok && r.data.items).toEqual([
      { type: 'favorite', id: 'f1', name: 'Top', query: 'SELECT 2', connection: { name: 'Shop', connId: 'c1', dbType: 'postgresql' } },
      { type: 'favorite', id: 'f2', name: 'Gone', query: 'SELECT 3' }
    ]);
  });

  it('a table-explorer tab sends its selection and filters in the assistant form, with its error', async () => {
    const s = setup();
    const persisted = { value: { selectConfig: defaultSelectConfig(), filters: [], error: { message: 'column "x" does not exist' } } };
    const tab = {
      type: 'table-explorer',
      id: 'x1',
      tabName: 'orders',
      entity: { connId: 'c1', schemaName: 'public', tableName: 'orders', entityType: 'table' },
      state: { persisted },
      conn: readable(s.shop)
    } as unknown as QueryTabTableExplorer;
    s.store.add(makeItem.dataTable(tab));
    const r = await payload(s);
    if (!r.ok) throw new Error(r.error.message);
    expect(r.data.items.find((i) => i.type === 'dataTable')).toEqual({
      type: 'dataTable',
      id: 'x1',
      entity: { connId: 'c1', connectionName: 'Shop', dbType: 'postgresql', entityIdentifier: 'orders' },
      config: { ...selectConfigToSelectConfigForAi(defaultSelectConfig()), filters: [] },
      error: 'column "x" does not exist'
    });
  });

  it('a connect that fails without a message ends the build with "Aborted"', async () => {
    const s = setup();
    s.store.add(makeItem.connection(s.shop));
    s.deps.prepareConnection = async () => err({ message: '' });
    expect(await payload(s)).toEqual(err({ message: 'Aborted' }));
  });
});

describe('the embedding-search threshold', () => {
  // 300 characters per table line, as in a real schema of wide tables.
  const wide = (n: number) => rows('public', Array.from({ length: n }, (_, i) => `t${String(i).padStart(3, '0')}`), ['c'.repeat(280)]);

  it.each([
    [100, false],
    [200, true]
  ])('%i tables of about 300 characters: search %s', async (n, searched) => {
    const s = setup(wide(n));
    s.store.add(makeItem.connection(s.shop));
    const r = await payload(s);
    if (!r.ok) throw new Error(r.error.message);
    expect(s.searches.length > 0).toBe(searched);
    const tables = (r.data.items[0] as { items: { distance?: number }[] }).items;
    expect(tables.length).toBe(searched ? 2 : n);
    if (searched) expect(tables[0].distance).toBe(0.5);
  });

  it('counts a console text and its 50 characters of framing', async () => {
    const s = setup(wide(100));
    const tab = s.queries.addTab(s.shop);
    const db = (s.shop.db as unknown) as Parameters<typeof tableInfosFromRows>[0];
    const schema = schemaLength(tableInfosFromRows(db, wide(100)), 'postgresql');
    tab.state.persisted.update((p) => ({ ...p, query: 'x'.repeat(MAX_CHARS_BEFORE_EMBEDDING_SEARCH - schema - 50) }));
    await payload(s);
    expect(s.searches).toEqual([]);
    tab.state.persisted.update((p) => ({ ...p, query: p.query + 'x' }));
    await payload(s);
    expect(s.searches).toEqual([['c1']]);
  });

  it('leaves nullability out of the estimate for ClickHouse', () => {
    const t = [{ catalog: '', schema: 's', entity: 'e', identifier: 'e', rawIdentifier: 'e', columns: [{ name: 'a', rawName: 'a', dataType: 'Int8', isNullable: false }] }];
    expect([schemaLength(t, 'clickhouse'), schemaLength(t, 'postgresql')]).toEqual(['e::[a:Int8]'.length, 'e::[a:Int8:false]'.length]);
  });
});

describe('the payload build', () => {
  it('works on the items as they were when it started', async () => {
    const s = setup();
    s.store.add(makeItem.connection(s.shop));
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const deps = { ...s.deps, prepareConnection: vi.fn(async () => (await gate, ok(null))) } as PayloadDeps;
    deps.workspaceConnections = () => [s.shop];
    deps.schemaCache = new Map();
    const building = buildContextPayload(s.store.value, [], {}, deps);
    s.store.add(makeItem.favorite({ id: 'late', name: 'Late', query: 'x' }));
    release();
    const r = await building;
    expect(r.ok && r.data.items.map((i) => i.type)).toEqual(['db']);
  });
});
