// A SQL block's compiled query over the fake bridge: what stops it before the
// template is rendered (no connection, a runtime that did not start, a
// connection that failed or was turned down) and the rendered text itself.
import { describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge, type FakeHandler } from '../../fake_bridge';
import { NativeCommands } from '$lib/models/commands';
import { makeDatabase } from '$lib/models/db/db';
import { createAllEntitiesStore } from '$lib/components/connections/entities-store';
import { createEmitter } from '$lib/models/emitter';
import { NotebookDocument } from '$lib/models/documents/notebook-document';
import { getCompiledQuery, noConnectionForCompiledQuery, sqlKind } from '$lib/models/documents/kinds/sql-kind';
import { newSqlBlock } from '$lib/models/documents/new-blocks';
import type { BlockContext } from '$lib/models/documents/block-kinds';
import { dbClientIdForDocument, type DocumentSession, type SessionEvents } from '$lib/models/documents/document-session-types';
import type { ExecutionDeps } from '$lib/models/documents/notebook-execution';
import type { Workspace } from '$lib/components/connections/connections-store';

let fake: FakeBridge;
const called = (type: string) =>
  fake.calls.filter((c) => c.name === 'python_lib_command' && (c.args as { requestData: { type: string } }).requestData.type === type);

// The worker finds one bound value in the template and puts its escaped form in place of it.
const worker: FakeHandler = (a) => {
  const r = (a as { requestData: { type: string; template: string; escaped_bind_params: { rest: { escaped_value: string }[] } } }).requestData;
  if (r.type === 'GetSqlJinjaSqlTemplateParams') return { params: [{ type: 'bind', value: "O'Brien", value_type: 'text' }] };
  if (r.type === 'CompileSqlJinjaTemplate') return { query: r.template.replace('{{ name }}', r.escaped_bind_params.rest[0].escaped_value) };
  return null;
};

async function compile(opts: { connected?: boolean; runtimeStarts?: boolean; handlers?: Record<string, FakeHandler>; type?: 'postgresql' | 'mysql' }) {
  const type = opts.type ?? 'postgresql';
  fake = installFakeBridge(window, {
    handlers: {
      // The saved row of the connection.
      select_internal: (a) =>
        String(a.query).includes('FROM connections')
          ? { columns: [], rows: [{ name: 'Shop', type_: type, extra_data: '{"host":"h","has_password":false}' }] }
          : { columns: [], rows: [] },
      execute_batch: () => null,
      python_lib_command: worker,
      connect_with_password: () => null,
      connect: () => null,
      ...opts.handlers
    }
  });
  const db = makeDatabase({ connId: 'pg1', details: { type, name: 'Shop', has_password: false } as never }, 'w1', {
    connected: false,
    deps: { commands: new NativeCommands() }
  });
  const workspace = { connections: [{ db, allEntitiesStore: createAllEntitiesStore(db, db.externalSources) }] } as unknown as Workspace;
  const session = { sessionId: 's1', runtime: { type: 'lite', state: 'running' }, emitter: createEmitter<SessionEvents>() } as unknown as DocumentSession;
  const maybeStartRuntime = vi.fn(async () => ({ ok: opts.runtimeStarts ?? true }));
  const doc = NotebookDocument.create('d1', session, workspace, { blocks: {}, layout: [] }, {
    saveDocument: async () => {},
    writeClipboard: async () => {},
    readClipboard: async () => '',
    kind: () => sqlKind,
    execution: async () => ({ maybeStartRuntime }) as unknown as ExecutionDeps
  });
  const block = newSqlBlock(doc, {
    query: 'SELECT * FROM people WHERE name = {{ name }}',
    connInfo: opts.connected === false ? undefined : { connId: 'pg1', dbVariant: type, isSessionDb: false }
  });
  const ctx: BlockContext = { doc, session, workspace };
  await doc.addSingleBlockRowAtEnd(block, session, workspace);
  await vi.waitFor(() => expect(doc.getViewState(block.nodeId)).toBeDefined());
  return { result: await getCompiledQuery(ctx, block.nodeId), maybeStartRuntime };
}

describe('the compiled query of a SQL block', () => {
  it('renders the template for its connection, the bound value escaped as that database writes literals', async () => {
    const { result, maybeStartRuntime } = await compile({});
    expect(result).toEqual({ ok: true, data: "SELECT * FROM people WHERE name = 'O''Brien'" });
    expect(maybeStartRuntime).toHaveBeenCalledOnce();
    expect(fake.calls.some((c) => c.name === 'connect')).toBe(true);
  });

  it("escapes a MySQL value on the notebook's own client, whose session runs the block", async () => {
    const { result } = await compile({ type: 'mysql', handlers: { mysql_escape_string: (a) => String(a.rawString).replaceAll("'", "\\'") } });
    expect(result).toEqual({ ok: true, data: "SELECT * FROM people WHERE name = 'O\\'Brien'" });
    const clientOf = (name: string) => fake.calls.filter((c) => c.name === name).map((c) => (c.args as { clientId?: string }).clientId);
    // The block runs on the notebook's own client, not the connection's default one.
    expect(clientOf('mysql_escape_string')).toEqual([dbClientIdForDocument('d1')]);
  });

  it.each([
    ['no connection', { connected: false }, { aborted: false, message: noConnectionForCompiledQuery }],
    ['a runtime that did not start (its failure already shown)', { runtimeStarts: false }, { aborted: true, message: '' }],
    ['a failed connection', { handlers: { connect: () => Promise.reject('could not connect to server') } }, { aborted: false, message: 'could not connect to server' }],
    [
      'a template the worker refuses',
      { handlers: { python_lib_command: () => Promise.reject("'name' is undefined") } },
      { aborted: false, message: "Error processing variables in query:\n\n'name' is undefined" }
    ]
  ])('stops on %s', async (_case, opts, error) => {
    const { result } = await compile(opts);
    expect(result).toEqual({ ok: false, error });
    expect(called('CompileSqlJinjaTemplate')).toEqual([]);
  });
});
