// "Table & Chart" blocks: a table or view of a workspace connection or of the
// session database, a named result or a dataframe, shown through the table
// explorer's view logic with its filters, configuration and chart. The
// block's persisted state is the explorer's; with "Save result" on, the rows
// are kept in a persistent result file and offered under the block's result
// name, otherwise the rows last shown are kept in a preview file.
import {
  logicalColumnToColumn,
  type DateRangeBase,
  type DbType,
  type Filter,
  type SelectConfig
} from '@veltrane/shared';
import type { InputDocument } from '../../ai/input-document';
import { dbClientIdForDocument } from '../document-session-types';
import { commands } from '../../platform';
import { ok, err, type Result, type VeltraneError } from '../../result';
import { gettableWritable, type GettableWritable } from '../../gettable-stores';
import { isPlainObject, sameJson } from '../../helpers';
import { dbEntityTryFromJson, type DbEntity, type DbEntityData } from '../../db/db-entity';
import { connectDb, type Database } from '../../db/db';
import { showToast } from '../../toasts';
import { workspacesStore, type ConnectionData } from '../../../components/connections/connections-store';
import {
  defaultDataTablePersistedState,
  makeDefaultDataTableViewState,
  rowsPerPageByVisualizationType,
  type DataTableConnection,
  type DataTableViewClientState,
  type DataTableViewPersistedState,
  type DataTableViewState
} from '../../views/data-table/data-table-state';
import { defaultSelectConfigHook } from '../../views/query';
import type { DataTableRunArgs } from '../../views/data-table/data-table-view-logic';
import { dataTableViewLogic } from '../../views/data-table/data-table-logic';
import { makeDataTableViewStateFromAiGeneration } from '../../views/data-table/data-table-from-ai';
import type { DataTableAiCompletion } from '../../views/data-table/table-comparison';
import type { BlockContext, BlockKind, BlockRunOutcome, BuiltViewState } from '../block-kinds';
import { defaultResultName, normalizeVariableName } from '../block-names';
import { editBlock, joinBlock, setIfChanged, showStoredBlock, splitBlock, type BlockMeta } from '../block-view-state';
import { getQueryResults, jupyterSessionIdOf, notebookVariables, type QueryResultStorageValue } from '../notebook-variables';
import type { DataTableBlock, DataTableBlockData } from '../notebook-types';
import { PreviewWriter, readPreviewInfo, type DataPreviewInfo, type PreviewFiles, type PreviewRow } from './data-table-preview';

/** The block's entity and the connection it is read on, or why it could not be had. */
export type EntityResult = { ok: true; entity: DbEntity; conn: DataTableConnection; connectionName: string } | { ok: false; error: string } | undefined;

/** What a table block shows of its record beside the table's state. */
export type DataTableBlockViewData = Pick<DataTableBlockData, 'resultName' | 'blockName'>;

/**
 * The block's table: its persisted state, the explorer's client state (none
 * while no entity is chosen or it could not be resolved) and the assistant
 * input. Each binding of an entity brings a new table; the assistant input
 * carries over.
 */
export interface DataTableBlockTable {
  persisted: GettableWritable<DataTableViewPersistedState>;
  client?: GettableWritable<DataTableViewClientState>;
  /** The block's assistant input (its text and whether it is shown), kept while the block's view is rebuilt. */
  nonLazyClient: GettableWritable<DataTableNonLazyClient>;
}

export interface DataTableBlockViewState {
  blockMeta: GettableWritable<BlockMeta<DataTableBlock>>;
  blockData: GettableWritable<DataTableBlockViewData>;
  dataTable: GettableWritable<DataTableBlockTable>;
  entityResult: GettableWritable<EntityResult>;
  /** Settles once the current entity is resolved and its table state built. */
  ready: Promise<void>;
  storageUpdatedForOperationId?: string;
  preview?: PreviewWriter;
  unsubscribeTable?: () => void;
}

export interface DataTableNonLazyClient {
  aiInputValue?: InputDocument;
  aiInputVisible: boolean;
}

export type DataframeKind = 'pandas' | 'polars' | 'queryResult';

/** The save setting of the result-name popover. */
export interface PersistChoice {
  persist: boolean;
  resultName?: string;
  /** Rows kept; absent for no limit. */
  limit?: number;
}

export const DEFAULT_PERSIST_LIMIT = 1000;

const previewFiles: PreviewFiles = {
  save: (fileId, rows) => commands.saveDataPreview({ fileId, rows }),
  remove: (fileId) => commands.deleteDataPreview({ fileId })
};

const viewOf = (ctx: BlockContext, nodeId: string) => ctx.doc.getViewState<DataTableBlockViewState>(nodeId);
const storedBlock = (ctx: BlockContext, nodeId: string) => ctx.doc.data.blocks[nodeId] as DataTableBlock | undefined;
const persistedOf = (block: DataTableBlock) => block.data.dataTablePersistedState as unknown as DataTableViewPersistedState;

/** The explorer's state of a bound table; none while the block has no entity. */
export function dataTableExplorerState(table: DataTableBlockTable): DataTableViewState | undefined {
  return table.client ? (table as DataTableViewState) : undefined;
}

function dataTableBlockViewData({ resultName, blockName }: DataTableBlockData): DataTableBlockViewData {
  return resultName === undefined ? { blockName } : { resultName, blockName };
}

/** A stored state as an unbound table holds it: what older saves lack filled with the initial values. */
const unboundPersisted = (block: DataTableBlock): DataTableViewPersistedState => ({
  ...defaultDataTablePersistedState(persistedOf(block).entityData),
  ...structuredClone(persistedOf(block))
});

/** A table without an entity bound, over the stored state; the assistant input stays. */
function unboundTable(view: DataTableBlockViewState, block: DataTableBlock): DataTableBlockTable {
  return { persisted: gettableWritable(unboundPersisted(block)), nonLazyClient: view.dataTable.value.nonLazyClient };
}

/**
 * The block a table block's view state shows. The preview file's record is
 * left out: only the document keeps it.
 */
export function dataTableViewStateBlock(view: DataTableBlockViewState): DataTableBlock {
  return joinBlock<DataTableBlock>(view.blockMeta.value, { ...view.blockData.value, dataTablePersistedState: view.dataTable.value.persisted.value as never });
}

/** Dataframes and entities chosen on the session database live there; everything else on its workspace connection. */
export function isSessionDbEntityData(data: unknown): boolean {
  if (!isPlainObject(data)) return false;
  return data.type === 'dataframe' || (data.type === 'regular' && isPlainObject(data.opts) && data.opts.isSessionDb === true);
}

/** Restores a stored entity on the connection it names now. */
export async function resolveDataTableEntity(entityData: unknown, ctx: BlockContext): Promise<EntityResult> {
  if (entityData === undefined || entityData === null) return undefined;
  let db: Database;
  let connectionName: string;
  if (isSessionDbEntityData(entityData)) {
    db = ctx.session.sessionConn.db;
    connectionName = db.name;
  } else {
    const connId = isPlainObject(entityData) ? entityData.connId : undefined;
    const c = ctx.workspace.connections.find((w) => w.db.connId === connId);
    if (!c) return { ok: false, error: 'Database not found' };
    db = c.db;
    connectionName = c.db.name;
  }
  try {
    // Only a cached result is read through the embedded DuckDB: asked for then.
    const restore = {
      get embeddedDuckdb() {
        return workspacesStore.getEmbeddedDuckdbConnection();
      }
    };
    const r = await dbEntityTryFromJson(entityData, db, restore);
    if (!r.ok) return { ok: false, error: r.error };
    return { ok: true, entity: r.data, conn: { db, isSessionDb: r.data.isSessionDb }, connectionName };
  } catch (e) {
    return { ok: false, error: e instanceof Error ? e.message : String(e) };
  }
}

/** The entity selector's button text. */
export function entityButtonText(entityData: unknown, result: EntityResult): string {
  if (!isPlainObject(entityData)) return 'Select an entity...';
  if (entityData.type === 'dataframe' && typeof entityData.variableName === 'string') return entityData.variableName;
  if (result?.ok) return `${result.connectionName} - ${result.entity.displayName}`;
  return typeof entityData.identifier === 'string' ? entityData.identifier : 'Select an entity...';
}

/** The table state of a freshly resolved entity, from the stored state and, when there is one, the preview's rows. */
function tableStateFor(
  resolved: Extract<EntityResult, { ok: true }>,
  block: DataTableBlock,
  ctx: BlockContext,
  preview?: { info: DataPreviewInfo; rows: PreviewRow[] }
): DataTableViewState {
  const table = makeDefaultDataTableViewState(resolved.entity, resolved.conn);
  table.persisted.set({ ...table.persisted.value, ...(structuredClone(persistedOf(block)) as object) });
  const visualization = table.persisted.value.selectConfig.visualization.type;
  table.client.update((c) => ({
    ...c,
    // The session database has one client; other connections get the notebook's own.
    clientId: resolved.conn.isSessionDb ? undefined : dbClientIdForDocument(ctx.doc.documentId),
    rowsPerPage: preview?.info.rowsPerPage ?? rowsPerPageByVisualizationType(visualization),
    ...(preview
      ? {
          resultsToShow: {
            totalRows: preview.info.totalRows,
            columns: preview.info.columns,
            rows: preview.rows.map((values) => ({ values })),
            showingRowsFrom: preview.info.rowsFrom,
            showingRowsTo: preview.info.rowsTo,
            operationId: '',
            newRows: []
          }
        }
      : {})
  }));
  return table;
}

async function readPreview(block: DataTableBlock): Promise<{ info: DataPreviewInfo; rows: PreviewRow[] } | undefined> {
  const info = readPreviewInfo(block.data.dataPreviewInfo);
  if (!info) return undefined;
  const r = await commands.readDataPreview({ fileId: info.fileId });
  if (!r.ok) {
    console.error('Reading the data preview failed', r.error);
    return undefined;
  }
  return { info, rows: r.data.rows.map((row) => row.values.map((v) => v ?? null)) };
}

/** Follows the shown rows of `table` into the block's preview file while results are not saved. */
function followPreview(view: DataTableBlockViewState, table: DataTableViewState, nodeId: string, ctx: BlockContext, written?: PreviewRow[]) {
  const writer = new PreviewWriter(
    previewFiles,
    {
      current: () => readPreviewInfo(storedBlock(ctx, nodeId)?.data.dataPreviewInfo),
      store: async (info) => {
        await editBlock<DataTableBlock>(ctx, nodeId, (b) => {
          if (info) b.data.dataPreviewInfo = info;
          else if (b.data.dataPreviewInfo === undefined) return false;
          else delete b.data.dataPreviewInfo;
        });
      },
      warn: (message) => void showToast('warning', message)
    },
    written
  );
  view.preview = writer;
  // Shown rows are replaced, never changed in place: a new page is a new record.
  let shown = table.client.value.resultsToShow;
  let perPage = table.client.value.rowsPerPage;
  return table.client.subscribe((c) => {
    if (c.resultsToShow === shown && c.rowsPerPage === perPage) return;
    shown = c.resultsToShow;
    perPage = c.rowsPerPage;
    if (!table.persisted.value.persistResultsConfig.persist) writer.changed(c);
  });
}

/** Resolves the block's entity and builds its table state; on opening, the stored rows are shown again. */
async function bindTable(view: DataTableBlockViewState, block: DataTableBlock, ctx: BlockContext, opening: boolean) {
  view.unsubscribeTable?.();
  view.unsubscribeTable = undefined;
  await view.preview?.flush();
  view.preview = undefined;
  const resolved = await resolveDataTableEntity(persistedOf(block).entityData, ctx);
  // A later binding (another entity chosen meanwhile) wins.
  const current = storedBlock(ctx, block.nodeId) ?? block;
  if (!sameJson(persistedOf(current).entityData, persistedOf(block).entityData)) return;
  view.entityResult.set(resolved);
  if (!resolved?.ok) {
    view.dataTable.set(unboundTable(view, current));
    return;
  }
  const preview = opening ? await readPreview(current) : undefined;
  const table = tableStateFor(resolved, current, ctx, preview);
  view.dataTable.set({ ...table, nonLazyClient: view.dataTable.value.nonLazyClient });
  const offPreview = followPreview(view, table, block.nodeId, ctx, preview?.rows);
  // The explorer's changes (filters, configuration, run state) are the block's.
  const offPersisted = table.persisted.subscribe((p) => {
    const b = storedBlock(ctx, block.nodeId);
    if (b && !sameJson(b.data.dataTablePersistedState, p))
      void editBlock<DataTableBlock>(ctx, block.nodeId, (x) => void (x.data.dataTablePersistedState = structuredClone(p) as never));
  });
  view.unsubscribeTable = () => {
    offPreview();
    offPersisted();
  };
  const p = table.persisted.value;
  if (opening && p.persistResultsConfig.persist && p.queryCacheInfo?.operationId && !p.error) {
    view.storageUpdatedForOperationId = p.queryCacheInfo.operationId;
    await dataTableViewLogic.initFromQueryCache(runArgs(ctx, table)).catch((e) => console.error('Reading the saved result failed', e));
  }
}

function rebind(view: DataTableBlockViewState, block: DataTableBlock, ctx: BlockContext, opening = false) {
  const next = view.ready.then(() => bindTable(view, block, ctx, opening));
  view.ready = next.catch((e) => console.error('Opening the table block failed', e));
  return view.ready;
}

/** The notebook's date input blocks, as the date ranges of select configurations may name them. */
export function dateRangeInputs(ctx: BlockContext) {
  return Object.entries(ctx.doc.dateInputBlocks).map(([name, b]) => ({ name, value: b.input.value as DateRangeBase }));
}

/**
 * What every operation on the block's table hands the view logic: date
 * ranges that match a date input resolved to its range, filter values
 * through the notebook's templates, the persistent directory.
 */
export function runArgs(ctx: BlockContext, state: DataTableViewState): DataTableRunArgs {
  return {
    state,
    dir: 'Persistent',
    preprocessSelectConfig: (config: SelectConfig) => defaultSelectConfigHook(config, dateRangeInputs(ctx)),
    preprocessFilterValue: async (value) => {
      const r = await commands.renderNormalJinjaTemplate({ jupyterSessionId: jupyterSessionIdOf(ctx.session), template: value, notebookSessionId: ctx.session.sessionId });
      return r.ok ? ok(r.data) : err(`error processing filter value \`${value}\`:\n\n${r.error}`);
    }
  };
}

/** The workspace connection (or the session database) the block's resolved entity is read on. */
export function dataTableBlockConnInfo(ctx: BlockContext, result: EntityResult): ConnectionData | undefined {
  if (!result?.ok) return undefined;
  if (result.conn.isSessionDb) return ctx.session.sessionConn as unknown as ConnectionData;
  return ctx.workspace.connections.find((c) => c.db === result.conn.db);
}

const explorerOf = (view: DataTableBlockViewState | undefined) => (view ? dataTableExplorerState(view.dataTable.value) : undefined);
const tableOf = (ctx: BlockContext, nodeId: string) => explorerOf(viewOf(ctx, nodeId));

/** Makes the runtime ready, as a run does: the table may be a result or dataframe that lives in it. A failure was shown already. */
const runtimeReady = async (ctx: BlockContext) => (await ctx.doc.ensureRuntime(ctx.session, ctx.workspace)).ok;

/** Reads the block's current page again. */
export async function fetchDataTableBlockPage(ctx: BlockContext, nodeId: string): Promise<void> {
  if (!tableOf(ctx, nodeId) || !(await runtimeReady(ctx))) return;
  const table = tableOf(ctx, nodeId);
  if (table) await dataTableViewLogic.fetchPage(runArgs(ctx, table));
}

export async function setDataTableBlockPreviousPage(ctx: BlockContext, nodeId: string): Promise<void> {
  const table = tableOf(ctx, nodeId);
  if (table) await dataTableViewLogic.previousResultsPage(runArgs(ctx, table));
}

export async function setDataTableBlockNextPage(ctx: BlockContext, nodeId: string): Promise<void> {
  const table = tableOf(ctx, nodeId);
  if (table) await dataTableViewLogic.nextResultsPage(runArgs(ctx, table));
}

/** The query the block's current page would send, with the notebook's inputs put in. */
export async function getDataTableBlockSqlQueryPreview(ctx: BlockContext, nodeId: string): ReturnType<typeof dataTableViewLogic.getSqlQueryPreview> {
  if (!tableOf(ctx, nodeId)) return err({ code: 'error', message: 'Please select an entity first' });
  if (!(await runtimeReady(ctx))) return err({ code: 'userAborted', message: '' });
  const table = tableOf(ctx, nodeId);
  if (!table) return err({ code: 'error', message: 'Please select an entity first' });
  return dataTableViewLogic.getSqlQueryPreview(runArgs(ctx, table));
}

/** The query builder's filters and configuration, checked with the notebook's inputs; says whether the rows must be read again. */
export function applyDataTableBlockQueryBuilderChanges(ctx: BlockContext, nodeId: string, filters: Filter[], config: SelectConfig) {
  const table = tableOf(ctx, nodeId);
  if (!table) return Promise.resolve({ refetchData: false });
  return dataTableViewLogic.applyQueryBuilderChanges(runArgs(ctx, table), filters, config);
}

/** Reads the block's rows again after its data changed elsewhere. */
export async function invalidateDataTableBlock(ctx: BlockContext, nodeId: string): Promise<void> {
  if (!tableOf(ctx, nodeId) || !(await runtimeReady(ctx))) return;
  const table = tableOf(ctx, nodeId);
  if (table) await dataTableViewLogic.doInvalidation(runArgs(ctx, table));
}

/**
 * Readies a connection for the entity selector's list: the runtime prepared
 * and the connection opened with the client the block reads on. The session
 * database of a Python notebook needs its kernel, which is not started from here.
 */
export async function openEntitySelectorConnection(
  ctx: BlockContext,
  db: Database,
  isSessionDb: boolean
): Promise<{ ok: true } | { ok: false; reason: 'runtime' | 'aborted' } | { ok: false; reason: 'failed'; message?: string }> {
  const runtime = ctx.session.runtime;
  if (isSessionDb && runtime.type === 'python' && runtime.state !== 'running' && !db.defaultClientIsConnected) return { ok: false, reason: 'runtime' };
  // A runtime that could not start has shown why.
  if (!(await ctx.doc.ensureRuntime(ctx.session, ctx.workspace)).ok) return { ok: false, reason: 'failed' };
  const clientId = isSessionDb ? undefined : dbClientIdForDocument(ctx.doc.documentId);
  if (db.isConnected(clientId)) return { ok: true };
  const r = await connectDb(db, clientId);
  if (r === undefined) return { ok: true };
  return r.type === 'userAborted' ? { ok: false, reason: 'aborted' } : { ok: false, reason: 'failed', message: r.message };
}

/** Shows `entityData` (a stored entity) in the block; the update hook resolves it and runs the block. */
export async function setDataTableEntity(ctx: BlockContext, nodeId: string, entityData: DbEntityData): Promise<void> {
  await editBlock<DataTableBlock>(ctx, nodeId, (b) => {
    const p = b.data.dataTablePersistedState;
    if (sameJson(p.entityData, entityData)) return false;
    p.entityData = entityData;
    p.sortBy = undefined;
    delete p.error;
    delete p.queryCacheInfo;
  });
}

/** Shows a named result or a dataframe of the session in the block. */
export function chooseDataTableEntity(ctx: BlockContext, nodeId: string, entity: { name: string; kind: DataframeKind }) {
  return setDataTableEntity(ctx, nodeId, {
    type: 'dataframe',
    variableName: entity.name,
    identifier: ctx.session.sessionConn.db.escapeIdentifier(entity.name),
    dataFrameType: entity.kind
  });
}

/** Waits until the result file of the run is whole (or the run is cancelled or replaced). */
function resultFileComplete(table: DataTableViewState): Promise<void> {
  const first = table.persisted.value.queryCacheInfo;
  if (!first || first.allResultsAvailable) return Promise.resolve();
  const signal = table.client.value.abortController?.signal;
  return new Promise((resolve) => {
    let finished = false;
    let off: (() => void) | undefined;
    const done = () => {
      if (finished) return;
      finished = true;
      off?.();
      signal?.removeEventListener('abort', done);
      resolve();
    };
    signal?.addEventListener('abort', done);
    off = table.persisted.subscribe((p) => {
      const info = p.queryCacheInfo;
      if (!info || info.operationId !== first.operationId || info.allResultsAvailable || p.error) done();
    });
    if (finished) off();
  });
}

/** Offers a saved run's result under the block's result name (once per result file). */
async function storeResult(view: DataTableBlockViewState, table: DataTableViewState, nodeId: string, ctx: BlockContext) {
  const p = table.persisted.value;
  const info = p.queryCacheInfo;
  if (!p.persistResultsConfig.persist || !info?.operationId || p.error || !info.allResultsAvailable || info.columns.length === 0) return;
  if (view.storageUpdatedForOperationId === info.operationId) return;
  view.storageUpdatedForOperationId = info.operationId;
  try {
    let name = storedBlock(ctx, nodeId)?.data.resultName;
    if (!name) {
      name = defaultResultName(ctx.doc.data);
      await editBlock<DataTableBlock>(ctx, nodeId, (b) => void (b.data.resultName = name));
    }
    ctx.session.emitter.emit('queryResultsChanged');
    const r = await notebookVariables.provideQueryResultInSessionDbAndRuntime({
      session: ctx.session,
      sourceDb: { ...info.sourceDb, dbType: sourceType(table) },
      queryResult: storageValue(info),
      queryResultName: name
    });
    if (!r.ok) console.error('Providing the result failed', r.error);
  } catch (e) {
    console.error('Storing the result failed', e);
  }
}

const sourceType = (table: DataTableViewState) => (table.client.value.entity?.db.type ?? table.client.value.conn?.db.type) as DbType;

const storageValue = (info: NonNullable<DataTableViewPersistedState['queryCacheInfo']>): QueryResultStorageValue => ({
  sourceDb: info.sourceDb,
  operationId: info.operationId,
  columns: info.columns.map(logicalColumnToColumn) as QueryResultStorageValue['columns'],
  allResultsAvailable: info.allResultsAvailable
});

export async function executeDataTableBlock(block: DataTableBlock, ctx: BlockContext, extraData?: Record<string, unknown>): Promise<BlockRunOutcome> {
  const view = viewOf(ctx, block.nodeId);
  if (!view) return 'abort';
  if (persistedOf(block).entityData === undefined) {
    await editBlock<DataTableBlock>(ctx, block.nodeId, (b) => void (b.data.dataTablePersistedState.executionState = 'none'));
    return 'success';
  }
  await view.ready;
  const table = explorerOf(view);
  const resolved = view.entityResult.value;
  if (!table) {
    const message = resolved && !resolved.ok ? resolved.error : 'Please select an entity first';
    await editBlock<DataTableBlock>(ctx, block.nodeId, (b) => {
      b.data.dataTablePersistedState.executionState = 'error';
      b.data.dataTablePersistedState.error = { message };
    });
    return 'error';
  }
  if (!(await runtimeReady(ctx))) return 'unprepared';
  const { status } = await dataTableViewLogic.execute({ ...runArgs(ctx, table), refresh: extraData?.refresh === true });
  if (status !== 'success') return status;
  await resultFileComplete(table);
  await storeResult(view, table, block.nodeId, ctx);
  return status;
}

/**
 * Stores a save setting. Saving keeps the named result's old name in step
 * (the runtime learns which it replaces); not saving drops the named result,
 * so no name answers for rows the block no longer keeps. Says whether
 * anything changed.
 */
async function storePersistConfig(ctx: BlockContext, nodeId: string, choice: PersistChoice): Promise<boolean> {
  const block = storedBlock(ctx, nodeId);
  const view = viewOf(ctx, nodeId);
  if (!block || !view) return false;
  const config = choice.persist ? { persist: true, ...(choice.limit !== undefined ? { limit: choice.limit } : {}) } : { persist: false, limit: DEFAULT_PERSIST_LIMIT };
  const old = block.data.resultName;
  // An emptied name field keeps the name the result has.
  const name = choice.persist ? normalizeVariableName(choice.resultName ?? '') || old || undefined : undefined;
  const p = persistedOf(block);
  if (sameJson(p.persistResultsConfig, config) && (old || undefined) === name) return false;

  const named: QueryResultStorageValue | undefined = old ? getQueryResults(ctx.doc.data)[old] : undefined;
  const table = explorerOf(view);
  if (named?.operationId && old !== name) {
    if (choice.persist && name && table && view.entityResult.value?.ok) {
      const r = await notebookVariables.provideQueryResultInSessionDbAndRuntime({
        session: ctx.session,
        sourceDb: { ...named.sourceDb, dbType: sourceType(table) },
        queryResult: named,
        queryResultName: name,
        queryResultToReplace: named,
        queryResultNameToReplace: old
      });
      if (!r.ok) console.error('Renaming the result failed', r.error);
    } else if (!choice.persist) {
      const r = await notebookVariables.resetQueryResult({ session: ctx.session, queryResultNameToReset: old! });
      if (!r.ok) console.error('Dropping the result failed', r.error);
    }
  }
  await editBlock<DataTableBlock>(ctx, nodeId, (b) => {
    const s = b.data.dataTablePersistedState;
    s.persistResultsConfig = config;
    if (name) b.data.resultName = name;
    else delete b.data.resultName;
    // Rows of a saved run are not the block's once it stops saving (the update hook removes the file).
    if (!choice.persist) delete s.queryCacheInfo;
  });
  ctx.session.emitter.emit('queryResultsChanged');
  return true;
}

/** The result-name popover's choice; a changed setting runs the block again. */
export async function changePersistConfig(ctx: BlockContext, nodeId: string, choice: PersistChoice): Promise<void> {
  if (await storePersistConfig(ctx, nodeId, choice)) await ctx.doc.enqueueBlockExecution(nodeId, ctx.session, ctx.workspace);
}

/**
 * Takes an assistant's proposal: its entity, filters and configuration are
 * read against the entity's real columns first (a proposal that does not fit
 * changes nothing), then the block's run is cancelled, the save setting and
 * names applied, the block's table replaced and the block queued again.
 */
export async function acceptDataTableBlockAiGeneration(
  ctx: BlockContext,
  nodeId: string,
  completion: DataTableAiCompletion
): Promise<Result<void, VeltraneError>> {
  const view = viewOf(ctx, nodeId);
  if (!view || !storedBlock(ctx, nodeId)) return err({ message: 'Block not found' });
  const made = await makeDataTableViewStateFromAiGeneration(dataTableViewLogic, completion, {
    connections: ctx.workspace.connections,
    clientId: dbClientIdForDocument(ctx.doc.documentId),
    getSessionDb: async () => ok(ctx.session.sessionConn.db)
  });
  if (!made.ok) return err(made.error);
  const next = made.data.persisted.value;

  // A run that cannot be cancelled is replaced all the same.
  await ctx.doc.cancelBlockExecution(nodeId, ctx.session, ctx.workspace).catch((e) => console.error('Cancelling the block failed', e));
  const save = next.persistResultsConfig;
  await storePersistConfig(
    ctx,
    nodeId,
    save.persist
      ? { persist: true, resultName: storedBlock(ctx, nodeId)?.data.resultName || defaultResultName(ctx.doc.data), limit: save.limit }
      : { persist: false }
  );
  const before = storedBlock(ctx, nodeId);
  if (!before) return err({ message: 'Block not found' });
  const entityChanged = !sameJson(persistedOf(before).entityData, next.entityData);
  await editBlock<DataTableBlock>(ctx, nodeId, (b) => {
    const kept = b.data.dataTablePersistedState;
    b.data.dataTablePersistedState = {
      ...(structuredClone(next) as never as typeof kept),
      persistResultsConfig: kept.persistResultsConfig,
      collapsed: kept.collapsed,
      executionState: 'none'
    };
    if (completion.blockName?.trim()) b.data.blockName = completion.blockName.trim();
  });
  // A new entity is bound and run by the update hook; the same one takes the new configuration on its next run.
  if (entityChanged) return ok(undefined);
  const table = explorerOf(view);
  if (table) table.client.update((c) => ({ ...c, rowsPerPage: rowsPerPageByVisualizationType(next.selectConfig.visualization.type) }));
  await ctx.doc.enqueueBlockExecution(nodeId, ctx.session, ctx.workspace);
  return ok(undefined);
}

/**
 * Exports the block's rows: a saved result from its file; otherwise the
 * table is read again up to the chosen row limit into a file of its own,
 * which is exported and removed. A saved result may come from the session
 * database, which is no workspace connection.
 */
export async function exportDataTableBlock(
  ctx: BlockContext,
  nodeId: string,
  args: { options: { limit?: number } & Record<string, unknown>; filePath?: string; mode: 'file' | 'clipboard' }
) {
  const table = tableOf(ctx, nodeId);
  if (!table) return err({ message: 'Please select an entity first' });
  return dataTableViewLogic.exportResults({
    state: table,
    ...args,
    sourceConnectionExists: (id) => id === ctx.session.sessionConn.db.connId || ctx.workspace.connections.some((c) => c.db.connId === id)
  });
}

/** The block's view state: its names and metadata, its table (with the explorer's state once its entity is bound), the entity's resolution. */
export async function initializeDataTableBlockViewState(dt: DataTableBlock, ctx: BlockContext): Promise<BuiltViewState<DataTableBlockViewState>> {
  const { data, meta } = splitBlock(dt);
  const view: DataTableBlockViewState = {
    blockMeta: gettableWritable(meta),
    blockData: gettableWritable(dataTableBlockViewData(data)),
    dataTable: gettableWritable<DataTableBlockTable>({
      persisted: gettableWritable(unboundPersisted(dt)),
      nonLazyClient: gettableWritable<DataTableNonLazyClient>({ aiInputVisible: false })
    }),
    entityResult: gettableWritable<EntityResult>(undefined),
    ready: Promise.resolve()
  };
  void rebind(view, dt, ctx, true);
  return {
    state: view,
    unsubscribe: async () => {
      await view.ready;
      view.unsubscribeTable?.();
      await view.preview?.flush();
    }
  };
}

/** After a change of the stored block: the result file it left goes, a new entity is bound and run, the table takes the rest. */
export async function onDataTableBlockUpdate(next: DataTableBlock, ctx: BlockContext, previous: DataTableBlock): Promise<void> {
  const view = showStoredBlock(ctx, next, (v: DataTableBlockViewState, data) => v.blockData.set(dataTableBlockViewData(data)));
  if (!view) return;
  const before = persistedOf(previous);
  const after = persistedOf(next);
  const oldFile = before.queryCacheInfo?.operationId;
  if (oldFile && oldFile !== after.queryCacheInfo?.operationId)
    void commands.clearResultCache(oldFile, 'Persistent').catch((e) => console.error('Removing the result file failed', e));
  if (!sameJson(before.entityData, after.entityData)) {
    view.storageUpdatedForOperationId = undefined;
    void rebind(view, next, ctx).then(() => ctx.doc.enqueueBlockExecution(next.nodeId, ctx.session, ctx.workspace));
    return;
  }
  const table = view.dataTable.value;
  const shown = table.client ? (structuredClone(after) as DataTableViewPersistedState) : unboundPersisted(next);
  // The explorer's own edit coming back is not set again.
  setIfChanged(table.persisted, shown);
}

/** A deleted block's result and preview files go. */
export async function onDataTableBlockDelete(b: DataTableBlock): Promise<void> {
  const file = persistedOf(b).queryCacheInfo?.operationId;
  if (file) await commands.clearResultCache(file, 'Persistent').catch((e) => console.error('Removing the result file failed', e));
  const preview = readPreviewInfo(b.data.dataPreviewInfo);
  if (preview) {
    const r = await commands.deleteDataPreview({ fileId: preview.fileId });
    if (!r.ok) console.error('Removing the data preview failed', r.error);
  }
}

export const dataTableKind: BlockKind = {
  makeViewState: (block, ctx) => initializeDataTableBlockViewState(block as DataTableBlock, ctx),
  afterUpdate: (block, ctx, previous) => onDataTableBlockUpdate(block as DataTableBlock, ctx, previous as DataTableBlock),
  cleanUp: (block) => onDataTableBlockDelete(block as DataTableBlock),
  run(block, ctx, extraData) {
    return executeDataTableBlock(block as DataTableBlock, ctx, extraData);
  },
  async cancel(block, ctx) {
    const table = tableOf(ctx, block.nodeId);
    if (table) await dataTableViewLogic.cancelExecution(table);
  },
  showsEntityOf(block, connId, isSessionDb) {
    const data = persistedOf(block as DataTableBlock).entityData;
    if (data === undefined) return false;
    if (isSessionDbEntityData(data)) return isSessionDb;
    return !isSessionDb && isPlainObject(data) && data.connId === connId;
  },
  sessionDbChanged(block, ctx) {
    const view = viewOf(ctx, block.nodeId);
    if (view && isSessionDbEntityData(persistedOf(block as DataTableBlock).entityData)) void rebind(view, block as DataTableBlock, ctx);
  }
};
