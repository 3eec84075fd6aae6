// The run of a data table: validation of its configuration, connecting,
// building the table object, page, count and export queries, execution state
// and errors. Stateless: every operation acts on the view state it is given,
// so table-explorer tabs and notebook blocks share one instance.
import {
  deepEqual,
  defaultSelectConfig,
  logicalColumnToColumn,
  validateSelectConfig,
  type AppliedSelectConfig,
  type BreakdownEngine,
  type DbType,
  type Filter,
  type LogicalColumn,
  type SelectConfig
} from '@veltrane/shared';
import { chartRowLimit, type SortByDef } from '$lib/models/db/select-config-sql';
import { crashReporter } from '../../crash-reporting';
import { uuidv4, errorText } from '../../helpers';
import type { QueryResultDir } from '../../native-types';
import { err, ok, type DbError, type Result, type VeltraneError, type VeltraneResult } from '../../result';
import { DbTable } from '../../db/db-table';
import { fetchFromQueryCache } from '../../db/fetch-from-query-cache';
import type { DbTableRow } from '../../db/paginated-table-reader';
import type { ConnectDb } from '../../db/query-database';
import { appliedFilters, defaultSelectConfigHook, type PreprocessFilterValue, type PreprocessSelectConfig, type ResultExporter } from '../query';
import type { TableEntity } from '../../db/table-entity';
import {
  rowsPerPageByVisualizationType,
  type DataTableViewClientState,
  type DataTableViewPersistedState,
  type DataTableViewState
} from './data-table-state';
import { cancelledText } from '../../native-errors';
import { PageRequests } from '../../db/page-requests';

export type RunStatus = 'success' | 'error' | 'abort';

export interface DataTableRunArgs {
  state: DataTableViewState;
  preprocessSelectConfig?: PreprocessSelectConfig;
  preprocessFilterValue?: PreprocessFilterValue;
  /** Where persisted results are written: "Cache" for table-explorer tabs. */
  dir: QueryResultDir;
}

export interface DataTableViewDeps {
  commands: { cancelDbOperation(args: { operationId: string }): Promise<void> };
  connectDb: ConnectDb;
  /** The table object over an entity; the real one unless a test swaps it. */
  makeDbTable?: (entity: TableEntity, clientId?: string) => Promise<Result<DbTable, DbError>>;
  /** The table object over a result file (persisted runs). */
  makeQueryCacheDbTable?: (args: {
    connId: string;
    type: DbType;
    operationId: string;
    columns: LogicalColumn[];
    dir: QueryResultDir;
  }) => Promise<Result<DbTable, string>>;
  exporter?: ResultExporter;
  /** Removes a result file (after an export of a temporary run). */
  clearResultCache?: (operationId: string, dir: QueryResultDir) => Promise<void>;
}


/** The engine name the configuration's validation takes. */
export const breakdownEngine = (type: DbType): BreakdownEngine => (type === 'chdb' ? 'clickhouse' : type);

const isChart = (type: SelectConfig['visualization']['type']) => type !== 'table';

const withoutVisualization = (c: SelectConfig) => ({ metrics: c.metrics, dimensions: c.dimensions, dateRange: c.dateRange });


export class DataTableViewLogic {
  // The newest page read of each view: only its answer is applied.
  private readonly pageRequests = new PageRequests<DataTableViewState>();

  constructor(private readonly deps: DataTableViewDeps) {}

  private patch(state: DataTableViewState, p: Partial<DataTableViewPersistedState>) {
    state.persisted.update((s) => ({ ...s, ...p }));
  }

  private patchClient(state: DataTableViewState, p: Partial<DataTableViewClientState>) {
    state.client.update((s) => ({ ...s, ...p }));
  }

  private aborted(state: DataTableViewState) {
    return state.client.value.abortController?.signal.aborted === true;
  }

  /** A read started by itself (refresh, paging) gets its own controller; one of `execute` keeps the run's. */
  private controllerFor(state: DataTableViewState, signal?: AbortSignal) {
    const current = state.client.value.abortController;
    if (signal || (current && !current.signal.aborted)) return;
    this.patchClient(state, { abortController: new AbortController() });
  }

  private makeDbTable(entity: TableEntity, clientId?: string) {
    return (this.deps.makeDbTable ?? ((e, c) => DbTable.getInstance(e, c)))(entity, clientId);
  }

  /** Ends a run as aborted: nothing shown changes, the view is idle again. */
  private endAborted(state: DataTableViewState): { status: RunStatus } {
    this.patchClient(state, { loading: false, loadingQueryCacheBatch: false });
    this.patch(state, { executionState: 'none' });
    return { status: 'abort' };
  }

  private endError(state: DataTableViewState, error: VeltraneError): { status: RunStatus } {
    this.patchClient(state, { loading: false, loadingQueryCacheBatch: false });
    this.patch(state, { executionState: 'error', error });
    return { status: 'error' };
  }

  /** The configuration's broken rules, all at once, or nothing. */
  private validate(state: DataTableViewState): string | undefined {
    const type = state.client.value.entity?.db.type ?? state.client.value.conn?.db.type;
    if (!type) return undefined;
    const r = validateSelectConfig(state.persisted.value.selectConfig, breakdownEngine(type));
    return r.ok ? undefined : r.error;
  }

  /**
   * A database failure: a lost connection retries once it is back; the user's
   * cancel ends the run idle, not as an error without a message.
   */
  handleDbError(state: DataTableViewState, error: DbError | { code: string; message: string }): { status: RunStatus } {
    this.patchClient(state, { loading: false, loadingQueryCacheBatch: false });
    if (error.code === 'connection_lost') this.patchClient(state, { retryAfterReconnect: true });
    if (error.message === cancelledText) {
      this.patch(state, { error: undefined, executionState: 'none' });
      return { status: 'abort' };
    }
    const code = error.code === 'error' ? 'other' : error.code;
    this.patch(state, { executionState: 'error', error: { message: error.message, code } });
    return { status: 'error' };
  }

  async ensureConnected(state: DataTableViewState): Promise<Result<null, { code: 'userAborted' | 'error'; message: string }>> {
    const { conn, entity, clientId } = state.client.value;
    const db = entity?.db ?? conn?.db;
    if (!db) return err({ code: 'error', message: 'Please select an entity first' });
    if (db.isConnected(clientId)) return ok(null);
    const r = await this.deps.connectDb(db, clientId);
    if (r === undefined) return ok(null);
    return err(r.type === 'userAborted' ? { code: 'userAborted', message: '' } : { code: 'error', message: r.message });
  }

  /** Connects when needed and builds the table object of the view's entity. */
  async initilializeDbTable(state: DataTableViewState): Promise<Result<DbTable, { code: string; message: string }>> {
    const connected = await this.ensureConnected(state);
    if (!connected.ok) return connected;
    const { entity, clientId } = state.client.value;
    if (!entity) return err({ code: 'error', message: 'Please select an entity first' });
    const made = await this.makeDbTable(entity, clientId);
    if (!made.ok) {
      if (entity.isSessionDb && made.error.code === 'table_not_found') {
        const name = (entity as { tableName?: string }).tableName ?? entity.identifier;
        return err({
          code: 'table_not_found',
          message: `Query result / dataframe not found: ${name}\nTry rerunning the notebook block that creates the query result / dataframe. For query results, ensure that the query returns data.`
        });
      }
      return err(made.error);
    }
    this.patchClient(state, { dbTable: made.data });
    this.patch(state, { allColumns: made.data.allColumns, identifierColumns: made.data.identifierColumns });
    return ok(made.data);
  }

  private async preprocessed(args: DataTableRunArgs, config: SelectConfig): Promise<VeltraneResult<AppliedSelectConfig>> {
    return (args.preprocessSelectConfig ?? defaultSelectConfigHook)(config);
  }

  /** Applied filters, with their values through the preprocessor, go to the table object. */
  async applyFilters(args: DataTableRunArgs, filters = args.state.persisted.value.filters): Promise<Result<null, string>> {
    const applied = await appliedFilters(filters, args.preprocessFilterValue);
    if (!applied.ok) return applied;
    args.state.client.value.dbTable?.applyFilters(applied.data);
    return ok(null);
  }

  /** Sort, configuration and filters of the persisted state onto the table object. */
  private async applyToTable(args: DataTableRunArgs): Promise<Result<null, string>> {
    const { state } = args;
    const table = state.client.value.dbTable;
    if (!table) return ok(null);
    table.sortBy(state.persisted.value.sortBy ?? undefined);
    const config = await this.preprocessed(args, state.persisted.value.selectConfig);
    if (!config.ok) return err(config.error.message);
    table.applySelectConfig(config.data);
    return this.applyFilters(args);
  }


  async fetchPage(
    args: DataTableRunArgs,
    opts: { dontRequireQueryRerun?: boolean; signal?: AbortSignal } = {}
  ): Promise<{ status: RunStatus }> {
    const { state } = args;
    this.controllerFor(state, opts.signal);
    const invalid = this.validate(state);
    if (invalid !== undefined) return this.endError(state, { message: invalid });

    // A newer read of this view owns its state: this one's answer is dropped.
    const isLatest = this.pageRequests.start(state);
    const stale = () => !isLatest();
    this.patchClient(state, { firstRunInitiated: true, loading: true });
    if (this.aborted(state)) return this.endAborted(state);
    this.patch(state, { error: undefined, executionState: 'running' });

    try {
      const p = state.persisted.value;
      const c = state.client.value;
      const cached = p.queryCacheInfo;
      if (opts.dontRequireQueryRerun && p.persistResultsConfig.persist && cached?.operationId && c.loadedQueryCacheData) {
        const r = await this.readFromQueryCache(args);
        if (stale()) return { status: 'abort' };
        if (!r.ok) {
          this.patchClient(state, { loadingQueryCacheBatch: false });
          if (r.error === cancelledText) {
            this.patch(state, { error: undefined });
            return this.endAborted(state);
          }
          return this.endError(state, { message: r.error });
        }
        this.onAllResultsAvailable(args);
      } else {
        const status = await this.queryDatabase(args, stale);
        if (status) return status;
      }
      if (stale()) return { status: 'abort' };
      if (this.aborted(state)) return this.endAborted(state);
      this.patchClient(state, { loading: false });
      this.patch(state, { executionState: 'success' });
      return { status: 'success' };
    } catch (e) {
      if (stale()) return { status: 'abort' };
      console.error(e);
      crashReporter.captureException(e);
      return this.endError(state, { message: errorText(e) });
    }
  }

  /** The page from the database; returns an ending when the run ends early. */
  private async queryDatabase(args: DataTableRunArgs, stale: () => boolean): Promise<{ status: RunStatus } | undefined> {
    const { state } = args;
    if (!state.client.value.dbTable) {
      const made = await this.initilializeDbTable(state);
      if (stale()) return { status: 'abort' };
      if (!made.ok) {
        if (made.error.code === 'userAborted') return this.endAborted(state);
        return this.handleDbError(state, made.error);
      }
      const config = await this.preprocessed(args, state.persisted.value.selectConfig);
      if (!config.ok) return this.endError(state, config.error);
      made.data.sortBy(state.persisted.value.sortBy ?? undefined);
      made.data.applySelectConfig(config.data);
      this.patchClient(state, { page: 1 });
      const filtered = await this.applyFilters(args);
      if (!filtered.ok) return this.endError(state, { message: filtered.error });
    }
    if (this.aborted(state)) return this.endAborted(state);
    const table = state.client.value.dbTable!;
    this.patchClient(state, { loadingQueryCacheBatch: false });
    const operationId = uuidv4();
    this.patch(state, { runningQueryOperationId: operationId });
    const persistResultsConfig = state.persisted.value.persistResultsConfig;
    const page = await table.fetchPageWithChangesMarked({
      page: state.client.value.page,
      persistResultsConfig,
      operationId,
      onAllResultsAvailable: () => {
        if (!stale()) this.onAllResultsAvailable(args);
      }
    });
    if (stale()) return { status: 'abort' };
    if (!page.ok) return this.handleDbError(state, page.error);
    if (this.aborted(state)) return this.endAborted(state);

    if (persistResultsConfig.persist) {
      const p = page.data;
      const conn = state.client.value.conn;
      this.patch(state, {
        queryCacheInfo: {
          operationId: p.operationId,
          allResultsAvailable: p.rowsTo - p.rowsFrom >= p.totalQueryRows,
          sourceDb: { connId: table.db.connId, isSessionDb: conn?.isSessionDb ?? table.entity.isSessionDb },
          columns: p.columns,
          totalRows: p.totalQueryRows
        }
      });
      this.patchClient(state, {
        queryCacheDbTable: undefined,
        loadedQueryCacheData: { rows: p.rows.map((r) => r.values as (string | null)[]), rowsFrom: p.rowsFrom, rowsTo: p.rowsTo }
      });
      // Read back through the result-file reader, so this page is shaped like every later one.
      const r = await this.readFromQueryCache(args);
      if (stale()) return { status: 'abort' };
      if (!r.ok) return this.endError(state, { message: r.error });
      return undefined;
    }

    const countId = uuidv4();
    this.patch(state, { runningQueryOperationId: countId });
    const count = await table.fetchTotalRowCount({ operationId: countId });
    if (stale()) return { status: 'abort' };
    if (!count.ok) return this.handleDbError(state, count.error);
    const p = page.data;
    this.patchClient(state, {
      resultsToShow: {
        totalRows: count.data,
        columns: p.columns,
        rows: p.rows,
        showingRowsFrom: p.showingRowsFrom,
        showingRowsTo: p.showingRowsTo,
        operationId: p.operationId,
        newRows: p.newRows
      }
    });
    return undefined;
  }

  private async readFromQueryCache(args: DataTableRunArgs): Promise<Result<null, string>> {
    const { state } = args;
    const info = state.persisted.value.queryCacheInfo!;
    const client = state.client.value;
    const source = { connId: info.sourceDb.connId, type: (client.entity?.db.type ?? client.conn!.db.type) as DbType };
    const operationId = uuidv4();
    this.patch(state, { runningQueryOperationId: operationId });
    const loaded = client.loadedQueryCacheData ?? { rows: [], rowsFrom: 0, rowsTo: 0 };
    const makeCache = this.deps.makeQueryCacheDbTable;
    const r = await fetchFromQueryCache({
      dbTable: client.queryCacheDbTable,
      sourceDbInfo: source,
      page: client.page,
      queryResult: {
        ...loaded,
        allResultsAvailable: info.allResultsAvailable,
        operationId: info.operationId,
        columns: info.columns.map(logicalColumnToColumn),
        totalRows: info.totalRows
      },
      refetchBatch: false,
      makeDbTable: () =>
        makeCache
          ? makeCache({ ...source, operationId: info.operationId, columns: info.columns, dir: args.dir })
          : Promise.resolve(err('Result files cannot be read here')),
      queryOperationId: operationId,
      dir: args.dir,
      resultsPerPage: client.rowsPerPage
    });
    if (!r.ok) return r;
    const a = r.data;
    const table = client.dbTable;
    const rows: DbTableRow[] = a.rowsShown.map((values) => ({ values }));
    this.patchClient(state, {
      ...(a.newDbTable ? { queryCacheDbTable: a.newDbTable } : {}),
      loadedQueryCacheData: a.queryResult,
      loadingQueryCacheBatch: a.loadingBatch,
      resultsToShow: {
        totalRows: info.totalRows,
        columns: info.columns,
        rows: table ? table.markChangesOnRows(rows, info.columns) : rows,
        showingRowsFrom: a.showingRowsFrom,
        showingRowsTo: a.showingRowsTo,
        operationId: info.operationId,
        newRows: table?.newRows ?? []
      }
    });
    return ok(null);
  }

  /** The whole result file is written: a screen waiting for a batch reads it now. */
  onAllResultsAvailable(args: DataTableRunArgs & { onAllResultsAvailable?: () => void }) {
    const { state } = args;
    const info = state.persisted.value.queryCacheInfo;
    if (!info || info.allResultsAvailable) {
      args.onAllResultsAvailable?.();
      return;
    }
    this.patch(state, { queryCacheInfo: { ...info, allResultsAvailable: true } });
    args.onAllResultsAvailable?.();
    if (state.client.value.loadingQueryCacheBatch && !this.aborted(state)) void this.fetchPage(args, { dontRequireQueryRerun: true });
  }

  /** A full run: connect, apply filters and configuration, re-read the columns, fetch page 1. */
  async execute(args: DataTableRunArgs & { refresh?: boolean; onAllResultsAvailable?: () => void }): Promise<{ status: RunStatus }> {
    const { state } = args;
    const controller = new AbortController();
    this.patchClient(state, { abortController: controller });
    const connected = await this.ensureConnected(state);
    if (!connected.ok) {
      if (connected.error.code === 'userAborted') return this.endAborted(state);
      return this.endError(state, { message: connected.error.message });
    }
    if (args.refresh) return this.refresh(args, controller.signal);
    const applied = await this.applyToTable(args);
    if (!applied.ok) return this.endError(state, { message: applied.error });
    this.patchClient(state, { page: 1 });
    const table = state.client.value.dbTable;
    if (table) {
      const r = await table.reInit();
      if (!r.ok) return this.endError(state, { message: r.error.message });
      this.patch(state, { allColumns: table.allColumns, identifierColumns: table.identifierColumns });
    }
    return this.fetchPage(args, { signal: controller.signal });
  }

  /** Back to the default view of the entity; the table object is built anew. */
  async refresh(args: DataTableRunArgs, signal?: AbortSignal): Promise<{ status: RunStatus }> {
    const { state } = args;
    const had = state.client.value.dbTable !== undefined;
    this.patch(state, { sortBy: undefined, filters: [], selectConfig: defaultSelectConfig() });
    this.patchClient(state, { dbTable: undefined, page: 1, rowsPerPage: rowsPerPageByVisualizationType('table') });
    if (!had) return this.endAborted(state);
    return this.fetchPage(args, { signal });
  }

  /** Runs when the workspace marked the view stale (after a refresh or commit) and it is shown again. */
  async doInvalidation(args: DataTableRunArgs): Promise<void> {
    const { state } = args;
    if (!state.client.value.invalidateOnNextFocus) return;
    this.patchClient(state, { invalidateOnNextFocus: false });
    if (!state.client.value.firstRunInitiated) return;
    await this.fetchPage(args);
    const c = state.client.value;
    if (c.resultsToShow.rows.length === 0 && c.page !== 1) {
      this.patchClient(state, { page: 1 });
      await this.fetchPage(args);
    }
  }

  /** Moves to a page (never before the first) without reading it. */
  setPage(state: DataTableViewState, page: number) {
    this.patchClient(state, { page: Math.max(1, page) });
  }

  increasePage(state: DataTableViewState) {
    this.setPage(state, state.client.value.page + 1);
  }

  decreasePage(state: DataTableViewState) {
    this.setPage(state, state.client.value.page - 1);
  }

  previousResultsPage(args: DataTableRunArgs) {
    this.decreasePage(args.state);
    return this.fetchPage(args, { dontRequireQueryRerun: true });
  }

  nextResultsPage(args: DataTableRunArgs) {
    this.increasePage(args.state);
    return this.fetchPage(args, { dontRequireQueryRerun: true });
  }

  /** The user's sort from a column header: stored, applied and the page read again. */
  sortBy(args: DataTableRunArgs, sort: SortByDef | undefined) {
    this.patch(args.state, { sortBy: sort });
    args.state.client.value.dbTable?.sortBy(sort);
    return this.fetchPage(args);
  }

  /**
   * The query builder's new filters and configuration. Says whether the data
   * must be fetched again: a chart-only change (bar to line) keeps the rows.
   */
  async applyQueryBuilderChanges(
    args: DataTableRunArgs,
    filters: Filter[],
    selectConfig: SelectConfig
  ): Promise<{ refetchData: boolean }> {
    const { state } = args;
    let refetchData = false;
    const before = state.persisted.value;
    if (!deepEqual(before.filters, filters)) {
      this.patch(state, { filters });
      const r = await this.applyFilters(args, filters);
      if (!r.ok) {
        this.patch(state, { executionState: 'error', error: { message: r.error } });
        return { refetchData: false };
      }
      refetchData = true;
    }
    if (!deepEqual(before.selectConfig, selectConfig)) {
      const oldType = before.selectConfig.visualization.type;
      const newType = selectConfig.visualization.type;
      this.patchClient(state, { rowsPerPage: rowsPerPageByVisualizationType(newType) });
      if (
        !deepEqual(withoutVisualization(before.selectConfig), withoutVisualization(selectConfig)) ||
        (isChart(oldType) && !isChart(newType)) ||
        chartRowLimit[oldType] !== chartRowLimit[newType]
      ) {
        refetchData = true;
        this.patch(state, { sortBy: undefined });
        state.client.value.dbTable?.sortBy(undefined);
      }
      let config = selectConfig;
      let applied = await this.preprocessed(args, config);
      if (!applied.ok) {
        // A date-range input that no longer exists: the range goes, the rest stays.
        config = { ...config, dateRange: { type: 'none', compareTo: { type: 'none' } } };
        applied = await this.preprocessed(args, config);
      }
      this.patch(state, { selectConfig: config });
      if (applied.ok) state.client.value.dbTable?.applySelectConfig(applied.data);
      this.patchClient(state, { page: 1 });
    }
    if (refetchData) this.patchClient(state, { page: 1 });
    return { refetchData };
  }

  /** The query of the current page, composed but not run. */
  async getSqlQueryPreview(args: DataTableRunArgs): Promise<
    Result<{ query: string; bindValues: string[]; dbType: DbType }, { code: string; message: string }>
  > {
    const { state } = args;
    let table = state.client.value.dbTable;
    if (!table) {
      const made = await this.initilializeDbTable(state);
      if (!made.ok) return made;
      table = made.data;
    }
    const applied = await this.applyToTable(args);
    if (!applied.ok) return err({ code: 'error', message: applied.error });
    const q = await table.buildQuery({ persistResultsConfig: state.persisted.value.persistResultsConfig, page: state.client.value.page });
    if (!q.ok) return err({ code: 'error', message: q.error });
    return ok({ query: q.data.query, bindValues: q.data.bindValues, dbType: table.db.type });
  }

  async cancelExecution(state: DataTableViewState) {
    this.patch(state, { executionState: 'none' });
    state.client.value.abortController?.abort();
    const id = state.persisted.value.runningQueryOperationId;
    if (id) await this.deps.commands.cancelDbOperation({ operationId: id });
  }

  /** The result to a file or the clipboard; without a result file, a run of up to `limit` rows makes one. */
  async exportResults(args: {
    state: DataTableViewState;
    options: { limit?: number } & Record<string, unknown>;
    filePath?: string;
    mode: 'file' | 'clipboard';
    sourceConnectionExists?: (connId: string) => boolean;
  }): Promise<VeltraneResult<unknown>> {
    const { state } = args;
    const exporter = this.deps.exporter;
    if (!exporter) return err({ message: 'Export is not available in this build' });
    const info = state.persisted.value.queryCacheInfo;
    const dbType = (state.client.value.entity?.db.type ?? state.client.value.conn?.db.type) as DbType;
    const byPosition = (columns: LogicalColumn[]) => columns.map((c, i) => ({ ...c, mappedName: String(i) }));
    if (info) {
      if (args.sourceConnectionExists && !args.sourceConnectionExists(info.sourceDb.connId))
        return err({ message: 'Source connection not found.' });
      return exporter({
        dbType,
        operationId: info.operationId,
        columns: byPosition(info.columns),
        totalRows: info.totalRows,
        filePath: args.filePath ?? '',
        options: args.options,
        mode: args.mode,
        dir: 'Persistent'
      });
    }
    const limit = args.options.limit;
    if (limit === undefined) {
      crashReporter.captureMessage('Export without a row limit');
      return err({ message: 'Limit must be defined.' });
    }
    const table = state.client.value.dbTable;
    if (!table) return err({ message: 'Please refresh the data table.' });
    // Stored like every run's id, so that cancelling the view cancels the export's query.
    const operationId = uuidv4();
    this.patch(state, { runningQueryOperationId: operationId });
    // The whole result must be in the file before it is exported; a failure later in the query ends the wait too.
    let settle!: (failure?: { message: string }) => void;
    const allAvailable = new Promise<{ message: string } | undefined>((resolve) => (settle = resolve));
    const page = await table.fetchPageWithChangesMarked({
      page: 1,
      persistResultsConfig: { persist: true, limit },
      operationId,
      onAllResultsAvailable: () => settle(),
      onResultsFailed: (e) => settle(e)
    });
    try {
      if (!page.ok) return err({ message: page.error.message });
      const failure = await allAvailable;
      if (failure) return err({ message: failure.message });
      return await exporter({
        dbType,
        operationId: page.data.operationId,
        columns: byPosition(page.data.columns),
        totalRows: page.data.totalQueryRows,
        filePath: args.filePath ?? '',
        options: args.options,
        mode: args.mode,
        dir: 'Persistent'
      });
    } finally {
      await this.deps.clearResultCache?.(page.ok ? page.data.operationId : operationId, 'Persistent').catch(() => {});
    }
  }

  /** The shown rows' marks of pending edits again (after a commit or discard elsewhere). */
  remarkChanges(state: DataTableViewState) {
    const table = state.client.value.dbTable;
    if (!table) return;
    this.patchClient(state, {
      resultsToShow: {
        ...state.client.value.resultsToShow,
        rows: table.markChangesOnRows(state.client.value.resultsToShow.rows, state.client.value.resultsToShow.columns),
        newRows: table.newRows
      }
    });
  }

  /** Copies another state's values into this one (an accepted proposal) and applies them. */
  async replaceState(args: DataTableRunArgs, next: DataTableViewState) {
    args.state.persisted.set({ ...next.persisted.value });
    args.state.client.set({ ...next.client.value });
    await this.applyToTable(args);
  }

  /** After a restore: the shown rows come from the result file the saved state names. */
  initFromQueryCache(args: DataTableRunArgs) {
    if (!args.state.persisted.value.queryCacheInfo?.operationId) return Promise.resolve({ status: 'abort' as RunStatus });
    this.patchClient(args.state, { loadedQueryCacheData: { rows: [], rowsFrom: 0, rowsTo: 0 } });
    return this.fetchPage(args, { dontRequireQueryRerun: true });
  }
}
