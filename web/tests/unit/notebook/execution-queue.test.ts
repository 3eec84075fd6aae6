// The execution queue and the runtime preparation of a notebook session, with
// fake block kinds and a fake runtime: order, failure sweeps, cancellation,
// the interpreter checks before a kernel starts, runtime switches and the end
// of a session.
import { beforeEach, describe, expect, it } from 'vitest';
import { NotebookDocument } from '$lib/models/documents/notebook-document';
import { createDocumentSessionsStore, SESSION_DB_NAME, type SessionDeps, type SessionRecord } from '$lib/models/documents/document-sessions';
import type { BlockKind, BlockRunOutcome } from '$lib/models/documents/block-kinds';
import type { ExecutionDeps } from '$lib/models/documents/notebook-execution';
import { resetExecutionStates } from '$lib/models/documents/notebook-execution';
import { DocumentRuntimePython, type RuntimeDeps } from '$lib/models/documents/document-runtime';
import { blockExecutionState, setBlockExecutionState, type Block, type NotebookDocumentData } from '$lib/models/documents/notebook-types';
import type { DocumentRuntime } from '$lib/models/documents/document-session-types';
import { newDuckdbInMemory, type Database } from '$lib/models/db/db';
import type { Commands } from '$lib/models/commands';
import type { Workspace } from '$lib/components/connections/connections-store';

const workspace = { connections: [] } as unknown as Workspace;

interface Gate {
  release(outcome: BlockRunOutcome): void;
}

let ran: string[];
let cancelled: string[];
let gates: Map<string, Gate>;
let outcomes: Record<string, BlockRunOutcome | 'wait'>;
let notices: string[];
let dialogs: string[];
let events: string[];
let reboundDbs: number;

/** A code block whose run marks it running, then ends with the outcome the test set for it. */
const kind: BlockKind = {
  makeViewState: async (block) => ({ state: { nodeId: block.nodeId }, unsubscribe: async () => {} }),
  async run(block, ctx) {
    ran.push(block.nodeId);
    const mark = (s: 'running' | 'success' | 'error') =>
      ctx.doc.updateBlock(block.nodeId, ctx.session, ctx.workspace, (b) => (setBlockExecutionState(b, s), b));
    await mark('running');
    let outcome = outcomes[block.nodeId] ?? 'success';
    if (outcome === 'wait') outcome = await new Promise<BlockRunOutcome>((resolve) => gates.set(block.nodeId, { release: resolve }));
    await mark(outcome === 'success' ? 'success' : 'error');
    return outcome;
  },
  async cancel(block) {
    cancelled.push(block.nodeId);
    gates.get(block.nodeId)?.release('abort');
  },
  sessionDbChanged: () => void reboundDbs++
};

const code = (nodeId: string, state: Block['data'] extends never ? never : 'none' | 'running' | 'queued' | 'success' = 'none'): Block => ({
  type: 'code',
  nodeId,
  data: { language: 'python', content: '', executionState: state, blockName: nodeId }
});

function fakeDb(jupyterSessionId?: string): Database {
  const commands = {
    connectInMemory: async () => ({ ok: true, data: null }),
    disconnect: async () => ({ ok: true }),
    executeBatch: async () => ({ ok: true, data: null })
  } as unknown as Commands;
  return newDuckdbInMemory(SESSION_DB_NAME, jupyterSessionId, true, { commands });
}

class FakeLite implements DocumentRuntime {
  readonly type = 'lite' as const;
  readonly state = 'not_started' as const;
  readonly customInterpreter = null;
  constructor(readonly sessionId: string) {}
  start = async () => ({ ok: true as const, data: null });
  close = async () => (events.push('close lite'), { ok: true as const, data: null });
  typeJson = () => ({ type: 'lite' as const });
}

interface Setup {
  version?: string;
  pipShow?: string[];
  compatible?: boolean;
  installOutcome?: 'success' | 'aborted';
  startErrors?: string[];
  pipFails?: boolean;
  /** A successful installation makes the packages check pass. */
  installFixes?: boolean;
}

function makeStore(setup: Setup = {}) {
  const startErrors = [...(setup.startErrors ?? [])];
  const runtimeDeps = (): RuntimeDeps => ({
    commands: {
      startDocumentRuntime: async () => {
        events.push('start kernel');
        const e = startErrors.shift();
        return e ? { ok: false, error: { message: e } } : { ok: true, data: null };
      },
      stopDocumentRuntime: async () => (events.push('stop kernel'), { ok: true, data: null }),
      executeDocumentCode: async () => ({ Shell: { type: 'Execute', content: { status: 'ok' } } }),
      cancelDocumentCodeExecution: async () => ({ ok: true, data: null }),
      kernelInfo: async () => ({ ok: true, data: { status: 'ok' } }),
      listenToDocumentHeartbeats: async () => (events.push('watch heartbeats'), { unlisten: () => {} }),
      clearLiteRuntimeState: async () => ({ ok: true, data: null })
    },
    resolveResource: async (p) => `/bundle/${p}`,
    defaultInterpreter: async () => 'python3'
  });
  const deps: Partial<SessionDeps> = {
    commands: {
      listenToDocumentMessages: async () => ({ unlisten: () => events.push('unlisten') }),
      listSessionQueryResults: async () => ({ ok: true, data: [] }),
      provideQueryResultInRuntime: async () => ({ ok: true, data: null }),
      runPythonScript: async () => ['Python banner', JSON.stringify((setup.version ?? '3.11.2').split('.').map(Number))],
      runPythonMSync: async () => {
        if (setup.pipFails) throw new Error('No module named pip');
        return { stdout: setup.pipShow ?? pipShowAll(), stderr: [], exit_code: 0 };
      },
      runPythonM: async () => ({ exitCode: 0 }),
      checkPythonPackageVersionCompatibility: async () => ({ ok: true, data: setup.compatible ?? true })
    },
    ui: {
      loading: () => () => {},
      notice: (_kind, text) => void notices.push(text),
      errorDialog: (m) => void dialogs.push(m),
      installDialog: async (a) => {
        events.push(`install dialog: ${a.title}`);
        if (setup.installFixes && setup.installOutcome === 'success') Object.assign(setup, { compatible: true, pipShow: undefined });
        return setup.installOutcome ?? 'aborted';
      },
      crashReport: (m) => void events.push(`crash: ${m}`)
    },
    makeRuntime: (type, session) =>
      type.type === 'lite'
        ? new FakeLite(session.sessionId)
        : new DocumentRuntimePython(session.sessionId, type.customInterpreter, {
            onRuntimeStateChange: () => {},
            onStoppedUnexpectedly: () => {},
            registerMessageListener: () => ({ unlisten: () => {} })
          }, runtimeDeps()),
    makeSessionDb: (jid) => fakeDb(jid),
    variables: {
      provideInputInRuntime: async (a) => (events.push(`input ${a.input.resultName}`), { ok: true, data: null }),
      provideEnvironmentVariablesInRuntime: async (_s, v) => (events.push(`env ${JSON.stringify(v)}`), { ok: true, data: null })
    },
    loadEnvironmentVariables: async () => ({ variables: { TOKEN: 't' }, warnings: [] }),
    rememberInterpreter: async (c) => void events.push(`remember ${c.type}`),
    storeRuntimeChoice: async (_id, r) => void events.push(`store ${r.type}`),
    interpreterPath: async () => 'python3'
  };
  return createDocumentSessionsStore(deps);
}

const pipShowAll = (overrides: Record<string, string> = {}) =>
  Object.entries({ ipykernel: '6.29.5', pandas: '2.2.2', duckdb: '1.2.1', pytz: '2024.1', Jinja2: '3.1.4', pydantic: '2.9.2', ...overrides })
    .flatMap(([n, v], i) => [...(i ? ['---'] : []), `Name: ${n}`, `Version: ${v}`]);

async function open(blocks: Block[], setup: Setup = {}, runtime: 'lite' | 'python' = 'lite') {
  const store = makeStore(setup);
  const { session } = await store.ensureSession({
    documentId: 'doc1',
    clientId: 'tab1',
    runtime: runtime === 'lite' ? { type: 'lite' } : { type: 'python', customInterpreter: null },
    callbacks: { onRuntimeStateChange: () => {}, onRuntimeStoppedUnexpectedly: () => {} }
  });
  const data: NotebookDocumentData = { blocks: {}, layout: [] };
  for (const b of blocks) {
    data.blocks[b.nodeId] = b;
    data.layout.push({ rowId: `r-${b.nodeId}`, cols: [{ nodeId: b.nodeId, colStart: 1, colEnd: 19 }] });
  }
  const execution = async (): Promise<ExecutionDeps> => ({
    enqueueCellExecutions: store.enqueueCellExecutions,
    dequeueFirst: store.dequeueFirst,
    cancelQueuedExecutions: store.cancelQueuedExecutions,
    maybeStartRuntime: store.maybeStartRuntime,
    notice: (text) => void notices.push(text),
    kind: () => kind,
    now: () => new Date('2026-02-03T04:05:06.789Z')
  });
  const doc = NotebookDocument.create('doc1', session, workspace, data, {
    saveDocument: async () => {},
    writeClipboard: async () => {},
    readClipboard: async () => '',
    kind: () => kind,
    execution
  });
  await settle();
  return { store, session: session as SessionRecord, doc };
}

const settle = async () => {
  for (let i = 0; i < 30; i++) await new Promise((r) => setTimeout(r, 0));
};
async function until(cond: () => boolean) {
  for (let i = 0; i < 300 && !cond(); i++) await new Promise((r) => setTimeout(r, 10));
  expect(cond()).toBe(true);
}
const states = (doc: NotebookDocument) => Object.fromEntries(Object.values(doc.data.blocks).map((b) => [b.nodeId, blockExecutionState(b)]));

beforeEach(() => {
  ran = [];
  cancelled = [];
  gates = new Map();
  outcomes = {};
  notices = [];
  dialogs = [];
  events = [];
  reboundDbs = 0;
});

describe('the execution queue', () => {
  it('runs all blocks in reading order; a failure turns every later block "error"', async () => {
    const { doc, session } = await open([code('a'), code('b'), code('c'), code('d')]);
    outcomes = { b: 'error' };
    await doc.runAllBlocks(session, workspace);
    await settle();
    expect(ran).toEqual(['a', 'b']);
    expect(states(doc)).toEqual({ a: 'success', b: 'error', c: 'error', d: 'error' });
    expect(session.executionQueue).toEqual([]);
    expect(doc.data.blocks.a).toMatchObject({
      lastExecutionStartedAt: '2026-02-03T04:05:06.789Z',
      lastExecutionEndedAt: '2026-02-03T04:05:06.789Z',
      lastExecutionSessionId: session.sessionId
    });
    expect(doc.data.blocks.c.lastExecutionSessionId).toBeUndefined();
  });

  it('records no run of a block whose kind could not prepare the runtime, and sweeps the queue', async () => {
    const { doc, session } = await open([code('a'), code('b')]);
    outcomes = { a: 'unprepared' };
    await doc.runAllBlocks(session, workspace);
    await settle();
    expect(ran).toEqual(['a']);
    expect(states(doc).b).toBe('error');
    expect(doc.data.blocks.a).not.toHaveProperty('lastExecutionStartedAt');
    expect(doc.data.blocks.a).not.toHaveProperty('lastExecutionSessionId');
  });

  it('cancelling a queued block drops it and what follows; blocks queued before it still run', async () => {
    const { doc, session } = await open([code('a'), code('b'), code('c'), code('d')]);
    outcomes = { a: 'wait' };
    await doc.runAllBlocks(session, workspace);
    await settle();
    expect(states(doc)).toEqual({ a: 'running', b: 'queued', c: 'queued', d: 'queued' });
    await doc.cancelBlockExecution('c', session, workspace);
    expect(states(doc)).toMatchObject({ c: 'none', d: 'none', b: 'queued' });
    gates.get('a')!.release('success');
    await settle();
    expect(ran).toEqual(['a', 'b']);
    expect(states(doc)).toEqual({ a: 'success', b: 'success', c: 'none', d: 'none' });
  });

  it('cancelling the running block cancels it by its kind and empties the queue', async () => {
    const { doc, session } = await open([code('a'), code('b'), code('c')]);
    outcomes = { a: 'wait' };
    await doc.runAllBlocks(session, workspace);
    await settle();
    await doc.cancelBlockExecution('a', session, workspace);
    await settle();
    expect(cancelled).toEqual(['a']);
    expect(ran).toEqual(['a']);
    expect(states(doc)).toEqual({ a: 'error', b: 'none', c: 'none' });
  });

  it('does not queue a block twice and says so', async () => {
    const { doc, session } = await open([code('a'), code('b')]);
    outcomes = { a: 'wait' };
    await doc.enqueueBlockExecution('a', session, workspace);
    await doc.enqueueBlockExecution('b', session, workspace);
    await doc.enqueueBlockExecution('b', session, workspace);
    await doc.enqueueBlockExecution('a', session, workspace);
    expect(notices).toEqual(['Already running.', 'Already running.']);
    expect(session.executionQueue.map((e) => e.nodeId)).toEqual(['b']);
    await doc.enqueueBlockExecution('nope', session, workspace);
    gates.get('a')!.release('success');
    await settle();
    expect(ran).toEqual(['a', 'b']);
  });

  it('hands inputs and environment variables to a lite runtime before every run', async () => {
    const input: Block = { type: 'input', nodeId: 'i', data: { blockName: 'Input 1', resultName: 'input_1', executionState: 'none', input: { type: 'text', value: 'x' } } };
    const { doc, session } = await open([code('a'), input]);
    await doc.enqueueBlockExecution('a', session, workspace);
    await settle();
    await doc.enqueueBlockExecution('a', session, workspace);
    await settle();
    expect(events.filter((e) => e.startsWith('input') || e.startsWith('env'))).toEqual(['input input_1', 'env {"TOKEN":"t"}', 'input input_1', 'env {"TOKEN":"t"}']);
  });

  it('resets stale running and queued states of a reopened notebook', () => {
    const blocks = { a: code('a', 'running'), b: code('b', 'queued'), c: code('c', 'success') };
    expect(resetExecutionStates(blocks)).toBe(true);
    expect(Object.values(blocks).map(blockExecutionState)).toEqual(['none', 'none', 'success']);
    expect(resetExecutionStates(blocks)).toBe(false);
  });
});

describe('preparing a Python runtime', () => {
  it.each([
    ['Python 3.9.18', { version: '3.9.18' }, 'Unsupported Python version. Please use Python 3.10.0 or newer.'],
    ['a broken pip', { pipFails: true }, 'Error with Python interpreter: No module named pip']
  ])('%s is refused before any kernel starts', async (_, setup, dialog) => {
    const { doc, session } = await open([code('a'), code('b')], setup, 'python');
    await doc.runAllBlocks(session, workspace);
    await settle();
    expect(dialogs).toEqual([dialog]);
    expect(events).not.toContain('start kernel');
    expect(states(doc)).toEqual({ a: 'none', b: 'error' });
    expect(session.runtime.state).toBe('not_started');
  });

  it('accepts Python 3.10.0 and starts the kernel with the bootstrap', async () => {
    const { doc, session } = await open([code('a')], { version: '3.10.0' }, 'python');
    expect(await doc.ensureRuntime(session, workspace)).toEqual({ ok: true });
    expect(events).toContain('start kernel');
    expect(session.runtime.state).toBe('running');
    expect(dialogs).toEqual([]);
  });

  it.each([
    ['a missing package', { pipShow: pipShowAll().slice(0, 2) }, 1],
    ['an incompatible version', { compatible: false }, 1],
    ['an import error at the bootstrap', { startErrors: ["No module named 'ipykernel'"] }, 2]
  ])('offers the installation for %s and starts once it succeeded', async (_, setup: Setup, starts) => {
    const { doc, session } = await open([code('a')], { ...setup, installOutcome: 'success', installFixes: true }, 'python');
    expect(await doc.ensureRuntime(session, workspace)).toEqual({ ok: true });
    expect(events.filter((e) => e.startsWith('install dialog'))).toEqual(['install dialog: Install required Python packages']);
    expect(events.filter((e) => e === 'start kernel')).toHaveLength(starts);
  });

  it('starts one kernel for two callers while it is starting; both get its outcome', async () => {
    const { doc, session } = await open([code('a')], {}, 'python');
    const both = await Promise.all([doc.ensureRuntime(session, workspace), doc.ensureRuntime(session, workspace)]);
    expect(both).toEqual([{ ok: true }, { ok: true }]);
    expect(events.filter((e) => e === 'start kernel' || e === 'watch heartbeats')).toEqual(['watch heartbeats', 'start kernel']);
    expect(await doc.ensureRuntime(session, workspace)).toEqual({ ok: true });
    expect(events.filter((e) => e === 'start kernel')).toHaveLength(1);
  });

  it('retries only once when the installation did not help', async () => {
    const { doc, session } = await open([code('a')], { compatible: false, installOutcome: 'success' }, 'python');
    expect(await doc.ensureRuntime(session, workspace)).toEqual({ ok: false });
    expect(events.filter((e) => e.startsWith('install dialog'))).toHaveLength(2);
    expect(events).not.toContain('start kernel');
  });

  it('fails without a retry when the installation is aborted', async () => {
    const { doc, session } = await open([code('a')], { compatible: false, installOutcome: 'aborted' }, 'python');
    expect(await doc.ensureRuntime(session, workspace)).toEqual({ ok: false });
    expect(events.filter((e) => e.startsWith('install dialog'))).toHaveLength(1);
    expect(events).not.toContain('start kernel');
  });
});

describe('sessions', () => {
  it('a second tab joins the session: same session, runtime and queue', async () => {
    const { store, session } = await open([code('a')]);
    const second = await store.ensureSession({
      documentId: 'doc1',
      clientId: 'tab2',
      runtime: { type: 'python', customInterpreter: null },
      callbacks: { onRuntimeStateChange: () => {}, onRuntimeStoppedUnexpectedly: () => {} }
    });
    expect(second.created).toBe(false);
    expect(second.session).toBe(session);
    expect(session.runtime.type).toBe('lite');
    expect([...session.clients]).toEqual(['tab1', 'tab2']);
  });

  it('switching to Python and back makes a new session database each time and rebinds the blocks', async () => {
    const { store, session, doc } = await open([code('a')]);
    const dbs = [session.sessionConn.db];
    await store.changeRuntimeType({ doc, session, workspace, runtime: { type: 'python', customInterpreter: null } });
    dbs.push(session.sessionConn.db);
    expect(session.runtime.type).toBe('python');
    await store.changeRuntimeType({ doc, session, workspace, runtime: { type: 'python', customInterpreter: null } });
    expect(session.sessionConn.db).toBe(dbs[1]);
    await store.changeRuntimeType({ doc, session, workspace, runtime: { type: 'lite' } });
    dbs.push(session.sessionConn.db);
    expect(new Set(dbs).size).toBe(3);
    expect(reboundDbs).toBe(2);
    expect(events.filter((e) => /^(remember|store|close lite)/.test(e))).toEqual([
      'remember default',
      'close lite',
      'store python',
      'remember default',
      'store python',
      'store lite'
    ]);
  });

  it('closing the last tab cancels the running block and stops the kernel', async () => {
    const { store, session, doc } = await open([code('a')], {}, 'python');
    outcomes = { a: 'wait' };
    await doc.enqueueBlockExecution('a', session, workspace);
    // The fake kernel reports no idle status: the bootstrap waits out the output grace period.
    await until(() => gates.has('a'));
    await store.closeSessionConnection({ sessionId: session.sessionId, clientId: 'tab1', doc, workspace });
    expect(cancelled).toEqual(['a']);
    expect(events).toContain('stop kernel');
    expect(events).toContain('unlisten');
    expect(store.sessionByNotebookId('doc1')).toBeUndefined();
  });

  it('closing the last tab sets the blocks still queued to "none" while the session is in the store', async () => {
    const { store, session, doc } = await open([code('a'), code('b')]);
    outcomes = { a: 'wait' };
    await doc.runAllBlocks(session, workspace);
    await until(() => gates.has('a'));
    await store.closeSessionConnection({ sessionId: session.sessionId, clientId: 'tab1', doc, workspace });
    expect(states(doc).b).toBe('none');
    expect(events.filter((e) => e.startsWith('crash'))).toEqual([]);
  });

  it('a switch of a session that does not exist fails and is reported', async () => {
    const store = makeStore();
    expect(await store.setRuntimeLite('nope')).toEqual({ ok: false, error: 'notebook session does not exist.' });
    expect(events).toContain('crash: setRuntime for non existing session');
  });
});
