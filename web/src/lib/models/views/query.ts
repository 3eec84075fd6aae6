// A query view's run: execute through the connection's `select`, the first
// page from the result event, later pages, sorts and filters from the result
// file, cancellation, errors and the history entry. The SQL console and the
// notebook's SQL blocks both run through the one `QueryViewLogic`.
import { columnToLogicalColumn } from '$lib/models/db/clients/clients';
import {
  dbTypes,
  defaultSelectConfig,
  isDefaultSelectConfig,
  selectConfigSchema,
  type AppliedSelectConfig,
  type DbType,
  type Filter,
  type LogicalColumn,
  type SelectConfig
} from '@veltrane/shared';
import { defaultPreprocessSelectConfig, type DateRangeInputBlock } from '$lib/models/select-config';
import { RESULTS_PER_PAGE, type SortByDef } from '$lib/models/db/select-config-sql';
import type { Commands, Dialect } from '../commands';
import { dialectForDbType } from '../editor/sql-completion';
import { gettableWritable, type GettableWritable } from '../gettable-stores';
import { isPlainObject, uuidv4 } from '../helpers';
import type { ColumnInfo, QueryResultDir } from '../native-types';
import { err, isVeltraneError, ok, type DbError, type Result, type VeltraneError, type VeltraneResult } from '../result';
import { executionStates, fail, isFilter, isSortByDef, type Parse } from './data-table/data-table-state';
import type { DbTable } from '../db/db-table';
import { fetchFromQueryCache, type LoadedBatch, type SourceDbInfo } from '../db/fetch-from-query-cache';
import type { Database } from '../db/db';
import type { Cell, ConnectDb, QueryDatabase } from '../db/query-database';
import { PageRequests } from '../db/page-requests';
import { resultFileTable } from '../db/result-file-table';
import { cancelledText } from '../native-errors';

export type ExecutionState = 'none' | 'queued' | 'running' | 'success' | 'error';

export interface PersistedQueryState {
  executionState: ExecutionState;
  query: string;
  sortByDef?: SortByDef | null;
  operationId: string;
  columns: ColumnInfo[];
  totalRows: number;
  allResultsAvailable: boolean;
  error?: VeltraneError;
  filters: Filter[];
  selectConfig: SelectConfig;
  noDataReturned?: { queryFinishedAt: string };
  resultDbType?: DbType;
  runningQueryOperationId?: string;
  collapsed: boolean;
}

export interface QueryConnection {
  db: QueryDatabase;
  allEntitiesStore?: unknown;
  isSessionDb: boolean;
}

export interface ResultsToShow {
  rows: Cell[][];
  columns: LogicalColumn[];
  page: number;
  showingRowsFrom: number;
  showingRowsTo: number;
}

export interface QueryViewClientState {
  conn?: QueryConnection;
  clientId?: string;
  loadedResult: LoadedBatch;
  resultsToShow: ResultsToShow;
  dbTable?: DbTable;
  loadingBatch: boolean;
  readyForChart: boolean;
  scrollTop: number;
  editorData?: unknown;
  /** The inline assistant input's content while it is hidden (its document). */
  aiInputValue?: unknown;
  aiInputVisible: boolean;
}

export interface QueryViewState {
  persisted: GettableWritable<PersistedQueryState>;
  client: GettableWritable<QueryViewClientState>;
}

/** The pair as the `Query` screen gets it: it writes into the stores but never swaps them. */
export type ReadableQueryViewState = Readonly<QueryViewState>;

export type PreprocessQuery = (
  query: string,
  db: QueryDatabase
) => Promise<Result<{ processedQuery: string; bindParams: string[] }, string>>;
export type PreprocessSelectConfig = (config: SelectConfig) => VeltraneResult<AppliedSelectConfig> | Promise<VeltraneResult<AppliedSelectConfig>>;
export type PreprocessFilterValue = (value: string) => Result<string, string> | Promise<Result<string, string>>;

export interface QueryHistoryEntryInput {
  query: string;
  successful: boolean;
  finishedAt: number;
  connId: string;
}
/** Where finished runs are recorded (the console's query history). */
export interface QueryHistorySink {
  add(entry: QueryHistoryEntryInput): unknown;
}

export type PersistType = 'cache' | 'persistent';
export type RunStatus = 'success' | 'error' | 'abort';

/** What an export of a result file needs to know. */
export interface ExportRequest {
  dbType: DbType;
  operationId: string;
  columns: LogicalColumn[];
  totalRows: number;
  filePath: string;
  options: unknown;
  mode: 'file' | 'clipboard';
  dir: QueryResultDir;
}

/** Writes a result file out (CSV, JSON, Markdown) to a file or the clipboard. */
export type ResultExporter = (request: ExportRequest) => Promise<VeltraneResult<unknown>>;

export const pleaseSelectADatabase = 'Please select a database';

/** An export asked for before any result: an error record the export menu shows like its own. */
export interface ExportStartError extends VeltraneError {
  type: 'error';
}
const nothingToExport: ExportStartError = { type: 'error', message: 'Please run a query first.' };
export const unexpectedRunError = 'An unexpected error occurred. Please try again.';

export const dirFor = (persist: PersistType): QueryResultDir => (persist === 'persistent' ? 'Persistent' : 'Cache');

export function defaultQueryState(): PersistedQueryState {
  return {
    executionState: 'none',
    query: '',
    operationId: '',
    columns: [],
    totalRows: 0,
    allResultsAvailable: true,
    filters: [],
    selectConfig: defaultSelectConfig(),
    collapsed: false
  };
}

const isColumnInfo = (v: unknown) =>
  isPlainObject(v) &&
  typeof v.name === 'string' &&
  (v.type === undefined || v.type === null || typeof v.type === 'string') &&
  (v.oid === undefined || v.oid === null || typeof v.oid === 'number') &&
  (v.is_binary === undefined || typeof v.is_binary === 'boolean');

/**
 * Reads a notebook block's saved query state: members an older save lacks get
 * their initial values; a member of the wrong shape refuses the whole state.
 */
export const persistedQueryStateSchema = {
  safeParse(v: unknown): Parse<PersistedQueryState> {
    if (!isPlainObject(v)) return fail('query state must be an object');
    const base = defaultQueryState();
    const optionalText = (k: string) => v[k] === undefined || typeof v[k] === 'string';
    if (!executionStates.includes(v.executionState as string)) return fail('executionState is invalid');
    if (typeof v.query !== 'string') return fail('query is invalid');
    if (typeof v.operationId !== 'string') return fail('operationId is invalid');
    if (!Array.isArray(v.columns) || !v.columns.every(isColumnInfo)) return fail('columns are invalid');
    if (v.sortByDef !== undefined && v.sortByDef !== null && !isSortByDef(v.sortByDef)) return fail('sortByDef is invalid');
    if (v.totalRows !== undefined && !(Number.isInteger(v.totalRows) && (v.totalRows as number) >= 0)) return fail('totalRows is invalid');
    if (v.allResultsAvailable !== undefined && typeof v.allResultsAvailable !== 'boolean') return fail('allResultsAvailable is invalid');
    if (v.error !== undefined && !isVeltraneError(v.error)) return fail('error is invalid');
    const filters = v.filters ?? base.filters;
    if (!Array.isArray(filters) || !filters.every(isFilter)) return fail('filters are invalid');
    const config = selectConfigSchema.safeParse(v.selectConfig ?? base.selectConfig);
    if (!config.success) return fail(`selectConfig: ${config.error}`);
    const noData = v.noDataReturned;
    if (noData !== undefined && !(isPlainObject(noData) && typeof noData.queryFinishedAt === 'string')) return fail('noDataReturned is invalid');
    if (v.resultDbType !== undefined && !dbTypes.includes(v.resultDbType as DbType)) return fail('resultDbType is invalid');
    if (!optionalText('runningQueryOperationId')) return fail('runningQueryOperationId is invalid');
    if (v.collapsed !== undefined && typeof v.collapsed !== 'boolean') return fail('collapsed is invalid');
    return {
      success: true,
      data: {
        ...(v as unknown as PersistedQueryState),
        totalRows: (v.totalRows as number | undefined) ?? base.totalRows,
        allResultsAvailable: (v.allResultsAvailable as boolean | undefined) ?? base.allResultsAvailable,
        filters: filters as Filter[],
        selectConfig: config.data,
        collapsed: (v.collapsed as boolean | undefined) ?? base.collapsed
      }
    };
  }
};

const emptyBatch = (): LoadedBatch => ({ rows: [], rowsFrom: 0, rowsTo: 0 });
const defaultResultsToShow = (): ResultsToShow => ({ rows: [], columns: [], page: 1, showingRowsFrom: 0, showingRowsTo: 0 });

export function makeDefaultQueryViewState(args: { conn?: QueryConnection; query?: string }): QueryViewState {
  return {
    persisted: gettableWritable({ ...defaultQueryState(), query: args.query ?? '' }),
    client: gettableWritable<QueryViewClientState>({
      conn: args.conn,
      loadedResult: emptyBatch(),
      resultsToShow: defaultResultsToShow(),
      loadingBatch: false,
      readyForChart: false,
      scrollTop: 0,
      aiInputVisible: false
    })
  };
}

/**
 * The default preprocessing of a select configuration, for views that bring
 * no hook of their own; `inputs` are the date inputs a date range may match.
 */
export const defaultSelectConfigHook = (
  c: SelectConfig,
  inputs: readonly DateRangeInputBlock[] | 'not allowed' = 'not allowed'
): VeltraneResult<AppliedSelectConfig> => {
  const r = defaultPreprocessSelectConfig(c, undefined, inputs);
  return r.ok ? r : err({ message: r.error });
};

/** The applied filters in order, each non-empty value through the hook; the hook's error ends the list. */
export async function appliedFilters(filters: Filter[], hook?: PreprocessFilterValue): Promise<Result<Filter[], string>> {
  const applied: Filter[] = [];
  for (const f of filters) {
    if (!f.applied) continue;
    if (hook && f.value !== undefined && f.value !== null && f.value !== '') {
      const v = await hook(f.value);
      if (!v.ok) return v;
      applied.push({ ...f, value: v.data });
    } else applied.push(f);
  }
  return ok(applied);
}

/** The dialect the formatter gets for an engine. */
export const formatDialect = (type: DbType | undefined): Dialect => (type === undefined ? 'ansi' : dialectForDbType(type));

export function formatQuery(commands: Pick<Commands, 'formatCode'>, query: string, type: DbType | undefined) {
  return commands.formatCode({ language: 'sql', code: query, dialect: formatDialect(type) });
}

export interface QueryViewDeps {
  commands: Pick<Commands, 'cancelDbOperation'>;
  /** The embedded DuckDB that reads result files. */
  embeddedDuckdb: () => Database;
  connectDb: ConnectDb;
  exporter: ResultExporter;
  loadingDelayMs?: number;
}

interface PageContext {
  state: QueryViewState;
  preprocessSelectConfig?: PreprocessSelectConfig;
  preprocessFilterValue?: PreprocessFilterValue;
  dir: QueryResultDir;
}

export class QueryViewLogic {
  // The newest page request of each view: only its answer is applied.
  private readonly pageRequests = new PageRequests<QueryViewState>();

  constructor(private readonly deps: QueryViewDeps) {}

  async ensureConnection(state: QueryViewState): Promise<Result<QueryConnection, { code: string; message: string }>> {
    const { conn, clientId } = state.client.value;
    if (!conn) return err({ code: 'error', message: pleaseSelectADatabase });
    if (conn.db.isConnected(clientId)) return ok(conn);
    const r = await this.deps.connectDb(conn.db, clientId);
    if (r === undefined) return ok(conn);
    return err(r.type === 'userAborted' ? { code: 'userAborted', message: '' } : { code: 'error', message: r.message });
  }

  private patch(state: QueryViewState, p: Partial<PersistedQueryState>) {
    state.persisted.update((s) => ({ ...s, ...p }));
  }

  private patchClient(state: QueryViewState, p: Partial<QueryViewClientState>) {
    state.client.update((s) => ({ ...s, ...p }));
  }

  private clearResult(state: QueryViewState) {
    this.patchClient(state, { loadedResult: emptyBatch(), resultsToShow: defaultResultsToShow(), loadingBatch: false });
    this.patch(state, { totalRows: 0, error: undefined, allResultsAvailable: true });
  }


  async execute(args: {
    state: QueryViewState;
    preprocessSelectConfig?: PreprocessSelectConfig;
    preprocessFilterValue?: PreprocessFilterValue;
    preprocessQuery?: PreprocessQuery;
    queryHistoryStore?: QueryHistorySink;
    persistType: PersistType;
    onAllResultsAvailable?: () => void;
  }): Promise<{ status: RunStatus }> {
    const { state } = args;
    const dir = dirFor(args.persistType);
    this.patch(state, { error: undefined, sortByDef: undefined, noDataReturned: undefined });
    const query = state.persisted.value.query;
    if (query === '') {
      this.patch(state, { executionState: 'none' });
      return { status: 'abort' };
    }
    if (!isDefaultSelectConfig(state.persisted.value.selectConfig)) this.patch(state, { selectConfig: defaultSelectConfig() });

    const connected = await this.ensureConnection(state);
    if (!connected.ok) {
      if (connected.error.code === 'userAborted') {
        this.patch(state, { executionState: 'none' });
        return { status: 'abort' };
      }
      this.patch(state, { executionState: 'error', error: connected.error });
      return { status: 'error' };
    }
    const { db } = connected.data;

    const previousOperationId = state.persisted.value.operationId;
    const operationId = uuidv4();
    // Page reads of the previous result still in flight become stale.
    this.pageRequests.start(state);
    this.patchClient(state, { loadedResult: emptyBatch(), resultsToShow: defaultResultsToShow(), dbTable: undefined });
    this.patch(state, {
      executionState: 'running',
      operationId,
      columns: [],
      totalRows: 0,
      allResultsAvailable: false,
      error: undefined
    });
    const isCurrent = () => state.persisted.value.operationId === operationId;
    // What the `select` command itself reported after its first page.
    const run = { complete: false, lateError: undefined as DbError | undefined, shown: false, tableFailed: false };
    // A run whose result cannot be read leaves nothing behind: its file goes once the command is done with it.
    let dropFileAtEnd = false;
    const dropFile = () => void db.clearResultCache(operationId, dir).catch(() => {});

    let status: RunStatus;
    try {
      const pre = args.preprocessQuery
        ? await args.preprocessQuery(query, db)
        : ok({ processedQuery: query, bindParams: [] as string[] });
      if (!pre.ok) {
        this.clearResult(state);
        // Nothing ran: the previous file stays the view's, so the next run deletes it.
        this.patch(state, { executionState: 'error', error: { message: pre.error }, operationId: previousOperationId });
        return { status: 'error' };
      }
      const ctx: PageContext = { ...args, dir };
      const onComplete = () => {
        run.complete = true;
        if (dropFileAtEnd) return dropFile();
        if (isCurrent() && run.shown && !state.persisted.value.allResultsAvailable) {
          this.patch(state, { allResultsAvailable: true });
          if (state.client.value.loadingBatch) void this.setPage(state.client.value.resultsToShow.page, ctx, { refetchBatch: true });
        }
        args.onAllResultsAvailable?.();
      };
      const onLateFailure = (e: DbError) => {
        run.lateError = e;
        if (dropFileAtEnd) return dropFile();
        if (isCurrent() && run.shown) this.failLate(state, e);
      };
      const answer = await db.runUserQuery(pre.data.processedQuery, pre.data.bindParams, args.persistType, onComplete, {
        onResultsFailed: onLateFailure,
        operationId,
        clientId: db.type === 'chdb' ? undefined : state.client.value.clientId
      });
      this.patch(state, { resultDbType: db.type });
      if (answer.ok) {
        status = await this.showAnswer(ctx, db, answer.data, run);
        if (status === 'success' && run.lateError) status = this.failLate(state, run.lateError);
      } else {
        this.clearResult(state);
        if (answer.error.message === cancelledText) {
          this.patch(state, { executionState: 'none' });
          status = 'abort';
        } else {
          this.patch(state, { executionState: 'error', error: { ...answer.error } });
          status = 'error';
        }
      }
    } catch (e) {
      console.error(e);
      this.clearResult(state);
      this.patch(state, { executionState: 'error', error: { message: unexpectedRunError } });
      status = 'error';
    }

    if (run.tableFailed) {
      // As when nothing ran: no history, and the previous file stays the view's.
      this.patch(state, { operationId: previousOperationId });
      if (run.complete || run.lateError) dropFile();
      else dropFileAtEnd = true;
      return { status };
    }
    // A cancelled run keeps no error, so it counts as successful.
    args.queryHistoryStore?.add({
      query,
      successful: state.persisted.value.error === undefined,
      finishedAt: Date.now(),
      connId: db.connId
    });
    if (previousOperationId !== '') void db.clearResultCache(previousOperationId, dir).catch(() => {});
    return { status };
  }

  /** The first page arrived: keep the answer, make the table on its file, show page 1. */
  private async showAnswer(
    ctx: PageContext,
    db: QueryDatabase,
    answer: { operationId: string; rows: Cell[][]; columns: ColumnInfo[]; totalRows: number; rowsFrom: number; rowsTo: number },
    run: { complete: boolean; shown: boolean; tableFailed: boolean }
  ): Promise<RunStatus> {
    const { state } = ctx;
    this.patch(state, {
      executionState: 'success',
      operationId: answer.operationId,
      columns: answer.columns,
      totalRows: answer.totalRows,
      // Complete only once the command itself has finished writing the file.
      allResultsAvailable: run.complete
    });
    this.patchClient(state, { loadedResult: { rows: answer.rows, rowsFrom: answer.rowsFrom, rowsTo: answer.rowsTo } });
    if (answer.rows.length === 0 && answer.columns.length === 0) {
      this.patch(state, { noDataReturned: { queryFinishedAt: new Date().toLocaleString() } });
      this.patchClient(state, { dbTable: undefined });
      run.shown = true;
      return 'success';
    }
    const table = await this.makeCacheTable(db.connId, db.type, answer.operationId, answer.columns, ctx.dir);
    if (!table.ok) {
      run.tableFailed = true;
      this.clearResult(state);
      this.patch(state, { executionState: 'error', error: { message: table.error } });
      return 'error';
    }
    this.patchClient(state, {
      dbTable: table.data,
      resultsToShow: {
        ...state.client.value.resultsToShow,
        columns: answer.columns.map((c) => columnToLogicalColumn(c, db.type))
      }
    });
    run.shown = true;
    if (run.complete) this.patch(state, { allResultsAvailable: true });
    await this.setPage(1, ctx);
    return state.persisted.value.executionState === 'error' ? 'error' : 'success';
  }

  private failLate(state: QueryViewState, e: DbError): RunStatus {
    this.pageRequests.start(state);
    this.clearResult(state);
    // The file stays incomplete: nothing of it is readable.
    this.patch(state, { allResultsAvailable: false });
    if (e.message === cancelledText) {
      this.patch(state, { executionState: 'none' });
      return 'abort';
    }
    this.patch(state, { executionState: 'error', error: { ...e } });
    return 'error';
  }

  private makeCacheTable(connId: string, type: DbType, operationId: string, columns: ColumnInfo[], dir: QueryResultDir) {
    return resultFileTable(this.deps.embeddedDuckdb(), { connId, type, operationId, columns, dir });
  }

  async setPage(
    page: number,
    ctx: PageContext,
    options: { refetchBatch?: boolean; disableClearResults?: boolean; refreshRowCount?: boolean } = {},
    fallbackSource?: SourceDbInfo
  ): Promise<void> {
    const { state } = ctx;
    const isLatest = this.pageRequests.start(state);
    this.patchClient(state, { loadingBatch: false });
    const timer = setTimeout(() => {
      if (isLatest()) this.patchClient(state, { loadingBatch: true });
    }, this.deps.loadingDelayMs ?? 200);
    try {
      const conn = state.client.value.conn;
      const source = conn ? { connId: conn.db.connId, type: conn.db.type } : fallbackSource;
      if (!source) {
        this.patchClient(state, { loadingBatch: false });
        this.patch(state, { executionState: 'error', error: { message: pleaseSelectADatabase } });
        return;
      }
      const queryOperationId = uuidv4();
      const persisted = state.persisted.value;
      const client = state.client.value;
      const r = await fetchFromQueryCache({
        dbTable: client.dbTable,
        sourceDbInfo: source,
        page,
        queryResult: {
          ...client.loadedResult,
          operationId: persisted.operationId,
          columns: persisted.columns,
          totalRows: persisted.totalRows,
          allResultsAvailable: persisted.allResultsAvailable
        },
        refetchBatch: options.refetchBatch ?? false,
        makeDbTable: () => this.makeCacheTable(source.connId, source.type, persisted.operationId, persisted.columns, ctx.dir),
        onInitDbTable: (table) => this.prepareTable(table, ctx),
        queryOperationId,
        dir: ctx.dir,
        resultsPerPage: RESULTS_PER_PAGE
      });
      if (!isLatest()) return;
      if (!r.ok) {
        if (!options.disableClearResults) this.clearResult(state);
        this.patchClient(state, { loadingBatch: false });
        this.patch(state, { executionState: 'error', error: { message: r.error } });
        return;
      }
      const a = r.data;
      if (a.newDbTable) this.patchClient(state, { dbTable: a.newDbTable });
      const table = state.client.value.dbTable;
      let columns = state.client.value.resultsToShow.columns;
      if (a.updated.updated && table) {
        this.patchClient(state, { loadedResult: a.queryResult });
        columns = table.hasDefaultColumns
          ? persisted.columns.map((c) => columnToLogicalColumn(c, source.type))
          : a.updated.selectResult.columns.map((c) => columnToLogicalColumn(c, source.type));
        if (options.refreshRowCount) {
          this.patch(state, { runningQueryOperationId: queryOperationId });
          const count = await table.fetchTotalRowCount({ operationId: queryOperationId });
          if (!isLatest()) return;
          if (count.ok) this.patch(state, { totalRows: count.data });
        }
      } else if (columns.length === 0) {
        columns = persisted.columns.map((c) => columnToLogicalColumn(c, source.type));
      }
      this.patchClient(state, {
        loadingBatch: a.loadingBatch,
        resultsToShow: { rows: a.rowsShown, columns, page: a.page, showingRowsFrom: a.showingRowsFrom, showingRowsTo: a.showingRowsTo },
        readyForChart: true
      });
    } finally {
      clearTimeout(timer);
    }
  }

  /** A new table on the result file gets the view's sort, configuration and filters. */
  private async prepareTable(table: DbTable, ctx: PageContext): Promise<Result<null, string>> {
    const persisted = ctx.state.persisted.value;
    table.sortBy(persisted.sortByDef ?? undefined);
    const config = await (ctx.preprocessSelectConfig ?? defaultSelectConfigHook)(persisted.selectConfig);
    if (!config.ok) return err(config.error.message);
    table.applySelectConfig(config.data);
    return this.applyFiltersTo(table, persisted.filters, ctx.preprocessFilterValue);
  }

  private async applyFiltersTo(table: DbTable, filters: Filter[], hook?: PreprocessFilterValue): Promise<Result<null, string>> {
    const applied = await appliedFilters(filters, hook);
    if (!applied.ok) return applied;
    table.applyFilters(applied.data);
    return ok(null);
  }

  applyFilters(filters: Filter[], args: { state: QueryViewState; preprocessFilterValue?: PreprocessFilterValue }) {
    const table = args.state.client.value.dbTable;
    return table ? this.applyFiltersTo(table, filters, args.preprocessFilterValue) : Promise.resolve(ok(null));
  }

  /** The user's sort on the result table: the current page is read again in the new order. */
  sortBy(sort: SortByDef | undefined, ctx: PageContext) {
    this.storeSort(sort, ctx.state);
    return this.setPage(ctx.state.client.value.resultsToShow.page, ctx, { refetchBatch: true });
  }

  /** The sort for the next read of the page, which the view's owner starts. */
  storeSort(sort: SortByDef | undefined, state: ReadableQueryViewState) {
    this.patch(state, { sortByDef: sort });
    state.client.value.dbTable?.sortBy(sort);
  }

  async cancelExecution({ state }: { state: QueryViewState }) {
    const { operationId, runningQueryOperationId } = state.persisted.value;
    if (operationId !== '') await this.deps.commands.cancelDbOperation({ operationId });
    if (runningQueryOperationId && runningQueryOperationId !== operationId) {
      await this.deps.commands.cancelDbOperation({ operationId: runningQueryOperationId });
    }
    this.patch(state, { executionState: 'none' });
  }

  initFromQueryCache(ctx: PageContext & { sourceDbInfo: SourceDbInfo }) {
    if (ctx.state.persisted.value.operationId === '') return Promise.resolve();
    return this.setPage(1, ctx, { refetchBatch: true }, ctx.sourceDbInfo);
  }

  /** The shown result from its file; the file names its columns by position. */
  exportResults(args: { state: QueryViewState; filePath?: string; options: unknown; mode: 'file' | 'clipboard'; dir: QueryResultDir }) {
    const { operationId, columns, totalRows, resultDbType } = args.state.persisted.value;
    if (!resultDbType) return Promise.resolve(err(nothingToExport));
    return this.deps.exporter({
      dbType: resultDbType,
      operationId,
      columns: columns.map((c, i) => columnToLogicalColumn(c, resultDbType, String(i))),
      totalRows,
      filePath: args.filePath ?? '',
      options: args.options,
      mode: args.mode,
      dir: args.dir
    });
  }
}
