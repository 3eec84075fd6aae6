// A `QueryDatabase` straight over the command client, without reconnects or
// prompts: the form for connections the native side keeps open by itself,
// such as the embedded DuckDB that reads result files.
import {
  identifierEscaper,
  literalEscaper,
  makeSqlBuilderParams,
  mysqlEscapeTextFor,
  type DbType,
  type SqlBuilder
} from '$lib/models/sql';
import type { Commands } from '../commands';
import { newUuid } from '../helpers';
import { err, ok, type DbResult } from '../result';
import type { Cell, QueryDatabase, SelectListsOptions } from './query-database';

type DatabaseCommands = Pick<
  Commands,
  'executeBatch' | 'selectAsObjects' | 'selectAsLists' | 'clearResultCache' | 'mysqlRealEscapeString' | 'loadSavedConnection'
>;

export function commandDatabase(args: {
  connId: string;
  type: DbType;
  name?: string;
  commands: DatabaseCommands;
  /** Native clients that exist without a connect from the page. */
  alwaysConnected?: boolean;
}): QueryDatabase {
  const { connId, type, commands } = args;
  const deps = type === 'mysql' ? { mysqlEscapeText: mysqlEscapeTextFor(commands, connId) } : {};
  const sqlBuilder = makeSqlBuilderParams(type, deps);
  const literal = literalEscaper(type, deps);
  const connected = new Set<string>();
  const key = (clientId?: string) => clientId ?? '';

  const build = async (template: SqlBuilder) => template(sqlBuilder);
  const selectSqlsafe = (query: string, bindValues: Cell[], opts: SelectListsOptions = {}) =>
    commands.selectAsLists({
      connId,
      dbType: type,
      query,
      bindValues,
      operationId: opts.operationId ?? newUuid(),
      persist: opts.persist ?? 'none',
      clientId: opts.clientId,
      noPreparedStatements: opts.noPreparedStatements,
      onAllResultsAvailable: opts.onAllResultsAvailable,
      onResultsFailed: opts.onResultsFailed
    });

  return {
    connId,
    type,
    name: args.name ?? connId,
    sqlBuilder,
    escapeIdentifier: identifierEscaper(type),
    escapeLiteral: async (value, castTo) => literal(value, castTo),
    isConnected: (clientId) => args.alwaysConnected === true || connected.has(key(clientId)),
    async connect(clientId) {
      if (args.alwaysConnected || connected.has(key(clientId))) return ok(null);
      const r = await commands.loadSavedConnection({ connId, dbType: type }, undefined, { clientId });
      if (!r.ok) return err(r.error);
      connected.add(key(clientId));
      return ok(null);
    },
    executeBatch: (query, opts = {}) => commands.executeBatch({ connId, dbType: type, query, clientId: opts.clientId }),
    async selectAsObjects(template, opts = {}): Promise<DbResult<Record<string, string | null>[]>> {
      const q = await build(template);
      if (!q.ok) return q;
      const r = await commands.selectAsObjects({
        connId,
        dbType: type,
        query: q.data.query,
        bindValues: q.data.bindValues,
        operationId: opts.operationId ?? newUuid(),
        clientId: opts.clientId
      });
      return r.ok ? ok(r.data.rows) : r;
    },
    async selectAsLists(template, opts = {}) {
      const q = await build(template);
      if (!q.ok) return q;
      return selectSqlsafe(q.data.query, q.data.bindValues, opts);
    },
    selectAsListsSqlsafe: selectSqlsafe,
    clearResultCache: (operationId, dir) => commands.clearResultCache(operationId, dir)
  };
}
