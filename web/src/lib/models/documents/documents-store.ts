// The notebooks of the selected workspace: rows of `documents` in app.db.
// Every statement binds its values. A duplicate carries no run artefacts of
// its source, so the copy never names (and later removes) the source's result
// or preview files; a deleted notebook takes its own environment variables,
// rows and keyring entries, with it.
import { gettableWritable } from '../gettable-stores';
import { err, ok, type VeltraneResult } from '../result';
import { joinFragments } from '$lib/models/sql-builder';
import { randomId } from '@veltrane/shared';
import { workspacesStore } from '../../components/connections/connections-store';
import { commands } from '../platform';
import { eventClient } from '../service/telemetry';
import type { Database, SqlTemplate, Row } from '../db/db';
import type { DbResult } from '../result';
import { parseDocumentRuntime, parseNotebookDocumentData } from './block-schema';
import { transformBlockForClipboard } from './block-clipboard';
import { makeDefaultDoc, type Block, type DocumentRuntimeType, type NotebookDocumentData } from './notebook-types';

export interface DocumentListEntry {
  id: string;
  name?: string;
  updatedAt: Date;
}

export interface DocumentsState {
  documents: DocumentListEntry[];
}

export interface DocumentDetail {
  id: string;
  name?: string;
  data: NotebookDocumentData;
  runtime: DocumentRuntimeType;
  workspaceId: string;
}

export interface DocumentsStoreDeps {
  appDb(): Pick<Database, 'selectAsObjects' | 'escapeLiteral' | 'executeBatchInTransaction'>;
  selectedWorkspaceId(): string | undefined;
  sendNewNotebookEvent(): void;
  deleteSecret(id: string): Promise<{ ok: boolean; error?: unknown }>;
}

const defaultDeps = (): DocumentsStoreDeps => ({
  appDb: () => workspacesStore.getAppDbConnection(),
  selectedWorkspaceId: () => workspacesStore.value.selectedWorkspaceId,
  sendNewNotebookEvent: () => eventClient.sendEvent('app:new_notebook'),
  deleteSecret: (id) => commands.deleteKeyringPassword(id)
});

export const UNTITLED = 'Untitled';

/** A stored name for display: trimmed, "Untitled" when there is none. */
export const documentDisplayName = (name: string | undefined | null) => name?.trim() || UNTITLED;

/** SQLite's CURRENT_TIMESTAMP text is UTC without a zone. */
const sqliteTime = (text: string | null) => new Date(`${(text ?? '').replace(' ', 'T')}Z`);

const nonEmpty = (name: string | null | undefined) => (name === null || name === undefined || name === '' ? undefined : name);

const toError = (r: { ok: false; error: { message: string } }) => err({ message: r.error.message });

/** The same document under new node ids; rows keep their ids and cells their places. */
export function copyDocumentWithNewIds(data: NotebookDocumentData): NotebookDocumentData {
  const ids = new Map(Object.keys(data.blocks).map((id) => [id, randomId()]));
  const blocks: Record<string, Block> = {};
  for (const [id, block] of Object.entries(data.blocks)) {
    const copy = transformBlockForClipboard(block);
    copy.nodeId = ids.get(id)!;
    blocks[copy.nodeId] = copy;
  }
  const layout = data.layout.map((row) => ({
    rowId: row.rowId,
    cols: row.cols.map((c) => ({ ...c, nodeId: ids.get(c.nodeId) ?? c.nodeId }))
  }));
  return { blocks, layout };
}

export function createDocumentsStore(deps: DocumentsStoreDeps = defaultDeps()) {
  const state = gettableWritable<DocumentsState>({ documents: [] });

  const run = (template: SqlTemplate): Promise<DbResult<Row[]>> => deps.appDb().selectAsObjects(template);

  async function refresh(): Promise<VeltraneResult<null>> {
    const ws = deps.selectedWorkspaceId();
    const r = await run((p) =>
      ws === undefined
        ? p.sql`SELECT id AS id, name AS name, updated_at AS updated_at FROM documents ORDER BY lower(name)`
        : p.sql`SELECT id AS id, name AS name, updated_at AS updated_at FROM documents WHERE workspace_id = ${p.bind(ws)} ORDER BY lower(name)`
    );
    if (!r.ok) return toError(r);
    state.set({
      documents: r.data.map((row) => ({ id: row.id ?? '', name: nonEmpty(row.name), updatedAt: sqliteTime(row.updated_at) }))
    });
    return ok(null);
  }

  async function insert(args: { name: string | null; workspaceId: string; data: NotebookDocumentData }): Promise<VeltraneResult<string>> {
    const id = randomId();
    const r = await run((p) =>
      p.sql`INSERT INTO documents (id, name, document, workspace_id) VALUES (${p.bind(id)}, ${args.name === null ? p.raw('NULL') : p.bind(args.name)}, ${p.bind(JSON.stringify(args.data))}, ${p.bind(args.workspaceId)})`
    );
    return r.ok ? ok(id) : toError(r);
  }

  async function getDocument(args: { id: string }): Promise<VeltraneResult<DocumentDetail>> {
    const r = await run((p) =>
      p.sql`SELECT id AS id, name AS name, document AS document, runtime AS runtime, workspace_id AS workspace_id FROM documents WHERE id = ${p.bind(args.id)}`
    );
    if (!r.ok) return toError(r);
    const row = r.data[0];
    if (!row) return err({ message: 'Notebook not found' });
    const data = parseNotebookDocumentData(row.document);
    if (!data.ok) return err({ message: data.error });
    const runtime = parseDocumentRuntime(row.runtime);
    if (!runtime.ok) return err({ message: runtime.error });
    return ok({ id: row.id ?? args.id, name: nonEmpty(row.name), data: data.data, runtime: runtime.data, workspaceId: row.workspace_id ?? '' });
  }

  return {
    subscribe: state.subscribe,
    get value() {
      return state.value;
    },
    refresh,
    getDocument,

    async addNewDocument(args: { workspaceId: string }): Promise<VeltraneResult<{ documentId: string }>> {
      deps.sendNewNotebookEvent();
      const id = await insert({ name: null, workspaceId: args.workspaceId, data: makeDefaultDoc() });
      if (!id.ok) return id;
      await refresh();
      return ok({ documentId: id.data });
    },

    async duplicateDocument(args: { id: string }): Promise<VeltraneResult<{ documentId: string; name: string }>> {
      deps.sendNewNotebookEvent();
      const source = await getDocument(args);
      if (!source.ok) return source;
      const name = source.data.name ? `Copy of ${source.data.name}` : null;
      const id = await insert({ name, workspaceId: source.data.workspaceId, data: copyDocumentWithNewIds(source.data.data) });
      if (!id.ok) return id;
      const listed = await refresh();
      if (!listed.ok) return listed;
      return ok({ documentId: id.data, name: name ?? UNTITLED });
    },

    async updateDocument(args: {
      id: string;
      name?: string;
      document?: NotebookDocumentData;
      runtime?: DocumentRuntimeType;
    }): Promise<VeltraneResult<null>> {
      const r = await run((p) => {
        const sets = [];
        if (args.name !== undefined) {
          const name = args.name.trim();
          sets.push(name ? p.fragment`name = ${p.bind(name)}` : p.fragment`name = NULL`);
        }
        if (args.document !== undefined) sets.push(p.fragment`document = ${p.bind(JSON.stringify(args.document))}`);
        if (args.runtime !== undefined) sets.push(p.fragment`runtime = ${p.bind(JSON.stringify(args.runtime))}`);
        sets.push(p.fragment`updated_at = CURRENT_TIMESTAMP`);
        return p.sql`UPDATE documents SET ${joinFragments(', ', sets)} WHERE id = ${p.bind(args.id)}`;
      });
      if (!r.ok) return toError(r);
      return refresh();
    },

    /**
     * The notebook's rows (its own environment variables, then the notebook)
     * go in one batch, then the variables' keyring entries. The blocks'
     * result and preview files stay.
     */
    async deleteDocument(args: { id: string }): Promise<VeltraneResult<null>> {
      const vars = await run((p) => p.sql`SELECT id AS id FROM notebook_environment_variables WHERE document_id = ${p.bind(args.id)}`);
      if (!vars.ok) return toError(vars);
      // One batch in a transaction: the variables never go while the row stays.
      const db = deps.appDb();
      const id = await db.escapeLiteral(args.id);
      if (!id.ok) return toError(id);
      const dropped = await db.executeBatchInTransaction(
        `DELETE FROM notebook_environment_variables WHERE document_id = ${id.data}; DELETE FROM documents WHERE id = ${id.data}`
      );
      if (!dropped.ok) return toError(dropped);
      for (const row of vars.data) {
        if (!row.id) continue;
        const gone = await deps.deleteSecret(row.id);
        if (!gone.ok) console.error(`The keyring entry of environment variable ${row.id} was not removed`, gone.error);
      }
      return refresh();
    },

    /** A workspace's removal takes its notebooks first (their rows refer to it). */
    async deleteWorkspaceDocuments(args: { workspaceId: string }): Promise<VeltraneResult<null>> {
      const r = await run((p) => p.sql`SELECT id AS id FROM documents WHERE workspace_id = ${p.bind(args.workspaceId)}`);
      if (!r.ok) return toError(r);
      for (const row of r.data) {
        const gone = await this.deleteDocument({ id: row.id ?? '' });
        if (!gone.ok) return gone;
      }
      return ok(null);
    }
  };
}

export type DocumentsStore = ReturnType<typeof createDocumentsStore>;

export const documentsStore = createDocumentsStore();
