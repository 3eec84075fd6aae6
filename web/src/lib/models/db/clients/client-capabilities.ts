// What one connection gets from its engine's entry: default schema, escapers,
// its SQL builder, catalog queries bound to the connection, and the step that
// runs after a client of it has connected. Made once per connection object
// and again when its details are edited.

import {
  identifierEscaper,
  literalEscaper,
  literalsDependOnClient,
  makeSqlBuilderParams,
  mysqlAfterConnectBatch,
  defaultSchema,
  type EscaperDeps
} from '$lib/models/db/clients/clients';
import { makeDbQueries, type CatalogExecutor, type DbQueries } from '$lib/models/db/clients/catalog-queries';
import { type DbResult, type DbType, type TypeInfo } from '@veltrane/shared';
import type { LiteralInput } from '$lib/models/pg-format';
import type { SqlBuilderParams } from '$lib/models/sql-builder';

/** The connection object as the capabilities use it. */
export interface QueryExecutor extends CatalogExecutor {
  executeBatch(sql: string, opts?: { clientId?: string }): Promise<DbResult<null>>;
}

/** The identity and saved details of a connection. */
export interface DbConnectionInfo {
  connId: string;
  details: { type: DbType; name: string; database?: unknown; [member: string]: unknown };
}

export interface ClientCapabilities {
  defaultSchema: string;
  escapeIdentifier: (name: string) => string;
  /** `clientId`: the client that runs the statement (see `LiteralEscaper`). */
  escapeLiteral: (value: LiteralInput, castTo?: TypeInfo, clientId?: string) => Promise<DbResult<string>>;
  /** The builder of statements on the default client. */
  sqlBuilderParams: SqlBuilderParams;
  /** The builder of statements that run on `clientId`: its literals are escaped for that client's session. */
  sqlBuilderParamsFor: (clientId: string | undefined) => SqlBuilderParams;
  afterConnect?: (clientId: string | undefined) => Promise<DbResult<null>>;
  queries: DbQueries;
}

export function makeClientCapabilities(
  type: DbType,
  executor: QueryExecutor,
  info: DbConnectionInfo,
  deps: EscaperDeps = {}
): ClientCapabilities {
  const database = typeof info.details.database === 'string' ? info.details.database : undefined;
  const literal = literalEscaper(type, deps);
  const sqlBuilderParams = makeSqlBuilderParams(type, deps);
  // Made for each statement (nothing kept per client id); engines whose literals are the same on every client share one.
  const sqlBuilderParamsFor = (clientId: string | undefined) =>
    clientId === undefined || !literalsDependOnClient(type) ? sqlBuilderParams : makeSqlBuilderParams(type, deps, clientId);
  const caps: ClientCapabilities = {
    defaultSchema: defaultSchema(type, database),
    escapeIdentifier: identifierEscaper(type),
    escapeLiteral: async (value, castTo, clientId) => literal(value, castTo, clientId),
    sqlBuilderParams,
    sqlBuilderParamsFor,
    queries: makeDbQueries(type, executor, { database })
  };
  // Unqualified names of a MySQL session resolve in the connection's database.
  if (type === 'mysql' && database) {
    caps.afterConnect = (clientId) => executor.executeBatch(mysqlAfterConnectBatch(database), { clientId });
  }
  return caps;
}
