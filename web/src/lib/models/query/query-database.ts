// What query runs, result paging and table edits need of a database
// connection. The connection object of the connections feature satisfies
// this; `commandDatabase` is the plain form over the command client, used
// for the embedded DuckDB that reads result files.
import type { Column, DbType, LiteralInput, SqlBuilder, SqlBuilderParams, TypeInfo } from '$lib/models/sql';
import type { QueryResultDir } from '../native-types';
import type { DbError, DbResult, PasswordRequiredError } from '../result';
import type { PersistMode } from '../commands';

export type Cell = string | null;

/** The first page of a select, as the result event carried it. */
export interface DbSelectAsListsResult {
  operationId: string;
  rows: Cell[][];
  columns: Column[];
  totalRows: number;
  rowsFrom: number;
  rowsTo: number;
}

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
  escapeIdentifier(name: string): string;
  escapeLiteral(value: LiteralInput, castTo?: TypeInfo): Promise<DbResult<string>>;
  isConnected(clientId?: string): boolean;
  /** One client; a missing secret answers the prompt error, other failures their text. */
  connect(clientId?: string): Promise<null | PasswordRequiredError | string>;
  executeBatch(query: string, opts?: { clientId?: string }): Promise<DbResult<null>>;
  selectAsObjects(
    build: SqlBuilder,
    opts?: { operationId?: string; clientId?: string }
  ): Promise<DbResult<Record<string, Cell>[]>>;
  selectAsLists(build: SqlBuilder, opts?: SelectListsOptions): Promise<DbResult<DbSelectAsListsResult>>;
  selectAsListsSqlsafe(query: string, bindValues: string[], opts?: SelectListsOptions): Promise<DbResult<DbSelectAsListsResult>>;
  clearResultCache(operationId: string, dir: QueryResultDir): Promise<void>;
}

/** What a full connect with prompts answers (abandoned prompt: "userAborted"). */
export type ConnectResult = null | { code: 'error'; message: string } | { code: 'userAborted' };

export type ConnectDb = (db: QueryDatabase, clientId?: string) => Promise<ConnectResult>;
