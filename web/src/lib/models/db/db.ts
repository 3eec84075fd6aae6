// The front end's object for one database connection: identity and details,
// which of its native clients are connected, batches and selects through the
// native commands with one reconnect after a lost connection, the password
// prompt when the native side asks for a secret, and the engine's escapers,
// SQL builder and catalog queries. It is also a store of its connection state.
import { get, writable, type Readable, type Writable } from 'svelte/store';
import { NamedCollectionManager } from '../chdb/named-collection-manager';
import type { AliasedSource, ExternalSource } from '../external-sources/types';
import { gettableWritable, type GettableWritable } from '../gettable-stores';
import { commands as defaultCommands } from '../platform';
import type { Commands } from '../commands';
import { crashReporter } from '../crash-reporting';
import { uuidv4 } from '../helpers';
import { appDbConnId } from '../app-db';
import { appDirectories as appDirs } from '$lib/platform/app-info';
import type { ConnectionPasswords, DbConnectDetailsCreate, DbConnectDetailsLoad, QueryResult, QueryResultDir } from '../native-types';
import { err, ok, PasswordRequiredError, type DbError, type DbResult, type Result } from '../result';
import { clients, type ClientConfig } from '$lib/models/db/clients/clients';
import { duckdbLiteral } from '$lib/models/db/clients/escapers';
import {
  makeClientCapabilities,
  type ClientCapabilities
} from '$lib/models/db/clients/client-capabilities';
import { mysqlEscapeTextFor } from '$lib/models/sql/mysql-escape';
import { type DbQueries } from '$lib/models/db/clients/catalog-queries';
import { type DbType, type DbVariant, type TypeInfo } from '@veltrane/shared';
import { type LiteralInput } from '$lib/models/pg-format';
import {
  type MakeSqlFuncsParams,
  type SafeSql,
  type SqlBuilderParams,
  type SqlFragment
} from '$lib/models/sql-builder';
import { createEntitiesStore, type EntitiesStore } from '../../components/connections/entities-store';
import { changeTrackerFor, type DbChangeTracker } from './db-change-tracker';
import { showDbPasswordModalAndConnect, showGenericPasswordModal, type PromptSecrets } from './password-prompt';
import type { ConnectDb } from './query-database';

export type Row = Record<string, string | null>;
export type SqlTemplate = (p: SqlBuilderParams) => Promise<DbResult<SafeSql>> | DbResult<SafeSql>;

/** Saved details as the native side returns them, plus the front end's in-memory members. */
export type ConnectionDetails = DbConnectDetailsLoad & {
  in_memory?: boolean;
  jupyter_session_id?: string | null;
  is_session_db?: boolean;
};

export interface DbConnectionInfo {
  connId: string;
  details: ConnectionDetails;
}

export interface DatabaseState {
  defaultClientIsConnected: boolean;
  isConnectedByClientId: Record<string, boolean>;
  selectedSchema: string;
  hasConnectionError: boolean;
}

/** A failed connect; `detail` names the file of a file connection (engines' texts often do not). */
export type ConnectResult = undefined | { type: 'error'; message: string; detail?: string[] } | { type: 'userAborted' };

export interface RunOptions {
  clientId?: string;
}

export interface SelectAsListsOptions extends RunOptions {
  persist?: 'none' | 'cache' | 'persistent';
  onAllResultsAvailable?: () => void;
  onResultsFailed?: (error: DbError) => void;
  operationId?: string;
  noPreparedStatements?: boolean;
}


/** The first page of a select, as its result event carried it. */
export type DbSelectAsListsResult = QueryResult;

/** A user's statement's first page, and whether it already holds every row. */
export interface UserQueryResult {
  operationId: string;
  rows: (string | null)[][];
  columns: QueryResult['columns'];
  totalRows: number;
  rowsFrom: number;
  rowsTo: number;
  /** The text that ran. */
  userQuery: string;
  allResultsAvailable: boolean;
}

export interface DatabaseDeps {
  commands: Commands;
}

const defaultDeps = (): DatabaseDeps => ({ commands: defaultCommands });

const clientKey = (clientId: string | undefined) => clientId ?? '';

export class Database implements Readable<DatabaseState> {
  readonly connId: string;
  readonly type: DbType;
  name: string;
  readonly workspaceId: string;
  info: DbConnectionInfo;
  capabilities: ClientCapabilities;
  defaultSchema: string;
  readonly entitiesStore: EntitiesStore;
  readonly externalSources: Writable<unknown[]> = writable([]);
  protected readonly deps: DatabaseDeps;
  private readonly state: GettableWritable<DatabaseState>;
  // Keyed by client id: a connect for one client never answers with another's outcome.
  private readonly inFlight = new Map<string, Promise<Result<null, PasswordRequiredError | string>>>();
  private readonly refreshHandlers = new Set<() => void>();

  constructor(info: DbConnectionInfo, workspaceId: string, opts: { connected?: boolean; deps?: DatabaseDeps } = {}) {
    this.deps = opts.deps ?? defaultDeps();
    this.connId = info.connId;
    this.type = info.details.type;
    this.name = info.details.name;
    this.workspaceId = workspaceId;
    this.info = info;
    this.capabilities = this.makeCapabilities(info);
    this.defaultSchema = this.capabilities.defaultSchema;
    this.entitiesStore = createEntitiesStore(clients[this.type].supportsCatalogs);
    this.state = gettableWritable<DatabaseState>({
      defaultClientIsConnected: opts.connected ?? false,
      isConnectedByClientId: {},
      selectedSchema: this.defaultSchema,
      hasConnectionError: false
    });
  }

  private makeCapabilities(info: DbConnectionInfo): ClientCapabilities {
    const mysqlEscapeText = this.type === 'mysql' ? mysqlEscapeTextFor(this.deps.commands, info.connId) : undefined;
    return makeClientCapabilities(
      this.type,
      {
        selectAsObjects: (build) => this.selectAsObjects(build),
        executeBatch: (sql, opts) => this.executeBatch(sql, opts)
      },
      info,
      { mysqlEscapeText }
    );
  }

  subscribe: Readable<DatabaseState>['subscribe'] = (run, invalidate) => this.state.subscribe(run, invalidate);
  get value(): DatabaseState {
    return this.state.value;
  }
  setConnectionError(hasConnectionError: boolean) {
    this.state.update((s) => ({ ...s, hasConnectionError }));
  }

  // ---- Engine facilities ----

  get clientConfig(): ClientConfig {
    return clients[this.type];
  }
  get queries(): DbQueries {
    return this.capabilities.queries;
  }
  get sqlBuilder(): SqlBuilderParams {
    return this.capabilities.sqlBuilderParams;
  }
  /** The builder of statements that run on `clientId` (the default client without it). */
  sqlBuilderFor(clientId?: string): SqlBuilderParams {
    return this.capabilities.sqlBuilderParamsFor(this.effectiveClient(clientId));
  }
  get sqlBuilderParamStyle() {
    return this.capabilities.sqlBuilderParams.paramStyle;
  }
  escapeIdentifier(name: string): string {
    return this.capabilities.escapeIdentifier(name);
  }
  /** A literal for a statement that runs on `opts.clientId` (the default client without it). */
  escapeLiteral(value: LiteralInput, castTo?: TypeInfo, opts: RunOptions = {}): Promise<DbResult<string>> {
    return this.capabilities.escapeLiteral(value, castTo, this.effectiveClient(opts.clientId));
  }
  listSchemas() {
    return this.queries.listSchemas();
  }
  get variant(): DbVariant {
    const v = this.info.details.variant;
    return typeof v === 'string' && v !== '' ? (v as DbVariant) : this.type;
  }
  get isChdb() {
    return this.type === 'chdb';
  }
  get isDuckdb() {
    return this.type === 'duckdb';
  }
  get isSessionDb(): boolean {
    return this.info.details.is_session_db === true;
  }
  get hasMultipleCatalogs(): boolean {
    return Object.keys(this.entitiesStore.value?.catalogs ?? {}).length > 1;
  }
  get selectedSchema(): string {
    return this.state.value.selectedSchema;
  }
  setSelectedSchema(schema: string) {
    this.state.update((s) => ({ ...s, selectedSchema: schema }));
  }

  onRefresh(handler: () => void): () => void {
    this.refreshHandlers.add(handler);
    return () => this.refreshHandlers.delete(handler);
  }
  triggerRefresh() {
    for (const h of [...this.refreshHandlers]) h();
  }

  /** Table identifier: bare table for the default schema unless fully qualified. */
  makeSqlQueryTableIdentifier(
    schema: string,
    table: string,
    catalog?: { name: string; include: boolean },
    opts: { fullyQualified?: boolean; doNotEscapeSinglePart?: boolean } = {}
  ): string {
    if (!opts.fullyQualified && !catalog?.include && schema === this.defaultSchema) {
      return opts.doNotEscapeSinglePart ? table : this.escapeIdentifier(table);
    }
    const prefix = catalog?.name !== undefined && catalog.name !== '' ? `${this.escapeIdentifier(catalog.name)}.` : '';
    return `${prefix}${this.escapeIdentifier(schema)}.${this.escapeIdentifier(table)}`;
  }

  // ---- Connection state ----

  private effectiveClient(clientId: string | undefined): string | undefined {
    // chDB connections have one native client.
    return this.type === 'chdb' ? undefined : clientId;
  }

  isConnected(clientId?: string): boolean {
    const id = this.effectiveClient(clientId);
    const s = this.state.value;
    return id === undefined ? s.defaultClientIsConnected : s.isConnectedByClientId[id] === true;
  }
  get defaultClientIsConnected(): boolean {
    return this.state.value.defaultClientIsConnected;
  }

  protected markConnected(clientId: string | undefined, connected: boolean) {
    this.state.update((s) =>
      clientId === undefined
        ? { ...s, defaultClientIsConnected: connected }
        : { ...s, isConnectedByClientId: { ...s.isConnectedByClientId, [clientId]: connected } }
    );
  }

  private async afterConnect(clientId: string | undefined) {
    const step = this.capabilities.afterConnect;
    if (!step) return;
    const r = await step(clientId);
    if (!r.ok) console.error(`After-connect step of ${this.name} failed`, r.error.message);
  }

  /** Opens one client; secrets come from the keychain on the native side. */
  connect(clientId?: string, extra: { namedCollectionsXml?: string } = {}): Promise<Result<null, PasswordRequiredError | string>> {
    const id = this.effectiveClient(clientId);
    if (this.isConnected(id)) return Promise.resolve(ok(null));
    const key = clientKey(id);
    const pending = this.inFlight.get(key);
    if (pending) return pending;
    const attempt = this.openClient(id, extra).finally(() => this.inFlight.delete(key));
    this.inFlight.set(key, attempt);
    return attempt;
  }

  private async openClient(
    clientId: string | undefined,
    extra: { namedCollectionsXml?: string }
  ): Promise<Result<null, PasswordRequiredError | string>> {
    const c = this.deps.commands;
    let r: Result<null, PasswordRequiredError | string>;
    if (this.info.details.in_memory) {
      const m = await c.connectInMemory({ type: this.type, connId: this.connId, jupyterSessionId: this.info.details.jupyter_session_id });
      r = m.ok ? ok(null) : err(m.error.message);
    } else {
      r = await c.loadSavedConnection(
        { connId: this.connId, dbType: this.type, namedCollectionsXml: extra.namedCollectionsXml },
        undefined,
        { clientId }
      );
    }
    if (!r.ok) return r;
    this.markConnected(clientId, true);
    await this.afterConnect(clientId);
    return r;
  }

  async connectWithPassword(secrets: PromptSecrets, clientId?: string): Promise<Result<null>> {
    const id = this.effectiveClient(clientId);
    if (this.isConnected(id)) return ok(null);
    const r = await this.deps.commands.loadSavedConnectionWithPassword(
      { connId: this.connId, dbType: this.type, ...secrets },
      undefined,
      { clientId: id }
    );
    if (!r.ok) return r;
    this.markConnected(id, true);
    await this.afterConnect(id);
    return ok(null);
  }

  async disconnect(clientId?: string): Promise<void> {
    const id = this.effectiveClient(clientId);
    const r = await this.deps.commands.disconnect({ connId: this.connId, clientId: id });
    if (r.ok) this.markConnected(id, false);
  }

  async disconnectAll(): Promise<void> {
    await this.disconnect();
    for (const id of Object.keys(this.state.value.isConnectedByClientId)) await this.disconnect(id);
  }

  /** The named-collections document a chDB connect sends; none for other engines. */
  async namedCollectionsXml(): Promise<string | undefined> {
    return undefined;
  }

  // ---- Secrets ----

  private get flagsSecrets(): boolean {
    const d = this.info.details;
    return [d.has_password, d.has_ssl_password, d.has_ssh_password, d.has_ssh_private_key_passphrase].some((v) => v === true);
  }

  async getConnectionPasswords(): Promise<Result<ConnectionPasswords>> {
    if (!this.flagsSecrets) return ok({});
    return this.deps.commands.getConnectionPasswords({ connId: this.connId, isConnected: this.defaultClientIsConnected });
  }

  getLoadedPasswords(): Promise<{ password?: string; sslpassword?: string }> {
    return this.deps.commands.getLoadedConnectionPasswords({ connId: this.connId, isConnected: this.defaultClientIsConnected });
  }

  async getConnectionPasswordsAndPromptAsBackup(): Promise<ConnectionPasswords> {
    const r = await this.getConnectionPasswords();
    if (r.ok) return r.data;
    return showGenericPasswordModal(this.name, {
      missingStandardPassword: this.info.details.has_password === true,
      missingSslPassword: this.info.details.has_ssl_password === true
    });
  }

  // ---- Running SQL ----

  /** Steps 2-4 of every result: the engine's code override, lost-connection marking, crash report. */
  private handleResult<T>(r: DbResult<T>, clientId: string | undefined): DbResult<T> {
    if (r.ok) return r;
    let error = r.error;
    const override = this.clientConfig.overrideErrorCode;
    if (override) error = { ...error, code: override(error) };
    if (error.code === 'connection_lost') this.markConnected(clientId, false);
    if (error.message === 'client not found') crashReporter.captureMessage(error.message);
    return err(error);
  }

  /** Runs once; after a lost connection reconnects and, when `repeat`, runs once more. */
  private async withReconnect<T>(clientId: string | undefined, run: () => Promise<DbResult<T>>, repeat: boolean): Promise<DbResult<T>> {
    const first = this.handleResult(await run(), clientId);
    if (first.ok || first.error.code !== 'connection_lost') return first;
    const reconnected = await connectDb(this, clientId);
    if (reconnected !== undefined || !repeat) return first;
    return this.handleResult(await run(), clientId);
  }

  /**
   * A batch is not repeated after a lost connection: whether it was applied
   * is unknown. The client is reconnected and the loss reported.
   */
  executeBatch(query: string, opts: RunOptions = {}): Promise<DbResult<null>> {
    const clientId = this.effectiveClient(opts.clientId);
    return this.withReconnect(
      clientId,
      () => this.deps.commands.executeBatch({ query, connId: this.connId, dbType: this.type, clientId }),
      false
    );
  }

  async executeBatchInTransaction(query: string, opts: RunOptions = {}): Promise<DbResult<null>> {
    if (!this.clientConfig.supportsTransactions) return this.executeBatch(query, opts);
    const body = query.trim().replace(/;$/, '');
    const r = await this.executeBatch(`BEGIN; ${body}; COMMIT;`, opts);
    if (!r.ok) await this.executeBatch('ROLLBACK;', opts);
    return r;
  }

  /** Composed for the client it will run on: MySQL escapes a value for that session's sql_mode. */
  async buildQuery(template: SqlTemplate, opts: RunOptions = {}): Promise<DbResult<SafeSql>> {
    return template(this.sqlBuilderFor(opts.clientId));
  }

  async executeBatchBuilder(template: SqlTemplate, opts: RunOptions = {}): Promise<DbResult<null>> {
    const built = await this.buildQuery(template, opts);
    if (!built.ok) return built;
    if (built.data.bindValues.length > 0) throw new Error('A batch cannot carry bind values: write every value as a literal');
    return this.executeBatchInTransaction(built.data.query, opts);
  }

  async selectAsObjects(template: SqlTemplate, opts: RunOptions & { operationId?: string } = {}): Promise<DbResult<Row[]>> {
    const built = await this.buildQuery(template, opts);
    if (!built.ok) return built;
    const clientId = this.effectiveClient(opts.clientId);
    return this.withReconnect(
      clientId,
      async () => {
        const r = await this.deps.commands.selectAsObjects({
          connId: this.connId,
          query: built.data.query,
          bindValues: built.data.bindValues,
          dbType: this.type,
          operationId: opts.operationId ?? uuidv4(),
          clientId
        });
        return r.ok ? ok(r.data.rows) : r;
      },
      true
    );
  }

  async selectAsLists(template: SqlTemplate, opts: SelectAsListsOptions = {}): Promise<DbResult<DbSelectAsListsResult>> {
    const built = await this.buildQuery(template, opts);
    if (!built.ok) return built;
    return this.selectAsListsSqlsafe(built.data.query, built.data.bindValues, opts);
  }

  selectAsListsSqlsafe(query: string, bindValues: (string | null)[], opts: SelectAsListsOptions = {}): Promise<DbResult<DbSelectAsListsResult>> {
    const clientId = this.effectiveClient(opts.clientId);
    const operationId = opts.operationId ?? uuidv4();
    return this.withReconnect(
      clientId,
      () =>
        this.deps.commands.selectAsLists({
          connId: this.connId,
          query,
          bindValues,
          operationId,
          persist: opts.persist ?? 'none',
          dbType: this.type,
          clientId,
          onAllResultsAvailable: opts.onAllResultsAvailable,
          onResultsFailed: opts.onResultsFailed,
          noPreparedStatements: opts.noPreparedStatements ?? false
        }),
      // A user's statement may write: like a batch, it is not repeated.
      !opts.noPreparedStatements
    );
  }
  /** The user's own SQL: sent as it is (never prepared) and, being free to write, never repeated. */
  async runUserQuery(
    query: string,
    bindValues: (string | null)[],
    persist: 'cache' | 'persistent',
    onAllResultsAvailable?: () => void,
    opts: { operationId?: string; clientId?: string; onResultsFailed?: (error: DbError) => void } = {}
  ): Promise<DbResult<UserQueryResult>> {
    const r = await this.selectAsListsSqlsafe(query, bindValues, { ...opts, persist, onAllResultsAvailable, noPreparedStatements: true });
    if (!r.ok) return r;
    const q = r.data;
    return ok({
      operationId: q.operation_id,
      rows: q.rows,
      columns: q.columns,
      totalRows: q.total_rows,
      rowsFrom: q.rows_from,
      rowsTo: q.rows_to,
      userQuery: query,
      allResultsAvailable: q.rows_from === 0 && q.rows_to >= q.total_rows
    });
  }



  /** Pending table edits of the default client or of one client id, made on first use. */
  changeTracker(clientId?: string): DbChangeTracker {
    return changeTrackerFor(this, this.effectiveClient(clientId));
  }

  clearResultCache(operationId: string, dir: QueryResultDir): Promise<void> {
    return this.deps.commands.clearResultCache(operationId, dir);
  }

  // ---- Saved connections ----

  /** Test-connects and saves a new connection; the object comes back connected. */
  static async createConnection(
    details: DbConnectDetailsCreate,
    workspaceId: string,
    operationId: string,
    opts: { connId?: string; deps?: DatabaseDeps } = {}
  ): Promise<Result<Database>> {
    const deps = opts.deps ?? defaultDeps();
    const saved = await deps.commands.createNewConnection({ details, workspaceId, operationId, connId: opts.connId });
    if (!saved.ok) return saved;
    const db = makeDatabase({ connId: saved.data.connId, details: saved.data.details }, workspaceId, { connected: true, deps });
    await db.afterConnect(undefined);
    return ok(db);
  }

  async editConnection(details: DbConnectDetailsCreate, operationId: string): Promise<Result<null>> {
    await this.disconnectAll();
    const saved = await this.deps.commands.editConnection({ details, connId: this.connId, operationId });
    if (!saved.ok) return saved;
    // The native test connect's client lacks what the full connect adds (chDB's
    // named collections): the next use connects anew.
    this.markConnected(undefined, false);
    this.name = saved.data.details.name;
    this.info = { connId: this.connId, details: saved.data.details };
    this.capabilities = this.makeCapabilities(this.info);
    this.defaultSchema = this.capabilities.defaultSchema;
    await this.afterConnect(undefined);
    this.setSelectedSchema(this.defaultSchema);
    return ok(null);
  }

  delete(): Promise<Result<null, { message: string; rowsKept: boolean }>> {
    return this.deps.commands.deleteSavedConnection({ connId: this.connId });
  }
}

/** A chDB connection: the engine reaches its aliased external sources through named collections. */
export class DatabaseChdb extends Database {
  readonly attachedSourceNamedCollectionManager = new NamedCollectionManager({
    loadPassword: (source) => loadCollectionPassword(source, this.deps.commands),
    send: (namedCollectionsXml) => this.deps.commands.setNamedCollections({ connId: this.connId, namedCollectionsXml })
  });

  override namedCollectionsXml(): Promise<string> {
    return this.attachedSourceNamedCollectionManager.buildAll(get(this.externalSources) as ExternalSource[]);
  }
}

async function loadCollectionPassword(source: AliasedSource, commands: Commands): Promise<string | undefined> {
  if (source.type === 'postgresql') return (await source.conn.getConnectionPasswordsAndPromptAsBackup()).password;
  if (!source.hasPassword) return undefined;
  const stored = await commands.loadKeyringPassword(source.id);
  if (stored.ok) return stored.data;
  return (await showGenericPasswordModal(`S3 source ${source.alias}`, { missingStandardPassword: true })).password;
}

export function makeDatabase(info: DbConnectionInfo, workspaceId: string, opts: { connected?: boolean; deps?: DatabaseDeps } = {}): Database {
  return info.details.type === 'chdb' ? new DatabaseChdb(info, workspaceId, opts) : new Database(info, workspaceId, opts);
}

/** The full connect with prompts: the default client first, then the asked-for client. */
export async function connectDb(db: Database, clientId?: string): Promise<ConnectResult> {
  const namedCollectionsXml = db.isChdb ? await db.namedCollectionsXml() : undefined;
  const first = await db.connect(undefined, { namedCollectionsXml });
  if (!first.ok) {
    if (first.error instanceof PasswordRequiredError) {
      const answer = await showDbPasswordModalAndConnect(
        { name: db.name, connectWithPassword: (s) => db.connectWithPassword(s) },
        first.error
      );
      if (!answer.connectionSuccessful) return { type: 'userAborted' };
    } else {
      return { type: 'error', message: first.error, detail: fileDetail(db) };
    }
  }
  if (clientId !== undefined && !db.isChdb) {
    // The SSH tunnel is shared by all clients of a connection: no SSH secrets here.
    const loaded = await db.getLoadedPasswords();
    const r = await db.connectWithPassword({ password: loaded.password, sslpassword: loaded.sslpassword }, clientId);
    if (!r.ok) return { type: 'error', message: r.error, detail: fileDetail(db) };
  }
  return undefined;
}

/** A view's connect: a saved connection with its prompts; another kind of connection object (a session database) is only checked. */
export const connectQueryDb: ConnectDb = async (db, clientId) => {
  if (!(db instanceof Database)) return db.isConnected(clientId) ? undefined : { type: 'error', message: `${db.name} is not connected` };
  return connectDb(db, clientId);
};

function fileDetail(db: Database): string[] | undefined {
  const details = db.info?.details;
  return details && !details.in_memory && 'path' in details && details.path ? [`File: ${details.path}`] : undefined;
}

/** Loads every saved connection of app.db as a disconnected object. */
export async function getSavedConnections(deps: DatabaseDeps = defaultDeps()): Promise<DbResult<Database[]>> {
  try {
    const r = await deps.commands.listSavedConnections();
    if (!r.ok) return err({ code: 'other', message: 'Failed to load saved connections' });
    return ok(r.data.map((c) => makeDatabase({ connId: c.connId, details: c.details }, c.workspaceId ?? '', { deps })));
  } catch (e) {
    console.error(e);
    return err({ code: 'other', message: 'Failed to load saved connections' });
  }
}

export const embeddedDuckdbConnId = 'embedded_duckdb';

export function getAppDb(deps?: DatabaseDeps): Database {
  return new Database(
    { connId: appDbConnId, details: { type: 'sqlite', name: 'appdb', has_password: false, path: `${appDirs().dataDir}/app.db` } },
    uuidv4(),
    { connected: true, deps }
  );
}

export function getEmbeddedDuckdb(deps?: DatabaseDeps): Database {
  return new Database(
    {
      connId: embeddedDuckdbConnId,
      details: { type: 'duckdb', name: 'duckdb_internal', has_password: false, path: `${appDirs().dataDir}/user.db` }
    },
    uuidv4(),
    { connected: true, deps }
  );
}

export function newDuckdbInMemory(name?: string, jupyterSessionId?: string, isSessionDb = false, deps?: DatabaseDeps): Database {
  return new Database(
    {
      connId: uuidv4(),
      details: {
        type: 'duckdb',
        name: name ?? '',
        has_password: false,
        path: '',
        in_memory: true,
        jupyter_session_id: jupyterSessionId,
        is_session_db: isSessionDb
      }
    },
    uuidv4(),
    { deps }
  );
}

// ---- Result files of cached query results ----

const uuidText = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

/** `<directory>/results/<operation id>`; only a UUID becomes part of the path. */
export function queryCachePath(
  operationId: string,
  dir: QueryResultDir,
  dirs: { dataDir: string; cacheDir: string } = appDirs()
): string {
  if (!uuidText.test(operationId)) throw new Error(`Invalid operation id: ${operationId}`);
  const base = dir === 'Persistent' ? dirs.dataDir : dirs.cacheDir;
  return `${base.replace(/\/+$/, '')}/results/${operationId}`;
}

type QueryCacheOptions = { dirs?: { dataDir: string; cacheDir: string }; rowNumbers?: boolean };

const readParquet = (path: string, rowNumbers?: boolean) =>
  rowNumbers ? `read_parquet(${path}, file_row_number = true)` : `read_parquet(${path})`;

/**
 * The result file's read as a fragment with the path as a bound value: a
 * placeholder where the builder binds, the builder's own literal otherwise.
 */
export function queryCache(
  p: Pick<MakeSqlFuncsParams, 'fragment' | 'bind'>,
  operationId: string,
  dir: QueryResultDir,
  options: QueryCacheOptions = {}
): SqlFragment {
  const path = p.bind(queryCachePath(operationId, dir, options.dirs));
  return options.rowNumbers ? p.fragment`read_parquet(${path}, file_row_number = true)` : p.fragment`read_parquet(${path})`;
}

/**
 * The result file's read in the embedded DuckDB's SQL: "read_parquet(" + the
 * path as a DuckDB literal + ")", with `rowNumbers` also each row's position
 * in `file_row_number`.
 */
export function queryCacheClientEscaped(operationId: string, dir: QueryResultDir, options: QueryCacheOptions = {}): string {
  return readParquet(duckdbLiteral(queryCachePath(operationId, dir, options.dirs)), options.rowNumbers);
}

/** `queryCacheClientEscaped` as a fragment, for statements that take no bound values (DESCRIBE, COPY). */
export function queryCacheClientEscapedFragment(
  p: Pick<MakeSqlFuncsParams, 'fragment' | 'raw'>,
  operationId: string,
  dir: QueryResultDir,
  options: QueryCacheOptions = {}
): SqlFragment {
  return p.fragment`${p.raw(queryCacheClientEscaped(operationId, dir, options))}`;
}


