import { describe, expect, it } from 'vitest';
import { makeAiChatContextMenuStore } from '$lib/models/ai/context-menu';
import type { ContextItem } from '$lib/models/ai/context-items';
import type { QueryTabQuery } from '$lib/components/connections/queries-store';
import { connection, table, tree } from '../workspace/fixtures';

function menuOver(opts: { catalogs?: string[] } = {}) {
  const shop = connection('c1', { name: 'Shop', entities: tree({ public: [table('orders', { id: 'int' }), table('order_view', { id: 'int' }, 'view')] }, opts) });
  const crm = connection('c2', { name: 'Orderly CRM', entities: tree({ main: [] }) });
  const added: [ContextItem, boolean][] = [];
  const menu = makeAiChatContextMenuStore(
    {
      connections: () => [shop, crm],
      favorites: () => [{ id: 'f1', name: 'Big orders', query: 'SELECT 1', connId: 'c1' }],
      consoles: () => [{ id: 't1', tabName: 'console' } as QueryTabQuery],
      notebooks: () => [{ id: 'n1' }]
    },
    (item, mention) => added.push([item, mention])
  );
  return { menu, added };
}

const titles = (m: ReturnType<typeof menuOver>['menu']) => m.value.groups.flatMap((g) => g.items.map((i) => i.title));

describe('the context menu', () => {
  it('ranks "ord": favorites and connections first, then schemas, then tables and views', () => {
    const { menu } = menuOver();
    menu.search('ord');
    expect(menu.value.searching).toBe(true);
    // Schemas are searched by the connection's name too.
    expect(titles(menu)).toEqual(['Orderly CRM', 'Big orders', 'main', 'order_view', 'orders']);
    const orders = menu.value.groups[0].items.find((i) => i.title === 'orders')!;
    expect(orders).toMatchObject({
      searchCategory: 'table',
      metaText: 'Shop - public',
      aiText: 'orders (a table/view of schema `public` of database `Shop`)'
    });
  });

  it('opens "Databases" with Enter and adds every connection at once', () => {
    const { menu, added } = menuOver();
    const databases = menu.value.groups[0].items[0];
    menu.open(databases);
    expect(menu.value.title).toBe('Databases');
    expect(titles(menu)).toEqual(['Shop', 'Orderly CRM']);
    menu.addItem(databases, false);
    expect(added.map(([i, m]) => [i.type, m])).toEqual([
      ['connection', false],
      ['connection', false]
    ]);
  });

  it.each([
    ['one unnamed catalog lists schemas with the connection name as meta', undefined, ['public'], 'Shop', 'database_schema'],
    ['several catalogs list catalogs first', ['a', 'b'], ['a', 'b'], 'Shop', 'database_catalog']
  ])('%s', (_n, catalogs, expected, meta, next) => {
    const { menu } = menuOver({ catalogs });
    menu.open(menu.value.groups[0].items[0]);
    menu.open(menu.value.groups[0].items[0]);
    expect(titles(menu)).toEqual(expected);
    expect(menu.value.groups[0].items[0].metaText).toBe(meta);
    menu.open(menu.value.groups[0].items[0]);
    expect(menu.value.at.stage).toBe(next);
    menu.goBack();
    expect(menu.value.at.stage).toBe('database');
  });

  it('finds mention ids across stages and leaves the list alone when nothing matches', () => {
    const { menu } = menuOver();
    const id = JSON.stringify({ type: 'entity', connId: 'c1', catalog: '', schema: 'public', entity: 'orders' });
    expect(menu.getItemById(id)?.title).toBe('orders');
    expect(menu.getItemById(JSON.stringify({ type: 'sqlConsole', queryTabId: 'closed' }))).toBeUndefined();
    menu.search('zzzz');
    expect(menu.value.searching).toBe(false);
    expect(titles(menu)).toEqual(['Databases', 'Favorites', 'Notebooks', 'SQL Consoles']);
  });
});
