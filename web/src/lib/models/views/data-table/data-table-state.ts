// The view state of one data table (a table-explorer tab or a notebook's
// data-table block): the persisted part, saved with a notebook block, and the
// client part of live objects, rebuilt after loading.
import { chartRowLimit, RESULTS_PER_PAGE, type SortByDef } from '$lib/models/db/select-config-sql';
import {
  defaultSelectConfig,
  filterComparators,
  selectConfigSchema,
  type Filter,
  type LogicalColumn,
  type SelectConfig,
  type VisualizationType
} from '@veltrane/shared';
import { gettableWritable, type GettableWritable } from '../../gettable-stores';
import { isVeltraneError, type VeltraneError } from '../../result';
import type { DbTable } from '../../db/db-table';
import type { DbTableRow, PersistResultsConfig } from '../../db/paginated-table-reader';
import type { NewRow } from '../../db/db-change-tracker';
import type { LoadedBatch } from '../../db/fetch-from-query-cache';
import type { QueryDatabase } from '../../db/query-database';
import type { TableEntity } from '../../db/table-entity';
import type { ExecutionState } from '../query';
import { isPlainObject } from '../../helpers';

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

export interface DataTableViewState {
  persisted: GettableWritable<DataTableViewPersistedState>;
  client: GettableWritable<DataTableViewClientState>;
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
    client: gettableWritable(defaultDataTableClientState(entity, conn))
  };
}

/** No run yet, but columns are shown (a notebook's preview of a result). */
export const isDataPreview = (client: DataTableViewClientState) =>
  !client.firstRunInitiated && client.resultsToShow.columns.length > 0;

/** The toolbar's count: applied filters, and one for a date range. */
export const activeFilterCount = (p: Pick<DataTableViewPersistedState, 'filters' | 'selectConfig'>) =>
  p.filters.filter((f) => f.applied).length + (p.selectConfig.dateRange.type !== 'none' ? 1 : 0);

// ---- reading a stored persisted state (a notebook block's saved data) ----

export type Parse<T> = { success: true; data: T } | { success: false; error: string };
export const fail = (error: string): { success: false; error: string } => ({ success: false, error });
const isText = (v: unknown): v is string => typeof v === 'string';
export const executionStates: readonly string[] = ['none', 'queued', 'running', 'success', 'error'];
const isColumn = (v: unknown) => isPlainObject(v) && isText(v.name) && isText(v.logicalType) && isPlainObject(v.rawType);

export function isFilter(v: unknown): v is Filter {
  return (
    isPlainObject(v) &&
    isText(v.id) &&
    typeof v.applied === 'boolean' &&
    isColumn(v.column) &&
    (filterComparators as readonly unknown[]).includes(v.comparator) &&
    (v.value === undefined || v.value === null || isText(v.value)) &&
    Array.isArray(v.listValues) &&
    v.listValues.every(isText)
  );
}

export function isSortByDef(v: unknown): v is SortByDef {
  return isPlainObject(v) && typeof v.columnIdx === 'number' && isText(v.columnName) && (v.direction === 'asc' || v.direction === 'desc');
}

function isQueryCacheInfo(v: unknown): v is QueryCacheInfo {
  return (
    isPlainObject(v) &&
    isPlainObject(v.sourceDb) &&
    isText(v.sourceDb.connId) &&
    typeof v.sourceDb.isSessionDb === 'boolean' &&
    isText(v.operationId) &&
    Array.isArray(v.columns) &&
    v.columns.every(isColumn) &&
    typeof v.allResultsAvailable === 'boolean' &&
    typeof v.totalRows === 'number'
  );
}

/** Reads a stored persisted state, filling what older saves lack; refuses anything of the wrong shape. */
export const dataTablePersistedStateSchema = {
  safeParse(v: unknown): Parse<DataTableViewPersistedState> {
    if (!isPlainObject(v)) return fail('data table state must be an object');
    const base = defaultDataTablePersistedState(v.entityData);
    if (v.executionState !== undefined && !executionStates.includes(v.executionState as string)) return fail('executionState is invalid');
    const filters = v.filters ?? [];
    if (!Array.isArray(filters) || !filters.every(isFilter)) return fail('filters are invalid');
    const config = selectConfigSchema.safeParse(v.selectConfig ?? base.selectConfig);
    if (!config.success) return fail(`selectConfig: ${config.error}`);
    const sort = v.sortBy;
    if (sort !== undefined && sort !== null && !isSortByDef(sort)) return fail('sortBy is invalid');
    const persist = v.persistResultsConfig ?? base.persistResultsConfig;
    if (!isPlainObject(persist) || typeof persist.persist !== 'boolean' || (persist.limit !== undefined && typeof persist.limit !== 'number'))
      return fail('persistResultsConfig is invalid');
    if (v.error !== undefined && !isVeltraneError(v.error)) return fail('error is invalid');
    if (v.queryCacheInfo !== undefined && !isQueryCacheInfo(v.queryCacheInfo)) return fail('queryCacheInfo is invalid');
    const allColumns = v.allColumns ?? [];
    if (!Array.isArray(allColumns) || !allColumns.every(isColumn)) return fail('allColumns are invalid');
    const identifierColumns = v.identifierColumns ?? [];
    if (!Array.isArray(identifierColumns) || !identifierColumns.every(isText)) return fail('identifierColumns are invalid');
    if (v.runningQueryOperationId !== undefined && !isText(v.runningQueryOperationId)) return fail('runningQueryOperationId is invalid');
    return {
      success: true,
      data: {
        ...base,
        executionState: (v.executionState as DataTableViewPersistedState['executionState']) ?? base.executionState,
        filters: filters as Filter[],
        selectConfig: config.data,
        sortBy: (sort as SortByDef | null | undefined) ?? undefined,
        persistResultsConfig: { persist: persist.persist as boolean, ...(persist.limit !== undefined ? { limit: persist.limit as number } : {}) },
        error: v.error as VeltraneError | undefined,
        queryCacheInfo: v.queryCacheInfo as QueryCacheInfo | undefined,
        runningQueryOperationId: v.runningQueryOperationId as string | undefined,
        allColumns: allColumns as LogicalColumn[],
        identifierColumns: identifierColumns as string[],
        collapsed: v.collapsed === true
      }
    };
  }
};
