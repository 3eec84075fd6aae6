// The view state of one data table (a table-explorer tab or a notebook's
// data-table block): the persisted part, saved with a notebook block, and the
// client part of live objects, rebuilt after loading.
import {
  chartRowLimit,
  defaultSelectConfig,
  RESULTS_PER_PAGE,
  type Filter,
  type LogicalColumn,
  type SelectConfig,
  type SortByDef,
  type VisualizationType
} from '$lib/models/sql';
import { gettableWritable, type GettableWritable } from '../../gettable-stores';
import type { VeltraneError } from '../../result';
import type { DbTable } from '../../query/db-table';
import type { DbTableRow, PersistResultsConfig } from '../../query/paginated-table-reader';
import type { NewRow } from '../../query/db-change-tracker';
import type { LoadedBatch } from '../../query/fetch-from-query-cache';
import type { QueryDatabase } from '../../query/query-database';
import type { TableEntity } from '../../query/table-entity';
import type { ExecutionState } from '../../query/query-view';

export type { ExecutionState };

export interface QueryCacheInfo {
  sourceDb: { connId: string; isSessionDb: boolean };
  /** Names the result file. */
  operationId: string;
  columns: LogicalColumn[];
  allResultsAvailable: boolean;
  /** Rows the query returned, not the table's row count. */
  totalRows: number;
}

export interface DataTableViewPersistedState {
  executionState: ExecutionState;
  /** The entity as data (`DbEntity.toJson`), for restoring a saved block. */
  entityData?: unknown;
  filters: Filter[];
  selectConfig: SelectConfig;
  sortBy?: SortByDef | null;
  persistResultsConfig: PersistResultsConfig;
  error?: VeltraneError;
  queryCacheInfo?: QueryCacheInfo;
  runningQueryOperationId?: string;
  allColumns: LogicalColumn[];
  identifierColumns: string[];
  collapsed: boolean;
}

export interface DataTableResultsToShow {
  totalRows: number;
  columns: LogicalColumn[];
  rows: DbTableRow[];
  showingRowsFrom: number;
  showingRowsTo: number;
  operationId: string;
  newRows: NewRow[];
}

export interface DataTableConnection {
  db: QueryDatabase;
  isSessionDb: boolean;
}

export interface DataTableViewClientState {
  entity?: TableEntity;
  conn?: DataTableConnection;
  /** A separate native client of this view (notebooks); the default client otherwise. */
  clientId?: string;
  resultsToShow: DataTableResultsToShow;
  dbTable?: DbTable;
  /** The table object over the result file of a persisted run. */
  queryCacheDbTable?: DbTable;
  loadedQueryCacheData?: LoadedBatch;
  firstRunInitiated: boolean;
  loading: boolean;
  loadingQueryCacheBatch: boolean;
  invalidateOnNextFocus: boolean;
  retryAfterReconnect: boolean;
  rowsPerPage: number;
  page: number;
  abortController?: AbortController;
  scrollTop: number;
}

/** What lives as long as the tab, whether or not its view is drawn. */
export interface DataTableNonLazyState {
  aiInputValue?: string;
  aiInputVisible: boolean;
}

export interface DataTableViewState {
  persisted: GettableWritable<DataTableViewPersistedState>;
  client: GettableWritable<DataTableViewClientState>;
  nonLazy: GettableWritable<DataTableNonLazyState>;
}

export const rowsPerPageByVisualizationType = (type: VisualizationType): number => chartRowLimit[type] ?? RESULTS_PER_PAGE;

export const emptyResultsToShow = (): DataTableResultsToShow => ({
  totalRows: 0,
  columns: [],
  rows: [],
  showingRowsFrom: 0,
  showingRowsTo: 0,
  operationId: '',
  newRows: []
});

export function defaultDataTablePersistedState(entityData?: unknown): DataTableViewPersistedState {
  return {
    executionState: 'none',
    entityData,
    filters: [],
    selectConfig: defaultSelectConfig(),
    sortBy: undefined,
    persistResultsConfig: { persist: false },
    allColumns: [],
    identifierColumns: [],
    collapsed: false
  };
}

export function defaultDataTableClientState(entity?: TableEntity, conn?: DataTableConnection): DataTableViewClientState {
  return {
    entity,
    conn,
    resultsToShow: emptyResultsToShow(),
    firstRunInitiated: false,
    loading: false,
    loadingQueryCacheBatch: false,
    invalidateOnNextFocus: false,
    retryAfterReconnect: false,
    rowsPerPage: RESULTS_PER_PAGE,
    page: 1,
    scrollTop: 0
  };
}

export function makeDefaultDataTableViewState(
  entity: (TableEntity & { toJson?: () => unknown }) | undefined,
  conn: DataTableConnection | undefined
): DataTableViewState {
  return {
    persisted: gettableWritable(defaultDataTablePersistedState(entity?.toJson?.())),
    client: gettableWritable(defaultDataTableClientState(entity, conn)),
    nonLazy: gettableWritable<DataTableNonLazyState>({ aiInputVisible: false })
  };
}

/** No run yet, but columns are shown (a notebook's preview of a result). */
export const isDataPreview = (client: DataTableViewClientState) =>
  !client.firstRunInitiated && client.resultsToShow.columns.length > 0;

/** The toolbar's count: applied filters, and one for a date range. */
export const activeFilterCount = (p: Pick<DataTableViewPersistedState, 'filters' | 'selectConfig'>) =>
  p.filters.filter((f) => f.applied).length + (p.selectConfig.dateRange.type !== 'none' ? 1 : 0);
