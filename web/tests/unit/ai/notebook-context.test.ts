// A notebook as assistant context: the items an active notebook brings to the
// chat and to an inline input, its blocks as the request describes them, and
// its session database with named results and dataframes.
import { describe, expect, it } from 'vitest';
import { readable, writable } from 'svelte/store';
import { makeDatabase } from '$lib/models/db/db';
import { gettableWritable } from '$lib/models/gettable-stores';
import { ok } from '$lib/models/result';
import { makeAiChatContextStore } from '$lib/models/ai/context-store';
import { dataTableBlockConfigForAi, describeNotebook, notebookPayloadBlocks, type NotebookDescribeDeps } from '$lib/models/ai/notebook-context';
import { tableInfosFromRows } from '$lib/models/ai/schema-infos';
import { createQueriesStore } from '$lib/components/connections/queries-store';
import { getQueryResults } from '$lib/models/documents/notebook-variables';
import { markdownToRichTextBlockContent } from '$lib/models/documents/rich-text/markdown';
import { newCodeBlock, newDataTableBlock, newDocumentInputBlock, newRichTextBlock, newSqlBlock } from '$lib/models/documents/new-blocks';
import { defaultSelectConfig, selectConfigToSelectConfigForAi } from '@veltrane/shared';
import type { Block, NotebookDocumentData } from '$lib/models/documents/notebook-types';
import type { ConnectionData } from '$lib/components/connections/connections-store';
import { tree, table } from '../workspace/fixtures';

function conn(connId: string, name: string, type: 'postgresql' | 'duckdb' = 'postgresql'): ConnectionData {
  const db = makeDatabase({ connId, details: { type, name } as never }, 'w1', { connected: true, deps: { commands: {} as never } });
  db.entitiesStore.set(tree({ public: [table('orders', { id: 'int4' })] }).catalogs, [], []);
  const all = { internal: db.entitiesStore.value };
  return { db, allEntitiesStore: Object.assign(readable(all), { value: all }) };
}

const shop = conn('c1', 'Shop');
const crm = conn('c2', 'Archive');
const session = conn('sess-1', 'Notebook session database', 'duckdb');

/** A notebook of one row per block, in the given order. */
function notebook(make: (doc: { data: NotebookDocumentData }) => Block[]): NotebookDocumentData {
  const doc = { data: { blocks: {}, layout: [] } as NotebookDocumentData };
  for (const b of make(doc)) {
    doc.data.blocks[b.nodeId] = b;
    doc.data.layout.push({ rowId: `r-${b.nodeId}`, cols: [{ nodeId: b.nodeId, colStart: 1, colEnd: 19 }] });
  }
  return doc.data;
}

const withId = <B extends Block>(b: B, id: string): B => ({ ...b, nodeId: id });

function sqlOn(doc: { data: NotebookDocumentData }, id: string, connId: string | 'session', query: string, name: string) {
  const b = withId(
    newSqlBlock(doc, {
      query,
      resultName: name,
      connInfo: connId === 'session' ? { connId: 'sess-1', dbVariant: 'duckdb', isSessionDb: true } : { connId, dbVariant: 'postgresql', isSessionDb: false }
    }),
    id
  );
  doc.data.blocks[id] = b;
  return b;
}

/** A workspace with the notebook open in a tab whose screen is initialised, and a chat and an inline context on it. */
function openNotebook(data: NotebookDocumentData, opts: { dataframes?: { name: string; type: 'pandas' | 'polars' }[]; running?: boolean } = {}) {
  const docState = writable({});
  const selected = new Set<string>();
  const doc = { documentId: 'N1', data, state: docState, get selectedBlockIds() { return selected; } };
  const init = {
    type: 'initialized',
    doc,
    session: { sessionConn: session, pythonDataframes: opts.dataframes ?? [], runtime: { type: 'python', state: opts.running === false ? 'not_started' : 'running' } },
    environmentVariables: [{ id: 'v1', name: 'API_TOKEN' }]
  };
  const tabState = gettableWritable<unknown>({ type: 'loading' });
  const queries = createQueriesStore({
    allConnections: () => [shop, crm],
    notebooks: { makeState: () => ({ state: tabState }), confirmClose: async () => true, onClosed: async () => {} }
  });
  const connections = writable([shop, crm]);
  const described: string[] = [];
  const describeDeps: NotebookDescribeDeps = {
    queries,
    connections: () => [shop, crm],
    loadDocument: async () => undefined,
    environmentVariableNames: async (_id, open) => (open ? open.environmentVariables.map((v) => v.name) : []),
    describeDataframe: async (_s, df) => {
      described.push(df.name);
      return df.name === 'broken' ? undefined : [{ column_name: 'amount', column_type: 'DOUBLE', null: 'YES' }];
    },
    // A result's file as DuckDB describes it; one whose file is gone reads as nothing.
    describeQueryResult: async (r, engine) => {
      described.push(`${r.operationId} ${engine}`);
      return r.operationId === 'op-gone' ? undefined : r.columns.map((c) => ({ column_name: c.name, column_type: 'VARCHAR', null: 'NO' }));
    },
    queryResults: getQueryResults
  };
  const payloadDeps = {
    prepareConnection: async () => ok(null),
    loadTables: async (db: Parameters<typeof tableInfosFromRows>[0]) =>
      ok(tableInfosFromRows(db, [{ catalog_name: '', schema_name: 'public', table_name: 'orders', column_name: 'id', data_type: 'int4', is_nullable: false }])),
    embeddingSearch: async () => ok([]),
    describeNotebook: (id: string) => describeNotebook(id, describeDeps)
  };
  const chat = makeAiChatContextStore({ queries, connections, payloadDeps });
  const inline = makeAiChatContextStore({ queries, connections, payloadDeps }, { addOnlyMostRelevantConn: true });
  queries.addTabForDocument('N1', 'Q3');
  tabState.set(init);
  const select = (...ids: string[]) => {
    selected.clear();
    ids.forEach((i) => selected.add(i));
    docState.set({});
  };
  return { chat, inline, select, described, describeDeps };
}

const itemsOf = (store: { value: { type: string; isCurrent?: boolean; isSessionDbForNotebookId?: string; conn?: ConnectionData; title?: string }[] }) =>
  store.value.map((i) => [i.type, i.conn?.db.name ?? i.title, !!i.isCurrent, i.isSessionDbForNotebookId].filter((x) => x !== undefined));

describe('an active notebook in the context', () => {
  const data = () =>
    notebook((doc) => [sqlOn(doc, 'b1', 'c1', 'SELECT 1', 'orders_df'), sqlOn(doc, 'b2', 'c2', 'SELECT 2', 'leads_df'), withId(newCodeBlock(doc, { content: 'print(1)' }), 'b3')]);

  it('brings the notebook, its blocks’ connections by name and the session database; an inline input only the selected block’s', () => {
    const s = openNotebook(data());
    s.select('b1');
    expect(itemsOf(s.chat)).toEqual([
      ['connection', 'Notebook session database', false, 'N1'],
      ['connection', 'Shop', true],
      ['connection', 'Archive', false],
      ['notebook', 'Q3', true]
    ]);
    expect(itemsOf(s.inline)).toEqual([
      ['connection', 'Shop', true],
      ['notebook', 'Q3', true]
    ]);
    // A session that is not running brings no database of its own.
    const stopped = openNotebook(data(), { running: false });
    expect(itemsOf(stopped.chat).map((i) => i[1])).toEqual(['Shop', 'Archive', 'Q3']);
    // Selecting another block moves what is current.
    s.select('b2');
    expect(itemsOf(s.inline)).toEqual([
      ['connection', 'Archive', true],
      ['notebook', 'Q3', true]
    ]);
  });

  it('sends the blocks, the variable names, the results and dataframes of the session database, and the selected block as active', async () => {
    const d = data();
    (d.blocks.b1 as Extract<Block, { type: 'sql' }>).data.queryState.columns = [{ name: 'id', type: 'int4', oid: null, is_binary: false }];
    (d.blocks.b1 as Extract<Block, { type: 'sql' }>).data.queryState.operationId = 'op-1';
    const s = openNotebook(d, { dataframes: [{ name: 'sales', type: 'pandas' }, { name: 'broken', type: 'polars' }] });
    s.select('b3');
    const r = await s.inline.getContextPayload([{ role: 'user', content: 'hi' }], {});
    if (!r.ok) throw new Error(r.error.message);
    const nb = r.data.items.find((i) => i.type === 'notebook');
    expect(nb).toMatchObject({ type: 'notebook', id: 'N1', title: 'Q3', environmentVariableNames: ['API_TOKEN'] });
    expect((nb as { blocks: { type: string; id: string }[] }).blocks.map((b) => [b.type, b.id])).toEqual([['sql', 'b1'], ['sql', 'b2'], ['code', 'b3']]);
    const sessionDb = r.data.items.find((i) => i.type === 'db' && i.isSessionDbForNotebookId === 'N1') as { items: { identifier: string; columns: unknown[]; meta: unknown }[] };
    expect(sessionDb.items.map((t) => [t.identifier, t.meta])).toEqual([
      ['"orders_df"', { catalog: '', schema: 'main', entity: 'orders_df', isQueryResultOrDataFrame: true, dataframeType: 'queryResult' }],
      ['"sales"', { catalog: '', schema: '', entity: 'sales', isQueryResultOrDataFrame: true, dataframeType: 'pandas' }]
    ]);
    expect(sessionDb.items[0].columns).toEqual([{ name: '"id"', rawName: 'id', dataType: 'VARCHAR', isNullable: false }]);
    expect(sessionDb.items[1].columns).toEqual([{ name: '"amount"', rawName: 'amount', dataType: 'DOUBLE', isNullable: true }]);
    expect(s.described).toEqual(['op-1 postgresql', 'sales', 'broken']);
    expect(r.data.activeItem).toEqual({ type: 'notebook', id: 'N1', activeBlockId: 'b3' });
  });

  it('a closed notebook comes from the store, with its results and no dataframes; one that cannot be loaded is left out', async () => {
    const d = notebook((doc) => [sqlOn(doc, 'b1', 'session', 'SELECT 1', 'r1')]);
    (d.blocks.b1 as Extract<Block, { type: 'sql' }>).data.queryState.columns = [{ name: 'n', type: 'BIGINT', oid: null, is_binary: false }];
    const s = openNotebook(notebook(() => []));
    const deps = { ...s.describeDeps, queries: { value: { tabs: [] } }, loadDocument: async (id: string) => (id === 'N2' ? { name: 'Old', data: d } : undefined) };
    const closed = await describeNotebook('N2', deps as NotebookDescribeDeps);
    expect(closed).toMatchObject({ open: false, payload: { title: 'Old' }, sessionDb: { tables: [] } });
    // Only a result with a file is described; one whose file cannot be read, or whose connection is gone, is left out.
    const sql = d.blocks.b1 as Extract<Block, { type: 'sql' }>;
    sql.data.queryState.operationId = 'op-r1';
    const withGone = notebook((doc) => [sqlOn(doc, 'b2', 'session', 'SELECT 2', 'r2'), sqlOn(doc, 'b3', 'c9', 'SELECT 3', 'r3')]);
    for (const [id, op] of [['b2', 'op-gone'], ['b3', 'op-r3']] as const) {
      const q = (withGone.blocks[id] as Extract<Block, { type: 'sql' }>).data.queryState;
      q.operationId = op;
      q.columns = [{ name: 'n', type: 'BIGINT', oid: null, is_binary: false }];
    }
    Object.assign(d.blocks, withGone.blocks);
    const again = await describeNotebook('N2', deps as NotebookDescribeDeps);
    expect(again?.sessionDb?.tables.map((t) => [t.identifier, t.columns])).toEqual([['"r1"', [{ name: '"n"', rawName: 'n', dataType: 'VARCHAR', isNullable: false }]]]);
    expect(s.described).toEqual(['op-r1 duckdb', 'op-gone duckdb']);
    expect(await describeNotebook('N404', deps as NotebookDescribeDeps)).toBeUndefined();
  });
});

describe('notebook blocks for the assistant', () => {
  it('reads every kind in layout order with its content, names, connection and error, and counts their length', () => {
    const data = notebook((doc) => {
      const text = withId(newRichTextBlock(doc, { content: markdownToRichTextBlockContent('# Sales') }), 't1');
      const input = withId(newDocumentInputBlock('text', doc), 'i1');
      input.data.input = { type: 'text', value: 'EU' };
      const code = withId(newCodeBlock(doc, { content: 'x = 1' }), 'c1');
      code.data.error = { name: 'NameError', value: 'y', traceback: ['\u001b[31mNameError\u001b[0m: name &#39;y&#39; is not defined'] };
      const sql = sqlOn(doc, 's1', 'c1', 'SELECT 1', 'df');
      sql.data.queryState.error = { message: 'syntax error' };
      const onSession = sqlOn(doc, 's2', 'session', 'SELECT 2', 'df2');
      const onTable = withId(newDataTableBlock(doc), 'd1');
      onTable.data.resultName = 'top_orders';
      Object.assign(onTable.data.dataTablePersistedState, {
        entityData: { type: 'regular', connId: 'c1', schemaName: 'public', tableName: 'orders', identifier: 'shop.public.orders', entityType: 'table', opts: {} },
        persistResultsConfig: { persist: true, limit: 500 }
      });
      const onFrame = withId(newDataTableBlock(doc), 'd2');
      onFrame.data.dataTablePersistedState.entityData = { type: 'dataframe', variableName: 'sales', identifier: '"sales"' };
      onFrame.data.dataTablePersistedState.error = { message: 'no such dataframe' };
      return [text, input, code, sql, onSession, onTable, onFrame];
    });
    const { blocks, length } = notebookPayloadBlocks(data, [shop], 'sess-1');
    expect(blocks).toEqual([
      { type: 'richText', id: 't1', blockName: 'text 1', content: '# Sales' },
      { type: 'input', id: 'i1', blockName: 'Input 1', content: 'EU', resultName: 'input_1' },
      { type: 'code', id: 'c1', blockName: 'code 1', content: 'x = 1', error: "NameError: name 'y' is not defined" },
      { type: 'sql', id: 's1', blockName: 'sql 1', content: 'SELECT 1', connection: { connId: 'c1', name: 'Shop', dbType: 'postgresql', isSessionDb: false }, resultName: 'df', error: 'syntax error' },
      { type: 'sql', id: 's2', blockName: 'sql 2', content: 'SELECT 2', connection: { connId: 'sess-1', name: 'Notebook session database', dbType: 'duckdb', isSessionDb: true }, resultName: 'df2' },
      {
        type: 'dataTable',
        id: 'd1',
        blockName: 'data 1',
        error: undefined,
        entity: { connId: 'c1', connectionName: 'Shop', dbType: 'postgresql', isSessionDb: false, entityIdentifier: 'orders' },
        config: { ...selectConfigToSelectConfigForAi(defaultSelectConfig()), filters: [] },
        persist: { resultName: 'top_orders', limit: 500 }
      },
      {
        type: 'dataTable',
        id: 'd2',
        blockName: 'data 1',
        error: 'no such dataframe',
        entity: { connId: 'sess-1', connectionName: 'Notebook session database', dbType: 'duckdb', isSessionDb: true, entityIdentifier: '"sales"' },
        config: { ...selectConfigToSelectConfigForAi(defaultSelectConfig()), filters: [] },
        persist: null
      }
    ]);
    expect(length).toBe('# Sales'.length + '"EU"'.length + 'Input 1'.length + 'input_1'.length + 'x = 1'.length + (8 + 5 + 2) + (8 + 5 + 3) + ('top_orders'.length + 6 + 200) + (6 + 200));
  });

  it("gives a table block's inline input its configuration, its connection named as the context names it, and none without an entity", () => {
    let onTable!: Extract<Block, { type: 'dataTable' }>, onFrame!: typeof onTable, empty!: typeof onTable;
    notebook((doc) => {
      onTable = newDataTableBlock(doc);
      onTable.data.resultName = 'top_orders';
      Object.assign(onTable.data.dataTablePersistedState, {
        entityData: { type: 'regular', connId: 'c1', schemaName: 'public', tableName: 'orders', entityType: 'table', opts: {} },
        persistResultsConfig: { persist: true, limit: 500 }
      });
      onFrame = newDataTableBlock(doc);
      onFrame.data.dataTablePersistedState.entityData = { type: 'dataframe', variableName: 'sales', identifier: '"sales"' };
      empty = newDataTableBlock(doc);
      return [onTable, onFrame, empty];
    });
    const config = { ...selectConfigToSelectConfigForAi(defaultSelectConfig()), filters: [] };
    expect(dataTableBlockConfigForAi(onTable, [shop], 'sess-1', 'n1')).toEqual({
      ...config,
      blockName: onTable.data.blockName,
      persist: { resultName: 'top_orders', limit: 500 },
      entityIdentifier: 'orders',
      connectionId: 'db_c1'
    });
    expect(dataTableBlockConfigForAi(onFrame, [shop], 'sess-1', 'n1')).toMatchObject({ entityIdentifier: '"sales"', connectionId: 'sessiondb_nb_n1', persist: null });
    expect(dataTableBlockConfigForAi(empty, [shop], 'sess-1', 'n1')).toBeUndefined();
    // A connection no longer in the workspace leaves the block without an entity for the assistant.
    expect(dataTableBlockConfigForAi(onTable, [crm], 'sess-1', 'n1')).toBeUndefined();
  });
});
