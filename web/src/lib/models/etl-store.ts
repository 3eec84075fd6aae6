// The syncs of one workspace, as the import screens list them.
import { get } from 'svelte/store';
import { gettableWritable, type GettableWritable } from './gettable-stores';
import { ok, type DbError, type Result } from './result';
import { workspacesStore } from '../components/connections/connections-store';
import type { AppDbHandle } from './etl';

export interface EtlSyncSummary {
  id: string;
  icon?: string;
  destinationSchema: string;
  name: string;
  targetConnId: string;
}

export interface EtlState {
  syncs: Record<string, EtlSyncSummary>;
  syncOrder: string[];
}

export interface EtlStore {
  readonly workspaceId: string;
  subscribe: GettableWritable<EtlState>['subscribe'];
  readonly value: EtlState;
  refresh(): Promise<Result<null, DbError>>;
}

export function createEtlStore(workspaceId: string, appDb: () => AppDbHandle = () => workspacesStore.getAppDbConnection()): EtlStore {
  const state = gettableWritable<EtlState>({ syncs: {}, syncOrder: [] });
  return {
    workspaceId,
    subscribe: state.subscribe,
    get value() {
      return get(state);
    },
    async refresh() {
      const r = await appDb().selectAsObjects(
        (p) =>
          p.sql`SELECT id, json_extract(source_metadata, '$.icon') AS icon, destination_schema, name, target_conn_id FROM etl_connections WHERE target_conn_id IN (SELECT conn_id FROM connections WHERE workspace_id = ${p.bind(workspaceId)}) ORDER BY name`
      );
      if (!r.ok) return r;
      const syncs: Record<string, EtlSyncSummary> = {};
      for (const row of r.data) {
        const id = String(row.id);
        syncs[id] = {
          id,
          ...(row.icon !== null && row.icon !== undefined ? { icon: row.icon } : {}),
          destinationSchema: row.destination_schema ?? '',
          name: row.name ?? '',
          targetConnId: row.target_conn_id ?? ''
        };
      }
      state.set({ syncs, syncOrder: r.data.map((row) => String(row.id)) });
      return ok(null);
    }
  };
}

/** A workspace's store, read once; the workspace screen makes one each time it opens. */
export async function makeEtlStore(workspaceId: string): Promise<EtlStore> {
  const store = createEtlStore(workspaceId);
  const r = await store.refresh();
  if (!r.ok) console.error('Could not load the syncs of the workspace', r.error.message);
  return store;
}
