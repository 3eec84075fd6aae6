// SQL blocks: a query on a workspace connection or the session database,
// run through the console's query view with the notebook's template
// rendering; the result is kept in a persistent file and offered under the
// block's result name (a view in the session database, a variable in the
// runtime).
import { commands } from '../../platform';
import { dbClientIdForDocument } from '../document-session-types';
import { sameJson } from '../../helpers';
import { err, ok, type Result } from '../../result';
import type { Database } from '../../db/db';
import { setActiveEditorType } from '../../editor/editor';
import type { ConnectionData } from '../../../components/connections/connections-store';
import { makeDefaultQueryViewState, type PersistedQueryState, type QueryConnection, type QueryViewState } from '../../views/query';
import { queryViewLogic } from '../../views/query-view-logic';
import type { SourceDbInfo } from '../../db/fetch-from-query-cache';
import type { BlockContext, BlockKind, BlockRunOutcome, BuiltViewState } from '../block-kinds';
import { defaultResultName, normalizeVariableName } from '../block-names';
import { releaseEditorData } from '../../editor/editor-data';
import { gettableWritable, type GettableWritable } from '../../gettable-stores';
import { editBlock, joinBlock, setIfChanged, showStoredBlock, splitBlock, type BlockMeta } from '../block-view-state';
import { jupyterSessionIdOf, notebookVariables } from '../notebook-variables';
import type { SqlBlock, SqlBlockData, SqlConnInfo } from '../notebook-types';
import { templateTargetFor } from './sql-templates';

/** What a SQL block shows of its record beside the query state. */
export type SqlBlockViewData = Pick<SqlBlockData, 'connInfo' | 'resultName' | 'blockName'>;

/** A SQL block's view state: a query view (its stored query state and client state) with the block's names, connection and metadata. */
export interface SqlViewState extends QueryViewState {
  blockData: GettableWritable<SqlBlockViewData>;
  blockMeta: GettableWritable<BlockMeta<SqlBlock>>;
  storageUpdatedForOperationId?: string;
}

function sqlBlockViewData({ connInfo, resultName, blockName }: SqlBlockData): SqlBlockViewData {
  return connInfo ? { connInfo, resultName, blockName } : { resultName, blockName };
}

/** The block a SQL block's view state shows. */
export function sqlViewStateBlock(view: SqlViewState): SqlBlock {
  return joinBlock<SqlBlock>(view.blockMeta.value, { ...view.blockData.value, queryState: view.persisted.value as never });
}

/** Shows a stored SQL block's record in its view state. */
function showSqlBlockData(view: SqlViewState, data: SqlBlockData) {
  view.blockData.set(sqlBlockViewData(data));
  // The query view's own edit coming back is not set again.
  setIfChanged(view.persisted, data.queryState as never);
}

const viewOf = (ctx: BlockContext, nodeId: string) => ctx.doc.getViewState<SqlViewState>(nodeId);

/** The connection a block's stored reference names now: the session database, a workspace connection, or none. */
export function sqlBlockConnection(connInfo: SqlConnInfo | undefined, ctx: BlockContext): (QueryConnection & { conn: ConnectionData }) | undefined {
  if (!connInfo) return undefined;
  if (connInfo.isSessionDb) {
    const c = ctx.session.sessionConn as unknown as ConnectionData;
    return { db: c.db, allEntitiesStore: c.allEntitiesStore, isSessionDb: true, conn: c };
  }
  const c = ctx.workspace.connections.find((w) => w.db.connId === connInfo.connId);
  return c ? { db: c.db, allEntitiesStore: c.allEntitiesStore, isSessionDb: false, conn: c } : undefined;
}


function bindConnection(view: SqlViewState, block: SqlBlock, ctx: BlockContext) {
  const c = sqlBlockConnection(block.data.connInfo, ctx);
  view.client.update((s) => ({
    ...s,
    conn: c ? { db: c.db, allEntitiesStore: c.allEntitiesStore, isSessionDb: c.isSessionDb } : undefined,
    // The session database has one client; other connections get the notebook's own.
    clientId: c && !c.isSessionDb ? dbClientIdForDocument(ctx.doc.documentId) : undefined
  }));
}

/** Whether the view holds a whole, readable result with columns. */
const hasUsableResult = (state: PersistedQueryState) =>
  state.operationId !== '' && state.executionState === 'success' && !state.error && state.allResultsAvailable && state.columns.length > 0;

/**
 * Offers a finished run's result under the block's result name, once per
 * result file; a run that left no usable result (failed, cancelled, nothing
 * returned, or stopped before a new file) resets the name, whose old file is
 * gone.
 */
async function storeResult(view: SqlViewState, nodeId: string, ctx: BlockContext) {
  const state = view.persisted.value;
  const block = ctx.doc.data.blocks[nodeId] as SqlBlock | undefined;
  if (!block?.data.connInfo) return;
  const usable = hasUsableResult(state);
  if (usable && view.storageUpdatedForOperationId === state.operationId) return;
  view.storageUpdatedForOperationId = usable ? state.operationId : undefined;
  try {
    let name = block.data.resultName;
    if (!usable && name) {
      const r = await notebookVariables.resetQueryResult({ session: ctx.session, queryResultNameToReset: name });
      if (!r.ok) console.error('Resetting the result failed', r.error);
    }
    if (!name) {
      name = defaultResultName(ctx.doc.data);
      await editBlock<SqlBlock>(ctx, nodeId, (b) => void (b.data.resultName = name));
    }
    ctx.session.emitter.emit('queryResultsChanged');
    if (!usable) return;
    const sourceDb = { connId: block.data.connInfo.connId, isSessionDb: block.data.connInfo.isSessionDb };
    const r = await notebookVariables.provideQueryResultInSessionDbAndRuntime({
      session: ctx.session,
      sourceDb: { ...sourceDb, dbType: state.resultDbType },
      queryResult: { sourceDb, operationId: state.operationId, columns: state.columns, allResultsAvailable: state.allResultsAvailable } as never,
      queryResultName: name
    });
    if (!r.ok) console.error('Providing the result failed', r.error);
  } catch (e) {
    console.error('Storing the result failed', e);
  }
}

/**
 * Waits until the run's result file is whole, or the run failed, was
 * cancelled or was replaced: the query answers with its first page while the
 * rest is still being written.
 */
function runSettled(view: SqlViewState): Promise<void> {
  const first = view.persisted.value;
  const settled = (q: PersistedQueryState) =>
    q.operationId !== first.operationId || q.executionState !== 'success' || q.allResultsAvailable || q.error !== undefined;
  if (settled(first)) return Promise.resolve();
  return new Promise((resolve) => {
    let done = false;
    const off = view.persisted.subscribe((q) => {
      if (done || !settled(q)) return;
      done = true;
      off();
      resolve();
    });
  });
}

/**
 * The previous run's file goes before the next run; the view forgets it at
 * once, so a run that stops before a new file, or a reopened block, never
 * reads the missing file.
 */
async function dropPreviousResult(view: SqlViewState) {
  const previous = view.persisted.value.operationId;
  if (!previous) return;
  await commands.clearResultCache(previous, 'Persistent');
  view.persisted.update((q) => ({ ...q, operationId: '', columns: [], totalRows: 0, allResultsAvailable: true }));
  view.client.update((c) => ({ ...c, loadedResult: { rows: [], rowsFrom: 0, rowsTo: 0 }, resultsToShow: { ...c.resultsToShow, rows: [], showingRowsFrom: 0, showingRowsTo: 0 }, dbTable: undefined }));
}

/** A block's query with the notebook's variables put in, written for its database and the client it runs on. */
async function renderBlockQuery(ctx: BlockContext, query: string, db: Database, clientId: string | undefined) {
  const r = await commands.renderJinjaSqlTemplate({
    jupyterSessionId: jupyterSessionIdOf(ctx.session),
    template: query,
    db: templateTargetFor(db, clientId),
    notebookSessionId: ctx.session.sessionId
  });
  return r.ok ? ok(r.data) : err(`Error processing variables in query:\n\n${r.error}`);
}

export const noConnectionForCompiledQuery = 'Please select a database connection to view the compiled query';

/**
 * The query a run would send: the runtime made ready and the connection
 * ensured first, as a run does. `aborted` means the user turned a step down
 * or its failure was already shown.
 */
export async function getCompiledQuery(ctx: BlockContext, nodeId: string): Promise<Result<string, { aborted: boolean; message: string }>> {
  const view = viewOf(ctx, nodeId);
  const block = ctx.doc.data.blocks[nodeId] as SqlBlock | undefined;
  if (!view || !block) return err({ aborted: true, message: '' });
  if (!sqlBlockConnection(block.data.connInfo, ctx)) return err({ aborted: false, message: noConnectionForCompiledQuery });
  if (!(await ctx.doc.ensureRuntime(ctx.session, ctx.workspace)).ok) return err({ aborted: true, message: '' });
  bindConnection(view, block, ctx);
  const connected = await queryViewLogic.ensureConnection(view);
  if (!connected.ok) return err({ aborted: connected.error.code === 'userAborted', message: connected.error.message });
  const rendered = await renderBlockQuery(ctx, view.persisted.value.query, connected.data.db as Database, view.client.value.clientId);
  return rendered.ok ? ok(rendered.data.processedQuery) : err({ aborted: false, message: rendered.error });
}

export async function executeSqlBlock(block: SqlBlock, ctx: BlockContext): Promise<BlockRunOutcome> {
  const view = viewOf(ctx, block.nodeId);
  if (!view) return 'abort';
  bindConnection(view, block, ctx);
  await dropPreviousResult(view);
  const jupyterSessionId = jupyterSessionIdOf(ctx.session);
  const { status } = await queryViewLogic.execute({
    state: view,
    persistType: 'persistent',
    preprocessQuery: (query, db) => renderBlockQuery(ctx, query, db as Database, view.client.value.clientId),
    preprocessFilterValue: async (value) => {
      const r = await commands.renderNormalJinjaTemplate({ jupyterSessionId, template: value, notebookSessionId: ctx.session.sessionId });
      return r.ok ? ok(r.data) : err(`error processing filter value \`${value}\`:\n\n${r.error}`);
    }
  });
  // The run ends only once its result is stored, so the next block sees it.
  if (status === 'success') await runSettled(view);
  await storeResult(view, block.nodeId, ctx);
  const after = view.persisted.value.executionState;
  // Rows that failed (or were cancelled) after the first page end the run so.
  if (status === 'success' && after !== 'success') return after === 'error' ? 'error' : 'abort';
  return status;
}

/** A new result name, normalised; the old named result is offered under it. */
export async function renameSqlResult(ctx: BlockContext, nodeId: string, newName: string): Promise<void> {
  const view = viewOf(ctx, nodeId);
  const block = ctx.doc.data.blocks[nodeId] as SqlBlock | undefined;
  const name = normalizeVariableName(newName);
  if (!view || !block || !name || name === block.data.resultName) return;
  const state = view.persisted.value;
  const old = block.data.resultName;
  if (block.data.connInfo && state.operationId && state.columns.length > 0 && !state.error) {
    const sourceDb = { connId: block.data.connInfo.connId, isSessionDb: block.data.connInfo.isSessionDb };
    const result = { sourceDb, operationId: state.operationId, columns: state.columns, allResultsAvailable: state.allResultsAvailable } as never;
    const r = await notebookVariables.provideQueryResultInSessionDbAndRuntime({
      session: ctx.session,
      sourceDb: { ...sourceDb, dbType: state.resultDbType },
      queryResult: result,
      queryResultName: name,
      queryResultToReplace: result,
      queryResultNameToReplace: old
    });
    if (!r.ok) console.error('Renaming the result failed', r.error);
  }
  await editBlock<SqlBlock>(ctx, nodeId, (b) => void (b.data.resultName = name));
  ctx.session.emitter.emit('queryResultsChanged');
}

/**
 * An accepted proposal's names: the block name as proposed, the result name
 * through the rename, so a stored result follows it.
 */
export async function applySqlBlockProposalNames(ctx: BlockContext, nodeId: string, names: { blockName?: string; resultName?: string }) {
  const blockName = names.blockName?.trim();
  if (blockName) await editBlock<SqlBlock>(ctx, nodeId, (b) => (b.data.blockName === blockName ? false : void (b.data.blockName = blockName)));
  if (names.resultName?.trim()) await renameSqlResult(ctx, nodeId, names.resultName);
}

export async function updateSqlBlockConnInfo(ctx: BlockContext, nodeId: string, connInfo: SqlConnInfo | undefined) {
  await editBlock<SqlBlock>(ctx, nodeId, (b) => {
    if (connInfo) b.data.connInfo = connInfo;
    else delete b.data.connInfo;
  });
  const view = viewOf(ctx, nodeId);
  const block = ctx.doc.data.blocks[nodeId] as SqlBlock | undefined;
  if (view && block) {
    bindConnection(view, block, ctx);
    onSqlBlockSelect(block, ctx);
  }
}

export function onSqlBlockSelect(block: SqlBlock, ctx: BlockContext) {
  const c = sqlBlockConnection(block.data.connInfo, ctx);
  // The session database of a kernel that is not running cannot serve completion.
  if (c?.isSessionDb && ctx.session.runtime.type === 'python' && ctx.session.runtime.state !== 'running') return;
  void setActiveEditorType({ type: 'sql', conn: c?.conn });
}

/**
 * Shows a page of the block's result, read from its persistent result file.
 * `source` names the database that ran the query while the view has no
 * connection bound yet.
 */
export function setSqlBlockPage(view: SqlViewState, page: number, source?: SourceDbInfo): Promise<void> {
  if (view.persisted.value.operationId === '') return Promise.resolve();
  return queryViewLogic.setPage(page, { state: view, dir: 'Persistent' }, { refetchBatch: true }, source);
}

/** The block's view state: a query view over its stored query state, bound to its connection; its result file read back. */
export async function initializeSqlBlockViewState(sql: SqlBlock, ctx: BlockContext): Promise<BuiltViewState<SqlViewState>> {
  const c = sqlBlockConnection(sql.data.connInfo, ctx);
  const query = makeDefaultQueryViewState({ conn: c ? { db: c.db, allEntitiesStore: c.allEntitiesStore, isSessionDb: c.isSessionDb } : undefined });
  const { data, meta } = splitBlock(sql);
  query.persisted.set(data.queryState as never);
  const view: SqlViewState = {
    persisted: query.persisted,
    client: query.client,
    blockData: gettableWritable(sqlBlockViewData(data)),
    blockMeta: gettableWritable(meta),
    storageUpdatedForOperationId: data.queryState.operationId || undefined
  };
  bindConnection(view, sql, ctx);
  // The query view's changes (text, run state, result) are the block's.
  const unsubscribe = view.persisted.subscribe((q) => {
    const stored = ctx.doc.data.blocks[sql.nodeId] as SqlBlock | undefined;
    if (stored && !sameJson(stored.data.queryState, q)) void editBlock<SqlBlock>(ctx, sql.nodeId, (b) => void (b.data.queryState = structuredClone(q) as never));
  });
  if (c && data.queryState.operationId)
    void setSqlBlockPage(view, 1, { connId: c.db.connId, type: c.db.type }).catch((e) => console.error('Reading the saved result failed', e));
  return {
    state: view,
    unsubscribe: async () => {
      unsubscribe();
      releaseEditorData(view.client.value.editorData);
    }
  };
}

/** A deleted block's result file goes. */
export async function onSqlBlockDelete(block: SqlBlock): Promise<void> {
  const op = block.data.queryState.operationId;
  if (op) await commands.clearResultCache(op, 'Persistent');
}

export const sqlKind: BlockKind = {
  makeViewState: (block, ctx) => initializeSqlBlockViewState(block as SqlBlock, ctx),
  async afterUpdate(block, ctx) {
    showStoredBlock(ctx, block as SqlBlock, showSqlBlockData);
  },
  cleanUp: (block) => onSqlBlockDelete(block as SqlBlock),
  onSelect(block, ctx) {
    onSqlBlockSelect(block as SqlBlock, ctx);
  },
  run(block, ctx) {
    return executeSqlBlock(block as SqlBlock, ctx);
  },
  async cancel(block, ctx) {
    const view = viewOf(ctx, block.nodeId);
    if (view) await queryViewLogic.cancelExecution({ state: view });
  },
  sessionDbChanged(block, ctx) {
    const sql = block as SqlBlock;
    const view = viewOf(ctx, sql.nodeId);
    if (view && sql.data.connInfo?.isSessionDb) bindConnection(view, sql, ctx);
  }
};
