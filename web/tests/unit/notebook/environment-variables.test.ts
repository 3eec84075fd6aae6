// @vitest-environment node
// Environment variables on a real, migrated app.db with a keyring that can be
// made to fail: a value that was not stored takes its row back, listing
// follows the selected workspace, and changes reach the open sessions.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { openMigratedAppDb, type SqliteHandle } from '../../support/sqlite-app-db';
import { createEnvironmentVariables } from '$lib/models/documents/environment-variables';
import { err, ok } from '$lib/models/result';

let sqlite: SqliteHandle;
let env: ReturnType<typeof createEnvironmentVariables>;
let keyring: Map<string, string>;
let keyringFails: boolean;
let selected: string | undefined;
let changes: number;

beforeEach(async () => {
  const opened = await openMigratedAppDb();
  sqlite = opened.sqlite;
  sqlite.exec("INSERT INTO workspaces (id, name) VALUES ('w1', 'One'), ('w2', 'Two'); INSERT INTO documents (id, document, workspace_id) VALUES ('n1', '{}', 'w1')");
  keyring = new Map();
  keyringFails = false;
  selected = undefined;
  changes = 0;
  env = createEnvironmentVariables({
    appDb: () => opened.db,
    selectedWorkspaceId: () => selected,
    keyring: {
      set: async (id, v) => (keyringFails ? err('The keyring is locked') : (keyring.set(id, v), ok(null))),
      load: async (id) => (keyring.has(id) ? ok(keyring.get(id)!) : err('No matching entry found in secure storage')),
      delete: async (id) => (keyringFails ? err('The keyring is locked') : (keyring.delete(id), ok(null)))
    },
    onVariablesChanged: async () => void changes++
  });
});
afterEach(() => sqlite.close());

const rows = () => sqlite.prepare('SELECT * FROM notebook_environment_variables ORDER BY name').all() as Record<string, unknown>[];

describe('environment variables', () => {
  it('keeps no row for a value the keyring refused, and says so', async () => {
    keyringFails = true;
    const r = await env.notebookEnvironmentVariablesManager.addVariable({ name: 'TOKEN', value: 'v', belongsTo: { type: 'global' } });
    expect(r).toEqual({ ok: false, error: { message: 'The value could not be stored in the keyring: The keyring is locked' } });
    expect(rows()).toEqual([]);
  });

  it('lists the global variables without a workspace, and the workspace\'s beside them with one; values never in app.db', async () => {
    const m = env.notebookEnvironmentVariablesManager;
    await m.addVariable({ name: 'B_GLOBAL', value: 'secret-1', belongsTo: { type: 'global' } });
    await m.addVariable({ name: 'A_WS1', value: 'secret-2', belongsTo: { type: 'workspace', workspaceId: 'w1' } });
    await m.addVariable({ name: 'C_WS2', value: 'secret-3', belongsTo: { type: 'workspace', workspaceId: 'w2' } });
    await m.addVariable({ name: 'D_DOC', value: 'secret-4', belongsTo: { type: 'document', documentId: 'n1' } });
    const names = () => ({ global: env.workspaceNotebookEnvironmentVariables.value.global.map((v) => v.name), workspace: env.workspaceNotebookEnvironmentVariables.value.workspace.map((v) => v.name) });
    expect(names()).toEqual({ global: ['B_GLOBAL'], workspace: [] });
    selected = 'w1';
    await env.workspaceNotebookEnvironmentVariables.refresh();
    expect(names()).toEqual({ global: ['B_GLOBAL'], workspace: ['A_WS1'] });
    expect(JSON.stringify(rows())).not.toMatch(/secret-/);
    expect(changes).toBe(5);
  });

  it('moves a variable to another owner and reports a value left in a locked keyring on delete', async () => {
    const m = env.notebookEnvironmentVariablesManager;
    const added = await m.addVariable({ name: 'X', value: 'v', belongsTo: { type: 'document', documentId: 'n1' } });
    const id = added.ok ? added.data.id : '';
    expect((await m.updateVariable({ id, belongTo: { type: 'workspace', workspaceId: 'w2' } })).ok).toBe(true);
    expect(rows()[0]).toMatchObject({ id, name: 'X', workspace_id: 'w2', document_id: null });
    keyringFails = true;
    const gone = await m.deleteVariable({ id });
    expect(gone.ok).toBe(false);
    expect(rows()).toEqual([]);
  });
});
