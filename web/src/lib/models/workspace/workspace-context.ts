// What the workspace screen offers the screens inside it.
import { getContext, setContext } from 'svelte';
import type { Readable } from 'svelte/store';
import type { createEmitter } from '$lib/models/emitter';
import type { WorkspaceRow } from '$lib/models/native-types';
import type { ConnectionData } from '$lib/components/connections/connections-store';
import type { QueriesStore, QueryTabQuery } from '../../components/connections/queries-store';
import type { QueryFavoritesStore } from './query-favorites-store';
import type { QueryHistoryStore } from './query-history-store';
import type { EtlStore } from '$lib/models/etl-store';

export type TabKey = 'entities' | 'documents' | 'queryHistory' | 'favorites';

export interface WorkspaceContext {
  workspace: WorkspaceRow;
  connections: Readable<ConnectionData[]>;
  queries: QueriesStore;
  history: QueryHistoryStore;
  favorites: QueryFavoritesStore;
  /** The workspace's import syncs. */
  etl: EtlStore;
  emitter: ReturnType<typeof createEmitter<{ focusNewFavoriteInput: void }>>;
  openSidebarTab(key: TabKey): void;
  commit(conn?: ConnectionData, opts?: { skipConfirmation?: boolean }): Promise<void>;
  previewChanges(): Promise<void>;
  discardAllChanges(): void;
  retryConnect(conn: ConnectionData): Promise<void>;
  runQueryTab(tab: QueryTabQuery): Promise<void>;
  /** Shows the assistant panel and puts the text into its input, or sends it at once. */
  addAiChatMessage(text: string, submit: boolean): Promise<void>;
  toggleAiChat(): Promise<void>;
  newAiChat(): Promise<void>;
}

const key = Symbol('workspace');
export const setWorkspaceContext = (c: WorkspaceContext) => setContext(key, c);
export const getWorkspaceContext = () => getContext<WorkspaceContext>(key);
