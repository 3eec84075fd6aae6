// "Table & Chart" blocks: a named result or a dataframe of the notebook's
// session shown through the table explorer's view logic, with its filters,
// configuration and chart. The block's persisted state is the explorer's.
import { gettableWritable, type GettableWritable } from '../../gettable-stores';
import { DataframeDbEntity } from '../../db/db-entity';
import type { Database } from '../../db/db';
import { makeDefaultDataTableViewState, type DataTableViewState } from '../../views/data-table/data-table-state';
import { dataTableViewLogic } from '../../views/data-table/data-table-logic';
import type { BlockContext, BlockKind, BlockRunOutcome } from '../block-kinds';
import { editBlock, makeBlockViewState, syncBlockViewState, type BlockViewState } from '../block-view-state';
import type { DataTableBlock } from '../notebook-types';

export interface DataTableBlockViewState extends BlockViewState<DataTableBlock> {
  /** The explorer's state; none while no entity is chosen. */
  table: GettableWritable<DataTableViewState | undefined>;
  unsubscribeTable?: () => void;
}

export type DataframeKind = 'pandas' | 'polars' | 'queryResult';

interface StoredDataframe {
  type: 'dataframe';
  variableName: string;
  dataFrameType?: DataframeKind;
}

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);
const viewOf = (ctx: BlockContext, nodeId: string) => ctx.doc.getViewState<DataTableBlockViewState>(nodeId);

function storedEntity(block: DataTableBlock): StoredDataframe | undefined {
  const e = block.data.dataTablePersistedState.entityData as StoredDataframe | undefined;
  return e?.type === 'dataframe' && typeof e.variableName === 'string' ? e : undefined;
}

/** The explorer state over the block's entity on the current session database. */
function bindTable(view: DataTableBlockViewState, block: DataTableBlock, ctx: BlockContext) {
  view.unsubscribeTable?.();
  view.unsubscribeTable = undefined;
  const stored = storedEntity(block);
  if (!stored) {
    view.table.set(undefined);
    return;
  }
  const db = ctx.session.sessionConn.db as Database;
  const entity = new DataframeDbEntity(stored.variableName, db, stored.dataFrameType);
  const table = makeDefaultDataTableViewState(entity, { db, isSessionDb: true });
  table.persisted.set({ ...table.persisted.value, ...(structuredClone(block.data.dataTablePersistedState) as object) });
  view.table.set(table);
  // The explorer's changes (filters, configuration, run state) are the block's.
  view.unsubscribeTable = table.persisted.subscribe((p) => {
    const b = ctx.doc.data.blocks[block.nodeId] as DataTableBlock | undefined;
    if (b && !same(b.data.dataTablePersistedState, p))
      void editBlock<DataTableBlock>(ctx, block.nodeId, (x) => void (x.data.dataTablePersistedState = structuredClone(p) as never));
  });
}

/** Shows a named result or a dataframe in the block, and runs it. */
export async function chooseDataTableEntity(ctx: BlockContext, nodeId: string, entity: { name: string; kind: DataframeKind }) {
  const entityData: StoredDataframe = { type: 'dataframe', variableName: entity.name, dataFrameType: entity.kind };
  const changed = await editBlock<DataTableBlock>(ctx, nodeId, (b) => {
    if (same(b.data.dataTablePersistedState.entityData, entityData)) return false;
    const p = b.data.dataTablePersistedState;
    p.entityData = { ...entityData, identifier: ctx.session.sessionConn.db.escapeIdentifier(entity.name) };
    p.sortBy = [];
    delete p.error;
    delete p.queryCacheInfo;
  });
  if (!changed) return;
  const view = viewOf(ctx, nodeId);
  if (view) bindTable(view, changed as DataTableBlock, ctx);
  syncBlockViewState(ctx.doc, changed);
  await ctx.doc.enqueueBlockExecution(nodeId, ctx.session, ctx.workspace);
}

export async function executeDataTableBlock(block: DataTableBlock, ctx: BlockContext, extraData?: Record<string, unknown>): Promise<BlockRunOutcome> {
  const view = viewOf(ctx, block.nodeId);
  const table = view?.table.value;
  if (!table) {
    await editBlock<DataTableBlock>(ctx, block.nodeId, (b) => void (b.data.dataTablePersistedState.executionState = 'none'));
    return 'success';
  }
  const { status } = await dataTableViewLogic.execute({ state: table, dir: 'Persistent', refresh: extraData?.refresh === true });
  return status;
}

export const dataTableKind: BlockKind = {
  async makeViewState(block, ctx) {
    const built = makeBlockViewState(block as DataTableBlock, { table: gettableWritable<DataTableViewState | undefined>(undefined) });
    const view = built.state as DataTableBlockViewState;
    bindTable(view, block as DataTableBlock, ctx);
    return { state: view, unsubscribe: async () => view.unsubscribeTable?.() };
  },
  async afterUpdate(block, ctx) {
    syncBlockViewState(ctx.doc, block);
    const view = viewOf(ctx, block.nodeId);
    const p = (block as DataTableBlock).data.dataTablePersistedState;
    const table = view?.table.value;
    if (table && !same(table.persisted.value, p)) table.persisted.set(structuredClone(p) as never);
  },
  run(block, ctx, extraData) {
    return executeDataTableBlock(block as DataTableBlock, ctx, extraData);
  },
  async cancel(block, ctx) {
    const view = viewOf(ctx, block.nodeId);
    const table = view?.table.value;
    if (table) await dataTableViewLogic.cancelExecution(table);
  },
  showsEntityOf(block, _connId, isSessionDb) {
    return isSessionDb && storedEntity(block as DataTableBlock) !== undefined;
  },
  sessionDbChanged(block, ctx) {
    const view = viewOf(ctx, block.nodeId);
    if (view) bindTable(view, block as DataTableBlock, ctx);
  }
};
