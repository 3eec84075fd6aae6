// Workspaces and which one is selected. Start-up runs the app-database steps
// that features register (schema migrations and the like) before reading the
// workspaces, so the list is read from an up-to-date schema.
import { gettableWritable } from './gettable-stores';
import { commands } from './platform';
import { runAppDbStartup } from './app-db-startup';
import type { WorkspaceRow } from './native-types';

export interface WorkspacesState {
  initialized: boolean;
  workspaces: WorkspaceRow[];
  selectedWorkspaceId?: string;
}

export type StartupStep = () => Promise<void>;
/** Hooks run by `resetConnections`, e.g. disconnecting clients and resetting tabs. */
export type ResetHook = () => void;

export function createWorkspacesStore() {
  const state = gettableWritable<WorkspacesState>({ initialized: false, workspaces: [] });
  const startupSteps: StartupStep[] = [];
  const resetHooks: ResetHook[] = [];

  return {
    subscribe: state.subscribe,
    get value() {
      return state.value;
    },
    onChange: state.onChange,
    /** Registers a step of the app database's start-up, run in order by `init`. */
    addStartupStep(step: StartupStep) {
      startupSteps.push(step);
    },
    addResetHook(hook: ResetHook) {
      resetHooks.push(hook);
    },
    async init() {
      try {
        for (const step of startupSteps) await step();
        const listed = await commands.listWorkspaces();
        if (!listed.ok) throw new Error(listed.error.message);
        state.set({ initialized: true, workspaces: listed.data, selectedWorkspaceId: undefined });
      } catch (e) {
        state.update((s) => ({ ...s, initialized: true }));
        throw e;
      }
    },
    select(workspaceId: string | undefined) {
      state.update((s) => ({ ...s, selectedWorkspaceId: workspaceId }));
    },
    async addWorkspace(name: string) {
      const created = await commands.createWorkspace(name);
      if (created.ok) {
        state.update((s) => ({ ...s, workspaces: [...s.workspaces, created.data], selectedWorkspaceId: created.data.id }));
      }
      return created;
    },
    /** Leaves the workspace: clears the selection and lets features drop their connections. */
    resetConnections() {
      state.update((s) => ({ ...s, selectedWorkspaceId: undefined }));
      for (const hook of resetHooks) {
        try {
          hook();
        } catch (e) {
          console.error(e);
        }
      }
    }
  };
}

export const workspacesStore = createWorkspacesStore();
workspacesStore.addStartupStep(runAppDbStartup);
