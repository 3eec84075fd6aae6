// The two import dialogs are mounted once with the app's dialogs and opened
// from code through these stores.
import { writable } from 'svelte/store';
import type { Database } from '../db/db';
import type { EtlStore } from '../etl-store';

export interface EtlSyncModalNewState {
  db: Database;
  etlStore: EtlStore;
}
export interface EtlSyncModalState extends EtlSyncModalNewState {
  etlConnectionId: string;
}

export const etlSyncModalNew = writable<EtlSyncModalNewState | undefined>(undefined);
export const etlSyncModal = writable<EtlSyncModalState | undefined>(undefined);

export function showEtlSyncModalNew(args: EtlSyncModalNewState) {
  etlSyncModalNew.set({ ...args });
}

export function showEtlSyncModal(args: EtlSyncModalState) {
  console.info('showing configuredsync modal for: ', args.etlConnectionId);
  etlSyncModal.set({ ...args });
}
