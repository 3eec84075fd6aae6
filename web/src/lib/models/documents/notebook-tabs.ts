// Notebook tabs in a workspace's tab store: each gets its tab state, opened
// at once; a tab whose kernel runs asks before closing; closing saves the
// notebook and leaves its session.
import { showConfirmDialog } from '../global-modals';
import { workspacesStore } from '../../components/connections/connections-store';
import type { QueryTabDocument } from '../../components/connections/queries-store';
import { eventClient } from '../service/telemetry';
import { makeNotebookViewState, type NotebookViewState } from './notebook-tab-state';

export function notebookTabsFor(workspaceId: string) {
  const workspace = () => workspacesStore.value.workspaces.find((w) => w.id === workspaceId);
  return {
    makeState(documentId: string): NotebookViewState {
      const view = makeNotebookViewState(documentId);
      const ws = workspace();
      if (ws) void view.init(ws).catch((e) => view.state.set({ type: 'error', message: e instanceof Error ? e.message : String(e) }));
      else view.state.set({ type: 'error', message: 'Workspace not found' });
      return view;
    },
    opened: () => eventClient.sendEvent('app:notebook_opened'),
    async confirmClose(tab: QueryTabDocument): Promise<boolean> {
      const s = (tab.state as NotebookViewState).state.value;
      if (s.type !== 'initialized' || s.session.runtime.type !== 'python' || s.session.runtime.state !== 'running') return true;
      const { confirmed } = await showConfirmDialog({
        title: 'Close tab?',
        description: 'Closing this tab will stop the notebook session. Are you sure you want to continue?',
        style: 'danger'
      });
      return confirmed;
    },
    async onClosed(tab: QueryTabDocument) {
      const ws = workspace();
      if (ws) await (tab.state as NotebookViewState).close(ws).catch((e) => console.error('Closing the notebook failed', e));
    }
  };
}
