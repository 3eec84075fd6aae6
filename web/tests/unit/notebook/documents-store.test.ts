// @vitest-environment node
// The notebooks store on a real, migrated app.db.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { openMigratedAppDb, type SqliteHandle } from '../../support/sqlite-app-db';
import { createDocumentsStore, type DocumentsStore } from '$lib/models/documents/documents-store';
import type { Block, NotebookDocumentData } from '$lib/models/documents/notebook-types';

let sqlite: SqliteHandle;
let store: DocumentsStore;
let selected: string | undefined;
let events: number;
let deletedSecrets: string[];

beforeEach(async () => {
  const opened = await openMigratedAppDb();
  sqlite = opened.sqlite;
  sqlite.exec("INSERT INTO workspaces (id, name) VALUES ('w1', 'One'), ('w2', 'Two')");
  selected = 'w1';
  events = 0;
  deletedSecrets = [];
  store = createDocumentsStore({
    appDb: () => opened.db,
    selectedWorkspaceId: () => selected,
    sendNewNotebookEvent: () => void events++,
    deleteSecret: async (id) => {
      deletedSecrets.push(id);
      return { ok: true };
    }
  });
});
afterEach(() => sqlite.close());

const row = (id: string) => sqlite.prepare('SELECT * FROM documents WHERE id = ?').get(id) as Record<string, string | null>;

const sqlBlock = (nodeId: string): Block => ({
  type: 'sql',
  nodeId,
  lastExecutionStartedAt: '2026-01-01T00:00:00.000Z',
  lastExecutionSessionId: 's1',
  data: {
    blockName: 'sql 1',
    resultName: 'result_1',
    connInfo: { connId: 'c1', dbVariant: 'sqlite', isSessionDb: false },
    queryState: { executionState: 'success', query: 'SELECT 1', operationId: '7b0a3c52-4c0c-4f0e-9b8e-2a1d7b2a9f10', columns: [{ name: 'x' }] }
  }
});

describe('documentsStore', () => {
  it('adds an untitled notebook with the empty document and the lite runtime, listed before named ones', async () => {
    sqlite.exec("INSERT INTO documents (id, name, document, workspace_id) VALUES ('n1', 'alpha', '{}', 'w1'), ('n2', 'Beta', '{}', 'w1')");
    const added = await store.addNewDocument({ workspaceId: 'w1' });
    expect(added.ok).toBe(true);
    const id = added.ok ? added.data.documentId : '';
    expect(id).toMatch(/^[A-Za-z0-9_-]{21}$/);
    expect(events).toBe(1);
    expect(row(id)).toMatchObject({ name: null, document: '{"layout":[],"blocks":{}}', runtime: '{"type":"lite"}', workspace_id: 'w1' });
    expect(store.value.documents.map((d) => d.name)).toEqual([undefined, 'alpha', 'Beta']);
    const read = await store.getDocument({ id });
    expect(read).toEqual({ ok: true, data: { id, name: undefined, data: { layout: [], blocks: {} }, runtime: { type: 'lite' }, workspaceId: 'w1' } });
  });

  it.each([
    ['  Q3 report  ', 'Q3 report'],
    ['   ', null],
    ["it's \"quoted\"; DROP TABLE documents", "it's \"quoted\"; DROP TABLE documents"]
  ])('stores the name %j as %j', async (typed, stored) => {
    const added = await store.addNewDocument({ workspaceId: 'w1' });
    const id = added.ok ? added.data.documentId : '';
    expect(await store.updateDocument({ id, name: typed })).toEqual({ ok: true, data: null });
    expect(row(id).name).toBe(stored);
  });

  it('updates document and runtime and stamps updated_at', async () => {
    sqlite.exec("INSERT INTO documents (id, name, document, workspace_id, updated_at) VALUES ('n1', 'a', '{}', 'w1', '2000-01-01 00:00:00')");
    const document: NotebookDocumentData = { blocks: { b1: sqlBlock('b1') }, layout: [{ rowId: 'r1', cols: [{ nodeId: 'b1', colStart: 1, colEnd: 19 }] }] };
    await store.updateDocument({ id: 'n1', document, runtime: { type: 'python', customInterpreter: { path: '/opt/py', version: '3.12.1' } } });
    expect(JSON.parse(row('n1').document!)).toEqual(document);
    expect(JSON.parse(row('n1').runtime!)).toEqual({ type: 'python', customInterpreter: { path: '/opt/py', version: '3.12.1' } });
    expect(row('n1').updated_at).not.toBe('2000-01-01 00:00:00');
    expect(row('n1').name).toBe('a');
  });

  it('reads a missing notebook as "Notebook not found" and a broken document as an error', async () => {
    expect(await store.getDocument({ id: 'nope' })).toEqual({ ok: false, error: { message: 'Notebook not found' } });
    sqlite.exec("INSERT INTO documents (id, name, document, workspace_id) VALUES ('bad', 'b', '{\"blocks\": 1}', 'w1')");
    expect((await store.getDocument({ id: 'bad' })).ok).toBe(false);
  });

  it('duplicates under "Copy of", new block ids, same layout, lite runtime and no run artefacts', async () => {
    const document: NotebookDocumentData = {
      blocks: { b1: sqlBlock('b1') },
      layout: [{ rowId: 'r1', cols: [{ nodeId: 'b1', colStart: 3, colEnd: 11 }] }]
    };
    sqlite
      .prepare("INSERT INTO documents (id, name, document, workspace_id, runtime) VALUES ('n1', 'Q3', ?, 'w2', '{\"type\":\"python\",\"customInterpreter\":null}')")
      .run(JSON.stringify(document));
    const dup = await store.duplicateDocument({ id: 'n1' });
    if (!dup.ok) throw new Error(dup.error.message);
    expect(dup.data.name).toBe('Copy of Q3');
    const copy = row(dup.data.documentId);
    expect(copy).toMatchObject({ name: 'Copy of Q3', workspace_id: 'w2', runtime: '{"type":"lite"}' });
    const data = JSON.parse(copy.document!) as NotebookDocumentData;
    const [newId] = Object.keys(data.blocks);
    expect(newId).not.toBe('b1');
    expect(data.layout).toEqual([{ rowId: 'r1', cols: [{ nodeId: newId, colStart: 3, colEnd: 11 }] }]);
    const block = data.blocks[newId];
    expect(block.nodeId).toBe(newId);
    expect(block.type === 'sql' && block.data.queryState).toEqual({ executionState: 'none', query: 'SELECT 1', operationId: '', columns: [] });
    expect(block.lastExecutionSessionId).toBeUndefined();

    sqlite.exec("INSERT INTO documents (id, name, document, workspace_id) VALUES ('n2', NULL, '{\"layout\":[],\"blocks\":{}}', 'w1')");
    const untitled = await store.duplicateDocument({ id: 'n2' });
    expect(untitled.ok && untitled.data.name).toBe('Untitled');
    expect(untitled.ok && row(untitled.data.documentId).name).toBeNull();
  });

  it("deletes the notebook with its own variables' rows and keyring entries, leaving other variables", async () => {
    sqlite.exec(`INSERT INTO documents (id, name, document, workspace_id) VALUES ('n1', 'a', '{}', 'w1'), ('n2', 'b', '{}', 'w1');
      INSERT INTO notebook_environment_variables (id, name, document_id) VALUES ('v1', 'TOKEN', 'n1'), ('v2', 'OTHER', 'n2');
      INSERT INTO notebook_environment_variables (id, name, workspace_id) VALUES ('v3', 'WS', 'w1');`);
    expect(await store.deleteDocument({ id: 'n1' })).toEqual({ ok: true, data: null });
    expect(row('n1')).toBeUndefined();
    expect(sqlite.prepare('SELECT id FROM notebook_environment_variables ORDER BY id').all()).toEqual([{ id: 'v2' }, { id: 'v3' }]);
    expect(deletedSecrets).toEqual(['v1']);
    expect(store.value.documents.map((d) => d.id)).toEqual(['n2']);

    expect(await store.deleteWorkspaceDocuments({ workspaceId: 'w1' })).toEqual({ ok: true, data: null });
    expect(sqlite.prepare('SELECT id FROM documents').all()).toEqual([]);
    expect(deletedSecrets).toEqual(['v1', 'v2']);
  });

  it('keeps the variables, their keyring entries and the row when the delete fails part way', async () => {
    sqlite.exec(`INSERT INTO documents (id, name, document, workspace_id) VALUES ('n1', 'a', '{}', 'w1');
      INSERT INTO notebook_environment_variables (id, name, document_id) VALUES ('v1', 'TOKEN', 'n1');
      CREATE TRIGGER keep_documents BEFORE DELETE ON documents BEGIN SELECT RAISE(ABORT, 'documents are kept'); END;`);
    const r = await store.deleteDocument({ id: 'n1' });
    expect(r.ok).toBe(false);
    expect(row('n1')).toBeDefined();
    expect(sqlite.prepare('SELECT id FROM notebook_environment_variables').all()).toEqual([{ id: 'v1' }]);
    expect(deletedSecrets).toEqual([]);
  });

  it("deletes a notebook whose id needs quoting", async () => {
    sqlite.exec(`INSERT INTO documents (id, name, document, workspace_id) VALUES ('it''s', 'a', '{}', 'w1'), ('n2', 'b', '{}', 'w1')`);
    expect(await store.deleteDocument({ id: "it's" })).toEqual({ ok: true, data: null });
    expect(sqlite.prepare('SELECT id FROM documents').all()).toEqual([{ id: 'n2' }]);
  });

  it('lists the selected workspace only, or every notebook with none selected', async () => {
    sqlite.exec("INSERT INTO documents (id, name, document, workspace_id) VALUES ('n1', 'a', '{}', 'w1'), ('n2', 'b', '{}', 'w2')");
    selected = 'w2';
    await store.refresh();
    expect(store.value.documents.map((d) => d.id)).toEqual(['n2']);
    expect(store.value.documents[0].updatedAt.getTime()).not.toBeNaN();
    selected = undefined;
    await store.refresh();
    expect(store.value.documents.map((d) => d.id)).toEqual(['n1', 'n2']);
  });
});
