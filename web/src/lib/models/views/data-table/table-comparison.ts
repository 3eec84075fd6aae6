// The comparison of a data table's current definition (entity, filters,
// select configuration) with one the assistant proposes: every element is
// marked unchanged, removed (current side only) or added (proposed side
// only). It compares definitions, not data: nothing runs.
import {
  binningUnit,
  columnKey,
  dataTableAiCompletionToSelectConfig,
  filterInputKind,
  filtersForAiToFilters,
  type DbType,
  type DbVariant,
  type Filter,
  type FilterForAi,
  type LogicalColumn,
  type Metric,
  type Dimension,
  type SelectConfig,
  type SelectConfigForAi
} from '@veltrane/shared';
import { err, ok, type Result } from '../../result';
import { sameJson } from '../../helpers';

export type DiffMark = 'added' | 'removed';

/** A data-table proposal of the assistant. */
export interface DataTableAiCompletion extends SelectConfigForAi {
  filters: FilterForAi[];
  connectionId: string;
  entityIdentifier: string;
  blockName: string;
  persist?: { limit: number | null } | null;
  entityMeta: {
    catalog: string;
    schema: string;
    entity: string;
    isQueryResultOrDataFrame?: boolean;
    dataframeType?: 'pandas' | 'polars' | 'queryResult';
  };
  dbType: DbType;
}

/** The current entity as the comparison sees it. */
export interface ComparedEntity {
  kind: 'regular' | 'dataframe' | 'other';
  connId?: string;
  connName?: string;
  /** The connection's engine, for its icon. */
  variant?: DbVariant;
  isSessionDb?: boolean;
  catalog?: string;
  schema?: string;
  table?: string;
  variableName?: string;
  /** The entity's own name, without its connection's. */
  displayName: string;
}

export interface ProposedEntity {
  variant: DbVariant;
  connectionName: string;
  meta: DataTableAiCompletion['entityMeta'];
}

export interface Marked<T> {
  item: T;
  diffState?: DiffMark;
}

export interface DefinitionSide {
  entityMark?: DiffMark;
  filters: Marked<Filter>[];
  metrics: Marked<Metric>[];
  dimensions: Marked<Dimension>[];
  visualizationMark?: DiffMark;
  dateRangeMark?: DiffMark;
  config: SelectConfig;
}

export interface TableComparison {
  current: DefinitionSide & { entity?: ComparedEntity };
  proposed: DefinitionSide & { entity: ProposedEntity };
  /** Shown under the columns; accepting is disabled while it is set. */
  error?: string;
}

export const sessionDbName = 'Notebook session database';
/** Why a proposal on the session database is refused outside notebooks. */
export const sessionDbOnlyInNotebooks = `Tried to query ${sessionDbName} but it can only be used in notebooks.`;
const sessionPrefix = 'sessiondb_';

const stripDb = (id: string) => id.replace(/^db_/, '');
const same = sameJson;
const emptyValue = (v: string | null | undefined) => v === null || v === undefined || v === '';

export function filtersEqual(current: Filter, proposed: Filter): boolean {
  if (columnKey(current.column) !== columnKey(proposed.column) || current.comparator !== proposed.comparator) return false;
  const kind = filterInputKind(current.comparator);
  const valuesEqual =
    (current.value ?? undefined) === (proposed.value ?? undefined) ||
    (kind === 'value' && !emptyValue(current.value) && emptyValue(proposed.value));
  const listsEqual = same(current.listValues, proposed.listValues) || (kind === 'list' && (proposed.listValues ?? []).length === 0);
  return valuesEqual && listsEqual;
}

const breakdownOf = (m: Metric) => m.value.breakdown;

export function metricsEqual(a: Metric, b: Metric): boolean {
  const x = a.value;
  const y = b.value;
  if (x.type !== y.type || x.aggregation !== y.aggregation) return false;
  const bx = breakdownOf(a);
  const by = breakdownOf(b);
  if (!!bx !== !!by) return false;
  if (bx && by && (columnKey(bx.column) !== columnKey(by.column) || binningUnit(bx.binning) !== binningUnit(by.binning))) return false;
  if (x.type === 'column_specific' && y.type === 'column_specific')
    return columnKey(x.column) === columnKey(y.column) && same(x.binning, y.binning);
  return true;
}

export const dimensionsEqual = (a: Dimension, b: Dimension) =>
  columnKey(a.value.column) === columnKey(b.value.column) && a.value.binning?.by === b.value.binning?.by;

export function dateRangesEqual(a: SelectConfig['dateRange'], b: SelectConfig['dateRange']): boolean {
  if (a.type !== b.type || a.compareTo.type !== b.compareTo.type) return false;
  const tz = (r: SelectConfig['dateRange']) => ('timezone' in r ? r.timezone : undefined);
  if (!same(tz(a), tz(b))) return false;
  if (a.type !== 'none' && b.type !== 'none' && columnKey(a.column) !== columnKey(b.column)) return false;
  if (a.type === 'fixedCustomRange' && b.type === 'fixedCustomRange' && (!same(a.from, b.from) || !same(a.to, b.to))) return false;
  if (a.type === 'matchesInput' && b.type === 'matchesInput' && a.inputName !== b.inputName) return false;
  return true;
}

/** Matches each proposed item, in order, with the first equal current one not matched yet. */
export function matchLists<T>(current: T[], proposed: T[], equal: (c: T, p: T) => boolean): { current: Marked<T>[]; proposed: Marked<T>[] } {
  const taken = new Set<number>();
  const proposedMarked = proposed.map((p) => {
    const i = current.findIndex((c, idx) => !taken.has(idx) && equal(c, p));
    if (i < 0) return { item: p, diffState: 'added' as const };
    taken.add(i);
    return { item: p };
  });
  return {
    current: current.map((c, i) => (taken.has(i) ? { item: c } : { item: c, diffState: 'removed' as const })),
    proposed: proposedMarked
  };
}

/** Placeholder columns carrying only the names the proposal uses, so no lookup fails. */
function placeholderColumn(name: string): LogicalColumn {
  return { name, rawType: { type: null, oid: null, is_binary: null }, logicalType: 'other' };
}

function proposedDefinition(p: DataTableAiCompletion): { filters: Filter[]; config: SelectConfig } {
  const filters = filtersForAiToFilters(p.filters, [...new Set(p.filters.map((f) => f.columnName))].map(placeholderColumn));
  const config = dataTableAiCompletionToSelectConfig(p, (ref) =>
    ok({
      column: placeholderColumn(ref.columnName),
      typeCategory: ref.binning ? 'temporal' : 'categorical',
      ...(ref.binning ? { binning: { type: 'date' as const, by: ref.binning } } : {})
    })
  );
  // Placeholders make both conversions total.
  if (!filters.ok || !config.ok) throw new Error('Unexpected state: a proposal could not be read');
  return { filters: filters.data, config: config.data };
}

export function proposedEntity(
  p: DataTableAiCompletion,
  connections: { connId: string; name: string; variant: DbVariant }[]
): Result<ProposedEntity, string> {
  if (p.connectionId.startsWith(sessionPrefix)) return ok({ variant: 'duckdb', connectionName: sessionDbName, meta: p.entityMeta });
  const id = stripDb(p.connectionId);
  const conn = connections.find((c) => c.connId === id || c.name === id || c.connId === p.connectionId || c.name === p.connectionId);
  if (!conn) return err('Database connection not found');
  return ok({ variant: conn.variant, connectionName: conn.name, meta: p.entityMeta });
}

function entitiesEqual(current: ComparedEntity | undefined, p: DataTableAiCompletion): boolean {
  if (!current) return false;
  const meta = p.entityMeta;
  if (current.kind === 'dataframe') return meta.isQueryResultOrDataFrame === true && current.variableName === meta.entity;
  if (current.kind !== 'regular') return false;
  const onSession = p.connectionId.startsWith(sessionPrefix);
  const sameConn =
    current.connId === p.connectionId ||
    current.connId === stripDb(p.connectionId) ||
    current.connName === p.connectionId ||
    (onSession && current.isSessionDb === true);
  return sameConn && (current.catalog ?? '') === (meta.catalog ?? '') && current.schema === meta.schema && current.table === meta.entity;
}

export function compareTables(args: {
  current: { filters: Filter[]; selectConfig: SelectConfig; entity?: ComparedEntity };
  proposal: DataTableAiCompletion;
  connections: { connId: string; name: string; variant: DbVariant }[];
  environment: 'standalone' | 'notebook';
}): TableComparison {
  const { current, proposal } = args;
  const next = proposedDefinition(proposal);
  const filters = matchLists(current.filters, next.filters, filtersEqual);
  const metrics = matchLists(current.selectConfig.metrics, next.config.metrics, metricsEqual);
  const dimensions = matchLists(current.selectConfig.dimensions, next.config.dimensions, dimensionsEqual);
  const visualizationChanged = !same(current.selectConfig.visualization, next.config.visualization);
  const rangeChanged = !dateRangesEqual(current.selectConfig.dateRange, next.config.dateRange);
  const entity = proposedEntity(proposal, args.connections);
  const entityChanged = !entitiesEqual(current.entity, proposal);
  let error = entity.ok ? undefined : entity.error;
  if (!error && proposal.connectionId.startsWith(sessionPrefix) && args.environment === 'standalone')
    error = `${sessionDbName} can only be used in notebooks.`;
  return {
    current: {
      entity: current.entity,
      entityMark: entityChanged && current.entity ? 'removed' : undefined,
      filters: filters.current,
      metrics: metrics.current,
      dimensions: dimensions.current,
      visualizationMark: visualizationChanged ? 'removed' : undefined,
      dateRangeMark: rangeChanged ? 'removed' : undefined,
      config: current.selectConfig
    },
    proposed: {
      entity: entity.ok ? entity.data : { variant: proposal.dbType, connectionName: proposal.connectionId, meta: proposal.entityMeta },
      entityMark: entityChanged ? 'added' : undefined,
      filters: filters.proposed,
      metrics: metrics.proposed,
      dimensions: dimensions.proposed,
      visualizationMark: visualizationChanged ? 'added' : undefined,
      dateRangeMark: rangeChanged ? 'added' : undefined,
      config: next.config
    },
    error
  };
}
