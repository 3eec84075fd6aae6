// What a "visualization" tool call of an answer shows: the proposed entity
// (named as its connection names it), its filters and selection read back
// from the assistant's form, and whether the call can be applied.
import {
  dataTableAiCompletionToSelectConfig,
  filtersForAiToFilters,
  ok,
  partialSelectConfigSchemaForAi,
  selectConfigSchemaForAi,
  type DbType,
  type Filter,
  type LogicalColumn,
  type SelectConfig
} from '@veltrane/shared';
import type { Database } from '$lib/models/db/db';
import type { ConnectionData } from '$lib/components/connections/connections-store';
import { crashReporter } from '../crash-reporting';
import { sessionDbName } from '../views/data-table/table-comparison';
import type { ToolInvocation } from './chat-message';

export interface VisualizationCardEntity {
  connectionName: string;
  engine: DbType;
  identifier: string;
  /** A query result or dataframe, shown by its name. */
  resultName?: string;
}

export interface VisualizationCard {
  valid: boolean;
  finished: boolean;
  entity?: VisualizationCardEntity;
  filters: Filter[];
  selectConfig?: SelectConfig;
  /** The columns the proposal names, known only by name. */
  columns: LogicalColumn[];
}

/** A column the proposal names; a binned one counts as a date. */
const columnByName = (name: string, binned: boolean): LogicalColumn => ({
  name,
  logicalType: binned ? 'date' : 'other',
  rawType: { type: null, oid: null, is_binary: null }
});

function entityOf(args: Record<string, unknown>, connections: ConnectionData[], embedded: () => Database): VisualizationCardEntity | undefined {
  const id = args.connectionId;
  const meta = args.entityMeta as { catalog?: string; schema?: string; entity?: string; isQueryResultOrDataFrame?: boolean } | undefined;
  if (typeof id !== 'string' || typeof meta !== 'object' || meta === null || typeof meta.entity !== 'string') return undefined;
  const resultName = meta.isQueryResultOrDataFrame ? meta.entity : undefined;
  if (id.startsWith('sessiondb_'))
    return { connectionName: sessionDbName, engine: 'duckdb', identifier: embedded().makeSqlQueryTableIdentifier(meta.schema ?? '', meta.entity), resultName };
  const key = id.replace(/^db_/, '');
  const conn = connections.find((c) => c.db.connId === key || c.db.name === key);
  if (!conn) return undefined;
  const identifier = conn.db.makeSqlQueryTableIdentifier(meta.schema ?? '', meta.entity, { name: meta.catalog ?? '', include: conn.db.hasMultipleCatalogs });
  return { connectionName: conn.db.name, engine: (conn.db.info.details.variant as DbType | undefined) ?? conn.db.type, identifier, resultName };
}

/**
 * Reads a "visualization" call: a partial call leniently, a finished one in
 * full; a failed read or conversion, or an entity no connection knows, makes
 * it invalid. Another tool name is reported and is invalid.
 */
export function readVisualizationCall(invocation: ToolInvocation, connections: ConnectionData[], embedded: () => Database): VisualizationCard {
  const finished = invocation.state !== 'partial-call';
  const invalid: VisualizationCard = { valid: false, finished, filters: [], columns: [] };
  if (invocation.toolName !== 'visualization') {
    crashReporter.captureMessage(`Unexpected tool name for a visualization: ${invocation.toolName}`);
    return invalid;
  }
  const args = (invocation.args ?? {}) as Record<string, unknown>;
  const read = (finished ? selectConfigSchemaForAi : partialSelectConfigSchemaForAi).safeParse(args);
  if (!read.success) return invalid;
  const names = new Map<string, boolean>();
  const note = (name: string, binned: boolean) => names.set(name, binned || names.get(name) === true);
  const selectConfig = dataTableAiCompletionToSelectConfig(read.data, (ref) => {
    note(ref.columnName, !!ref.binning);
    const column = columnByName(ref.columnName, !!ref.binning);
    return ok({
      column,
      typeCategory: ref.binning ? 'temporal' : 'categorical',
      ...(ref.binning ? { binning: { type: 'date' as const, by: ref.binning } } : {})
    });
  });
  for (const f of read.data.filters) note(f.columnName, false);
  const columns = [...names].map(([name, binned]) => columnByName(name, binned));
  const filters = filtersForAiToFilters(read.data.filters, columns);
  if (!selectConfig.ok || !filters.ok) return invalid;
  const entity = entityOf(args, connections, embedded);
  return { valid: !!entity, finished, entity, filters: filters.data, selectConfig: selectConfig.data, columns };
}
