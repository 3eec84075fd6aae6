// A connection as the front end's query code sees it, over a real test engine:
// every select and batch runs on the engine.
import type { Engine } from './engines';
import { identifierEscaper } from '$lib/models/db/clients/clients';
import { ok } from '$lib/models/result';
import { changeTrackerFor } from '$lib/models/db/db-change-tracker';
import type { QueryDatabase } from '$lib/models/db/query-database';

/** The connection as the view logic sees it, over the test engine: pages and counts run on it. */
export function engineDatabase(engine: Engine, sent: string[]): QueryDatabase {
  const db: QueryDatabase = {
    connId: `explorer-${engine.type}`,
    type: engine.type,
    name: engine.type,
    sqlBuilder: engine.builder,
    sqlBuilderFor: () => engine.builder,
    escapeIdentifier: identifierEscaper(engine.type),
    escapeLiteral: async (v, c) => engine.literal(v, c),
    isConnected: () => true,
    connect: async () => ok(null),
    executeBatch: async (q) => (await engine.batch(q), ok(null)),
    selectAsObjects: async (build) => {
      const q = await build(engine.builder);
      if (!q.ok) return q;
      sent.push(q.data.query);
      return ok(await engine.query(q.data));
    },
    selectAsLists: async (build, opts = {}) => {
      const q = await build(engine.builder);
      if (!q.ok) return q;
      sent.push(q.data.query);
      const result = await engine.query(q.data);
      opts.onAllResultsAvailable?.();
      const names = result.length > 0 ? Object.keys(result[0]) : [];
      return ok({
        operation_id: opts.operationId ?? '',
        columns: names.map((name) => ({ name, type: null, oid: null, is_binary: false })),
        rows: result.map((r) => names.map((n) => r[n])),
        total_rows: result.length,
        rows_from: 0,
        rows_to: result.length
      });
    },
    selectAsListsSqlsafe: async () => {
      throw new Error('not used');
    },
    runUserQuery: async () => {
      throw new Error('not used');
    },
    clearResultCache: async () => {},
    changeTracker: (clientId) => changeTrackerFor(db as never, clientId)
  };
  return db;
}
