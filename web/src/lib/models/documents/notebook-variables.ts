// How blocks hand values to each other by name: a saved result becomes a view
// of that name in the session database and a variable in the runtime; input
// blocks and environment variables become runtime variables. Everything goes
// to the worker library through `python_lib_command`, into the kernel when the
// session runs a Python runtime.
import { commands as defaultCommands } from '../platform';
import { err, ok, type Result, type VeltraneResult } from '../result';
import { dateRangeToAbsolute } from '$lib/models/dates';
import { joinFragments } from '$lib/models/sql-builder';
import { type DateRangeBase, type DbType } from '@veltrane/shared';
import { QueryCacheDbEntity } from '../db/db-entity';
import { loadDbEntities } from '../../components/connections/entities-store';
import type { ColumnInfo } from '../native-types';
import type { Commands } from '../commands';
import type { DocumentSession } from './document-session-types';
import type { DocumentInput, DocumentInputAttrs, NotebookDocumentData } from './notebook-types';

export interface QueryResultSourceDb {
  connId: string;
  isSessionDb: boolean;
}

/** A saved result: the operation id names its persistent result file. */
export interface QueryResultStorageValue {
  sourceDb: QueryResultSourceDb;
  operationId: string;
  columns: ColumnInfo[];
  allResultsAvailable: boolean;
}

type VariableCommands = Pick<
  Commands,
  | 'provideQueryResultInRuntime'
  | 'setNoneQueryResultInRuntime'
  | 'provideEnvironmentVariablesInRuntime'
  | 'provideDocumentInputInRuntime'
  | 'listSessionQueryResults'
>;

/** The kernel's session id when the notebook runs a Python runtime, else null. */
export const jupyterSessionIdOf = (session: DocumentSession) => (session.runtime.type === 'python' ? session.sessionId : null);

/** The named results of a notebook, by result name (a SQL block that never ran has no operation id). */
export function getQueryResults(doc: NotebookDocumentData): Record<string, QueryResultStorageValue> {
  const out: Record<string, QueryResultStorageValue> = {};
  for (const block of Object.values(doc.blocks)) {
    if (block.type === 'sql' && block.data.resultName && block.data.connInfo) {
      const q = block.data.queryState;
      out[block.data.resultName] = {
        sourceDb: { connId: block.data.connInfo.connId, isSessionDb: block.data.connInfo.isSessionDb },
        operationId: q.operationId,
        columns: q.columns as ColumnInfo[],
        allResultsAvailable: q.allResultsAvailable === true
      };
    }
    if (block.type === 'dataTable' && block.data.resultName) {
      const cache = block.data.dataTablePersistedState.queryCacheInfo as
        | { sourceDb: QueryResultSourceDb; operationId: string; columns: { name: string; rawType?: ColumnInfo }[]; allResultsAvailable: boolean }
        | undefined;
      if (cache) {
        out[block.data.resultName] = {
          sourceDb: cache.sourceDb,
          operationId: cache.operationId,
          columns: cache.columns.map((c) => ({ name: c.name, type: c.rawType?.type ?? null, oid: c.rawType?.oid ?? null, is_binary: c.rawType?.is_binary ?? false })),
          allResultsAvailable: cache.allResultsAvailable
        };
      }
    }
  }
  return out;
}

/** The input blocks by result name. */
export function getInputBlocks(doc: NotebookDocumentData): Record<string, DocumentInputAttrs> {
  const out: Record<string, DocumentInputAttrs> = {};
  for (const b of Object.values(doc.blocks)) if (b.type === 'input') out[b.data.resultName] = b.data;
  return out;
}

/** The value an input hands to the runtime; a date range as its absolute bounds now. */
export function inputRuntimeValue(input: DocumentInput, now = new Date()): unknown {
  if (input.type === 'dateRange') return dateRangeToAbsolute(input.value as DateRangeBase, now);
  return input.value;
}

/** SELECT of a saved result's file: column i back under its name and type. */
async function resultFileSelect(
  session: DocumentSession,
  result: QueryResultStorageValue,
  sourceType: DbType
): Promise<Result<{ columns: string; from: string }>> {
  const db = session.sessionConn.db;
  const entity = await QueryCacheDbEntity.instantiate(db, result.operationId, { connId: result.sourceDb.connId, dbType: sourceType }, result.columns, 'Persistent');
  if (!entity.ok) return entity;
  const built = await db.buildQuery(async (p) => {
    const formatted = await entity.data.formatColumns(entity.data.logicalColumns, p, { typeCasts: true });
    if (!formatted.ok) return formatted;
    const list = formatted.data.map((c) => p.fragment`${c.fragment} AS ${p.ident(c.alias)}`);
    return p.sql`${joinFragments(', ', list)}`;
  });
  if (!built.ok) return err(built.error.message);
  if (built.data.bindValues.length > 0) throw new Error('A saved result is read without bind values');
  return ok({ columns: built.data.query, from: entity.data.identifier });
}

/** Connects the session database's default client unless it is connected. */
export async function ensureSessionDbConnected(session: DocumentSession): Promise<Result<null>> {
  const db = session.sessionConn.db;
  if (db.defaultClientIsConnected) return ok(null);
  const r = await db.connect();
  return r.ok ? ok(null) : err(r.error instanceof Error ? r.error.message : String(r.error));
}

export function createNotebookVariables(deps: { commands: VariableCommands } = { commands: defaultCommands }) {
  const { commands } = deps;

  return {
    /**
     * Makes a saved result visible under its name: a view over its result file
     * in the session database and a variable in the runtime. A rename drops
     * the old view and tells the runtime which name and operation it replaces.
     */
    async provideQueryResultInSessionDbAndRuntime(args: {
      session: DocumentSession;
      sourceDb: QueryResultSourceDb & { dbType?: DbType };
      queryResult: QueryResultStorageValue;
      queryResultName: string;
      queryResultToReplace?: QueryResultStorageValue;
      queryResultNameToReplace?: string;
    }): Promise<Result<null>> {
      const { session, queryResult } = args;
      if (!queryResult.operationId && !args.queryResultNameToReplace) return ok(null);
      const connected = await ensureSessionDbConnected(session);
      if (!connected.ok) return connected;
      const db = session.sessionConn.db;
      const sourceType: DbType = args.sourceDb.dbType ?? 'duckdb';
      const statements: string[] = [];
      if (args.queryResultNameToReplace) statements.push(`DROP VIEW IF EXISTS ${db.escapeIdentifier(args.queryResultNameToReplace)}`);
      let select: { columns: string; from: string } | undefined;
      if (queryResult.operationId) {
        const s = await resultFileSelect(session, queryResult, sourceType);
        if (!s.ok) return s;
        select = s.data;
        statements.push(`CREATE OR REPLACE VIEW ${db.escapeIdentifier(args.queryResultName)} AS SELECT ${select.columns} FROM ${select.from}`);
      }
      const ran = await db.executeBatchInTransaction(statements.join('; '));
      if (!ran.ok) return err(ran.error.message);
      db.triggerRefresh();
      if (select) {
        const provided = await commands.provideQueryResultInRuntime({
          jupyterSessionId: jupyterSessionIdOf(session),
          requestData: {
            notebook_session_id: session.sessionId,
            query_result_name: args.queryResultName,
            query_result_operation_id: queryResult.operationId,
            query_result_name_to_replace: args.queryResultNameToReplace,
            query_result_operation_id_to_replace: args.queryResultToReplace?.operationId,
            conn_id: db.connId,
            retrieve_result_query: `SELECT ${select.columns} FROM ${select.from}`
          }
        });
        if (!provided.ok) return provided;
      }
      await loadDbEntities(session.sessionConn.db);
      return ok(null);
    },

    /** The runtime's variable becomes None and the view goes. */
    async resetQueryResult(args: { session: DocumentSession; queryResultNameToReset: string }): Promise<Result<null>> {
      const { session } = args;
      const none = await commands.setNoneQueryResultInRuntime({
        jupyterSessionId: jupyterSessionIdOf(session),
        requestData: { notebook_session_id: session.sessionId, query_result_name: args.queryResultNameToReset }
      });
      if (!none.ok) return none;
      const connected = await ensureSessionDbConnected(session);
      if (!connected.ok) return connected;
      const db = session.sessionConn.db;
      const dropped = await db.executeBatch(`DROP VIEW IF EXISTS ${db.escapeIdentifier(args.queryResultNameToReset)}`);
      if (!dropped.ok) return err(dropped.error.message);
      await loadDbEntities(session.sessionConn.db);
      return ok(null);
    },

    async provideInputInRuntime(args: { session: DocumentSession; input: DocumentInputAttrs; inputNameToReplace?: string }): Promise<Result<null>> {
      return commands.provideDocumentInputInRuntime({
        jupyterSessionId: jupyterSessionIdOf(args.session),
        notebookSessionId: args.session.sessionId,
        inputName: args.input.resultName,
        inputNameToReplace: args.inputNameToReplace,
        inputValue: inputRuntimeValue(args.input.input)
      });
    },

    /** Sends the notebook's whole set of environment variables (no kernel globals). */
    async provideEnvironmentVariablesInRuntime(session: DocumentSession, variables: Record<string, string>): Promise<VeltraneResult<null>> {
      const r = await commands.provideEnvironmentVariablesInRuntime({
        jupyterSessionId: jupyterSessionIdOf(session),
        requestData: { notebook_session_id: session.sessionId, variables }
      });
      return r.ok ? ok(null) : err({ message: r.error });
    }
  };
}

export const notebookVariables = createNotebookVariables();
