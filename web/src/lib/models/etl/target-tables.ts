// The destination of a sync in its chDB connection: one raw table per stream
// (JSON text per record), one view per stream with typed columns, and the
// check that those names belong to this sync or to nobody.
import { chdbLiteral } from '$lib/models/db/clients/escapers';
import { identifierEscaper } from '$lib/models/db/clients/clients';
import { err, ok, type DbError, type DbResult, type Result } from '../result';
import { normalizeSqlIdentifierName } from '../db/connection-form';
import { airbyteType, type AirbyteTypes } from './airbyte';
import type { ConfiguredStream, EtlConfiguredCatalog, JsonSchema } from './types';

const ident = identifierEscaper('chdb');
const literal = (text: string) => chdbLiteral(text);

export interface TargetDb {
  selectAsObjects(template: (p: import('$lib/models/sql-builder').SqlBuilderParams) => unknown): Promise<DbResult<Record<string, string | null>[]>>;
  executeBatch(query: string): Promise<DbResult<null>>;
}

export const rawTableName = (streamName: string) => `_raw_${normalizeSqlIdentifierName(streamName)}`;
export const viewName = (streamName: string) => normalizeSqlIdentifierName(streamName);
// Normalised names never hold "__", so no stream's raw table can take this name.
export const stagingTableName = (streamName: string) => `_raw__staging_${normalizeSqlIdentifierName(streamName)}`;

const qualified = (schema: string, name: string) => `${ident(schema)}.${ident(name)}`;
export const rawTableIdentifier = (schema: string, stream: ConfiguredStream) => qualified(schema, rawTableName(stream.stream.name));
export const viewIdentifier = (schema: string, stream: ConfiguredStream) => qualified(schema, viewName(stream.stream.name));
export const stagingTableIdentifier = (schema: string, stream: ConfiguredStream) =>
  qualified(schema, stagingTableName(stream.stream.name));

/** An "overwrite" stream loads into its staging table, which replaces the raw table only after a successful run. */
export const usesStaging = (stream: ConfiguredStream) => stream.destination_sync_mode === 'overwrite';
export const loadTableIdentifier = (schema: string, stream: ConfiguredStream) =>
  usesStaging(stream) ? stagingTableIdentifier(schema, stream) : rawTableIdentifier(schema, stream);

export const makeEtlEntityComment = (etlConnectionId: string) => `veltrane_etl_conn_id=${etlConnectionId}`;

/** Every name a stream's tables and view take; two streams that share one would write into each other. */
function entityNames(catalog: EtlConfiguredCatalog): Result<string[]> {
  const owner = new Map<string, string>();
  for (const s of catalog.streams) {
    const view = viewName(s.stream.name);
    if (view === '') return err(`The stream name '${s.stream.name}' holds no letter or digit, so it cannot name a table.`);
    const other = owner.get(view);
    if (other !== undefined) {
      return err(
        `The streams '${other}' and '${s.stream.name}' would both import into '${view}'. Please enable only one of them.`
      );
    }
    owner.set(view, s.stream.name);
  }
  return ok(
    catalog.streams.flatMap((s) => [
      rawTableName(s.stream.name),
      viewName(s.stream.name),
      ...(usesStaging(s) ? [stagingTableName(s.stream.name)] : [])
    ])
  );
}

export async function checkForConflictingEntities(
  destinationSchema: string,
  db: TargetDb,
  catalog: EtlConfiguredCatalog,
  allowExistingForEtlConnectionId?: string
): Promise<Result<null, string>> {
  const names = entityNames(catalog);
  if (!names.ok) return names;
  if (names.data.length === 0) return ok(null);
  const rows = await db.selectAsObjects((p) => {
    const list = names.data.map((n) => p.fragment`${p.bind(n)}`);
    const joined = list.slice(1).reduce((acc, f) => p.fragment`${acc}, ${f}`, list[0]);
    const allow =
      allowExistingForEtlConnectionId === undefined
        ? p.fragment``
        : p.fragment` AND comment != ${p.bind(makeEtlEntityComment(allowExistingForEtlConnectionId))}`;
    return p.sql`SELECT name as name FROM system.tables WHERE database = ${p.bind(destinationSchema)} AND name in (${joined})${allow}`;
  });
  if (!rows.ok) return err(rows.error.message);
  if (rows.data.length === 0) return ok(null);
  return err(
    `Destination database '${destinationSchema}' has conflicting tables/views. Please either drop those tables/views, or choose a different destination database for this sync.\n\nAffected tables/views:\n` +
      rows.data.map((r) => r.name).join('\n')
  );
}

/** The conversion of a stream property's class into its ClickHouse type in the view; other classes stay text. */
const clickhouseTypeConversion: Partial<Record<AirbyteTypes, (e: string) => string>> = {
  DATE: (e) => `toDateOrNull(${e})`,
  TIMESTAMP_WITH_TIMEZONE: (e) => `parseDateTime64BestEffortOrNull(${e}, 3, 'UTC')`,
  INTEGER: (e) => `toInt64OrNull(${e})`,
  NUMBER: (e) => `toFloat64OrNull(${e})`,
  BOOLEAN: (e) => `accurateCastOrNull(${e}, 'Boolean')`
};

/** The view's column terms for the stream's properties, then the bookkeeping columns. */
export function mapViewColumns(jsonSchema: JsonSchema | undefined): string[] {
  const properties = (jsonSchema?.properties ?? {}) as Record<string, JsonSchema>;
  const required = Array.isArray(jsonSchema?.required) ? (jsonSchema.required as unknown[]) : undefined;
  let keys = Object.keys(properties);
  const allOrdered = keys.every((k) => properties[k] !== null && typeof properties[k] === 'object' && 'order' in properties[k]);
  keys = allOrdered
    ? [...keys].sort((a, b) => Number(properties[a].order) - Number(properties[b].order))
    : [...keys].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  const terms: string[] = [];
  const errors: string[] = [];
  for (const key of keys) {
    const nullable = !(required?.includes(key) ?? false);
    const e = `JSONExtract(_data, ${literal(key)}, '${nullable ? 'Nullable(String)' : 'String'}')`;
    const convert = clickhouseTypeConversion[airbyteType(properties[key])];
    const t = convert ? convert(e) : e;
    terms.push(`${t} as ${ident(key)}`);
    if (convert) {
      const message = literal(`Could not convert column ${ident(key)} to expected type.`);
      errors.push(`CASE WHEN (${e} IS NOT NULL AND ${t} IS NULL) THEN ${message} ELSE NULL END`);
    }
  }
  terms.push('_raw_id as _raw_id', '_extracted_at as _extracted_at');
  terms.push(`nullif(trim(arrayStringConcat([${errors.join(',')}], ' ')), '') as _conversion_errors`);
  return terms;
}

const rawColumns = "(_raw_id UUID, _data String, _extracted_at\tDateTime64(3, 'UTC') DEFAULT now())";
const rawEngine = 'ENGINE = MergeTree PRIMARY KEY _raw_id ORDER BY _raw_id SETTINGS index_granularity = 8192';

/** The statements of one stream, or the message that its mode cannot be built. */
export function makePrepareTableStatement(
  etlConnectionId: string,
  destinationSchema: string,
  stream: ConfiguredStream
): Result<string> {
  const comment = literal(makeEtlEntityComment(etlConnectionId));
  const raw = rawTableIdentifier(destinationSchema, stream);
  const name = stream.stream.name;
  // The latest record of each key, by extraction time.
  let dedup = '';
  if (stream.destination_sync_mode === 'append_dedup') {
    const key = stream.primary_key;
    if (!key || key.length === 0) {
      return err(`Must define a primary key when using Dedup sync mode. Please choose a different sync mode for '${name}'.`);
    }
    if (key.some((path) => path.length !== 1)) {
      return err(
        `Unsupported primary key: Only top-level fields are supported as primary key elements. Please choose a different sync mode for '${name}'.`
      );
    }
    if (key.some((path) => typeof path[0] !== 'string' || path[0] === '')) {
      return err(`Unsupported primary key: Each primary key element must be non-empty. Please choose a different sync mode for '${name}'.`);
    }
    // A key that is NULL (absent, or its value did not convert) identifies no
    // record: such a record is grouped by its own id and so never merged.
    const fields = key.map((path) => ident(path[0]));
    const nullKey = fields.map((f) => `${f} IS NULL`).join(' OR ');
    dedup = ` ORDER BY _extracted_at DESC, _raw_id LIMIT 1 BY ${fields.join(',')},if(${nullKey}, _raw_id, NULL)`;
  }
  let sql = `CREATE TABLE IF NOT EXISTS ${raw} ${rawColumns} ${rawEngine} COMMENT ${comment};`;
  if (usesStaging(stream)) {
    const staging = stagingTableIdentifier(destinationSchema, stream);
    sql += ` CREATE TABLE IF NOT EXISTS ${staging} ${rawColumns} ${rawEngine} COMMENT ${comment}; TRUNCATE ${staging};`;
  }
  const columns = mapViewColumns(stream.stream.json_schema);
  sql += ` CREATE OR REPLACE VIEW ${viewIdentifier(destinationSchema, stream)} AS (SELECT ${columns.join(', ')} FROM ${raw}${dedup}) COMMENT ${comment};`;
  return ok(sql);
}

export function prepareTablesSql(etlConnectionId: string, destinationSchema: string, catalog: EtlConfiguredCatalog): Result<string> {
  const parts = [`CREATE DATABASE IF NOT EXISTS ${ident(destinationSchema)};`];
  for (const stream of catalog.streams) {
    const s = makePrepareTableStatement(etlConnectionId, destinationSchema, stream);
    if (!s.ok) return s;
    parts.push(s.data);
  }
  return ok(parts.join(' '));
}

export async function prepareTables(
  etlConnectionId: string,
  destinationSchema: string,
  db: TargetDb,
  catalog: EtlConfiguredCatalog
): Promise<Result<null, string>> {
  const conflict = await checkForConflictingEntities(destinationSchema, db, catalog, etlConnectionId);
  if (!conflict.ok) return conflict;
  const sql = prepareTablesSql(etlConnectionId, destinationSchema, catalog);
  if (!sql.ok) return sql;
  console.info(sql.data);
  const r = await db.executeBatch(sql.data);
  return r.ok ? ok(null) : err(r.error.message);
}

/** After a successful run, the freshly loaded staging tables take the place of the raw tables. */
export function publishStagingSql(destinationSchema: string, catalog: EtlConfiguredCatalog): string | undefined {
  const parts = catalog.streams
    .filter(usesStaging)
    .map(
      (s) =>
        `EXCHANGE TABLES ${stagingTableIdentifier(destinationSchema, s)} AND ${rawTableIdentifier(destinationSchema, s)}; TRUNCATE ${stagingTableIdentifier(destinationSchema, s)};`
    );
  return parts.length > 0 ? parts.join(' ') : undefined;
}

export type { DbError };
