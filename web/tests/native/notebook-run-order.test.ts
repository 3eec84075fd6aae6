// @vitest-environment node
// "Run all" through the real native side: an input block, a SQL block on the
// session database that filters by the input, a table block and (on a
// kernel) a Python block reading the SQL block's named result. Each block's
// run ends only once its results are stored, so after the input changes to
// "north" every later block of the same "Run all" sees north's rows. The
// lite runtime runs on the real Python worker; the Python runtime on a
// kernel of Debian's python3 with ipykernel.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import type { CommandBridge } from '../support/command-bridge';
import { startPageBridge } from '../support/page-bridge';
import { commands } from '$lib/models/platform';
import { appConfig } from '$lib/app-config';
import { documentSessionsStore } from '$lib/models/documents/document-sessions';
import { defaultDocumentDeps, NotebookDocument } from '$lib/models/documents/notebook-document';
import { registerNotebookBlockKinds } from '$lib/models/documents/kinds/register-kinds';
import { handleCodeBlockMessage } from '$lib/models/documents/kinds/code-kind';
import { newCodeBlock, newDataTableBlock, newDocumentInputBlock, newSqlBlock } from '$lib/models/documents/new-blocks';
import type { DataTableBlockViewState } from '$lib/models/documents/kinds/data-table-kind';
import type { DocumentRuntimeType } from '$lib/models/documents/notebook-types';
import type { Block, CodeBlock, InputBlock } from '$lib/models/documents/notebook-types';
import { workspacesStore, type Workspace } from '$lib/components/connections/connections-store';

const python = '/usr/bin/python3';
let nb: CommandBridge;

beforeAll(async () => {
  nb = await startPageBridge();
  // Result files are read through the workspaces' embedded DuckDB, opened at start-up.
  await workspacesStore.init();
  registerNotebookBlockKinds();
  const dialogs: string[] = [];
  Object.assign(documentSessionsStore.deps, {
    // Debian's python3 here lacks some pinned packages; the kernel needs none of
    // them for this, so the package check (tested on its own) is answered as passed.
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
      errorDialog: (m: string) => void dialogs.push(m),
      installDialog: async () => 'aborted',
      crashReport: (m: string) => void dialogs.push(m)
    },
    loadEnvironmentVariables: async () => ({ variables: {}, warnings: [] }),
    rememberInterpreter: async () => {},
    storeRuntimeChoice: async () => {}
  });
  (globalThis as { runOrderDialogs?: string[] }).runOrderDialogs = dialogs;
}, 60_000);
afterAll(async () => {
  await nb?.stop();
});

const stateOf = (b: Block) =>
  b.type === 'sql' ? b.data.queryState.executionState : b.type === 'dataTable' ? b.data.dataTablePersistedState.executionState : (b.data as { executionState: string }).executionState;

/** Runs every block and waits until none is queued or running. */
async function runAll(doc: NotebookDocument, session: Parameters<NotebookDocument['runAllBlocks']>[0], workspace: Workspace) {
  await doc.runAllBlocks(session, workspace);
  await vi.waitFor(
    () => {
      if (session.executionQueue.length > 0) throw new Error('still queued');
      for (const b of Object.values(doc.data.blocks)) if (['queued', 'running'].includes(stateOf(b))) throw new Error(`${b.type} still ${stateOf(b)}`);
    },
    { timeout: 90_000, interval: 100 }
  );
}

describe('"Run all" of a notebook', () => {
  it.each<[string, DocumentRuntimeType, boolean]>([
    ['on the lite runtime, on the Python worker', { type: 'lite' }, false],
    ['on a kernel, with a Python block reading the result', { type: 'python', customInterpreter: { path: python, version: '3.11.2' } }, true]
  ])('%s: each block sees what the blocks before it stored', async (_case, runtime, withPython) => {
    const documentId = `doc-${runtime.type}`;
    const workspace = { connections: [] } as unknown as Workspace;
    let doc: NotebookDocument | undefined;
    const { session } = await documentSessionsStore.ensureSession({
      documentId,
      clientId: 'tab1',
      runtime,
      callbacks: {
        onRuntimeStateChange: () => {},
        onRuntimeStoppedUnexpectedly: () => {},
        onCodeBlockMessage: (_nodeId, msgId, message) => {
          if (doc) void handleCodeBlockMessage({ doc, session, workspace }, msgId, message as never);
        }
      }
    });
    doc = NotebookDocument.create(documentId, session, workspace, { blocks: {}, layout: [] }, { ...defaultDocumentDeps(), saveDocument: async () => {} });
    try {
      const input = newDocumentInputBlock('text', doc);
      input.data.input = { type: 'text', value: 'south' };
      const sql = newSqlBlock(doc, {
        // More rows than the first page, so the result file is still being written when the first page shows.
        query: `SELECT region, n FROM (SELECT CASE WHEN i % 4 = 0 THEN 'north' ELSE 'south' END AS region, i AS n FROM range(40000) t(i)) WHERE region = {{ ${input.data.resultName} }} ORDER BY n`,
        connInfo: { connId: session.sessionConn.db.connId, dbVariant: 'duckdb', isSessionDb: true },
        resultName: 'sales'
      });
      const table = newDataTableBlock(doc);
      table.data.dataTablePersistedState.entityData = { type: 'dataframe', variableName: 'sales', identifier: '"sales"', dataFrameType: 'queryResult' } as never;
      const code = newCodeBlock(doc, { content: "print(sorted(set(sales['region'])), len(sales))" });
      for (const b of [input, sql, table, ...(withPython ? [code] : [])]) await doc.addSingleBlockRowAtEnd(b, session, workspace);

      const shown = () => {
        const view = doc!.getViewState<DataTableBlockViewState>(table.nodeId)?.dataTable.value;
        const c = view?.client?.value.resultsToShow;
        return c ? { regions: [...new Set(c.rows.map((r) => r.values[0]))], total: c.totalRows } : undefined;
      };
      const printed = () => (doc!.data.blocks[code.nodeId] as CodeBlock | undefined)?.data.streamingOutput ?? '';

      await runAll(doc, session, workspace);
      expect(stateOf(doc.data.blocks[sql.nodeId])).toBe('success');
      expect(shown()).toEqual({ regions: ['south'], total: 30000 });
      if (withPython) expect(printed()).toBe("['south'] 30000\n");

      // The input changes; the same "Run all" gives every later block north's rows.
      await doc.updateBlock(input.nodeId, session, workspace, (b) => {
        (b as InputBlock).data.input = { type: 'text', value: 'north' };
        return b;
      });
      await runAll(doc, session, workspace);
      expect(shown()).toEqual({ regions: ['north'], total: 10000 });
      if (withPython) expect(printed()).toBe("['north'] 10000\n");
      expect((globalThis as { runOrderDialogs?: string[] }).runOrderDialogs).toEqual([]);
    } finally {
      await documentSessionsStore.closeSessionConnection({ sessionId: session.sessionId, clientId: 'tab1', doc, workspace });
    }
  }, 180_000);
});
