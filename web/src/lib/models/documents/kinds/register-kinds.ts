// Registers the block kinds of the screen with the document model, and gives
// the code blocks their way to the session's runtime.
import { get } from 'svelte/store';
import { settingsStore } from '$lib/components/stores';
import { loadDbEntities } from '../../../components/connections/entities-store';
import { showToast } from '../../toasts';
import { registerBlockKind } from '../block-kinds';
import { DocumentRuntimePython } from '../document-runtime';
import { documentSessionsStore } from '../document-sessions';
import { codeKind, setCodeRunHooks } from './code-kind';
import { inputKind } from './input-kind';
import { richTextKind } from './rich-text-kind';
import { sqlKind } from './sql-kind';
import { dataTableKind } from './data-table-kind';

let registered = false;

export function registerNotebookBlockKinds(): void {
  if (registered) return;
  registered = true;
  registerBlockKind('richText', richTextKind);
  registerBlockKind('input', inputKind);
  registerBlockKind('code', codeKind);
  registerBlockKind('sql', sqlKind);
  registerBlockKind('dataTable', dataTableKind);
  setCodeRunHooks({
    async switchToPython(ctx) {
      const last = get(settingsStore).lastUsedPythonInterpreter;
      const customInterpreter = last?.type === 'custom' ? { path: last.path, version: last.version } : null;
      const r = await documentSessionsStore.changeRuntimeType({
        doc: ctx.doc,
        runtime: { type: 'python', customInterpreter },
        session: ctx.session,
        workspace: ctx.workspace
      });
      if (r.ok) showToast('info', 'Switched to Python runtime');
    },
    async prepareRuntime(ctx) {
      return (await documentSessionsStore.maybeStartRuntime(ctx.session, ctx.doc)).ok;
    },
    async execute(ctx, args) {
      const runtime = ctx.session.runtime;
      if (!(runtime instanceof DocumentRuntimePython)) return { ok: false, error: { code: 'other', message: 'The notebook has no Python runtime' } };
      return runtime.executeCode(args as Parameters<DocumentRuntimePython['executeCode']>[0]);
    },
    async interrupt(ctx) {
      const runtime = ctx.session.runtime;
      if (runtime instanceof DocumentRuntimePython) await runtime.cancelCodeExecution();
    },
    async afterRun(ctx) {
      await loadDbEntities(ctx.session.sessionConn.db).catch((e) => console.error('Reading the session database failed', e));
      await documentSessionsStore.refreshPythonDataframeInfo(ctx.session).catch((e) => console.error('Listing the data frames failed', e));
    }
  });
}
