// Opening a notebook tab: every way its opening ends without an open notebook
// (a stale state that cannot be reset, variables that cannot be read, a tab
// closed while loading) leaves the session it joined, so the session's
// kernel and listeners end with the last tab.
import { afterEach, expect, it, vi } from 'vitest';
import { crashReporter } from '$lib/models/crash-reporting';
import { createEmitter } from '$lib/models/emitter';
import { documentsStore } from '$lib/models/documents/documents-store';
import { documentSessionsStore } from '$lib/models/documents/document-sessions';
import { notebookEnvironmentVariablesManager } from '$lib/models/documents/environment-variables';
import { makeNotebookViewState } from '$lib/models/documents/notebook-tab-state';
import type { SessionEvents } from '$lib/models/documents/document-session-types';
import type { Workspace } from '$lib/components/connections/connections-store';

afterEach(() => vi.restoreAllMocks());

const workspace = { id: 'w1', connections: [] } as unknown as Workspace;

function stubOpening(blocks: Record<string, unknown> = {}) {
  vi.spyOn(documentsStore, 'getDocument').mockResolvedValue({
    ok: true,
    data: {
      id: 'd1',
      data: { blocks, layout: Object.keys(blocks).map((id) => ({ rowId: `r-${id}`, cols: [{ nodeId: id, colStart: 1, colEnd: 19 }] })) },
      runtime: { type: 'lite' },
      workspaceId: 'w1'
    }
  } as never);
  const session = { sessionId: 's1', emitter: createEmitter<SessionEvents>(), listeners: new Map(), runtime: { type: 'lite' } };
  vi.spyOn(documentSessionsStore, 'ensureSession').mockResolvedValue({ session, created: true } as never);
  return vi.spyOn(documentSessionsStore, 'closeSessionConnection').mockResolvedValue();
}

it('reports, shows and leaves the session when the stale block states cannot be reset', async () => {
  const running = { type: 'code', nodeId: 'b1', data: { content: '', executionState: 'running', blockName: 'code 1' } };
  const left = stubOpening({ b1: running });
  vi.spyOn(documentsStore, 'updateDocument').mockResolvedValue({ ok: false, error: { message: 'database is locked' } });
  const reported = vi.spyOn(crashReporter, 'captureMessage').mockImplementation(() => {});

  const view = makeNotebookViewState('d1', 'client-1');
  await view.init(workspace);

  expect(view.state.value).toEqual({ type: 'error', message: 'database is locked' });
  expect(reported).toHaveBeenCalledWith(expect.stringContaining('database is locked'));
  expect(left).toHaveBeenCalledWith({ sessionId: 's1', clientId: 'client-1' });
});

it.each([
  ['the notebook variables cannot be read', false, { type: 'error', message: 'no keyring' }],
  ['the tab is closed while its variables load', true, { type: 'loading' }]
])('leaves the session once when %s', async (_, closeWhileLoading, endState) => {
  const left = stubOpening();
  const view = makeNotebookViewState('d1', 'client-1');
  vi.spyOn(notebookEnvironmentVariablesManager, 'getDocumentSpecificEnvironmentVariables').mockImplementation(async () => {
    if (closeWhileLoading) {
      await view.close(workspace);
      return { ok: true, data: [] } as never;
    }
    return { ok: false, error: { message: 'no keyring' } } as never;
  });

  await view.init(workspace);

  expect(view.state.value).toEqual(endState);
  expect(left).toHaveBeenCalledTimes(1);
  expect(left).toHaveBeenCalledWith(expect.objectContaining({ sessionId: 's1', clientId: 'client-1', workspace }));
  await view.close(workspace);
  expect(left).toHaveBeenCalledTimes(1);
});

it("follows the session's inputs, results and dataframes while open, and no longer once destroyed", async () => {
  stubOpening();
  vi.spyOn(notebookEnvironmentVariablesManager, 'getDocumentSpecificEnvironmentVariables').mockResolvedValue({ ok: true, data: [] } as never);
  const view = makeNotebookViewState('d1', 'client-1');
  await view.init(workspace);
  const open = () => view.state.value as Extract<typeof view.state.value, { type: 'initialized' }>;
  expect(open()).toMatchObject({ type: 'initialized', hasFocus: true, dateInputBlocks: {}, queryResults: {}, pythonDataframes: [], scrollTop: 0, stretch: false });
  expect(open().listeners).toBe(open().session.listeners);

  const session = open().session;
  const date = { blockName: 'Date range 1', resultName: 'date_range_1', executionState: 'none', input: { type: 'dateRange', value: { type: 'none' } } };
  open().doc.data.blocks.b1 = { type: 'input', nodeId: 'b1', data: date } as never;
  session.emitter.emit('inputBlocksChanged');
  session.emitter.emit('pythonDataframesChanged', [{ name: 'sales', type: 'pandas' }]);
  expect(open()).toMatchObject({ dateInputBlocks: { date_range_1: date }, pythonDataframes: [{ name: 'sales', type: 'pandas' }] });
  const sql = { type: 'sql', nodeId: 'b2', data: { resultName: 'r', connInfo: { connId: 'c', isSessionDb: true }, queryState: { operationId: 'op', columns: [], allResultsAvailable: true } } };
  open().doc.data.blocks.b2 = sql as never;
  session.emitter.emit('queryResultsChanged');
  expect(Object.keys(open().queryResults)).toEqual(['r']);

  view.destroy();
  session.emitter.emit('pythonDataframesChanged', []);
  expect(open().pythonDataframes).toEqual([{ name: 'sales', type: 'pandas' }]);
});
