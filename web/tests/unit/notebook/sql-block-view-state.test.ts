// A SQL block's view state over the fake bridge: the query view's stores hold
// the stored query state, the block's names and connection sit apart from it,
// and changes travel both ways between them and the stored block.
import { describe, expect, it, vi } from 'vitest';
import { installFakeBridge } from '../../fake_bridge';
import { NativeCommands } from '$lib/models/commands';
import { makeDatabase } from '$lib/models/db/db';
import { createAllEntitiesStore } from '$lib/components/connections/entities-store';
import { createEmitter } from '$lib/models/emitter';
import { NotebookDocument } from '$lib/models/documents/notebook-document';
import { sqlKind, sqlViewStateBlock, type SqlViewState } from '$lib/models/documents/kinds/sql-kind';
import { newSqlBlock } from '$lib/models/documents/new-blocks';
import { editBlock } from '$lib/models/documents/block-view-state';
import type { BlockContext } from '$lib/models/documents/block-kinds';
import type { DocumentSession, SessionEvents } from '$lib/models/documents/document-session-types';
import type { SqlBlock } from '$lib/models/documents/notebook-types';
import type { Workspace } from '$lib/components/connections/connections-store';

async function openSqlBlock() {
  installFakeBridge(window, { handlers: { select_internal: () => ({ columns: [], rows: [] }), execute_batch: () => null } });
  const db = makeDatabase({ connId: 'pg1', details: { type: 'postgresql', name: 'Shop', has_password: false } as never }, 'w1', {
    connected: false,
    deps: { commands: new NativeCommands() }
  });
  const workspace = { connections: [{ db, allEntitiesStore: createAllEntitiesStore(db, db.externalSources) }] } as unknown as Workspace;
  const session = { sessionId: 's1', runtime: { type: 'lite', state: 'running' }, emitter: createEmitter<SessionEvents>() } as unknown as DocumentSession;
  const doc = NotebookDocument.create('d1', session, workspace, { blocks: {}, layout: [] }, {
    saveDocument: async () => {},
    writeClipboard: async () => {},
    readClipboard: async () => '',
    kind: () => sqlKind
  });
  const block = newSqlBlock(doc, { query: 'SELECT 1', connInfo: { connId: 'pg1', dbVariant: 'postgresql', isSessionDb: false } });
  block.data.resultName = 'sales';
  await doc.addSingleBlockRowAtEnd(block, session, workspace);
  await vi.waitFor(() => expect(doc.getViewState(block.nodeId)).toBeDefined());
  const ctx: BlockContext = { doc, session, workspace };
  const stored = () => doc.data.blocks[block.nodeId] as SqlBlock;
  return { ctx, view: doc.getViewState<SqlViewState>(block.nodeId)!, stored, nodeId: block.nodeId };
}

describe("a SQL block's view state", () => {
  it('holds the query state in the query view and only the names and connection beside it, and shows a stored change in both', async () => {
    const { ctx, view, stored, nodeId } = await openSqlBlock();
    expect(view.persisted.value).toEqual(stored().data.queryState);
    expect(view.blockData.value).toEqual({ connInfo: { connId: 'pg1', dbVariant: 'postgresql', isSessionDb: false }, resultName: 'sales', blockName: stored().data.blockName });
    expect(view.client.value.clientId).toBe('d1');

    // A change of the stored block, as another tab on the notebook makes it.
    await editBlock<SqlBlock>(ctx, nodeId, (b) => {
      b.data.queryState.query = 'SELECT 2';
      b.data.resultName = 'orders';
      delete b.data.connInfo;
      b.lastExecutionSessionId = 's2';
    });
    expect(view.persisted.value.query).toBe('SELECT 2');
    expect(view.blockData.value).toEqual({ resultName: 'orders', blockName: stored().data.blockName });
    expect(view.blockMeta.value).toEqual({ type: 'sql', nodeId, lastExecutionSessionId: 's2' });
    expect(sqlViewStateBlock(view)).toEqual(stored());
  });

  it("stores the query view's edits in the block", async () => {
    const { view, stored } = await openSqlBlock();
    view.persisted.update((q) => ({ ...q, query: 'SELECT 3', collapsed: true }));
    expect(stored().data.queryState).toMatchObject({ query: 'SELECT 3', collapsed: true });
    expect(sqlViewStateBlock(view)).toEqual(stored());
  });
});
