// @vitest-environment node
// Notebook runtimes against the real native side (the command bridge): a
// Jupyter kernel of Debian's python3 with ipykernel started with its heartbeat
// and bootstrap, code run, interrupted and stopped; the lite runtime on the
// real Python worker; SQL results as named results (a view in the session
// database, a data frame in the kernel) on real DuckDB; environment variables
// whose values reach the runtime from the real keyring and never app.db.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { CommandBridge } from '../support/command-bridge';
import { startPageBridge } from '../support/page-bridge';
import { descendantsRunning } from '../support/processes';
import { declareSecret } from '../support/session-record';
import { commands } from '$lib/models/platform';
import { getAppDb, newDuckdbInMemory, type Database } from '$lib/models/db/db';
import { uuidv4 } from '$lib/models/helpers';
import { createEmitter } from '$lib/models/emitter';
import { DocumentRuntimeLite, DocumentRuntimePython, listKernelDataframes, parentMessageId, type KernelMessage, type MessageListener, type PythonRuntimeMessage } from '$lib/models/documents/document-runtime';
import { createDocumentSessionsStore, makeSessionConnection, SESSION_DB_NAME } from '$lib/models/documents/document-sessions';
import { createNotebookVariables, type QueryResultStorageValue } from '$lib/models/documents/notebook-variables';
import { createEnvironmentVariables } from '$lib/models/documents/environment-variables';
import { NotebookDocument } from '$lib/models/documents/notebook-document';
import type { DocumentSession, SessionEvents } from '$lib/models/documents/document-session-types';
import {
  getPythonInterpreterVersion,
  installedPackageVersions,
  installPackages,
  isSupportedPythonVersion,
  packagesToInstall,
  pipInstallArgs,
  verifyRequiredPythonModuleVersionsAreInstalled
} from '$lib/models/documents/python-interpreters';
import { appConfig } from '$lib/app-config';
import type { Workspace } from '$lib/components/connections/connections-store';

const python = '/usr/bin/python3';
let nb: CommandBridge;

beforeAll(async () => {
  nb = await startPageBridge();
}, 60_000);
afterAll(async () => {
  await nb?.stop();
});

/**
 * A Python runtime whose messages are routed as the session's handler routes
 * them; with `closeWhenStopped`, a runtime that stopped unexpectedly is closed,
 * as the notebook tab does.
 */
async function kernelRuntime(closeWhenStopped = false) {
  const sessionId = uuidv4();
  const listeners = new Map<string, MessageListener>();
  const states: string[] = [];
  let stoppedUnexpectedly = 0;
  const closing: Promise<unknown>[] = [];
  const { unlisten } = await commands.listenToDocumentMessages({
    sessionId,
    onMessage: (r) => {
      if (!r.ok) return;
      const m = r.data as PythonRuntimeMessage;
      const parent = parentMessageId(m);
      if (parent) listeners.get(parent)?.(m);
    }
  });
  const runtime = new DocumentRuntimePython(sessionId, { path: python, version: '3.11.2' }, {
    onRuntimeStateChange: () => states.push(runtime.state),
    onStoppedUnexpectedly: () => {
      stoppedUnexpectedly++;
      if (closeWhenStopped) closing.push(runtime.close());
    },
    registerMessageListener: (msgId, l) => {
      listeners.set(msgId, l);
      return { unlisten: () => listeners.delete(msgId) };
    }
  });
  return { runtime, states, unlisten, stoppedUnexpectedly: () => stoppedUnexpectedly, closed: () => Promise.all(closing) };
}

/** Runs code and gathers what the kernel printed. */
async function run(runtime: DocumentRuntimePython, code: string, msgId = uuidv4()) {
  const out: string[] = [];
  const errors: KernelMessage[] = [];
  const reply = await runtime.executeCode({
    code,
    msgId,
    onMessage: (m) => {
      if (!m || !('IoPub' in m)) return;
      if (m.IoPub.type === 'Stream') out.push(String(m.IoPub.content?.text ?? ''));
      if (m.IoPub.type === 'Error') errors.push(m.IoPub);
    }
  });
  return { reply, out: out.join(''), errors };
}

function sessionOf(runtime: DocumentSession['runtime'], jupyterSessionId?: string): DocumentSession {
  const db = newDuckdbInMemory(SESSION_DB_NAME, jupyterSessionId, true);
  return {
    documentId: 'doc1',
    sessionId: runtime.sessionId,
    executionQueue: [],
    clients: new Set(['tab1']),
    sessionConn: makeSessionConnection(db),
    runtime,
    pythonDataframes: [],
    emitter: createEmitter<SessionEvents>()
  };
}

/** A query's complete persistent result file, as a console or SQL block leaves it. */
async function persistedRun(db: Database, query: string) {
  let done!: () => void;
  const complete = new Promise<void>((r) => (done = r));
  const operationId = uuidv4();
  const r = await db.selectAsListsSqlsafe(query, [], { persist: 'persistent', onAllResultsAvailable: () => done(), operationId, noPreparedStatements: true });
  if (!r.ok) throw new Error(r.error.message);
  if (r.data.rows.length < r.data.total_rows) await complete;
  return { operationId, columns: r.data.columns };
}

/** A persistent result file of a query on the session database. */
async function savedResult(session: DocumentSession, query: string): Promise<QueryResultStorageValue> {
  const db = session.sessionConn.db;
  const connected = await db.connect();
  expect(connected.ok).toBe(true);
  const r = await persistedRun(db, query);
  return { sourceDb: { connId: db.connId, isSessionDb: true }, operationId: r.operationId, columns: r.columns, allResultsAvailable: true };
}

describe('a Python runtime on a real kernel', () => {
  let k: Awaited<ReturnType<typeof kernelRuntime>>;
  beforeAll(async () => {
    k = await kernelRuntime();
    const started = await k.runtime.start();
    expect(started).toEqual({ ok: true, data: null });
  }, 120_000);
  afterAll(async () => {
    if (k?.runtime.state === 'running') await k.runtime.close();
    k?.unlisten();
  });

  it('starts with the worker library importable and runs code', async () => {
    expect(k.states).toEqual(['starting', 'running']);
    const r = await run(k.runtime, 'import _veltrane_internal.veltrane_lib as lib\nprint(1 + 1, lib.__name__)');
    expect(r.reply.ok && r.reply.data.content?.status).toBe('ok');
    expect(r.out).toBe('2 _veltrane_internal.veltrane_lib\n');
  });

  it('keeps running on heartbeats beyond the check interval', async () => {
    await new Promise((r) => setTimeout(r, 6000));
    expect(nb.events.some((e) => e.event === `document_session_heartbeat:${k.runtime.sessionId}`)).toBe(true);
    expect(k.runtime.state).toBe('running');
    expect(k.stoppedUnexpectedly()).toBe(0);
  }, 20_000);

  it('makes a SQL result a view in the session database and a data frame in the kernel', async () => {
    const session = sessionOf(k.runtime, k.runtime.sessionId);
    const result = await savedResult(session, "SELECT 42 AS answer, 'x''y' AS label, DATE '2024-05-06' AS day");
    const variables = createNotebookVariables();
    const provided = await variables.provideQueryResultInSessionDbAndRuntime({
      session,
      sourceDb: result.sourceDb,
      queryResult: result,
      queryResultName: 'result_1'
    });
    expect(provided).toEqual({ ok: true, data: null });
    const view = await session.sessionConn.db.selectAsObjects((p) => p.sql`SELECT answer, label, CAST(day AS VARCHAR) AS day FROM result_1`);
    expect(view).toEqual({ ok: true, data: [{ answer: '42', label: "x'y", day: '2024-05-06' }] });
    const py = await run(k.runtime, "print(type(result_1).__name__, int(result_1['answer'][0]), result_1['label'][0])");
    expect(py.out).toBe("DataFrame 42 x'y\n");

    // A rename drops the old view and replaces the variable.
    const renamed = await variables.provideQueryResultInSessionDbAndRuntime({
      session,
      sourceDb: result.sourceDb,
      queryResult: result,
      queryResultName: 'renamed',
      queryResultToReplace: result,
      queryResultNameToReplace: 'result_1'
    });
    expect(renamed.ok).toBe(true);
    expect((await session.sessionConn.db.selectAsObjects((p) => p.sql`SELECT * FROM result_1`)).ok).toBe(false);
    expect((await run(k.runtime, "print('result_1' in globals(), int(renamed['answer'][0]))")).out).toBe('False 42\n');

    // A result of another engine (SQLite, whose result files hold text) reads back under its types;
    // resetting the name leaves None in the kernel and no view.
    const appDb = getAppDb();
    expect((await appDb.executeBatch("CREATE TABLE typed_source (n INTEGER, s TEXT, f REAL); INSERT INTO typed_source VALUES (7, 'a', 2.5)")).ok).toBe(true);
    const fromSqlite = await persistedRun(appDb, 'SELECT n, s, f FROM typed_source');
    const sqliteResult: QueryResultStorageValue = {
      sourceDb: { connId: appDb.connId, isSessionDb: false },
      operationId: fromSqlite.operationId,
      columns: fromSqlite.columns,
      allResultsAvailable: true
    };
    expect(
      (await variables.provideQueryResultInSessionDbAndRuntime({
        session,
        sourceDb: { ...sqliteResult.sourceDb, dbType: 'sqlite' },
        queryResult: sqliteResult,
        queryResultName: 'from_sqlite'
      })).ok
    ).toBe(true);
    expect(await session.sessionConn.db.selectAsObjects((p) => p.sql`SELECT n + 1 AS n1, s, f * 2 AS f2 FROM from_sqlite`)).toEqual({
      ok: true,
      data: [{ n1: '8', s: 'a', f2: '5.0' }]
    });
    expect((await run(k.runtime, "print(int(from_sqlite['n'][0]) + 1)")).out).toBe('8\n');
    expect(await variables.resetQueryResult({ session, queryResultNameToReset: 'from_sqlite' })).toEqual({ ok: true, data: null });
    expect((await run(k.runtime, 'print(from_sqlite)')).out).toBe('None\n');
    expect((await session.sessionConn.db.selectAsObjects((p) => p.sql`SELECT * FROM from_sqlite`)).ok).toBe(false);

    // The data frame listing: frames by name, output-history names such as _7 left out.
    await run(k.runtime, 'import pandas as pd\nframe = pd.DataFrame({"a": [1]})\n_7 = frame\nnot_a_frame = 1');
    expect(await listKernelDataframes(k.runtime)).toEqual([
      { name: 'renamed', type: 'pandas' },
      { name: 'frame', type: 'pandas' }
    ]);
  }, 60_000);

  it('interrupts a running execution; the next run is not disturbed', async () => {
    const started = Date.now();
    const sleeping = run(k.runtime, 'import time\ntime.sleep(60)');
    await new Promise((r) => setTimeout(r, 1500));
    const cancelled = await k.runtime.cancelCodeExecution();
    expect(cancelled.ok).toBe(true);
    const r = await sleeping;
    expect(Date.now() - started).toBeLessThan(30_000);
    expect(r.reply.ok && r.reply.data.content?.status).toBe('error');
    expect(r.errors.map((e) => e.content?.ename)).toEqual(['KeyboardInterrupt']);
    expect((await run(k.runtime, 'print("after")')).out).toBe('after\n');
  }, 40_000);

  it('stops the kernel; kernel info then fails', async () => {
    expect(await k.runtime.close()).toEqual({ ok: true, data: null });
    expect(k.runtime.state).toBe('not_started');
    expect((await commands.kernelInfo({ sessionId: k.runtime.sessionId })).ok).toBe(false);
  }, 30_000);
});

describe('a kernel killed from outside', () => {
  it('ends a waiting run and a waiting worker request through the heartbeat watch; a new start works again', async () => {
    const k = await kernelRuntime(true);
    try {
      expect(await k.runtime.start()).toEqual({ ok: true, data: null });
      const waiting = run(k.runtime, 'import time\ntime.sleep(120)');
      await new Promise((r) => setTimeout(r, 1000));
      const kernels = descendantsRunning(nb.pid, 'ipykernel_launcher');
      expect(kernels.length).toBeGreaterThan(0);
      for (const pid of kernels) process.kill(pid, 'SIGKILL');
      const ended = await waiting;
      // The page's heartbeat watch and the native one race: either ends the run.
      expect(ended.reply.ok).toBe(false);
      expect(['Cell execution terminated', 'The kernel stopped unexpectedly.']).toContain(
        !ended.reply.ok && ended.reply.error.message,
      );
      expect(k.stoppedUnexpectedly()).toBe(1);
      await k.closed();
      expect(k.runtime.state).toBe('not_started');

      expect(await k.runtime.start()).toEqual({ ok: true, data: null });
      expect((await run(k.runtime, 'print("again")')).out).toBe('again\n');
      expect(descendantsRunning(nb.pid, 'ipykernel_launcher').some((pid) => kernels.includes(pid))).toBe(false);

      // A worker request run in the kernel (the session database's query) waits the same way.
      const session = sessionOf(k.runtime, k.runtime.sessionId);
      expect((await session.sessionConn.db.connect()).ok).toBe(true);
      const slow = session.sessionConn.db.selectAsObjects((p) => p.sql`SELECT count(*) AS n FROM range(100000000000)`);
      await new Promise((r) => setTimeout(r, 1000));
      for (const pid of descendantsRunning(nb.pid, 'ipykernel_launcher')) process.kill(pid, 'SIGKILL');
      // The kernel route's own failure, once the closed runtime stopped the kernel's client.
      expect(await slow).toEqual({ ok: false, error: { code: 'other', message: 'An unexpected error occurred. (Veltrane error code: [3])' } });
      await k.closed();
      expect(await k.runtime.start()).toEqual({ ok: true, data: null });
      expect(await session.sessionConn.db.selectAsObjects((p) => p.sql`SELECT 7 AS n`)).toEqual({ ok: true, data: [{ n: '7' }] });
    } finally {
      if (k.runtime.state === 'running') await k.runtime.close();
      k.unlisten();
    }
  }, 90_000);
});

describe('the lite runtime on the real worker', () => {
  it('keeps named results per notebook session and hands them to the kernel when the notebook switches to Python', async () => {
    const dialogs: string[] = [];
    const store = createDocumentSessionsStore({
      // Debian's python3 here lacks some pinned packages (duckdb, pydantic) and has
      // older ones; the kernel needs none of them for this, so the package check
      // (tested on its own) is answered as passed.
      commands: Object.assign(Object.create(commands), {
        runPythonMSync: async () => ({
          stdout: Object.entries(appConfig.requiredPythonModuleVersions).flatMap(([n, v]) => [`Name: ${n}`, `Version: ${v}`, '---']),
          stderr: [],
          exit_code: 0
        }),
        checkPythonPackageVersionCompatibility: async () => ({ ok: true, data: true })
      }) as typeof commands,
      ui: {
        loading: () => () => {},
        notice: () => {},
        errorDialog: (m) => void dialogs.push(m),
        installDialog: async () => 'aborted',
        crashReport: () => {}
      },
      loadEnvironmentVariables: async () => ({ variables: { NOTEBOOK_FLAG: 'on' }, warnings: [] }),
      rememberInterpreter: async () => {},
      storeRuntimeChoice: async () => {}
    });
    const { session } = await store.ensureSession({
      documentId: 'doc-lite',
      clientId: 'tab1',
      runtime: { type: 'lite' },
      callbacks: { onRuntimeStateChange: () => {}, onRuntimeStoppedUnexpectedly: () => {} }
    });
    const workspace = { connections: [] } as unknown as Workspace;
    const doc = NotebookDocument.create('doc-lite', session, workspace, { blocks: {}, layout: [] });
    const variables = createNotebookVariables();
    try {
      expect(await store.maybeStartRuntime(session, doc)).toEqual({ ok: true });
      const result = await savedResult(session, 'SELECT range AS n FROM range(3)');
      const provided = await variables.provideQueryResultInSessionDbAndRuntime({ session, sourceDb: result.sourceDb, queryResult: result, queryResultName: 'numbers' });
      expect(provided.ok).toBe(true);
      const listed = await commands.listSessionQueryResults({ notebookSessionId: session.sessionId });
      expect(listed.ok && listed.data.map((r) => (r as { query_result_name: string }).query_result_name)).toEqual(['numbers']);
      expect(await session.sessionConn.db.selectAsObjects((p) => p.sql`SELECT sum(n) AS total FROM numbers`)).toEqual({ ok: true, data: [{ total: '3' }] });

      const switched = await store.setRuntimePython(session.sessionId, { path: python, version: '3.11.2' }, doc, workspace);
      expect(switched.ok).toBe(true);
      const started = await store.maybeStartRuntime(session, doc);
      expect(dialogs).toEqual([]);
      expect(started).toEqual({ ok: true });
      const kernel = session.runtime as DocumentRuntimePython;
      expect(kernel.state).toBe('running');
      expect(await session.sessionConn.db.selectAsObjects((p) => p.sql`SELECT sum(n) AS total FROM numbers`)).toEqual({ ok: true, data: [{ total: '3' }] });
      const py = await run(kernel, "import os\nprint(int(numbers['n'].sum()), os.environ.get('NOTEBOOK_FLAG'))");
      expect(py.out).toBe('3 on\n');
    } finally {
      await store.closeSessionConnection({ sessionId: session.sessionId, clientId: 'tab1', doc, workspace });
    }
    expect(await new DocumentRuntimeLite(session.sessionId).close()).toEqual({ ok: true, data: null });
    const after = await commands.listSessionQueryResults({ notebookSessionId: session.sessionId });
    expect(after.ok && after.data).toEqual([]);
  }, 120_000);
});

describe('environment variables', () => {
  it('keep their values in the keyring only; the notebook value beats the workspace and global ones', async () => {
    const appDb = getAppDb();
    await appDb.executeBatch("INSERT INTO workspaces (id, name) VALUES ('w1', 'W'); INSERT INTO documents (id, name, document, workspace_id) VALUES ('n1', 'N', '{}', 'w1'), ('n2', 'M', '{}', 'w1')");
    const env = createEnvironmentVariables({
      appDb: () => appDb,
      selectedWorkspaceId: () => 'w1',
      keyring: {
        set: (id, v) => commands.setKeyringPassword(id, v),
        load: (id) => commands.loadKeyringPassword(id),
        delete: (id) => commands.deleteKeyringPassword(id)
      },
      onVariablesChanged: async () => {}
    });
    const m = env.notebookEnvironmentVariablesManager;
    const secret = `s3cr3t-${uuidv4()}`;
    declareSecret(secret);
    const ids = [
      await m.addVariable({ name: 'API_TOKEN', value: `global-${secret}`, belongsTo: { type: 'global' } }),
      await m.addVariable({ name: 'API_TOKEN', value: `workspace-${secret}`, belongsTo: { type: 'workspace', workspaceId: 'w1' } }),
      await m.addVariable({ name: 'API_TOKEN', value: `notebook-${secret}`, belongsTo: { type: 'document', documentId: 'n1' } }),
      await m.addVariable({ name: 'ONLY_GLOBAL', value: 'g', belongsTo: { type: 'global' } })
    ];
    expect(ids.every((r) => r.ok)).toBe(true);
    expect((await m.loadAllEnvironmentVariablesForNotebook({ documentId: 'n1', workspaceId: 'w1' })).variables).toEqual({
      API_TOKEN: `notebook-${secret}`,
      ONLY_GLOBAL: 'g'
    });
    expect((await m.loadAllEnvironmentVariablesForNotebook({ documentId: 'n2', workspaceId: 'w1' })).variables.API_TOKEN).toBe(`workspace-${secret}`);
    expect((await m.loadAllEnvironmentVariablesForNotebook({ documentId: 'n2' })).variables.API_TOKEN).toBe(`global-${secret}`);

    // Only the value changes: name and owner stay, the runtime set follows.
    const notebookId = ids[2].ok ? ids[2].data.id : '';
    expect((await m.updateVariable({ id: notebookId, value: `changed-${secret}` })).ok).toBe(true);
    expect(await m.getDocumentSpecificEnvironmentVariables('n1')).toEqual({
      ok: true,
      data: [{ id: notebookId, name: 'API_TOKEN', belongsTo: { type: 'document', documentId: 'n1' } }]
    });
    expect((await m.loadAllEnvironmentVariablesForNotebook({ documentId: 'n1', workspaceId: 'w1' })).variables.API_TOKEN).toBe(`changed-${secret}`);

    const db = readFileSync(join(nb.dataDir, 'app.db'));
    expect(db.includes(secret)).toBe(false);
    expect(env.workspaceNotebookEnvironmentVariables.value.global.map((v) => v.name)).toEqual(['API_TOKEN', 'ONLY_GLOBAL']);

    // The runtime sees the set; a deleted notebook variable leaves it.
    const lite = new DocumentRuntimeLite(uuidv4());
    const session = sessionOf(lite);
    const variables = createNotebookVariables();
    const set = await m.loadAllEnvironmentVariablesForNotebook({ documentId: 'n1', workspaceId: 'w1' });
    expect((await variables.provideEnvironmentVariablesInRuntime(session, set.variables)).ok).toBe(true);
    expect((await m.deleteVariable({ id: notebookId })).ok).toBe(true);
    expect((await commands.loadKeyringPassword(notebookId)).ok).toBe(false);
    expect((await m.loadAllEnvironmentVariablesForNotebook({ documentId: 'n1', workspaceId: 'w1' })).variables.API_TOKEN).toBe(`workspace-${secret}`);
    for (const r of ids.slice(0, 2).concat(ids.slice(3))) if (r.ok) await m.deleteVariable({ id: r.data.id });
  }, 60_000);
});

describe("the user's interpreter, through the real commands", () => {
  let dir: string;
  /** A stand-in interpreter: a banner and a version for -c, canned pip output for -m. */
  function interpreter(name: string, version: string | undefined) {
    const path = join(dir, name);
    const list = version ? `[${version.split('.').join(', ')}]` : 'no version here';
    writeFileSync(
      path,
      `#!/bin/sh
if [ "$1" = "-c" ]; then echo "Python banner [1, 2] x"; echo "${list}"; exit 0; fi
if [ "$2" = "pip" ] && [ "$3" = "show" ]; then cat "${dir}/pip-show.txt"; echo "WARNING: Package(s) not found: duckdb" >&2; exit 1; fi
if [ "$2" = "pip" ] && [ "$3" = "install" ]; then echo "Collecting $5"; echo "ERROR: no network here" >&2; exit 1; fi
exit 2
`
    );
    chmodSync(path, 0o755);
    return path;
  }
  beforeAll(() => {
    dir = mkdtempSync(join(tmpdir(), 'veltrane-interp-'));
    writeFileSync(
      join(dir, 'pip-show.txt'),
      ['Name: ipykernel', 'Summary: no version line', '---', 'Name: pandas', 'Version: 2.2.3', 'Location: /x', '---', 'Name: pytz', 'Version:  2024.1 '].join('\n') + '\n'
    );
  });
  afterAll(() => rmSync(dir, { recursive: true, force: true }));

  it.each([
    ['3.9.18', false],
    ['3.10.0', true],
    ['3.12.1', true]
  ])('reads Python %s past a banner line; supported: %s', async (version, supported) => {
    const r = await getPythonInterpreterVersion(interpreter(`py-${version}`, version));
    expect(r).toEqual({ ok: true, data: version });
    expect(isSupportedPythonVersion(version)).toBe(supported);
  });

  it('says what is wrong with a program that is no Python, or a path that is nothing', async () => {
    expect(await getPythonInterpreterVersion(interpreter('not-python', undefined))).toEqual({
      ok: false,
      error: 'Please confirm that the provided path points to a valid Python interpreter and try again.'
    });
    const missing = await getPythonInterpreterVersion(join(dir, 'missing-python'));
    expect(missing.ok).toBe(false);
  });

  it('reads pip show: a missing Version line is "Unknown", an absent package not installed; install pins what differs', async () => {
    const py = interpreter('py-pip', '3.11.2');
    const installed = await installedPackageVersions(py, Object.keys(appConfig.requiredPythonModuleVersions));
    expect(installed).toEqual({
      ok: true,
      data: { ipykernel: 'Unknown', pandas: '2.2.3', duckdb: undefined, pytz: '2024.1', Jinja2: undefined, pydantic: undefined }
    });
    expect(await verifyRequiredPythonModuleVersionsAreInstalled(py)).toEqual({ ok: false });
    const list = packagesToInstall(installed.ok ? installed.data : {});
    expect(list.find((p) => p.name === 'pandas')).toEqual({ name: 'pandas', version: '2.2.2', installed: '2.2.3', recommended: false });
    expect(list.map((p) => p.name)).not.toContain('pytz');
    const args = pipInstallArgs(list)!;
    expect(args.slice(0, 3)).toEqual(['pip', 'install', '--no-input']);
    expect(args).toContain('pandas==2.2.2');
    expect(pipInstallArgs(packagesToInstall({ ...appConfig.requiredPythonModuleVersions }))).toBeUndefined();

    const shown: string[] = [];
    expect(await installPackages(py, args, (l) => shown.push(l))).toEqual({ ok: false, error: 'ERROR: no network here' });
    expect(shown).toEqual([`Collecting ${args[3]}`]);
  });

  it('accepts a newer compatible package version through the worker', async () => {
    const ok = await commands.checkPythonPackageVersionCompatibility({ version_1: '2.2.3', version_2: '2.2.2' });
    expect(ok).toEqual({ ok: true, data: true });
    const old = await commands.checkPythonPackageVersionCompatibility({ version_1: '1.5.3', version_2: '2.2.2' });
    expect(old).toEqual({ ok: true, data: false });
  });
});
