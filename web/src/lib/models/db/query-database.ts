// What query runs, result paging and table edits need of a database
// connection. The connection object of the connections feature satisfies
// this; `commandDatabase` is the plain form over the command client, used
// for the embedded DuckDB that reads result files.
import type { DbType, TypeInfo } from '@veltrane/shared';
import type { LiteralInput } from '$lib/models/pg-format';
import type { SqlBuilder, SqlBuilderParams } from '$lib/models/sql-builder';
import type { QueryResultDir } from '../native-types';
import type { DbSelectAsListsResult, UserQueryResult } from './db';
import type { DbError, DbResult, PasswordRequiredError, Result } from '../result';
import type { PersistMode } from '../commands';
import type { DbChangeTracker } from './db-change-tracker';

export type Cell = string | null;

export interface SelectListsOptions {
  persist?: PersistMode;
  /** The `select` command finished: the result file is complete. */
  onAllResultsAvailable?: () => void;
  /** The `select` command failed after its first page had arrived. */
  onResultsFailed?: (error: DbError) => void;
  operationId?: string;
  clientId?: string;
  noPreparedStatements?: boolean;
}

export interface QueryDatabase {
  readonly connId: string;
  readonly type: DbType;
  readonly name: string;
  readonly sqlBuilder: SqlBuilderParams;
  /** The builder of statements that run on `clientId` (the default client without it). */
  sqlBuilderFor(clientId?: string): SqlBuilderParams;
  escapeIdentifier(name: string): string;
  /** A literal for a statement that runs on `opts.clientId` (the default client without it). */
  escapeLiteral(value: LiteralInput, castTo?: TypeInfo, opts?: { clientId?: string }): Promise<DbResult<string>>;
  isConnected(clientId?: string): boolean;
  /** One client; a missing secret answers the prompt error, other failures their text. */
  connect(clientId?: string): Promise<Result<null, PasswordRequiredError | string>>;
  executeBatch(query: string, opts?: { clientId?: string }): Promise<DbResult<null>>;
  selectAsObjects(
    build: SqlBuilder,
    opts?: { operationId?: string; clientId?: string }
  ): Promise<DbResult<Record<string, Cell>[]>>;
  /** The first page, as the result event carried it. */
  selectAsLists(build: SqlBuilder, opts?: SelectListsOptions): Promise<DbResult<DbSelectAsListsResult>>;
  selectAsListsSqlsafe(query: string, bindValues: Cell[], opts?: SelectListsOptions): Promise<DbResult<DbSelectAsListsResult>>;
  runUserQuery(
    query: string,
    bindValues: Cell[],
    persist: 'cache' | 'persistent',
    onAllResultsAvailable?: () => void,
    opts?: { operationId?: string; clientId?: string; onResultsFailed?: (error: DbError) => void }
  ): Promise<DbResult<UserQueryResult>>;
  clearResultCache(operationId: string, dir: QueryResultDir): Promise<void>;
  /** Pending table edits of the default client or of one client id. */
  changeTracker(clientId?: string): DbChangeTracker;
}

/** What a full connect with prompts answers: nothing when connected. */
export type ConnectResult = undefined | { type: 'error'; message: string } | { type: 'userAborted' };

export type ConnectDb = (db: QueryDatabase, clientId?: string) => Promise<ConnectResult>;
