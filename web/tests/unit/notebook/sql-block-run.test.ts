// A SQL block's run that stops before its query makes a new result file
// (a template the worker refuses, a connection that fails, an empty query):
// the previous file is deleted, so the block forgets it and its named result
// is reset to None, and a reopened block has no file to read. And the block's
// view state: the query view's stores hold the stored query state, the
// block's names and connection sit apart from it, and changes travel both ways.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge, type FakeHandler } from '../../fake_bridge';
import { NativeCommands } from '$lib/models/commands';
import { makeDatabase } from '$lib/models/db/db';
import { createAllEntitiesStore } from '$lib/components/connections/entities-store';
import { createEmitter } from '$lib/models/emitter';
import { NotebookDocument } from '$lib/models/documents/notebook-document';
import { executeSqlBlock, sqlKind, sqlViewStateBlock, type SqlViewState } from '$lib/models/documents/kinds/sql-kind';
import { editBlock } from '$lib/models/documents/block-view-state';
import { newSqlBlock } from '$lib/models/documents/new-blocks';
import type { DocumentSession, SessionEvents } from '$lib/models/documents/document-session-types';
import type { ExecutionDeps } from '$lib/models/documents/notebook-execution';
import type { SqlBlock } from '$lib/models/documents/notebook-types';
import type { Workspace } from '$lib/components/connections/connections-store';

let fake: FakeBridge;
const requests = (type: string) =>
  fake.calls
    .filter((c) => c.name === 'python_lib_command' && (c.args as { requestData: { type: string } }).requestData.type === type)
    .map((c) => (c.args as { requestData: Record<string, unknown> }).requestData);

/** A notebook with one SQL block on a workspace connection, its last run's result saved as "sales". */
async function openSqlBlock(query: string, handlers: Record<string, FakeHandler> = {}) {
  fake = installFakeBridge(window, {
    handlers: {
      select_internal: (a) =>
        String(a.query).includes('FROM connections')
          ? { columns: [], rows: [{ name: 'Shop', type_: 'postgresql', extra_data: '{"host":"h","has_password":false}' }] }
          : { columns: [], rows: [] },
      execute_batch: () => null,
      clear_result_cache: () => null,
      python_lib_command: () => null,
      connect: () => null,
      ...handlers
    }
  });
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
    kind: () => sqlKind,
    execution: async () => ({ maybeStartRuntime: async () => ({ ok: true }) }) as unknown as ExecutionDeps
  });
  const block = newSqlBlock(doc, { query, connInfo: { connId: 'pg1', dbVariant: 'postgresql', isSessionDb: false } });
  // The last run's result, as a saved notebook holds it.
  block.data.resultName = 'sales';
  Object.assign(block.data.queryState, { operationId: 'op-old', columns: [{ name: 'n', type: 'int4' }], totalRows: 1, executionState: 'success', allResultsAvailable: true });
  await doc.addSingleBlockRowAtEnd(block, session, workspace);
  await vi.waitFor(() => expect(doc.getViewState(block.nodeId)).toBeDefined());
  return { ctx: { doc, session, workspace }, nodeId: block.nodeId, view: doc.getViewState<SqlViewState>(block.nodeId)!, stored: () => doc.data.blocks[block.nodeId] as SqlBlock };
}

async function failedRun(query: string, handlers: Record<string, FakeHandler>) {
  const { ctx, stored } = await openSqlBlock(query, handlers);
  const outcome = await executeSqlBlock(stored(), ctx);
  return { outcome, stored: stored() };
}

describe('a SQL block run that makes no new result file', () => {
  it.each([
    ['a template the worker refuses', 'SELECT {{ n', { python_lib_command: () => Promise.reject('unexpected end of template') }, 'error'],
    ['a connection that fails', 'SELECT 1', { connect: () => Promise.reject('could not connect to server') }, 'error'],
    ['an empty query', '', {}, 'abort']
  ])('after %s deletes the old file, forgets it and resets the named result', async (_case, query, handlers, expected) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { outcome, stored } = await failedRun(query, handlers as Record<string, FakeHandler>);
    expect(outcome).toBe(expected);
    expect(fake.calls.filter((c) => c.name === 'clear_result_cache').map((c) => (c.args as { operationId: string }).operationId)).toEqual(['op-old']);
    // A reopened block reads its result file only when it names one.
    expect(stored.data.queryState.operationId).toBe('');
    expect(requests('SetNoneQueryResultVariable').map((r) => r.query_result_name)).toEqual(['sales']);
    expect(stored.data.resultName).toBe('sales');
  });
});

describe("a SQL block's view state", () => {
  // The saved result's file is not there to read back; that read's failure is only logged.
  beforeEach(() => void vi.spyOn(console, 'error').mockImplementation(() => {}));

  it('holds the query state in the query view and only the names and connection beside it, and shows a stored change in both', async () => {
    const { ctx, view, stored, nodeId } = await openSqlBlock('SELECT 1');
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
    const { view, stored } = await openSqlBlock('SELECT 1');
    view.persisted.update((q) => ({ ...q, query: 'SELECT 3', collapsed: true }));
    expect(stored().data.queryState).toMatchObject({ query: 'SELECT 3', collapsed: true });
    expect(sqlViewStateBlock(view)).toEqual(stored());
  });
});
