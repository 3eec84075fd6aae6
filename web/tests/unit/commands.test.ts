import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge, type FakeHandler } from '../fake_bridge';
import { NativeCommands, parseKeychainSecrets, type TemplateTarget } from '$lib/models/commands';
import { handleDbError } from '$lib/models/native-errors';
import { PasswordRequiredError } from '$lib/models/result';
import { missingFlags, missingSecretCodes } from '../support/missing-secret-codes';

let fake: FakeBridge;
let commands: NativeCommands;
let batches: string[];

function install(handlers: Record<string, FakeHandler> = {}) {
  batches = [];
  fake = installFakeBridge(window, {
    handlers: {
      execute_batch: (a) => {
        batches.push(String(a.query));
        return null;
      },
      ...handlers
    }
  });
  commands = new NativeCommands();
}

const invoked = (name: string) => fake.calls.filter((c) => c.kind === 'invoke' && c.name === name);
const flush = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => install());

describe('invokeResult', () => {
  it.each([
    ['a resolved value', () => 42, { ok: true, data: 42 }],
    ['a text rejection', () => Promise.reject('Already cancelled.'), { ok: false, error: 'Already cancelled.' }],
    ['a non-text rejection', () => Promise.reject({ boom: 1 }), { ok: false, error: 'An error occurred.' }]
  ])('maps %s', async (_, handler, expected) => {
    install({ some_command: handler });
    expect(await commands.invokeResult('some_command')).toEqual(expected);
  });

  it('drops absent members so the native side reads them as null', async () => {
    install({ disconnect: () => null });
    await commands.disconnect({ connId: 'c1', clientId: undefined });
    expect(invoked('disconnect')[0].args).toEqual({ connId: 'c1' });
  });
});

describe('handleDbError', () => {
  it.each([
    ['connection lost', 'connection_lost'],
    ['  Connection Lost  ', 'connection_lost'],
    ['no connection to the server', 'connection_lost'],
    ['Lost connection to MySQL server during query', 'connection_lost'],
    ['connection error: connection already closed!', 'connection_lost'],
    ['Did not receive response from chdb', 'connection_lost'],
    ['server closed the connection unexpectedly\n\tThis probably means...', 'connection_lost'],
    ['the connection lost its way', 'other'],
    ['syntax error at or near "SELEC"', 'other']
  ])('classifies %j as %s', (text, code) => {
    expect(handleDbError(text)).toEqual({ code, message: text.trim() });
  });

  it('gives the generic text for non-text rejections', () => {
    expect(handleDbError(new Error('x'))).toEqual({ code: 'other', message: 'An error occurred.' });
  });
});

describe('loadSavedConnection', () => {
  const row = { name: 'pg', type_: 'postgresql', extra_data: JSON.stringify({ host: 'h', has_password: true }) };

  function withConnect(connect: FakeHandler) {
    install({
      select_internal: () => ({ columns: [], rows: [row] }),
      connect
    });
  }

  it.each(missingSecretCodes)('turns %s into a password prompt', async (code, flags) => {
    withConnect(() => Promise.reject(code));
    const r = await commands.loadSavedConnection({ connId: 'c1', dbType: 'postgresql' });
    expect(r.ok).toBe(false);
    const e = (r as { error: PasswordRequiredError }).error;
    expect(e).toBeInstanceOf(PasswordRequiredError);
    expect(missingFlags(e)).toEqual(flags);
  });

  it.each([
    ['password authentication failed', 'password authentication failed'],
    [{ not: 'text' }, 'An error occurred.'],
    ['toString', 'toString']
  ])('passes other rejections on as text (%j)', async (rejection, text) => {
    withConnect(() => Promise.reject(rejection));
    expect(await commands.loadSavedConnection({ connId: 'c1', dbType: 'postgresql' })).toEqual({
      ok: false,
      error: text
    });
  });

  it('connects with the saved details, a fresh operation id and chDB collections only for chDB', async () => {
    withConnect(() => null);
    expect(
      await commands.loadSavedConnection({ connId: 'c1', dbType: 'postgresql', namedCollectionsXml: '<x/>' }, undefined, {
        clientId: 'tab'
      })
    ).toEqual({ ok: true, data: null });
    const args = invoked('connect')[0].args as Record<string, unknown>;
    expect(args).toMatchObject({
      connId: 'c1',
      dbType: 'postgresql',
      clientId: 'tab',
      details: { host: 'h', has_password: true, name: 'pg', type: 'postgresql' }
    });
    expect(args.namedCollectionsXml).toBeUndefined();
    expect(String(args.operationId)).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });

  it('reports an unknown connection id instead of connecting', async () => {
    install({ select_internal: () => ({ columns: [], rows: [] }), connect: () => null });
    const r = await commands.loadSavedConnection({ connId: 'missing', dbType: 'postgresql' });
    expect(r).toEqual({ ok: false, error: 'Connection missing not found' });
    expect(invoked('connect')).toHaveLength(0);
  });
});

describe('selectAsLists', () => {
  const page = { operation_id: 'op1', total_rows: 5000, rows_from: 0, rows_to: 1000, columns: [], rows: [] };
  const base = { connId: 'c1', query: 'SELECT 1', bindValues: [], operationId: 'op1', dbType: 'postgresql' };

  it('listens before it invokes and resolves with the first page before the file is complete', async () => {
    let finish!: () => void;
    install({
      select: (_a, f) => {
        f.emitNative('op1', page);
        return new Promise<null>((r) => (finish = () => r(null)));
      }
    });
    const all = vi.fn();
    const r = await commands.selectAsLists({ ...base, persist: 'cache', onAllResultsAvailable: all });
    expect(r).toEqual({ ok: true, data: page });
    const order = fake.calls.map((c) => `${c.kind}:${c.name}`);
    expect(order.indexOf('listen:op1')).toBeLessThan(order.indexOf('invoke:select'));
    expect(all).not.toHaveBeenCalled();
    finish();
    await flush();
    expect(all).toHaveBeenCalledOnce();
    expect(fake.listenerCount('op1')).toBe(0);
  });

  it.each([
    ['none', false, 'Cache'],
    ['cache', true, 'Cache'],
    ['persistent', true, 'Persistent']
  ] as const)('sends persist %s as persist=%s dir=%s', async (persist, sent, dir) => {
    install({ select: (_a, f) => (f.emitNative('op1', page), null) });
    await commands.selectAsLists({ ...base, persist });
    expect(invoked('select')[0].args).toMatchObject({ persist: sent, dir, noPreparedStatements: false });
  });

  it('returns a DbError for an early rejection and stops listening', async () => {
    install({ select: () => Promise.reject('connection lost') });
    const all = vi.fn();
    const r = await commands.selectAsLists({ ...base, persist: 'cache', onAllResultsAvailable: all });
    expect(r).toEqual({ ok: false, error: { code: 'connection_lost', message: 'connection lost' } });
    expect(fake.listenerCount('op1')).toBe(0);
    expect(all).not.toHaveBeenCalled();
  });

  it('hands a failure after the first page to the caller', async () => {
    install({ select: (_a, f) => (f.emitNative('op1', page), Promise.reject('disk full')) });
    const all = vi.fn();
    const failed = vi.fn();
    const r = await commands.selectAsLists({ ...base, persist: 'cache', onAllResultsAvailable: all, onResultsFailed: failed });
    expect(r.ok).toBe(true);
    await flush();
    expect(failed).toHaveBeenCalledWith({ code: 'other', message: 'disk full' });
    expect(all).not.toHaveBeenCalled();
  });

  it('refuses bind values without prepared statements before anything is sent', async () => {
    await expect(
      commands.selectAsLists({ ...base, bindValues: ['1'], persist: 'cache', noPreparedStatements: true })
    ).rejects.toThrow();
    expect(fake.calls).toHaveLength(0);
  });
});

describe('connections in app.db', () => {
  const saved = { connId: 'new-id', details: { type: 'postgresql', name: "Bob's db", host: 'h' } };

  it('inserts the returned connection as one transaction with quoted literals', async () => {
    install({
      create_or_update_connection: () => saved,
      execute_batch: (a) => (batches.push(String(a.query)), null)
    });
    const r = await commands.createNewConnection({ details: saved.details as never, workspaceId: 'w1', operationId: 'o' });
    expect(r).toEqual({ ok: true, data: saved });
    expect(batches).toEqual([
      `BEGIN; INSERT INTO connections (conn_id, name, type_, extra_data, workspace_id) VALUES ('new-id', 'Bob''s db', 'postgresql', '{"host":"h"}', 'w1'); COMMIT;`
    ]);
  });

  it.each([
    [
      'UNIQUE constraint failed: connections.name, connections.workspace_id',
      "A connection with name Bob's db already exists in this workspace. Please choose a different name."
    ],
    ['database is locked', 'database is locked']
  ])('a failed insert (%s) is reported, rolled back, the saved secret removed and the client closed', async (failure, message) => {
    install({
      create_or_update_connection: () => saved,
      execute_batch: (a) => {
        batches.push(String(a.query));
        if (String(a.query).startsWith('BEGIN')) throw failure;
        return null;
      },
      delete_keyring_password: () => null,
      disconnect: () => null
    });
    const r = await commands.createNewConnection({ details: saved.details as never, workspaceId: 'w1', operationId: 'o' });
    expect(r).toEqual({ ok: false, error: message });
    expect(batches[1]).toBe('ROLLBACK;');
    expect(invoked('delete_keyring_password')[0].args).toEqual({ id: 'db:new-id' });
    expect(invoked('disconnect')[0].args).toEqual({ connId: 'new-id' });
  });

  it.each([
    ['text', 'bad things', 'bad things'],
    ['non-text', { code: 1 }, 'An unexpected error occurred.']
  ])('passes on a %s rejection of the native save', async (_, rejection, message) => {
    install({ create_or_update_connection: () => Promise.reject(rejection) });
    const r = await commands.createNewConnection({ details: saved.details as never, workspaceId: 'w1', operationId: 'o' });
    expect(r).toEqual({ ok: false, error: message });
    expect(batches).toEqual([]);
  });

  it('deletes the rows before the native side and reports either failure', async () => {
    install({ execute_batch: () => Promise.reject('disk I/O error'), delete_saved_connection: () => null });
    expect(await commands.deleteSavedConnection({ connId: 'c1' })).toEqual({
      ok: false,
      error: { message: 'Could not delete the connection: disk I/O error', rowsKept: true }
    });
    expect(invoked('delete_saved_connection')).toHaveLength(0);
    install({ delete_saved_connection: () => Promise.reject('keyring locked') });
    expect(await commands.deleteSavedConnection({ connId: 'c1' })).toEqual({ ok: false, error: { message: 'keyring locked', rowsKept: false } });
    expect(batches[0]).toContain("DELETE FROM connections WHERE conn_id = 'c1'");
  });

  it('fails the whole list on a row whose details do not parse', async () => {
    install({
      select_internal: () => ({
        columns: [],
        rows: [
          { conn_id: 'a', name: 'A', type_: 'sqlite', extra_data: '{"path":"/x"}', workspace_id: 'w' },
          { conn_id: 'b', name: 'B', type_: 'sqlite', extra_data: 'not json', workspace_id: 'w' }
        ]
      })
    });
    expect(await commands.listSavedConnections()).toEqual({
      ok: false,
      error: { code: 'other', message: 'Failed to parse connection details' }
    });
  });
});

describe('secrets', () => {
  it.each([
    ['plain text', 'hunter2', { password: 'hunter2' }],
    ['a JSON object with only a password', '{"password":"p"}', { password: 'p' }],
    [
      'all four secrets',
      '{"password":null,"sslpassword":"s","ssh_password":"x","ssh_private_key_passphrase":"k"}',
      { sslpassword: 's', ssh_password: 'x', ssh_private_key_passphrase: 'k' }
    ],
    ['a JSON number', '1234', { password: '1234' }],
    ['an object of the wrong shape', '{"password":5}', { password: '{"password":5}' }]
  ])('reads a keychain entry holding %s', (_, text, expected) => {
    expect(parseKeychainSecrets(text)).toEqual(expected);
  });

  it('falls back to the keychain when the live client has no secrets', async () => {
    install({
      get_connection_passwords: () => Promise.reject('client None for database c1 not loaded'),
      load_keyring_password: () => 'pw'
    });
    expect(await commands.getConnectionPasswords({ connId: 'c1', isConnected: true })).toEqual({
      ok: true,
      data: { password: 'pw' }
    });
    expect(invoked('load_keyring_password')[0].args).toEqual({ id: 'db:c1' });
  });

  it.each([
    ['setKeyringPassword', () => commands.setKeyringPassword('id', 'pw'), 'set_keyring_password', 'Could not set password'],
    ['deleteKeyringPassword', () => commands.deleteKeyringPassword('id'), 'delete_keyring_password', 'Could not delete password'],
    ['removeFile', () => commands.removeFile('/tmp/x'), 'remove_file', 'Permission denied']
  ])('%s reports a native failure', async (_, call, name, text) => {
    install({ [name]: () => Promise.reject(text) });
    expect(await call()).toEqual({ ok: false, error: text });
  });
});

describe('notebook runtime and worker requests', () => {
  it('emits the stop event before stopping the kernel', async () => {
    install({ jupyter_stop_kernel: () => null });
    await commands.stopDocumentRuntime({ sessionId: 's1' });
    expect(fake.calls.map((c) => `${c.kind}:${c.name}`)).toEqual([
      'emit:document_stop_runtime:s1',
      'invoke:jupyter_stop_kernel'
    ]);
  });

  it('emits the cancel event before interrupting', async () => {
    install({ jupyter_cancel_code_execution: () => null });
    await commands.cancelDocumentCodeExecution({ sessionId: 's1', msgId: 'm1' });
    expect(fake.calls.map((c) => `${c.kind}:${c.name}`)).toEqual([
      'emit:document_cancel_execution:s1:m1',
      'invoke:jupyter_cancel_code_execution'
    ]);
  });

  it('streams python -m output while the command runs and stops listening after', async () => {
    const out: string[] = [];
    install({
      run_python_m: (a, f) => {
        f.emitNative(`run_python_m_stdout:${a.operationId}`, 'hello');
        f.emitNative(`run_python_m_stderr:${a.operationId}`, 'warn');
        return 3;
      }
    });
    const r = await commands.runPythonM({
      interpreterPath: 'python',
      commandArgs: ['pip', 'list'],
      onStdout: (l) => out.push(`out:${l}`),
      onStderr: (l) => out.push(`err:${l}`)
    });
    expect(r).toEqual({ exitCode: 3 });
    expect(out).toEqual(['out:hello', 'err:warn']);
    const kinds = fake.calls.map((c) => c.kind);
    expect(kinds).toEqual(['listen', 'listen', 'invoke', 'unlisten', 'unlisten']);
  });

  it.each([
    ['', { ok: true, data: 'select 1' }],
    ['Cannot parse', { ok: false, error: 'Cannot parse' }]
  ])('formatCode with worker error %j', async (text, expected) => {
    install({ python_lib_command: () => Promise.reject(text) });
    expect(await commands.formatCode({ language: 'sql', code: 'select 1' })).toEqual(expected);
  });

  it('renders SQL templates with every value inlined', async () => {
    const requests: Record<string, unknown>[] = [];
    install({
      python_lib_command: (a) => {
        requests.push(a);
        const data = a.requestData as { type: string };
        if (data.type === 'GetSqlJinjaSqlTemplateParams') {
          return {
            params: [
              { type: 'ident', value: 'my table' },
              { type: 'bind', value_type: 'boolean', value: true },
              { type: 'bind', value_type: 'date', value: 'infinity' },
              { type: 'bind', value_type: 'text', value: "o'k" }
            ]
          };
        }
        return { query: 'SELECT rendered' };
      }
    });
    const db: TemplateTarget = {
      quoteIdentifier: (n) => `"${n}"`,
      escapeLiteral: (v) => ({ ok: true, data: `'${String(v).replaceAll("'", "''")}'` }),
      castTemplate: (t) => ({ before: 'CAST(', after: ` AS ${t})` }),
      extremeValue: (t, w) => `${w}_${t}`,
      trueLiteral: 'TRUE',
      falseLiteral: 'FALSE'
    };
    const r = await commands.renderJinjaSqlTemplate({ template: 'x', db, notebookSessionId: 'n1', jupyterSessionId: 'k1' });
    expect(r).toEqual({ ok: true, data: { processedQuery: 'SELECT rendered', bindParams: [] } });
    expect(requests[0]).toMatchObject({ maybeJupyterSessionId: 'k1', jupyterPassGlobals: true });
    expect(requests[1].requestData).toMatchObject({
      type: 'CompileSqlJinjaTemplate',
      include_globals: true,
      param_style: 'raw',
      escaped_identifiers: [{ original_value: 'my table', escaped_value: '"my table"' }],
      escaped_bind_params: {
        true: { escaped_value: 'TRUE', original_value: 'True', before: 'CAST(', after: ' AS boolean)' },
        false: { escaped_value: 'FALSE', original_value: 'False' },
        rest: [
          { escaped_value: 'max_date', original_value: 'infinity', before: 'CAST(', after: ' AS date)' },
          { escaped_value: "'o''k'", original_value: "o'k" }
        ]
      }
    });
  });

  it('sends no kernel session and no globals with the lite runtime', async () => {
    install({ python_lib_command: () => ({ rendered_template: 'v' }) });
    await commands.renderNormalJinjaTemplate({ template: '{{x}}', notebookSessionId: 'n1' });
    expect(invoked('python_lib_command')[0].args).toEqual({
      maybeJupyterSessionId: null,
      jupyterPassGlobals: false,
      requestData: { type: 'CompileNormalJinjaTemplate', template: '{{x}}', notebook_session_id: 'n1', include_globals: false }
    });
  });
});

describe('data previews', () => {
  it('round-trips rows through the app-data file and refuses ids that are not plain names', async () => {
    expect(await commands.saveDataPreview({ fileId: 'abc_12-X', rows: [['1', null]] })).toEqual({ ok: true, data: null });
    expect(fake.files['/fake/data/data-previews/abc_12-X.json']).toBe('[["1",null]]');
    expect(await commands.readDataPreview({ fileId: 'abc_12-X' })).toEqual({
      ok: true,
      data: { rows: [{ values: ['1', null] }] }
    });
    const bad = await commands.readDataPreview({ fileId: '../secret' });
    expect(bad).toMatchObject({ ok: false, error: { message: 'Failed to read data preview' } });
  });

  it('carries the file error as the only detail line', async () => {
    const r = await commands.deleteDataPreview({ fileId: 'gone' });
    expect(r).toEqual({
      ok: false,
      error: { message: 'Failed to delete data preview', detail: ['No such file or directory: /fake/data/data-previews/gone.json'] }
    });
  });
});
