// What the console screen needs of a query view's state and of the run
// behind it. The query-run feature provides both; until it is installed the
// console can be written and its text edited, and a run answers that the
// feature is missing.
import { gettableWritable, type GettableWritable } from '$lib/models/gettable-stores';
import type { ColumnInfo, QueryResultDir } from '$lib/models/native-types';
import type { VeltraneError } from '$lib/models/result';
import type { ConnectionData } from './connection-contract';
import type { QueryHistoryStore } from './query-history-store';

export type ExecutionState = 'none' | 'queued' | 'running' | 'success' | 'error';

export interface PersistedQueryState {
  executionState: ExecutionState;
  query: string;
  sortByDef?: { columnIdx: number; columnName: string; direction: 'asc' | 'desc' } | null;
  operationId: string;
  columns: ColumnInfo[];
  totalRows: number;
  allResultsAvailable: boolean;
  error?: VeltraneError & { code?: string };
  noDataReturned?: { queryFinishedAt: string };
  resultDbType?: string;
}

export interface ShownColumn {
  name: string;
  rawType: ColumnInfo;
}

export interface QueryViewClientState {
  conn?: ConnectionData & { isSessionDb?: boolean };
  clientId?: string;
  resultsToShow: {
    rows: (string | null)[][];
    columns: ShownColumn[];
    page: number;
    showingRowsFrom: number;
    showingRowsTo: number;
  };
  loadingBatch: boolean;
  scrollTop: number;
  editorData?: unknown;
}

export interface QueryViewState {
  persisted: GettableWritable<PersistedQueryState>;
  client: GettableWritable<QueryViewClientState>;
}

export interface QueryRun {
  makeDefaultQueryViewState(args: { conn?: ConnectionData; query?: string }): QueryViewState;
  execute(args: {
    state: QueryViewState;
    queryHistoryStore?: QueryHistoryStore;
    persistType: 'cache' | 'persistent';
  }): Promise<{ status: 'success' | 'error' | 'abort' }>;
  cancelExecution(args: { state: QueryViewState }): Promise<void>;
  setPage(
    page: number,
    args: { state: QueryViewState; dir: QueryResultDir },
    options?: { refetchBatch?: boolean }
  ): Promise<void>;
}

export function defaultQueryState(query = ''): PersistedQueryState {
  return {
    executionState: 'none',
    query,
    operationId: '',
    columns: [],
    totalRows: 0,
    allResultsAvailable: true
  };
}

const missing = 'Running queries is not available in this build';

export const queryRun: QueryRun = {
  makeDefaultQueryViewState: ({ conn, query }) => ({
    persisted: gettableWritable(defaultQueryState(query ?? '')),
    client: gettableWritable<QueryViewClientState>({
      conn: conn ? { ...conn, isSessionDb: false } : undefined,
      resultsToShow: { rows: [], columns: [], page: 1, showingRowsFrom: 0, showingRowsTo: 0 },
      loadingBatch: false,
      scrollTop: 0
    })
  }),
  async execute({ state }) {
    state.persisted.update((s) => ({ ...s, executionState: 'error', error: { message: missing } }));
    return { status: 'error' };
  },
  async cancelExecution() {},
  async setPage() {}
};

export function setQueryRun(run: Partial<QueryRun>) {
  Object.assign(queryRun, run);
}
