// The command client: the front end's only road to the native commands.
// It names the camelCase arguments the commands expect, shapes every answer
// into a result record and maps the native error texts the screens react to.
// Relies on the platform module for invoke/listen/emit; holds no state.
import { emit, invoke, listen, once, osFacts, type UnlistenFn } from '$lib/platform';
import { writeClipboardText, readClipboardText } from '$lib/platform/clipboard';
import { readAppDataTextFile, removeAppDataFile, writeAppDataTextFile } from '$lib/platform/app-files';
import { appVersion } from '$lib/platform/app-info';
import { createAppDb, type AppDb } from './app-db';
import { sqliteLiteral } from '$lib/models/db/clients/escapers';
import { crashReporter } from './crash-reporting';
import { backendResultToResult, isPlainObject, toVeltraneResult, unwrapDbResultData, uuidv4 } from './helpers';
import { genericErrorText, handleConnectError, handleDbError, handleNativeCommandError } from './native-errors';
import type {
  CompletionInfo,
  ConnectionPasswords,
  DbConnectDetailsCreate,
  DbConnectDetailsLoad,
  DbConnectDetailsWithId,
  QueryHistoryEntry,
  QueryResult,
  QueryResultDir,
  QueryResultInternal,
  SavedConnection,
  ShellMessage,
  WorkspaceRow
} from './native-types';
import {
  err,
  ok,
  type BackendResult,
  type DbError,
  type DbResult,
  type PasswordRequiredError,
  type Result,
  type VeltraneError,
  type VeltraneResult
} from './result';
import { showToast } from './toasts';

/** The SQL dialects the worker's formatter and completion take. */
export type Dialect =
  | 'generic'
  | 'mysql'
  | 'postgresql'
  | 'postgres'
  | 'hive'
  | 'sqlite'
  | 'snowflake'
  | 'redshift'
  | 'mssql'
  | 'clickhouse'
  | 'bigquery'
  | 'ansi'
  | 'duckdb';

type Args = Record<string, unknown>;

/** A worker-library request: tagged by `type`, its members in snake case. */
export type PythonWorkerRequestData = {
  type:
    | 'GetSqlJinjaSqlTemplateParams'
    | 'CompileSqlJinjaTemplate'
    | 'CompileNormalJinjaTemplate'
    | 'CreateDocumentInputVariable'
    | 'CreateQueryResultVariable'
    | 'SetNoneQueryResultVariable'
    | 'SetEnvironmentVariables'
    | 'CheckPythonPackageVersionCompatibility'
    | 'ClearLiteRuntimeState'
    | 'ListSessionQueryResults'
    | 'FormatCode';
  [member: string]: unknown;
};
type BindValues = (string | null)[];

const duplicateNameError = 'UNIQUE constraint failed: connections.name, connections.workspace_id';
// Ids that become file names must stay plain file names.
const plainFileId = /^[A-Za-z0-9_-]+$/;

/** How a query's result is kept: not at all, in the cache folder, or persistently. */
export type PersistMode = 'none' | 'cache' | 'persistent';

/** A column of a cached result: the file column is named by position. */
export interface CachedColumn {
  name: string;
  mappedName: string;
  type: string | null;
}

/** Identifier quoting of the SQL builder that reads cached results. */
export interface CacheBuilder {
  quoteIdentifier(name: string): string;
}

/** What template rendering needs of the target database. */
export interface TemplateTarget {
  quoteIdentifier(name: string): string;
  /** The engine's literal for a value; a failure ends the rendering. */
  escapeLiteral(value: string | number): Result<string> | Promise<Result<string>>;
  /** The cast-from-text wrapping of a value type. */
  castTemplate(valueType: string): { before: string; after: string };
  /** The engine's maximum or minimum expression of a date type. */
  extremeValue(valueType: 'date' | 'timestamp' | 'timestampTz', which: 'max' | 'min'): string;
  trueLiteral: string;
  falseLiteral: string;
}

interface TemplateParam {
  type: 'bind' | 'ident';
  value: string | number | boolean;
  value_type?: string;
}

export interface EventMetadata {
  machineId: string;
  buildVersion: string;
  buildArch: string;
  systemType: string;
  systemVersion: string;
}

export function splitDetails(details: DbConnectDetailsLoad) {
  const { name, type, ...rest } = details;
  return { name, type, extraData: JSON.stringify(rest) };
}

function connectionRowError(e: DbError, name: string): string {
  return e.message === duplicateNameError
    ? `A connection with name ${name} already exists in this workspace. Please choose a different name.`
    : e.message;
}

function parseExtraData(row: Record<string, string | null>): DbConnectDetailsLoad | undefined {
  try {
    const extra = JSON.parse(row.extra_data ?? '');
    if (typeof extra !== 'object' || extra === null || Array.isArray(extra)) return undefined;
    return { ...extra, type: row.type_, name: row.name } as DbConnectDetailsLoad;
  } catch {
    return undefined;
  }
}

const secretMembers = ['password', 'sslpassword', 'ssh_password', 'ssh_private_key_passphrase'] as const;

/** A keychain entry: the JSON of the four secrets, or the bare password. */
export function parseKeychainSecrets(text: string): ConnectionPasswords {
  let value: unknown = text;
  try {
    value = JSON.parse(text);
  } catch {
    // Not JSON: the text itself is the password.
  }
  if (isPlainObject(value)) {
    if (secretMembers.every((k) => value[k] === undefined || value[k] === null || typeof value[k] === 'string')) {
      const out: ConnectionPasswords = {};
      for (const k of secretMembers) if (typeof value[k] === 'string') out[k] = value[k] as string;
      return out;
    }
  }
  return { password: text };
}

function fromNativeSecrets(v: Record<string, string | null> | null): ConnectionPasswords {
  const out: ConnectionPasswords = {};
  for (const k of secretMembers) if (typeof v?.[k] === 'string') out[k] = v[k] as string;
  return out;
}

function previewPath(fileId: string) {
  return `data-previews/${fileId}.json`;
}

function fileError(message: string, e: unknown): VeltraneError {
  const text = e instanceof Error ? e.message : typeof e === 'string' ? e : String(e);
  return { message, detail: [text] };
}

export class NativeCommands {
  readonly appDb: AppDb;

  constructor(appDb?: AppDb) {
    this.appDb = appDb ?? createAppDb(this);
  }

  /** One invocation as a Result with a text error. */
  async invokeResult<T>(name: string, args: Args = {}): Promise<Result<T>> {
    try {
      return ok((await invoke<T>(name, args)) as T);
    } catch (e) {
      return err(handleNativeCommandError(e));
    }
  }

  private async invokeDb<T>(name: string, args: Args): Promise<DbResult<T>> {
    try {
      return ok(await invoke<T>(name, args));
    } catch (e) {
      return err(handleDbError(e));
    }
  }

  private async invokeVeltrane<T>(name: string, args: Args): Promise<VeltraneResult<T>> {
    return toVeltraneResult(await this.invokeResult<T>(name, args));
  }

  // ---- Connections and their rows in app.db ----

  private async saveConnection(
    args: { details: DbConnectDetailsCreate; connId?: string; operationId: string },
    row: (saved: DbConnectDetailsWithId) => string
  ): Promise<Result<DbConnectDetailsWithId>> {
    let saved: DbConnectDetailsWithId;
    try {
      saved = await invoke<DbConnectDetailsWithId>('create_or_update_connection', {
        details: args.details,
        connId: args.connId,
        operationId: args.operationId
      });
    } catch (e) {
      return err(handleNativeCommandError(e, 'An unexpected error occurred.'));
    }
    const written = await this.appDb.executeInTransaction([row(saved)]);
    if (!written.ok) return err(connectionRowError(written.error, saved.details.name));
    return ok(saved);
  }

  async createNewConnection(args: {
    details: DbConnectDetailsCreate;
    workspaceId: string;
    operationId: string;
    connId?: string;
  }): Promise<Result<DbConnectDetailsWithId>> {
    let createdId: string | undefined;
    const result = await this.saveConnection(args, (saved) => {
      createdId = saved.connId;
      const { name, type, extraData } = splitDetails(saved.details);
      return (
        'INSERT INTO connections (conn_id, name, type_, extra_data, workspace_id) VALUES (' +
        [saved.connId, name, type, extraData, args.workspaceId].map((v) => sqliteLiteral(v)).join(', ') +
        ')'
      );
    });
    // The native side already stored the secrets and kept the test client open;
    // without a row both would be orphaned.
    if (!result.ok && createdId !== undefined) {
      const removed = await this.deleteKeyringPassword(`db:${createdId}`);
      if (!removed.ok) console.warn('Could not remove the secrets of an unsaved connection', removed.error);
      await this.disconnect({ connId: createdId });
    }
    return result;
  }

  editConnection(args: {
    details: DbConnectDetailsCreate;
    connId: string;
    operationId: string;
  }): Promise<Result<DbConnectDetailsWithId>> {
    return this.saveConnection(args, (saved) => {
      const { name, type, extraData } = splitDetails(saved.details);
      return (
        `UPDATE connections SET name = ${sqliteLiteral(name)}, type_ = ${sqliteLiteral(type)}, ` +
        `extra_data = ${sqliteLiteral(extraData)} WHERE conn_id = ${sqliteLiteral(args.connId)}`
      );
    });
  }

  async listSavedConnections(appDb: AppDb = this.appDb): Promise<DbResult<SavedConnection[]>> {
    const r = await appDb.selectAsObjects('SELECT * FROM connections');
    if (!r.ok) return r;
    const list: SavedConnection[] = [];
    for (const row of r.data.rows) {
      const details = parseExtraData(row);
      if (!details) return err({ code: 'other', message: 'Failed to parse connection details' });
      list.push({ connId: row.conn_id as string, details, workspaceId: row.workspace_id });
    }
    return ok(list);
  }

  listSavedConnectionsLegacy(): Promise<DbConnectDetailsWithId[]> {
    return invoke('list_saved_connections_legacy');
  }

  async getConnectionDetails(connId: string, appDb: AppDb = this.appDb): Promise<Result<DbConnectDetailsLoad>> {
    const r = await appDb.selectAsObjects('SELECT name, type_, extra_data FROM connections WHERE conn_id = ?', [
      connId
    ]);
    if (!r.ok) return err(r.error.message);
    const row = r.data.rows[0];
    if (!row) return err(`Connection ${connId} not found`);
    const details = parseExtraData(row);
    return details ? ok(details) : err('Failed to parse connection details');
  }

  async loadSavedConnection(
    args: { connId: string; dbType: string; namedCollectionsXml?: string },
    appDb: AppDb = this.appDb,
    opts: { clientId?: string } = {}
  ): Promise<Result<null, PasswordRequiredError | string>> {
    const details = await this.getConnectionDetails(args.connId, appDb);
    if (!details.ok) return details;
    try {
      await invoke('connect', {
        connId: args.connId,
        dbType: args.dbType,
        namedCollectionsXml: args.dbType === 'chdb' ? args.namedCollectionsXml : undefined,
        operationId: uuidv4(),
        details: details.data,
        clientId: opts.clientId
      });
      return ok(null);
    } catch (e) {
      return err(handleConnectError(e));
    }
  }

  async loadSavedConnectionWithPassword(
    args: {
      connId: string;
      dbType: string;
      password?: string;
      sslpassword?: string;
      sshPassword?: string;
      sshPrivateKeyPassphrase?: string;
    },
    appDb: AppDb = this.appDb,
    opts: { clientId?: string } = {}
  ): Promise<Result<null>> {
    const details = await this.getConnectionDetails(args.connId, appDb);
    if (!details.ok) return details;
    const r = await this.invokeResult<null>('connect_with_password', {
      ...args,
      operationId: uuidv4(),
      details: details.data,
      clientId: opts.clientId
    });
    return r.ok ? ok(null) : r;
  }

  /**
   * Deletes the rows first and only then the native side's clients and
   * secrets: a connection whose rows could not go stays usable.
   */
  async deleteSavedConnection(
    args: { connId: string },
    appDb: AppDb = this.appDb
  ): Promise<Result<null, { message: string; rowsKept: boolean }>> {
    const id = sqliteLiteral(args.connId);
    const rows = await appDb.executeInTransaction([
      `DELETE FROM query_history WHERE conn_id = ${id}`,
      `DELETE FROM connections WHERE conn_id = ${id}`
    ]);
    if (!rows.ok) return err({ message: `Could not delete the connection: ${rows.error.message}`, rowsKept: true });
    const r = await this.invokeResult<null>('delete_saved_connection', { connId: args.connId });
    return r.ok ? ok(null) : err({ message: r.error, rowsKept: false });
  }

  async getConnectionPasswords(args: { connId: string; isConnected: boolean }): Promise<Result<ConnectionPasswords>> {
    if (args.isConnected) {
      const live = await this.invokeResult<Record<string, string | null>>('get_connection_passwords', args);
      if (live.ok) return ok(fromNativeSecrets(live.data));
    }
    const stored = await this.loadKeyringPassword(`db:${args.connId}`);
    return stored.ok ? ok(parseKeychainSecrets(stored.data)) : stored;
  }

  async getLoadedConnectionPasswords(args: {
    connId: string;
    isConnected: boolean;
  }): Promise<{ password?: string; sslpassword?: string }> {
    if (!args.isConnected) return {};
    const live = await this.invokeResult<Record<string, string | null>>('get_connection_passwords', args);
    if (!live.ok) return {};
    const { password, sslpassword } = fromNativeSecrets(live.data);
    return { password, sslpassword };
  }

  connectInMemory(args: { type: string; connId: string; jupyterSessionId?: string | null }): Promise<DbResult<null>> {
    return this.invokeDb('connect_in_memory', {
      dbType: args.type,
      connId: args.connId,
      jupyterSessionId: args.jupyterSessionId,
      operationId: uuidv4()
    });
  }

  async disconnect(args: { connId: string; clientId?: string }): Promise<{ ok: boolean }> {
    const r = await this.invokeResult('disconnect', args);
    if (!r.ok) console.error('Disconnect failed', r.error);
    return { ok: r.ok };
  }

  /** Escapes for the session of `clientId` (the default client without one): its sql_mode decides. */
  mysqlRealEscapeString(args: { rawString: string; connId: string; clientId?: string }): Promise<DbResult<string>> {
    return this.invokeDb('mysql_escape_string', args);
  }

  // ---- Queries and cached results ----

  executeBatch(args: { query: string; connId: string; dbType?: string; clientId?: string }): Promise<DbResult<null>> {
    return this.invokeDb('execute_batch', { ...args, operationId: uuidv4() });
  }

  selectAsObjects(args: {
    connId: string;
    query: string;
    bindValues: BindValues;
    dbType?: string;
    operationId: string;
    clientId?: string;
  }): Promise<DbResult<QueryResultInternal>> {
    return this.invokeDb('select_internal', args);
  }

  /**
   * Resolves with the first page as soon as its event arrives; the result
   * file is complete only once `onAllResultsAvailable` is called. A failure
   * after the first page goes to `onResultsFailed`.
   */
  async selectAsLists(args: {
    connId: string;
    query: string;
    bindValues: BindValues;
    operationId: string;
    persist: PersistMode;
    dbType?: string;
    clientId?: string;
    onAllResultsAvailable?: () => void;
    onResultsFailed?: (error: DbError) => void;
    noPreparedStatements?: boolean;
  }): Promise<DbResult<QueryResult>> {
    if (args.bindValues.length > 0 && args.noPreparedStatements) {
      throw new Error('Bind values cannot be sent without prepared statements');
    }
    let resolveFirst!: (r: DbResult<QueryResult>) => void;
    const first = new Promise<DbResult<QueryResult>>((r) => (resolveFirst = r));
    let gotFirstPage = false;
    // Registered before the command runs, so the one result event cannot be missed.
    const unlisten = await once<QueryResult>(args.operationId, (e) => {
      gotFirstPage = true;
      resolveFirst(ok(e.payload));
    });
    invoke('select', {
      connId: args.connId,
      query: args.query,
      bindValues: args.bindValues,
      operationId: args.operationId,
      dbType: args.dbType,
      clientId: args.clientId,
      noPreparedStatements: args.noPreparedStatements ?? false,
      persist: args.persist !== 'none',
      dir: args.persist === 'persistent' ? 'Persistent' : 'Cache'
    }).then(
      () => {
        if (gotFirstPage) args.onAllResultsAvailable?.();
      },
      (e) => {
        const error = handleDbError(e);
        if (gotFirstPage) {
          args.onResultsFailed?.(error);
        } else {
          unlisten();
          resolveFirst(err(error));
        }
      }
    );
    return first;
  }

  async cancelDbOperation(args: { operationId: string }): Promise<void> {
    await this.invokeResult('cancel_db_operation', args);
  }

  async clearResultCache(operationId: string, dir: QueryResultDir): Promise<void> {
    await invoke('clear_result_cache', { operationId, dir });
  }

  getSqlCompletionInfo(args: {
    query: string;
    cursorLine: number;
    cursorColumn: number;
    dialect: Dialect;
  }): Promise<CompletionInfo> {
    return invoke('get_sql_completion_info', args);
  }

  /**
   * The select list that reads a cached result back under its source column
   * names. `cacheTypeCast` converts a text column back to its type for
   * engines other than DuckDB (DuckDB's casts come from the worker).
   */
  async formatQueryCacheColumns(args: {
    dbType: string;
    columns: CachedColumn[];
    builder: CacheBuilder;
    cacheTypeCast?: (expression: string, column: CachedColumn) => string;
    noAlias?: boolean;
    noTypeCast?: boolean;
  }): Promise<Result<string[], DbError>> {
    const { columns, builder } = args;
    if (columns.length === 0) return ok([]);
    const alias = (expr: string, c: CachedColumn) =>
      args.noAlias ? expr : `${expr} AS ${builder.quoteIdentifier(c.name)}`;
    if (args.dbType === 'duckdb') {
      const casts = await this.invokeResult<string[]>('get_duckdb_query_cache_type_casts', {
        columns: columns.map((c) => ({ mapped_name: builder.quoteIdentifier(c.mappedName), type: c.type }))
      });
      if (!casts.ok) return err({ code: 'other', message: casts.error });
      return ok(columns.map((c, i) => alias(casts.data[i], c)));
    }
    return ok(
      columns.map((c) => {
        const mapped = builder.quoteIdentifier(c.mappedName);
        const expr = args.noTypeCast || !args.cacheTypeCast ? mapped : args.cacheTypeCast(mapped, c);
        return alias(expr, c);
      })
    );
  }

  async saveDataPreview(args: { fileId: string; rows: unknown[][] }): Promise<VeltraneResult<null>> {
    if (!plainFileId.test(args.fileId)) return err(fileError('Failed to save data preview', 'Invalid file id'));
    try {
      await writeAppDataTextFile(previewPath(args.fileId), JSON.stringify(args.rows));
      return ok(null);
    } catch (e) {
      return err(fileError('Failed to save data preview', e));
    }
  }

  async readDataPreview(args: {
    fileId: string;
  }): Promise<VeltraneResult<{ rows: { values: (string | null | undefined)[] }[] }>> {
    const failed = (e: unknown) => err(fileError('Failed to read data preview', e));
    if (!plainFileId.test(args.fileId)) return failed('Invalid file id');
    try {
      const parsed: unknown = JSON.parse(await readAppDataTextFile(previewPath(args.fileId)));
      const valid =
        Array.isArray(parsed) &&
        parsed.every((r) => Array.isArray(r) && r.every((v) => v === null || v === undefined || typeof v === 'string'));
      if (!valid) return failed('The file does not hold a list of rows');
      return ok({ rows: (parsed as (string | null)[][]).map((values) => ({ values })) });
    } catch (e) {
      return failed(e);
    }
  }

  async deleteDataPreview(args: { fileId: string }): Promise<VeltraneResult<null>> {
    if (!plainFileId.test(args.fileId)) return err(fileError('Failed to delete data preview', 'Invalid file id'));
    try {
      await removeAppDataFile(previewPath(args.fileId));
      return ok(null);
    } catch (e) {
      return err(fileError('Failed to delete data preview', e));
    }
  }

  private async appDbWrite(statements: string[]): Promise<VeltraneResult<null>> {
    const r = await this.appDb.executeInTransaction(statements);
    return r.ok ? ok(null) : err({ message: r.error.message });
  }

  addQueryHistoryEntry(args: {
    connId: string;
    query: string;
    finishedAt: number;
    successful: boolean;
  }): Promise<VeltraneResult<null>> {
    const values = [uuidv4(), args.connId, args.query, args.finishedAt, args.successful];
    return this.appDbWrite([
      `INSERT INTO query_history (id, conn_id, query, finished_at, successful) VALUES (${values.map((v) => sqliteLiteral(v)).join(', ')})`
    ]);
  }

  async readQueryHistory(args: { workspaceId: string }): Promise<VeltraneResult<QueryHistoryEntry[]>> {
    const r = await this.appDb.selectAsObjects(
      'SELECT query_history.* FROM query_history WHERE conn_id IN ' +
        '(SELECT conn_id FROM connections WHERE workspace_id = ?) ORDER BY finished_at DESC',
      [args.workspaceId]
    );
    const rows = unwrapDbResultData(r);
    if (!rows.ok) return err({ message: rows.error.message });
    return ok(
      rows.data.map((row) => ({
        id: row.id as string,
        connId: row.conn_id as string,
        query: row.query ?? '',
        finishedAt: Number(row.finished_at),
        successful: row.successful === '1'
      }))
    );
  }

  async listWorkspaces(): Promise<VeltraneResult<WorkspaceRow[]>> {
    const rows = unwrapDbResultData(await this.appDb.selectAsObjects('SELECT id, name FROM workspaces'));
    if (!rows.ok) return err({ message: rows.error.message });
    return ok(rows.data.map((row) => ({ id: row.id as string, name: row.name ?? '' })));
  }

  async createWorkspace(name: string): Promise<VeltraneResult<WorkspaceRow>> {
    const id = uuidv4();
    const r = await this.appDbWrite([
      `INSERT INTO workspaces (id, name) VALUES (${sqliteLiteral(id)}, ${sqliteLiteral(name)})`
    ]);
    return r.ok ? ok({ id, name }) : r;
  }

  deleteWorkspace(workspaceId: string): Promise<VeltraneResult<null>> {
    return this.appDbWrite([`DELETE FROM workspaces WHERE id = ${sqliteLiteral(workspaceId)}`]);
  }

  // ---- Notebook kernels and the Python worker ----

  startDocumentRuntime(args: {
    sessionId: string;
    customPythonInterpreter?: { path: string; version: string };
    /** The interpreter to start; by default the custom one's path, else "python". */
    pythonInterpreterPath?: string;
  }): Promise<VeltraneResult<null>> {
    return this.invokeVeltrane('jupyter_start_kernel', {
      sessionId: args.sessionId,
      customPythonInterpreter: args.customPythonInterpreter,
      pythonInterpreterPath: args.pythonInterpreterPath ?? args.customPythonInterpreter?.path ?? 'python'
    });
  }

  async stopDocumentRuntime(args: { sessionId: string }): Promise<VeltraneResult<null>> {
    // Emitted first so a waiting execution is released before the kernel goes.
    await emit(`document_stop_runtime:${args.sessionId}`).catch(() => {});
    return this.invokeVeltrane('jupyter_stop_kernel', { sessionId: args.sessionId, msgId: uuidv4() });
  }

  executeDocumentCode(args: { sessionId: string; msgId: string; code: string }): Promise<ShellMessage | null> {
    return invoke('jupyter_execute_code', args);
  }

  async cancelDocumentCodeExecution(args: { sessionId: string; msgId: string }): Promise<VeltraneResult<unknown>> {
    await emit(`document_cancel_execution:${args.sessionId}:${args.msgId}`).catch(() => {});
    return this.invokeVeltrane('jupyter_cancel_code_execution', args);
  }

  private async shellContent(
    name: string,
    args: Args,
    expectedType: string,
    invalidText: string
  ): Promise<VeltraneResult<unknown>> {
    const r = await this.invokeVeltrane<ShellMessage | null>(name, { ...args, msgId: uuidv4() });
    if (!r.ok) return r;
    const shell = r.data?.Shell;
    if (!shell || shell.type !== expectedType) return err({ message: invalidText });
    return ok(shell.content);
  }

  kernelInfo(args: { sessionId: string }): Promise<VeltraneResult<unknown>> {
    return this.shellContent('jupyter_kernel_info', args, 'KernelInfo', 'Kernel info response is not a valid shell response');
  }

  jupyterCompletion(args: { sessionId: string; code: string; cursorPos: number }): Promise<VeltraneResult<unknown>> {
    return this.shellContent('jupyter_completion', args, 'Complete', 'Completion response is not a valid shell response');
  }

  async listenToDocumentMessages(args: {
    sessionId: string;
    onMessage: (message: VeltraneResult<unknown>) => void;
  }): Promise<{ unlisten: UnlistenFn }> {
    const unlisten = await listen<BackendResult<unknown>>(`document_session:${args.sessionId}`, (e) =>
      args.onMessage(backendResultToResult(e.payload))
    );
    return { unlisten };
  }

  async listenToDocumentHeartbeats(args: { sessionId: string; onHeartbeat: () => void }): Promise<{ unlisten: UnlistenFn }> {
    const unlisten = await listen(`document_session_heartbeat:${args.sessionId}`, () => args.onHeartbeat());
    return { unlisten };
  }

  runPythonScript(args: { interpreterPath: string; command: string }): Promise<string[]> {
    return invoke('run_python_script', { pythonInterpreterPath: args.interpreterPath, command: args.command });
  }

  async runPythonM(args: {
    interpreterPath: string;
    commandArgs: string[];
    onStdout: (line: string) => void;
    onStderr: (line: string) => void;
  }): Promise<{ exitCode: number }> {
    const operationId = uuidv4();
    const stopOut = await listen<string>(`run_python_m_stdout:${operationId}`, (e) => args.onStdout(e.payload));
    const stopErr = await listen<string>(`run_python_m_stderr:${operationId}`, (e) => args.onStderr(e.payload));
    try {
      const exitCode = await invoke<number>('run_python_m', {
        pythonInterpreterPath: args.interpreterPath,
        commandArgs: args.commandArgs,
        operationId
      });
      return { exitCode };
    } finally {
      stopOut();
      stopErr();
    }
  }

  runPythonMSync(args: {
    interpreterPath: string;
    commandArgs: string[];
  }): Promise<{ stdout: string[]; stderr: string[]; exit_code: number }> {
    return invoke('run_python_m_sync', { pythonInterpreterPath: args.interpreterPath, commandArgs: args.commandArgs });
  }

  /** A worker-library request through python_lib_command. */
  private pythonRequest<T>(
    requestData: PythonWorkerRequestData,
    opts: { jupyterSessionId?: string | null; passGlobals?: boolean } = {}
  ): Promise<Result<T>> {
    return this.invokeResult<T>('python_lib_command', {
      maybeJupyterSessionId: opts.jupyterSessionId ?? null,
      requestData,
      jupyterPassGlobals: opts.passGlobals
    });
  }

  private templateRequest<T>(type: PythonWorkerRequestData['type'], jupyterSessionId: string | null | undefined, members: Args) {
    const withKernel = !!jupyterSessionId;
    return this.pythonRequest<T>(
      { type, ...members, include_globals: withKernel },
      { jupyterSessionId, passGlobals: withKernel }
    );
  }

  async renderJinjaSqlTemplate(args: {
    jupyterSessionId?: string | null;
    template: string;
    db: TemplateTarget;
    notebookSessionId: string;
  }): Promise<Result<{ processedQuery: string; bindParams: [] }>> {
    const { db } = args;
    const base = { template: args.template, notebook_session_id: args.notebookSessionId };
    const found = await this.templateRequest<{ params: TemplateParam[] }>(
      'GetSqlJinjaSqlTemplateParams',
      args.jupyterSessionId,
      base
    );
    if (!found.ok) return found;
    const identifiers: { original_value: unknown; escaped_value: string }[] = [];
    const rest: Args[] = [];
    for (const p of found.data.params) {
      if (p.type === 'ident') {
        identifiers.push({ original_value: p.value, escaped_value: db.quoteIdentifier(String(p.value)) });
        continue;
      }
      if (typeof p.value === 'boolean') continue;
      const valueType = p.value_type ?? 'text';
      let escaped: string;
      const isDate = valueType === 'date' || valueType === 'timestamp' || valueType === 'timestampTz';
      if (isDate && (p.value === 'infinity' || p.value === '-infinity')) {
        escaped = db.extremeValue(valueType, p.value === 'infinity' ? 'max' : 'min');
      } else {
        const lit = await db.escapeLiteral(p.value);
        if (!lit.ok) return lit;
        escaped = lit.data;
      }
      rest.push({ ...db.castTemplate(valueType), escaped_value: escaped, original_value: p.value });
    }
    const boolCast = db.castTemplate('boolean');
    const compiled = await this.templateRequest<{ query: string }>('CompileSqlJinjaTemplate', args.jupyterSessionId, {
      ...base,
      param_style: 'raw',
      escaped_identifiers: identifiers,
      escaped_bind_params: {
        true: { ...boolCast, escaped_value: db.trueLiteral, original_value: 'True' },
        false: { ...boolCast, escaped_value: db.falseLiteral, original_value: 'False' },
        rest
      }
    });
    if (!compiled.ok) return compiled;
    return ok({ processedQuery: compiled.data.query, bindParams: [] });
  }

  async renderNormalJinjaTemplate(args: {
    jupyterSessionId?: string | null;
    template: string;
    notebookSessionId: string;
  }): Promise<Result<string>> {
    const r = await this.templateRequest<{ rendered_template: string }>(
      'CompileNormalJinjaTemplate',
      args.jupyterSessionId,
      { template: args.template, notebook_session_id: args.notebookSessionId }
    );
    return r.ok ? ok(r.data.rendered_template) : r;
  }

  private async withGlobals(type: PythonWorkerRequestData['type'], jupyterSessionId: string | null | undefined, members: Args) {
    const r = await this.pythonRequest<unknown>(
      { type, ...members },
      { jupyterSessionId, passGlobals: !!jupyterSessionId }
    );
    return r.ok ? ok(null) : r;
  }

  provideDocumentInputInRuntime(args: {
    jupyterSessionId?: string | null;
    notebookSessionId: string;
    inputName: string;
    inputNameToReplace?: string;
    inputValue: unknown;
  }): Promise<Result<null>> {
    return this.withGlobals('CreateDocumentInputVariable', args.jupyterSessionId, {
      notebook_session_id: args.notebookSessionId,
      input_name: args.inputName,
      input_name_to_replace: args.inputNameToReplace,
      input_value: args.inputValue
    });
  }

  provideQueryResultInRuntime(args: { jupyterSessionId?: string | null; requestData: Args }): Promise<Result<null>> {
    return this.withGlobals('CreateQueryResultVariable', args.jupyterSessionId, args.requestData);
  }

  setNoneQueryResultInRuntime(args: { jupyterSessionId?: string | null; requestData: Args }): Promise<Result<null>> {
    return this.withGlobals('SetNoneQueryResultVariable', args.jupyterSessionId, args.requestData);
  }

  async provideEnvironmentVariablesInRuntime(args: {
    jupyterSessionId?: string | null;
    requestData: Args;
  }): Promise<Result<null>> {
    const r = await this.pythonRequest(
      { type: 'SetEnvironmentVariables', ...args.requestData },
      { jupyterSessionId: args.jupyterSessionId }
    );
    return r.ok ? ok(null) : r;
  }

  async listSessionQueryResults(args: { jupyterSessionId?: string | null; notebookSessionId: string }) {
    const r = await this.pythonRequest<{ query_results: unknown[] }>(
      { type: 'ListSessionQueryResults', notebook_session_id: args.notebookSessionId },
      { jupyterSessionId: args.jupyterSessionId }
    );
    return r.ok ? ok(r.data.query_results) : r;
  }

  async checkPythonPackageVersionCompatibility(args: {
    version_1: string;
    version_2: string;
  }): Promise<Result<boolean>> {
    return this.pythonRequest<boolean>({ type: 'CheckPythonPackageVersionCompatibility', ...args });
  }

  async formatCode(args: { language: 'python' | 'sql'; code: string; dialect?: Dialect }): Promise<Result<string>> {
    const r = await this.pythonRequest<{ formatted_code: string }>({ type: 'FormatCode', ...args });
    if (r.ok) return ok(r.data.formatted_code.trim());
    // An empty error means the code needs no change.
    return r.error === '' ? ok(args.code) : r;
  }

  async clearLiteRuntimeState(args: { notebookSessionId: string }): Promise<Result<null>> {
    const r = await this.pythonRequest({ type: 'ClearLiteRuntimeState', notebook_session_id: args.notebookSessionId });
    return r.ok ? ok(null) : r;
  }

  // ---- Imports, files, secrets and the rest ----

  async runEtl(args: { etlConfig: unknown }): Promise<VeltraneResult<null>> {
    try {
      await invoke('run_etl', { etlConfig: args.etlConfig });
      return ok(null);
    } catch (e) {
      crashReporter.withScope((scope, reporter) => {
        scope.setContext('data', { rejection: e });
        reporter.captureMessage('ETL sync failed to start');
      });
      return err({ message: handleNativeCommandError(e) });
    }
  }

  cancelEtlRun(args: { etlRunId: string }): Promise<VeltraneResult<null>> {
    return this.invokeVeltrane('cancel_etl_run', args);
  }

  runEtlCheck(args: { etlConfig: unknown }): Promise<string[]> {
    return invoke('run_etl_check', args);
  }

  runEtlDiscover(args: { etlConfig: unknown }): Promise<string[]> {
    return invoke('run_etl_discover', args);
  }

  async checkDocker(): Promise<void> {
    await invoke('check_docker');
  }

  async dockerKill(args: { containerIds: string[] }): Promise<void> {
    await invoke('docker_kill', args);
  }

  async setNamedCollections(args: { connId: string; clientId?: string; namedCollectionsXml: string }): Promise<void> {
    await invoke('set_named_collections', args);
  }

  loadKeyringPassword(id: string): Promise<Result<string>> {
    return this.invokeResult<string>('load_keyring_password', { id });
  }

  // The three below report native failures: a secret that was not written
  // or a file that was not removed must not look done.
  async setKeyringPassword(id: string, password: string): Promise<Result<null>> {
    const r = await this.invokeResult('set_keyring_password', { id, password });
    return r.ok ? ok(null) : r;
  }

  async deleteKeyringPassword(id: string): Promise<Result<null>> {
    const r = await this.invokeResult('delete_keyring_password', { id });
    return r.ok ? ok(null) : r;
  }

  async removeFile(path: string): Promise<Result<null>> {
    const r = await this.invokeResult('remove_file', { path });
    return r.ok ? ok(null) : r;
  }

  async writeLocalFile(args: { path: string; contents: string; append?: boolean }): Promise<Result<null>> {
    const r = await this.invokeResult('write_local_file', { ...args, append: args.append ?? false });
    return r.ok ? ok(null) : r;
  }

  getMachineUid(): Promise<string> {
    return invoke('get_machine_uid');
  }

  async getEventMetadata(): Promise<EventMetadata> {
    const [machineId, buildVersion] = await Promise.all([this.getMachineUid(), appVersion()]);
    const os = osFacts();
    return {
      machineId,
      buildVersion,
      buildArch: String(os.arch ?? ''),
      systemType: String(os.type ?? ''),
      systemVersion: String(os.version ?? '')
    };
  }

  async writeTextToClipboard(
    text: string,
    opts: { successTitle?: string; successDetail?: string; duration?: number } = {}
  ): Promise<void> {
    try {
      await writeClipboardText(text);
      showToast('success', opts.successTitle ?? 'Copied to clipboard', {
        description: opts.successDetail,
        duration: opts.duration ?? 4000
      });
    } catch (e) {
      console.error(e);
      showToast('error', 'Failed to copy to clipboard');
    }
  }

  readTextFromClipboard(): Promise<string> {
    return readClipboardText();
  }
}

export type Commands = Pick<NativeCommands, keyof NativeCommands>;

export { genericErrorText };
