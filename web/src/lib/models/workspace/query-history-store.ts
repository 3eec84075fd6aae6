// A workspace's query history (every console run that got an answer), newest first.
import { gettableWritable } from '$lib/models/gettable-stores';
import type { QueryHistoryEntry } from '$lib/models/native-types';
import type { VeltraneResult } from '$lib/models/result';

interface HistoryCommands {
  addQueryHistoryEntry(args: { connId: string; query: string; finishedAt: number; successful: boolean }): Promise<VeltraneResult<null>>;
  readQueryHistory(args: { workspaceId: string }): Promise<VeltraneResult<QueryHistoryEntry[]>>;
}

export async function makeQueryHistoryStore(workspace: { id: string }, commands: HistoryCommands) {
  const state = gettableWritable<QueryHistoryEntry[]>([]);
  const reload = async () => {
    const r = await commands.readQueryHistory({ workspaceId: workspace.id });
    // A failed read keeps the list as it was.
    if (r.ok) state.set(r.data);
    else console.error(r.error.message);
  };
  await reload();
  return {
    subscribe: state.subscribe,
    get value() {
      return state.value;
    },
    async addEntry(entry: { query: string; finishedAt: number; successful: boolean; connId: string }) {
      const r = await commands.addQueryHistoryEntry(entry);
      if (!r.ok) console.error(r.error.message);
      await reload();
      return r;
    },
    /** Reads the list again (a removed connection's rows went with it). */
    refresh: reload
  };
}

export type QueryHistoryStore = Awaited<ReturnType<typeof makeQueryHistoryStore>>;
