// "Table & Chart" blocks: the preview file of the rows last shown, the
// entities a block resolves on its connections, and the save setting with the
// named result it provides. The document model is real; the native commands,
// the runtime's variables and the table reads are stand-ins.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { defaultSelectConfig, type LogicalColumn, type SelectConfig } from '@veltrane/shared';
import { identifierEscaper } from '$lib/models/db/clients/clients';
import { ok, err } from '$lib/models/result';
import { commands } from '$lib/models/platform';
import { createEmitter } from '$lib/models/emitter';
import type { Database } from '$lib/models/db/db';
import { NotebookDocument } from '$lib/models/documents/notebook-document';
import { newDataTableBlock } from '$lib/models/documents/new-blocks';
import { getQueryResults, notebookVariables } from '$lib/models/documents/notebook-variables';
import { dataTableViewLogic } from '$lib/models/views/data-table/data-table-logic';
import { exportResultFile } from '$lib/models/workspace/export-results';
import { isDataPreview, type DataTableViewClientState } from '$lib/models/views/data-table/data-table-state';
import { RegularDbEntity } from '$lib/models/db/db-entity';
import type { DataTableAiCompletion } from '$lib/models/views/data-table/table-comparison';
import {
  acceptDataTableBlockAiGeneration,
  changePersistConfig,
  dataTableExplorerState,
  dataTableKind,
  dataTableViewStateBlock,
  exportDataTableBlock,
  entityButtonText,
  executeDataTableBlock,
  openEntitySelectorConnection,
  resolveDataTableEntity,
  fetchDataTableBlockPage,
  getDataTableBlockSqlQueryPreview,
  invalidateDataTableBlock,
  runArgs,
  setDataTableEntity,
  type DataTableBlockViewState
} from '$lib/models/documents/kinds/data-table-kind';
import { PreviewWriter, type PreviewFiles } from '$lib/models/documents/kinds/data-table-preview';
import type { BlockContext } from '$lib/models/documents/block-kinds';
import { editBlock } from '$lib/models/documents/block-view-state';
import type { DocumentSession, SessionEvents } from '$lib/models/documents/document-session-types';
import type { DataTableBlock } from '$lib/models/documents/notebook-types';
import type { Workspace } from '$lib/components/connections/connections-store';

// Exports stop at the result-file exporter, which its own tests cover.
vi.mock('$lib/models/workspace/export-results', async (original) => ({
  ...(await original<typeof import('$lib/models/workspace/export-results')>()),
  exportResultFile: vi.fn(async () => ok(null))
}));

const fakeDb = (connId: string, name: string, type: 'postgresql' | 'duckdb') =>
  ({
    connId,
    name,
    type,
    isDuckdb: type === 'duckdb',
    isChdb: false,
    hasMultipleCatalogs: false,
    defaultClientIsConnected: true,
    escapeIdentifier: identifierEscaper(type),
    makeSqlQueryTableIdentifier: (schema: string, table: string) => `${schema}.${table}`,
    isConnected: () => true
  }) as unknown as Database;

const column = (name: string): LogicalColumn => ({ name, logicalType: 'text', rawType: { type: 'text', oid: null, is_binary: false } }) as LogicalColumn;
const pg = fakeDb('pg1', 'Sales DB', 'postgresql');
const sessionDb = fakeDb('session-1', 'Notebook session database', 'duckdb');
const orders = { type: 'regular', connId: 'pg1', schemaName: 'public', tableName: 'orders', identifier: '"public"."orders"', entityType: 'table', opts: {} };

let ctx: BlockContext;
let emitted: string[];
let queued: string[];

function clientShowing(rows: (string | null)[][], extra: Partial<DataTableViewClientState['resultsToShow']> = {}, rowsPerPage = 50) {
  return {
    rowsPerPage,
    resultsToShow: { totalRows: 120, columns: [column('id')], rows: rows.map((values) => ({ values })), showingRowsFrom: 1, showingRowsTo: rows.length, operationId: '', newRows: [], ...extra }
  } as unknown as DataTableViewClientState;
}

async function openDoc(block: DataTableBlock) {
  const session = {
    sessionId: 's1',
    documentId: 'd1',
    runtime: { type: 'lite', state: 'running' },
    sessionConn: { db: sessionDb },
    pythonDataframes: [],
    emitter: createEmitter<SessionEvents>()
  } as unknown as DocumentSession;
  const workspace = { connections: [{ db: pg }] } as unknown as Workspace;
  const doc = NotebookDocument.create('d1', session, workspace, { blocks: { [block.nodeId]: block }, layout: [{ rowId: 'r1', cols: [{ nodeId: block.nodeId, colStart: 1, colEnd: 19 }] }] }, {
    saveDocument: async () => {},
    writeClipboard: async () => {},
    readClipboard: async () => '',
    kind: () => dataTableKind
  });
  ctx = { doc, session, workspace };
  session.emitter.on('queryResultsChanged', () => void emitted.push('queryResultsChanged'));
  vi.spyOn(doc, 'enqueueBlockExecution').mockImplementation(async (nodeId) => void queued.push(nodeId));
  vi.spyOn(doc, 'ensureRuntime').mockResolvedValue({ ok: true });
  await vi.waitFor(() => expect(doc.getViewState(block.nodeId)).toBeDefined());
  const view = doc.getViewState<DataTableBlockViewState>(block.nodeId)!;
  await view.ready;
  return view;
}

const stored = (nodeId: string) => ctx.doc.data.blocks[nodeId] as DataTableBlock;

function tableBlock(p: Record<string, unknown> = {}, data: Partial<DataTableBlock['data']> = {}): DataTableBlock {
  const block = newDataTableBlock({ data: { blocks: {}, layout: [] } });
  Object.assign(block.data.dataTablePersistedState, p);
  Object.assign(block.data, data);
  return block;
}

beforeEach(() => {
  emitted = [];
  queued = [];
  vi.spyOn(commands, 'clearResultCache').mockResolvedValue(undefined);
  vi.spyOn(commands, 'saveDataPreview').mockResolvedValue(ok(null));
  vi.spyOn(commands, 'deleteDataPreview').mockResolvedValue(ok(null));
  vi.spyOn(commands, 'readDataPreview').mockResolvedValue(err({ message: 'no preview' }));
});

afterEach(() => vi.useRealTimers());

describe('the preview file of a table block', () => {
  it('writes 1000 ms after the last change, keeps the file for the same rows, replaces it for new rows and drops it when nothing is shown', async () => {
    vi.useFakeTimers();
    const files = new Map<string, (string | null)[][]>();
    const fs: PreviewFiles = {
      save: async (id, rows) => (files.set(id, rows), ok(null)),
      remove: async (id) => (files.delete(id), ok(null))
    };
    let info: unknown;
    const writer = new PreviewWriter(fs, { current: () => info as never, store: async (i) => void (info = i), warn: () => {} });

    writer.changed(clientShowing([['1'], ['2']]));
    await vi.advanceTimersByTimeAsync(600);
    writer.changed(clientShowing([['1'], ['3']]));
    await vi.advanceTimersByTimeAsync(600);
    expect(files.size).toBe(0);
    await vi.advanceTimersByTimeAsync(400);
    const first = (info as { fileId: string }).fileId;
    expect([...files]).toEqual([[first, [['1'], ['3']]]]);
    expect(info).toMatchObject({ rowsFrom: 1, rowsTo: 2, totalRows: 120, rowsPerPage: 50 });

    // The same rows under another total: the record changes, the file stays.
    writer.changed(clientShowing([['1'], ['3']], { totalRows: 7 }));
    await vi.advanceTimersByTimeAsync(1000);
    expect(info).toMatchObject({ fileId: first, totalRows: 7 });
    expect(files.size).toBe(1);

    writer.changed(clientShowing([['4', null]]));
    await vi.advanceTimersByTimeAsync(1000);
    const second = (info as { fileId: string }).fileId;
    expect(second).not.toBe(first);
    expect([...files]).toEqual([[second, [['4', null]]]]);

    writer.changed(clientShowing([]));
    await vi.advanceTimersByTimeAsync(1000);
    expect(info).toBeUndefined();
    expect(files.size).toBe(0);
  });

  it('warns with the error and keeps the stored preview when a write fails', async () => {
    const warnings: string[] = [];
    const before = { fileId: 'old', columns: [column('id')], rowsFrom: 1, rowsTo: 1, totalRows: 1, rowsPerPage: 50 };
    let info: unknown = before;
    const writer = new PreviewWriter(
      { save: async () => err({ message: 'Failed to save data preview', detail: ['disk full'] }), remove: async () => ok(null) },
      { current: () => info as never, store: async (i) => void (info = i), warn: (m) => void warnings.push(m) },
      [['1']]
    );
    writer.changed(clientShowing([['2']]));
    await writer.flush();
    expect(info).toBe(before);
    expect(warnings).toEqual(['Failed to save data preview: Failed to save data preview\ndisk full']);
  });

  it('opens with the stored rows, paging off until a run, and a deleted block removes the preview it still had pending', async () => {
    vi.mocked(commands.readDataPreview).mockResolvedValue(ok({ rows: [{ values: ['7'] }, { values: [null] }] }));
    const preview = { fileId: 'p-1', columns: [column('id')], rowsFrom: 1, rowsTo: 2, totalRows: 40, rowsPerPage: 2000 };
    const block = tableBlock({ entityData: orders }, { dataPreviewInfo: preview });
    const view = await openDoc(block);
    const client = view.dataTable.value.client!.value;
    expect(client.resultsToShow).toMatchObject({ rows: [{ values: ['7'] }, { values: [null] }], totalRows: 40, showingRowsTo: 2 });
    expect(client.rowsPerPage).toBe(2000);
    expect(isDataPreview(client)).toBe(true);

    // New rows shown, and the block deleted before the write was due.
    view.dataTable.value.client!.update((c) => ({ ...c, resultsToShow: { ...c.resultsToShow, rows: [{ values: ['8'] }] } }));
    await ctx.doc.deleteBlock(block.nodeId);
    const written = vi.mocked(commands.saveDataPreview).mock.calls.map(([a]) => a.fileId);
    expect(written).toHaveLength(1);
    expect(vi.mocked(commands.deleteDataPreview).mock.calls.map(([a]) => a.fileId).sort()).toEqual([written[0], 'p-1'].sort());
  });
});

describe('the view state of a table block', () => {
  it("holds the names, the table's state and the block's kind, id and last run apart, and shows each stored change", async () => {
    const block = { ...tableBlock({}, { blockName: 'orders table', resultName: 'orders' }), lastExecutionStartedAt: '2026-01-02T03:04:05Z', lastExecutionSessionId: 's0' };
    const view = await openDoc(block);
    expect(view.blockData.value).toEqual({ blockName: 'orders table', resultName: 'orders' });
    expect(view.dataTable.value.persisted.value).toMatchObject(block.data.dataTablePersistedState);
    expect(view.dataTable.value.client).toBeUndefined();
    expect(view.blockMeta.value).toEqual({ type: 'dataTable', nodeId: block.nodeId, lastExecutionStartedAt: '2026-01-02T03:04:05Z', lastExecutionSessionId: 's0' });
    await editBlock<DataTableBlock>(ctx, block.nodeId, (b) => {
      b.data.blockName = 'renamed';
      b.data.dataTablePersistedState.collapsed = true;
      b.lastExecutionEndedAt = '2026-01-02T03:04:06Z';
    });
    await vi.waitFor(() => expect(view.blockData.value.blockName).toBe('renamed'));
    expect(view.dataTable.value.persisted.value.collapsed).toBe(true);
    expect(view.blockMeta.value.lastExecutionEndedAt).toBe('2026-01-02T03:04:06Z');
    expect('data' in view.blockMeta.value).toBe(false);
    expect(dataTableViewStateBlock(view)).toEqual(stored(block.nodeId));
  });
});

describe('the entity of a table block', () => {
  it.each([
    ['a table of a workspace connection', orders, { db: pg, isSessionDb: false, button: 'Sales DB - public.orders' }],
    ['a table chosen on the session database', { ...orders, connId: 'old-session', opts: { isSessionDb: true } }, { db: sessionDb, isSessionDb: true, button: 'Notebook session database - public.orders' }],
    ['a dataframe', { type: 'dataframe', variableName: 'df', identifier: '"df"', dataFrameType: 'pandas' }, { db: sessionDb, isSessionDb: true, button: 'df' }],
    ['a table of a removed connection', { ...orders, connId: 'gone' }, { error: 'Database not found' }],
    ['a stored form of the wrong shape', { type: 'regular', connId: 'pg1', identifier: 'x' }, { error: 'Invalid entity data' }]
  ])('resolves %s', async (_, data, expected) => {
    await openDoc(tableBlock());
    const r = await resolveDataTableEntity(data, ctx);
    if ('error' in expected) return expect(r).toEqual({ ok: false, error: expected.error });
    expect(r?.ok && r.entity.db).toBe(expected.db);
    expect(r?.ok && r.conn.isSessionDb).toBe(expected.isSessionDb);
    expect(entityButtonText(data, r)).toBe(expected.button);
  });

  it('a newly chosen entity clears sort, error and saved rows, removes the old result file and runs on the notebook client', async () => {
    const cached = { sourceDb: { connId: 'session-1', isSessionDb: true }, operationId: 'op-old', columns: [column('id')], allResultsAvailable: true, totalRows: 1 };
    const block = tableBlock({
      entityData: { type: 'dataframe', variableName: 'df', identifier: '"df"' },
      sortBy: { columnIdx: 0, columnName: 'id', direction: 'asc' },
      error: { message: 'old' },
      queryCacheInfo: cached
    });
    const view = await openDoc(block);
    await setDataTableEntity(ctx, block.nodeId, orders as never);
    await vi.waitFor(() => expect(queued).toEqual([block.nodeId]));
    const p = stored(block.nodeId).data.dataTablePersistedState;
    expect([p.sortBy, p.error, p.queryCacheInfo]).toEqual([undefined, undefined, undefined]);
    expect(commands.clearResultCache).toHaveBeenCalledWith('op-old', 'Persistent');
    const client = view.dataTable.value.client!.value;
    expect(client.entity?.displayName).toBe('public.orders');
    expect(client.clientId).toBe('d1');
  });
});

describe("a table block's date range matching a date input of the notebook", () => {
  const from = { year: 2024, month: 6, day: 1, hour: 0, minute: 0, second: 0 };
  const to = { year: 2024, month: 6, day: 30, hour: 23, minute: 59, second: 59 };
  const dateInput = {
    type: 'input',
    nodeId: 'in1',
    data: { blockName: 'Date range 1', resultName: 'date_range_1', executionState: 'none', input: { type: 'dateRange', value: { type: 'fixedCustomRange', from, to, timezone: 'Etc/UTC' } } }
  };
  const matching = (inputName: string) => ({ type: 'matchesInput', inputName, column: column('created_at'), compareTo: { type: 'none' } });

  it.each([
    ['an input of the notebook takes its range', 'date_range_1', { ok: true, start: '2024-06-01T00:00:00+00:00', end: '2024-06-30T23:59:59+00:00' }],
    ['a name no input has fails with it', 'date_range_9', { ok: false, message: 'Date range input "date_range_9" not found' }]
  ])('%s', async (_, name, expected) => {
    const block = tableBlock();
    await openDoc(block);
    ctx.doc.data.blocks.in1 = dateInput as never;
    const config = { ...defaultSelectConfig(), dateRange: matching(name) } as SelectConfig;
    const r = await runArgs(ctx, dataTableExplorerState(ctx.doc.getViewState<DataTableBlockViewState>(block.nodeId)!.dataTable.value)!).preprocessSelectConfig!(config);
    const range = r.ok ? (r.data.dateRange as { computedValue: { start: string; end: string } }).computedValue : undefined;
    expect(range ? { ok: true, ...range } : { ok: false, message: (r as { error: { message: string } }).error.message }).toEqual(expected);
  });
});

describe('the entity selector opening a connection', () => {
  /** A connection whose clients are all closed; `connect` answers with `connectError` when given. */
  function closedDb(connectError?: string) {
    const calls: string[] = [];
    const db = {
      ...(pg as object),
      isChdb: false,
      defaultClientIsConnected: false,
      isConnected: () => false,
      connect: async () => (calls.push('connect'), connectError ? err(connectError) : ok(null)),
      getLoadedPasswords: async () => ({}),
      connectWithPassword: async (_s: unknown, clientId?: string) => (calls.push(`client ${clientId}`), ok(null))
    } as unknown as Database;
    return { db, calls };
  }

  it.each([
    ['a workspace connection opens its default client and the notebook client', 'lite', false, undefined, true, { ok: true }, ['connect', 'client d1']],
    ['a Python notebook without its kernel asks for the runtime first', 'python', true, undefined, true, { ok: false, reason: 'runtime' }, []],
    ['a runtime that could not start has shown why', 'lite', false, undefined, false, { ok: false, reason: 'failed' }, []],
    ['a refused connection gives its message', 'lite', false, 'password authentication failed', true, { ok: false, reason: 'failed', message: 'password authentication failed' }, ['connect']]
  ])('%s', async (_, runtime, onSessionDb, connectError, runtimeStarts, expected, calls) => {
    await openDoc(tableBlock());
    (ctx.session as { runtime: unknown }).runtime = { type: runtime, state: 'not_started' };
    vi.mocked(ctx.doc.ensureRuntime).mockResolvedValue({ ok: runtimeStarts });
    const c = closedDb(connectError);
    expect(await openEntitySelectorConnection(ctx, c.db, onSessionDb)).toEqual(expected);
    expect(c.calls).toEqual(calls);
  });
});

describe('saving the result of a table block', () => {
  const cacheInfo = (operationId: string) => ({
    sourceDb: { connId: 'pg1', isSessionDb: false },
    operationId,
    columns: [column('id')],
    allResultsAvailable: true,
    totalRows: 3
  });

  beforeEach(() => {
    vi.spyOn(notebookVariables, 'provideQueryResultInSessionDbAndRuntime').mockResolvedValue(ok(null));
    vi.spyOn(notebookVariables, 'resetQueryResult').mockResolvedValue(ok(null));
    vi.spyOn(dataTableViewLogic, 'initFromQueryCache').mockResolvedValue({ status: 'success' });
  });

  /** Runs the block with a read that leaves `operationId`'s result file behind. */
  async function run(block: DataTableBlock, operationId: string) {
    vi.spyOn(dataTableViewLogic, 'execute').mockImplementation(async ({ state }) => {
      const persist = state.persisted.value.persistResultsConfig.persist;
      state.persisted.update((p) => ({ ...p, executionState: 'success', ...(persist ? { queryCacheInfo: cacheInfo(operationId) } : {}) }));
      return { status: 'success' };
    });
    return executeDataTableBlock(stored(block.nodeId), ctx);
  }

  const provided = () => vi.mocked(notebookVariables.provideQueryResultInSessionDbAndRuntime).mock.calls.map(([a]) => [a.queryResultName, a.queryResultNameToReplace]);

  it('never names a result while saving is off; switched on as " sales " it provides "sales" after the next run, once per result file', async () => {
    const block = tableBlock({ entityData: orders });
    await openDoc(block);
    expect(await run(block, 'op-1')).toBe('success');
    expect(provided()).toEqual([]);
    expect(stored(block.nodeId).data.resultName).toBeUndefined();

    await changePersistConfig(ctx, block.nodeId, { persist: true, resultName: ' sales ', limit: 100 });
    expect(stored(block.nodeId).data).toMatchObject({ resultName: 'sales', dataTablePersistedState: { persistResultsConfig: { persist: true, limit: 100 } } });
    expect(queued).toEqual([block.nodeId]);
    expect(emitted).toEqual(['queryResultsChanged']);

    await run(block, 'op-2');
    await run(block, 'op-2');
    expect(provided()).toEqual([['sales', undefined]]);
    expect(vi.mocked(notebookVariables.provideQueryResultInSessionDbAndRuntime).mock.calls[0][0].sourceDb).toMatchObject({ connId: 'pg1', dbType: 'postgresql' });
  });

  it('exports a saved result from its file whether it came from the session database or a workspace connection, and refuses one whose connection is gone', async () => {
    const exporter = vi.mocked(exportResultFile);
    for (const [sourceDb, refused] of [[{ connId: 'session-1', isSessionDb: true }, false], [{ connId: 'pg1', isSessionDb: false }, false], [{ connId: 'gone', isSessionDb: false }, true]] as const) {
      const block = tableBlock({ entityData: orders, persistResultsConfig: { persist: true }, queryCacheInfo: { ...cacheInfo('op-1'), sourceDb } });
      await openDoc(block);
      const r = await exportDataTableBlock(ctx, block.nodeId, { options: { format: 'csv', header: true }, filePath: '/tmp/out.csv', mode: 'file' });
      expect(r.ok ? 'exported' : r.error.message).toBe(refused ? 'Source connection not found.' : 'exported');
    }
    expect(exporter.mock.calls.map(([a]) => (a as { operationId: string; dir: string }).dir)).toEqual(['Persistent', 'Persistent']);
  });

  it('reads a saved result back with its columns as stored, a binary one still binary', () => {
    const bytes = { name: 'photo', logicalType: 'other', rawType: { type: 'bytea', oid: 17, is_binary: true } } as LogicalColumn;
    const block = tableBlock({ persistResultsConfig: { persist: true }, queryCacheInfo: { ...cacheInfo('op-1'), columns: [column('id'), bytes] } }, { resultName: 'sales' });
    expect(getQueryResults({ blocks: { [block.nodeId]: block }, layout: [] }).sales.columns).toEqual([
      { name: 'id', type: 'text', oid: null, is_binary: false },
      { name: 'photo', type: 'bytea', oid: 17, is_binary: true }
    ]);
  });

  it('gives a saved result without a name the default one', async () => {
    const block = tableBlock({ entityData: orders, persistResultsConfig: { persist: true } });
    await openDoc(block);
    await run(block, 'op-1');
    expect(stored(block.nodeId).data.resultName).toBe('result_1');
    expect(provided()).toEqual([['result_1', undefined]]);
  });

  it('renames a named result in place, drops it when saving stops, and leaves an unchanged choice alone', async () => {
    const block = tableBlock({ entityData: orders, persistResultsConfig: { persist: true, limit: 1000 }, queryCacheInfo: cacheInfo('op-1') }, { resultName: 'sales' });
    await openDoc(block);

    await changePersistConfig(ctx, block.nodeId, { persist: true, resultName: 'sales 2024', limit: 1000 });
    expect(provided()).toEqual([['sales_2024', 'sales']]);

    await changePersistConfig(ctx, block.nodeId, { persist: true, resultName: 'sales_2024', limit: 1000 });
    expect(queued).toHaveLength(1);

    await changePersistConfig(ctx, block.nodeId, { persist: false });
    expect(notebookVariables.resetQueryResult).toHaveBeenCalledWith(expect.objectContaining({ queryResultNameToReset: 'sales_2024' }));
    const after = stored(block.nodeId).data;
    expect(after.resultName).toBeUndefined();
    expect(after.dataTablePersistedState).toMatchObject({ persistResultsConfig: { persist: false, limit: 1000 } });
    expect(after.dataTablePersistedState.queryCacheInfo).toBeUndefined();
    expect(commands.clearResultCache).toHaveBeenCalledWith('op-1', 'Persistent');
    expect(queued).toHaveLength(2);
  });
});

describe('a table block taking a proposal of the assistant', () => {
  const proposal = (p: Partial<DataTableAiCompletion> = {}): DataTableAiCompletion => ({
    visualization: { type: 'table' },
    dimensions: [],
    metrics: [],
    dateRange: null,
    filters: [{ columnName: 'region', comparator: '=', value: 'EU' }],
    connectionId: 'db_pg1',
    entityIdentifier: 'orders',
    blockName: 'EU orders',
    persist: null,
    entityMeta: { catalog: '', schema: 'public', entity: 'orders' },
    dbType: 'postgresql',
    ...p
  }) as DataTableAiCompletion;
  const ordersNow = { ...orders, catalogName: undefined, identifier: 'public.orders', opts: { isSessionDb: false, isQueryResultOrDataFrame: false, disableEdits: false, canInsert: true } };
  let cancelled: string[];

  beforeEach(() => {
    cancelled = [];
    vi.spyOn(RegularDbEntity.prototype, 'refreshEntityType').mockResolvedValue(ok('table'));
    vi.spyOn(dataTableViewLogic, 'initilializeDbTable').mockImplementation(async (state) => {
      const allColumns = [column('id'), column('region')];
      state.persisted.update((p) => ({ ...p, allColumns }));
      return ok({ allColumns, identifierColumns: [] } as never);
    });
    vi.spyOn(notebookVariables, 'provideQueryResultInSessionDbAndRuntime').mockResolvedValue(ok(null));
    vi.spyOn(notebookVariables, 'resetQueryResult').mockResolvedValue(ok(null));
  });

  async function open(block: DataTableBlock) {
    const view = await openDoc(block);
    vi.spyOn(ctx.doc, 'cancelBlockExecution').mockImplementation(async (nodeId) => void cancelled.push(nodeId));
    return view;
  }

  it('on its own table: the run cancelled, the filters on its columns, the block renamed, saved under its own name with the proposed limit, queued once', async () => {
    const block = tableBlock({ entityData: ordersNow, sortBy: { columnIdx: 0, columnName: 'id', direction: 'asc' }, executionState: 'running', collapsed: false }, { resultName: 'sales' });
    await open(block);
    expect(await acceptDataTableBlockAiGeneration(ctx, block.nodeId, proposal({ persist: { limit: 100 } }))).toEqual(ok(undefined));
    const after = stored(block.nodeId).data;
    expect(cancelled).toEqual([block.nodeId]);
    expect(after).toMatchObject({ blockName: 'EU orders', resultName: 'sales', dataTablePersistedState: { persistResultsConfig: { persist: true, limit: 100 }, sortBy: undefined } });
    expect(after.dataTablePersistedState.filters).toMatchObject([{ column: { name: 'region' }, value: 'EU' }]);
    expect(queued).toEqual([block.nodeId]);
  });

  it('in an empty block: the proposed table chosen without saving, bound and run by the block', async () => {
    const block = tableBlock();
    const view = await open(block);
    expect((await acceptDataTableBlockAiGeneration(ctx, block.nodeId, proposal({ blockName: '' }))).ok).toBe(true);
    await vi.waitFor(() => expect(queued).toEqual([block.nodeId]));
    const after = stored(block.nodeId).data;
    expect(after).toMatchObject({ blockName: 'data 1', dataTablePersistedState: { entityData: { type: 'regular', connId: 'pg1', tableName: 'orders' }, persistResultsConfig: { persist: false, limit: 1000 } } });
    expect(after.resultName).toBeUndefined();
    expect(view.dataTable.value?.persisted.value.filters).toHaveLength(1);
  });

  it('refuses a proposal on a column the table lacks and changes nothing', async () => {
    const block = tableBlock({ entityData: ordersNow });
    await open(block);
    const before = structuredClone(stored(block.nodeId).data);
    expect(await acceptDataTableBlockAiGeneration(ctx, block.nodeId, proposal({ filters: [{ columnName: 'nope', comparator: '=', value: 'x' }] as never }))).toEqual(
      err(expect.objectContaining({ message: expect.stringContaining('nope') }))
    );
    expect(stored(block.nodeId).data).toEqual(before);
    expect([cancelled, queued]).toEqual([[], []]);
  });
});

describe('reading a table block outside a run', () => {
  // Its table may be a result or dataframe in the runtime: each read makes the runtime ready first, as a run does.
  const reads: [string, (ctx: BlockContext, nodeId: string) => Promise<unknown>, keyof typeof dataTableViewLogic][] = [
    ['the page fetch', fetchDataTableBlockPage, 'fetchPage'],
    ['the compiled-SQL preview', getDataTableBlockSqlQueryPreview, 'getSqlQueryPreview'],
    ['the invalidation', invalidateDataTableBlock, 'doInvalidation']
  ];
  it.each(reads)('%s prepares the runtime before it reads, and reads nothing when that fails', async (_, read, logic) => {
    const block = tableBlock({ entityData: orders });
    await openDoc(block);
    const order: string[] = [];
    const ensure = vi.spyOn(ctx.doc, 'ensureRuntime').mockImplementation(async () => (order.push('runtime'), { ok: true }));
    const viewRead = vi.spyOn(dataTableViewLogic, logic).mockImplementation((async () => (order.push('read'), ok({ query: '', bindValues: [] }))) as never);
    await read(ctx, block.nodeId);
    expect(order).toEqual(['runtime', 'read']);
    ensure.mockResolvedValue({ ok: false });
    order.length = 0;
    const r = await read(ctx, block.nodeId);
    expect(order).toEqual([]);
    if (logic === 'getSqlQueryPreview') expect(r).toEqual(err(expect.objectContaining({ code: 'userAborted' })));
    viewRead.mockRestore();
  });
});
