// Named environment variables for notebook runtimes at three levels: global,
// per workspace and per notebook. Names and owners are rows of app.db; the
// values live only in the system keyring, under the variable's id. Keyring
// writes report their failures, and a variable whose value was not stored is
// not kept.
import { gettableWritable } from '../gettable-stores';
import { commands } from '../platform';
import { err, ok, type Result, type VeltraneResult } from '../result';
import { joinFragments } from '$lib/models/sql-builder';
import { randomId } from '@veltrane/shared';
import { workspacesStore } from '../../components/connections/connections-store';
import type { Database, Row } from '../db/db';

export type VariableOwner = { type: 'global' } | { type: 'workspace'; workspaceId: string } | { type: 'document'; documentId: string };

export interface EnvironmentVariable {
  id: string;
  name: string;
  belongsTo: VariableOwner;
}

export interface EnvironmentVariablesDeps {
  appDb(): Pick<Database, 'selectAsObjects'>;
  selectedWorkspaceId(): string | undefined;
  keyring: {
    set(id: string, value: string): Promise<Result<null>>;
    load(id: string): Promise<Result<string>>;
    delete(id: string): Promise<Result<null>>;
  };
  /** Hands the variables again to every open notebook's runtime. */
  onVariablesChanged(): Promise<void>;
}

const defaultDeps = (): EnvironmentVariablesDeps => ({
  appDb: () => workspacesStore.getAppDbConnection(),
  selectedWorkspaceId: () => workspacesStore.value.selectedWorkspaceId,
  keyring: {
    set: (id, value) => commands.setKeyringPassword(id, value),
    load: (id) => commands.loadKeyringPassword(id),
    delete: (id) => commands.deleteKeyringPassword(id)
  },
  onVariablesChanged: async () => {
    const { documentSessionsStore } = await import('./document-sessions');
    await documentSessionsStore.handleVariableChange();
  }
});

const dbError = (r: { ok: false; error: { message: string } }) => err({ message: r.error.message });

function variableOf(row: Row): EnvironmentVariable {
  const belongsTo: VariableOwner = row.document_id
    ? { type: 'document', documentId: row.document_id }
    : row.workspace_id
      ? { type: 'workspace', workspaceId: row.workspace_id }
      : { type: 'global' };
  return { id: row.id ?? '', name: row.name ?? '', belongsTo };
}

export function createEnvironmentVariables(deps: EnvironmentVariablesDeps = defaultDeps()) {
  const lists = gettableWritable<{ global: EnvironmentVariable[]; workspace: EnvironmentVariable[] }>({ global: [], workspace: [] });
  const run = (template: Parameters<Database['selectAsObjects']>[0]) => deps.appDb().selectAsObjects(template);

  async function refresh(): Promise<VeltraneResult<null>> {
    const ws = deps.selectedWorkspaceId();
    const r = await run((p) =>
      ws === undefined
        ? p.sql`SELECT id AS id, name AS name, workspace_id AS workspace_id FROM notebook_environment_variables WHERE document_id IS NULL AND workspace_id IS NULL ORDER BY name ASC`
        : p.sql`SELECT id AS id, name AS name, workspace_id AS workspace_id FROM notebook_environment_variables WHERE document_id IS NULL AND (workspace_id = ${p.bind(ws)} OR workspace_id IS NULL) ORDER BY name ASC`
    );
    if (!r.ok) return dbError(r);
    const all = r.data.map(variableOf);
    lists.set({ global: all.filter((v) => v.belongsTo.type === 'global'), workspace: all.filter((v) => v.belongsTo.type === 'workspace') });
    await deps.onVariablesChanged().catch((e) => console.error('Providing the environment variables failed', e));
    return ok(null);
  }

  async function listOwned(owner: VariableOwner): Promise<VeltraneResult<EnvironmentVariable[]>> {
    const r = await run((p) => {
      const select = p.fragment`SELECT id AS id, name AS name, workspace_id AS workspace_id, document_id AS document_id FROM notebook_environment_variables`;
      if (owner.type === 'document') return p.sql`${select} WHERE document_id = ${p.bind(owner.documentId)} ORDER BY name ASC`;
      if (owner.type === 'workspace') return p.sql`${select} WHERE workspace_id = ${p.bind(owner.workspaceId)} AND document_id IS NULL ORDER BY name ASC`;
      return p.sql`${select} WHERE workspace_id IS NULL AND document_id IS NULL ORDER BY name ASC`;
    });
    return r.ok ? ok(r.data.map(variableOf)) : dbError(r);
  }

  const manager = {
    async addVariable(args: { name: string; value: string; belongsTo: VariableOwner }): Promise<VeltraneResult<{ id: string }>> {
      const id = randomId();
      const { belongsTo: o, name } = args;
      const inserted = await run((p) =>
        o.type === 'document'
          ? p.sql`INSERT INTO notebook_environment_variables (id, document_id, name) VALUES (${p.bind(id)}, ${p.bind(o.documentId)}, ${p.bind(name)})`
          : o.type === 'workspace'
            ? p.sql`INSERT INTO notebook_environment_variables (id, workspace_id, name) VALUES (${p.bind(id)}, ${p.bind(o.workspaceId)}, ${p.bind(name)})`
            : p.sql`INSERT INTO notebook_environment_variables (id, name) VALUES (${p.bind(id)}, ${p.bind(name)})`
      );
      if (!inserted.ok) return dbError(inserted);
      const stored = await deps.keyring.set(id, args.value);
      if (!stored.ok) {
        // A variable without its value would fail every runtime later: it goes again.
        await run((p) => p.sql`DELETE FROM notebook_environment_variables WHERE id = ${p.bind(id)}`);
        return err({ message: `The value could not be stored in the keyring: ${stored.error}` });
      }
      await refresh();
      return ok({ id });
    },

    async updateVariable(args: { id: string; name?: string; value?: string; belongTo?: VariableOwner }): Promise<VeltraneResult<null>> {
      if (args.name !== undefined || args.belongTo !== undefined) {
        const r = await run((p) => {
          const sets = [];
          if (args.name !== undefined) sets.push(p.fragment`name = ${p.bind(args.name)}`);
          const o = args.belongTo;
          if (o?.type === 'document') sets.push(p.fragment`document_id = ${p.bind(o.documentId)}, workspace_id = NULL`);
          if (o?.type === 'workspace') sets.push(p.fragment`workspace_id = ${p.bind(o.workspaceId)}, document_id = NULL`);
          if (o?.type === 'global') sets.push(p.fragment`workspace_id = NULL, document_id = NULL`);
          sets.push(p.fragment`updated_at = CURRENT_TIMESTAMP`);
          return p.sql`UPDATE notebook_environment_variables SET ${joinFragments(', ', sets)} WHERE id = ${p.bind(args.id)}`;
        });
        if (!r.ok) return dbError(r);
      }
      if (args.value !== undefined) {
        const stored = await deps.keyring.set(args.id, args.value);
        if (!stored.ok) return err({ message: `The value could not be stored in the keyring: ${stored.error}` });
      }
      await refresh();
      return ok(null);
    },

    async deleteVariable(args: { id: string }): Promise<VeltraneResult<null>> {
      const r = await run((p) => p.sql`DELETE FROM notebook_environment_variables WHERE id = ${p.bind(args.id)}`);
      if (!r.ok) return dbError(r);
      const gone = await deps.keyring.delete(args.id);
      await refresh();
      if (!gone.ok) return err({ message: `The variable is deleted, but its value stays in the keyring: ${gone.error}` });
      return ok(null);
    },

    getDocumentSpecificEnvironmentVariables(documentId: string) {
      return listOwned({ type: 'document', documentId });
    },

    async loadVariableValue(args: { id: string }): Promise<VeltraneResult<string>> {
      const r = await deps.keyring.load(args.id);
      return r.ok ? r : err({ message: r.error });
    },

    /**
     * Every variable that applies to a notebook, name to value: global, then
     * the workspace's, then the notebook's own, later ones winning. Lists or
     * values that cannot be read are reported as warnings and skipped.
     */
    async loadAllEnvironmentVariablesForNotebook(args: { documentId: string; workspaceId?: string }): Promise<{
      variables: Record<string, string>;
      warnings: string[];
    }> {
      const warnings: string[] = [];
      const levels: { owner: VariableOwner; warning: string }[] = [
        { owner: { type: 'global' }, warning: 'Failed to load global environment variables: ' },
        ...(args.workspaceId
          ? [{ owner: { type: 'workspace', workspaceId: args.workspaceId } as VariableOwner, warning: 'Failed to load workspace environment variables: ' }]
          : []),
        { owner: { type: 'document', documentId: args.documentId }, warning: 'Failed to load notebook specific environment variables: ' }
      ];
      const variables: Record<string, string> = {};
      for (const level of levels) {
        const listed = await listOwned(level.owner);
        if (!listed.ok) {
          warnings.push(level.warning + listed.error.message);
          continue;
        }
        for (const v of listed.data) {
          const value = await deps.keyring.load(v.id);
          if (value.ok) variables[v.name] = value.data;
          else warnings.push(`Failed to load environment variable ${v.name}: ${value.error}`);
        }
      }
      return { variables, warnings };
    }
  };

  return {
    workspaceNotebookEnvironmentVariables: { subscribe: lists.subscribe, refresh, get value() { return lists.value; } },
    notebookEnvironmentVariablesManager: manager
  };
}

/**
 * After a change of a notebook's own variables: its list is read again for the
 * tab, and the runtime gets the whole set. Failures are shown as notices.
 */
export async function handleDocSpecificEnvironmentVariablesChange(args: {
  documentId: string;
  sessionId: string;
  setVariables(list: EnvironmentVariable[]): void;
  notice?(text: string): void;
}): Promise<void> {
  const notice = args.notice ?? ((text: string) => void import('../toasts').then((t) => t.showToast('error', text)));
  const own = await notebookEnvironmentVariablesManager.getDocumentSpecificEnvironmentVariables(args.documentId);
  if (!own.ok) notice(own.error.message);
  else args.setVariables(own.data);
  const { documentSessionsStore } = await import('./document-sessions');
  const session = documentSessionsStore.value.get(args.sessionId);
  if (!session) return;
  const r = await documentSessionsStore.provideEnvironmentVariables(session);
  if (!r.ok) notice(r.error.message);
}

const shared = createEnvironmentVariables();
export const workspaceNotebookEnvironmentVariables = shared.workspaceNotebookEnvironmentVariables;
export const notebookEnvironmentVariablesManager = shared.notebookEnvironmentVariablesManager;
