import { describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { createQueriesStore, nextConsoleName, tableIdentifier, type QueryTabDocument } from '$lib/components/connections/queries-store';
import { connection, tree } from './fixtures';
import { notebookTabsFor } from '$lib/models/documents/notebook-tabs';
import { confirmDialog } from '$lib/models/global-modals';

function store(conns = [connection('c1')]) {
  const closed: string[] = [];
  const s = createQueriesStore({ allConnections: () => conns, onQueryTabClosed: (t) => closed.push(t.tabName) });
  return { s, closed };
}

describe('tab store', () => {
  it('names consoles console, console_1, ... and reuses the first free name', () => {
    const { s } = store();
    const a = s.addTab();
    const b = s.addTab();
    expect([a.tabName, b.tabName]).toEqual(['console', 'console_1']);
    s.closeTab(a.id);
    expect(s.addTab().tabName).toBe('console');
    expect(s.addTab().tabName).toBe('console_2');
    expect(nextConsoleName([{ tabName: 'console_1' }])).toBe('console');
  });

  it.each([
    ['the selected third of five selects the new third', 2, 2, 2],
    ['the selected last selects the new last', 4, 4, 3],
    ['another tab keeps the selection', 1, 3, 2]
  ])('closing %s', (_name, close, selectedBefore, expectedIndex) => {
    const { s, closed } = store();
    const tabs = [0, 1, 2, 3, 4].map(() => s.addTab());
    s.selectTab(tabs[selectedBefore].id);
    s.closeTab(tabs[close].id);
    const left = s.value.tabs;
    expect(left).toHaveLength(4);
    const expected = selectedBefore === close ? left[Math.min(close, left.length - 1)] : tabs[selectedBefore];
    expect(s.value.selectedTabId).toBe(expected.id);
    expect(left.findIndex((t) => t.id === s.value.selectedTabId)).toBe(expectedIndex);
    expect(closed).toEqual([tabs[close].tabName]);
  });

  it('tells the notebook feature of every opening, a new tab or an open one selected', () => {
    const opened: string[] = [];
    const notebooks = { makeState: () => ({}), opened: (id: string) => void opened.push(id), confirmClose: async () => true, onClosed: async () => {} };
    const s = createQueriesStore({ allConnections: () => [], notebooks });
    const first = s.addTabForDocument('d1', 'One');
    s.addTab();
    expect(s.addTabForDocument('d1', 'One')).toBe(first);
    expect([opened, s.value.selectedTabId]).toEqual([['d1', 'd1'], first.id]);
    const forced = s.addTabForDocument('d1', 'One', true);
    expect(forced.id).not.toBe(first.id);
    expect(s.value.selectedTabId).toBe(forced.id);
  });

  it.each([
    ['  Sales  ', 'Sales', 'Sales'],
    ['   ', 'Untitled', undefined],
    [undefined, 'Untitled', undefined]
  ])('names a notebook tab %o by its trimmed name: %s', (name, tabName, documentName) => {
    const notebooks = { makeState: () => ({}), confirmClose: async () => true, onClosed: async () => {} };
    const s = createQueriesStore({ allConnections: () => [], notebooks });
    expect(s.addTabForDocument('d1', name)).toMatchObject({ tabName, documentName });
    s.addTabForDocument('d1', 'x', true);
    const console = s.addTab();
    s.updateTabTitle({ documentId: 'd1' }, name ?? '');
    const titles = () => s.value.tabs.map((t) => [t.tabName, (t as { documentName?: string }).documentName]);
    expect(titles()).toEqual([[tabName, documentName], [tabName, documentName], ['console', undefined]]);
    // Renamed through one of its tabs, a notebook renames all of them; a console only itself, untrimmed.
    s.updateTabTitle({ tabId: s.value.tabs[1].id }, ' Q4 ');
    s.updateTabTitle({ tabId: console.id }, ' mine ');
    expect(titles()).toEqual([['Q4', 'Q4'], ['Q4', 'Q4'], [' mine ', undefined]]);
  });

  it('moves between tabs wrapping around, and does nothing without tabs', () => {
    const { s } = store();
    s.goToNextTab();
    expect(s.value.selectedTabId).toBeUndefined();
    const [a, , c] = [s.addTab(), s.addTab(), s.addTab()];
    s.goToNextTab();
    expect(s.value.selectedTabId).toBe(a.id);
    s.goToPreviousTab();
    expect(s.value.selectedTabId).toBe(c.id);
  });

  it("takes the active console's connection when none is given", () => {
    const c1 = connection('c1');
    const { s } = store([c1]);
    s.addTab(c1);
    const second = s.addTab();
    expect(get(second.conn)?.db.connId).toBe('c1');
    expect(get(s.activeTab)?.id).toBe(second.id);
  });

  it('opens a table or an attached source as a select of its first rows when no explorer is installed', () => {
    const c1 = connection('c1');
    const { s } = store([c1]);
    const tab = s.addTabForTable({ connId: 'c1', schemaName: 'sales', tableName: 'Order Items', entityType: 'table' }, 'Order Items');
    expect(tab.type).toBe('query');
    expect(tab.tabName).toBe('Order Items');
    if (tab.type === 'query') expect(tab.state.persisted.value.query).toBe('SELECT *\nFROM sales."Order Items"\nLIMIT 50');
    const source = s.addTabForTable({ connId: 'c1', tableFunction: "file('/d/a.csv')", displayName: 'a.csv', entityType: 'view' }, 'a.csv');
    if (source.type === 'query') expect(source.state.persisted.value.query).toBe("SELECT *\nFROM file('/d/a.csv')\nLIMIT 50");
    expect(source.type).toBe('query');
  });

  it('selects an open explorer tab of the same table instead of opening another', () => {
    const c1 = connection('c1');
    const fetch = vi.fn();
    const s = createQueriesStore({ allConnections: () => [c1], tableExplorer: { makeState: () => ({}), fetchFirstPage: fetch, entityOf: () => undefined } });
    const entity = { connId: 'c1', schemaName: 'public', tableName: 'users', entityType: 'table' as const };
    const first = s.addTabForTable(entity, 'users');
    s.addTab(c1);
    expect(s.addTabForTable({ ...entity }, 'users').id).toBe(first.id);
    expect(s.value.selectedTabId).toBe(first.id);
    expect(s.addTabForTable(entity, 'users', true).id).not.toBe(first.id);
    expect(fetch).toHaveBeenCalledTimes(2);
  });

  it('finds connections in every workspace and names the id it misses; an explorer runs on the executing connection given', () => {
    const [c1, ch] = [connection('c1'), connection('ch')];
    const made: string[] = [];
    const s = createQueriesStore({
      allConnections: () => [c1, ch],
      tableExplorer: { makeState: (_e, conn) => void made.push(conn.db.connId), fetchFirstPage: () => {}, entityOf: () => undefined }
    });
    expect(s.getConnData('ch')).toBe(ch);
    expect(() => s.getConnData('gone')).toThrow('Connection with id gone not found');
    expect(() => s.addTabForTable({ connId: 'gone', schemaName: 'public', tableName: 't', entityType: 'table' }, 't')).toThrow(
      'Connection with id gone not found'
    );
    s.addTabForTable({ connId: 'c1', schemaName: 'public', tableName: 't', entityType: 'table' }, 't');
    s.addTabForTable({ connId: 'c1', schemaName: 'public', tableName: 't', entityType: 'table' }, 't', true, ch);
    expect(made).toEqual(['c1', 'ch']);
  });

  it('closes one tab of a notebook open twice, and every tab of it without a tab id', async () => {
    const closed: string[] = [];
    const notebooks = { makeState: () => ({}), confirmClose: async () => true, onClosed: async (t: { id: string }) => void closed.push(t.id) };
    const s = createQueriesStore({ allConnections: () => [], notebooks });
    const [a, b] = [s.addTabForDocument('d1'), s.addTabForDocument('d1', undefined, true)];
    await s.requestCloseTab(a.id);
    expect(s.value.tabs.map((t) => t.id)).toEqual([b.id]);
    s.addTabForDocument('d1', undefined, true);
    await s.closeDocumentTabs('d1');
    expect([s.value.tabs, closed.length]).toEqual([[], 3]);
  });

  it('opens a view state made elsewhere in a new explorer tab, run at once only when its connection is known', () => {
    const c1 = connection('c1');
    const fetch = vi.fn();
    const entityOf = (st: unknown) => (st as { entity?: { connId: string; schemaName: string; tableName: string; entityType: 'view' } }).entity;
    const s = createQueriesStore({ allConnections: () => [c1], tableExplorer: { makeState: () => ({}), fetchFirstPage: fetch, entityOf } });
    const entity = { connId: 'c1', schemaName: 'public', tableName: 'active_users', entityType: 'view' as const };
    const state = { entity };
    s.addTabForTable(entity, 'active_users');
    const tab = s.addTabForTableWithState(state, 'active_users');
    expect(tab).toMatchObject({ type: 'table-explorer', tabName: 'active_users', entity, state });
    expect(s.value.selectedTabId).toBe(tab.id);
    expect(s.value.tabs).toHaveLength(2);
    expect(fetch).toHaveBeenLastCalledWith(tab);
    expect(get(tab.conn)).toBe(c1);

    fetch.mockClear();
    s.addTabForTableWithState({ entity: { ...entity, connId: 'gone' } }, 'x');
    expect(fetch).not.toHaveBeenCalled();
    expect(() => s.addTabForTableWithState({}, 'y')).toThrow();
  });

  it.each([
    ['bare in the default schema', {}, { schemaName: 'public', tableName: 'users' }, {}, 'users'],
    ['with its schema when fully qualified', {}, { schemaName: 'public', tableName: 'users' }, { fullyQualified: true }, 'public.users'],
    ['bare when the only catalog is named', { catalogs: ['db'] }, { schemaName: 'public', tableName: 'users', catalogName: 'db' }, {}, 'users'],
    ['with its catalog among several', { catalogs: ['db', 'other'] }, { schemaName: 'public', tableName: 'users', catalogName: 'db' }, {}, 'db.public.users'],
    ['with catalog and schema outside the default schema', { catalogs: ['db'] }, { schemaName: 'x', tableName: 'T', catalogName: 'db' }, {}, 'db.x."T"']
  ])('writes a table identifier %s', (_name, catalogs, t, opts, expected) => {
    const { db } = connection('c1', { entities: tree({ public: [] }, catalogs) });
    expect(tableIdentifier(db, t, opts)).toBe(expected);
  });
});

describe('closing a notebook tab', () => {
  it.each([
    ['a running Python kernel asks first, as a warning', { type: 'python', state: 'running' }, true],
    ['a stopped kernel closes at once', { type: 'python', state: 'stopped' }, false],
    ['the lite runtime closes at once', { type: 'lite', state: 'running' }, false]
  ])('%s', async (_name, runtime, asks) => {
    const state = { state: { value: { type: 'initialized', session: { runtime } } } };
    const answer = notebookTabsFor('w1').confirmClose({ type: 'document', state } as unknown as QueryTabDocument);
    const request = get(confirmDialog);
    if (asks) {
      expect(request).toMatchObject({
        title: 'Close tab?',
        description: 'Closing this tab will stop the notebook session. Are you sure you want to continue?',
        style: 'danger'
      });
      request!.resolve({ confirmed: false });
    } else expect(request).toBeUndefined();
    expect(await answer).toBe(!asks);
  });
});
