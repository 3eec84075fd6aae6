// The one `queryViewLogic` of the app, on the app's command client, with the
// embedded DuckDB reading result files.
import { commands } from '../platform';
import { commandDatabase } from './command-database';
import type { QueryDatabase } from './query-database';
import { connectWithoutPrompt, QueryViewLogic } from './query-view';

export const embeddedDuckdbConnId = 'embedded_duckdb';

let embedded: QueryDatabase | undefined;

export const queryViewLogic = new QueryViewLogic({
  commands,
  // The native side opens this connection on its first use.
  embeddedDuckdb: () =>
    (embedded ??= commandDatabase({ connId: embeddedDuckdbConnId, type: 'duckdb', name: 'duckdb_internal', commands, alwaysConnected: true })),
  connectDb: connectWithoutPrompt
});
