// Table descriptions for the assistant: every table and view of the
// connections in context with its columns, as the connection's catalog query
// reports them, cached per context store and ranked by how directly the
// context names them.
import type { Database } from '$lib/models/db/db';
import { err, ok, type DbResult, type VeltraneResult } from '$lib/models/result';
import type { ConnectionData } from '$lib/components/connections/connections-store';
import type { DbType, DbVariant } from '@veltrane/shared';
import type { SchemaInfoRow } from '$lib/models/db/clients/catalog-queries';
import type { DbContextItem } from './context-items';

export interface ColumnInfo {
  name: string;
  rawName: string;
  dataType: string;
  isNullable?: boolean;
}

export interface TableInfo {
  catalog: string;
  schema: string;
  entity: string;
  identifier: string;
  rawIdentifier: string;
  columns: ColumnInfo[];
  distanceFactor?: number;
  distance?: number;
}

export type SchemaRow = SchemaInfoRow;

export type AiDbType = Exclude<DbType, 'chdb'> | 'clickhouse' | 'cockroachdb';

/** The assistant's name of an engine; a CockroachDB variant counts only where the caller passes the variant. */
export function dbTypeForAi(type: DbType | DbVariant): AiDbType {
  return type === 'chdb' ? 'clickhouse' : type;
}

type Naming = Pick<Database, 'makeSqlQueryTableIdentifier' | 'escapeIdentifier'>;

export function tableInfosFromRows(db: Naming, rows: SchemaRow[]): TableInfo[] {
  const severalCatalogs = new Set(rows.map((r) => r.catalog_name)).size > 1;
  const tables = new Map<string, TableInfo>();
  for (const r of rows) {
    const key = JSON.stringify([r.catalog_name, r.schema_name, r.table_name]);
    let t = tables.get(key);
    if (!t) {
      const catalog = { name: r.catalog_name, include: severalCatalogs };
      t = {
        catalog: r.catalog_name,
        schema: r.schema_name,
        entity: r.table_name,
        identifier: db.makeSqlQueryTableIdentifier(r.schema_name, r.table_name, catalog),
        rawIdentifier: db.makeSqlQueryTableIdentifier(r.schema_name, r.table_name, catalog, { doNotEscapeSinglePart: true }),
        columns: []
      };
      tables.set(key, t);
    }
    t.columns.push({ name: db.escapeIdentifier(r.column_name), rawName: r.column_name, dataType: r.data_type, isNullable: r.is_nullable });
  }
  return [...tables.values()];
}

export type CatalogList = { name: string; schemas: string[] }[];

export async function loadSchemaInfosForDb(db: Database, catalogs: CatalogList): Promise<VeltraneResult<TableInfo[]>> {
  const r = await db.queries.getSchemaInfos({ catalogs });
  if (!r.ok) return err({ message: r.error.message, code: r.error.code });
  return ok(tableInfosFromRows(db, r.data));
}

/** Per context store: the tables read per connection and the catalog list they were read with. */
export interface ExternalTableInfo {
  identifier: string;
  columns: { name: string; dataType: string }[];
}

/** The columns of an attached source's table-function text, which is used as it stands. */
export async function loadInfoForExternalTable(identifier: string, db: Pick<Database, 'selectAsObjects'>): Promise<DbResult<ExternalTableInfo>> {
  const r = await db.selectAsObjects((p) => p.sql`DESCRIBE ${p.raw(identifier)}`);
  if (!r.ok) return r;
  return ok({ identifier, columns: r.data.map((row) => ({ name: row.name ?? '', dataType: row.type ?? '' })) });
}

export type SchemaCache = Map<string, { catalogs: CatalogList; tables: TableInfo[] }>;

export interface RelevantConnection {
  conn: ConnectionData;
  sessionNotebookId?: string;
}

export function catalogListOf(db: Database): CatalogList {
  return Object.values(db.entitiesStore.value?.catalogs ?? {}).map((c) => ({ name: c.name, schemas: Object.keys(c.schemas) }));
}

export interface TablesOfConnection {
  relevant: RelevantConnection;
  tables: TableInfo[];
}

/** 0 for a table named by an entity item, 0.7 by its schema, 0.85 by its catalog, else 1. */
export function baseDistanceFactor(t: TableInfo, items: DbContextItem[]): number {
  if (items.some((i) => i.type === 'entity' && i.catalog === t.catalog && i.schema === t.schema && i.entity === t.entity)) return 0;
  if (items.some((i) => i.type === 'schema' && i.catalog === t.catalog && i.schema === t.schema)) return 0.7;
  if (items.some((i) => i.type === 'catalog' && i.catalog === t.catalog)) return 0.85;
  return 1;
}

// Tables of connections the user named through a mention rank a little closer.
const MENTION_FACTOR = 0.2;

export async function getTableInfosWithDistanceFactor(
  items: DbContextItem[],
  relevant: RelevantConnection[],
  cache: SchemaCache,
  load: (db: Database, catalogs: CatalogList) => Promise<VeltraneResult<TableInfo[]>> = loadSchemaInfosForDb
): Promise<VeltraneResult<TablesOfConnection[]>> {
  const out: TablesOfConnection[] = [];
  for (const rc of relevant) {
    const db = rc.conn.db;
    if (rc.sessionNotebookId !== undefined && !db.defaultClientIsConnected) continue;
    const catalogs = catalogListOf(db);
    const cached = cache.get(db.connId);
    let tables: TableInfo[];
    if (cached && JSON.stringify(cached.catalogs) === JSON.stringify(catalogs)) {
      tables = cached.tables;
    } else {
      const r = await load(db, catalogs);
      if (!r.ok) return r;
      tables = r.data;
      cache.set(db.connId, { catalogs, tables });
    }
    const own = items.filter((i) => i.conn.db.connId === db.connId);
    const mentioned = own.some((i) => i.addedByMention);
    out.push({
      relevant: rc,
      tables: tables.map((t) => ({ ...t, distanceFactor: baseDistanceFactor(t, own) * (mentioned ? MENTION_FACTOR : 1) }))
    });
  }
  return ok(out);
}

/** The tables an item of the connection covers: an entity its own, a schema or catalog theirs, a connection all. */
export function coveredTables(tables: TableInfo[], items: DbContextItem[]): TableInfo[] {
  if (items.some((i) => i.type === 'connection')) return tables;
  return tables.filter((t) =>
    items.some(
      (i) =>
        (i.type === 'entity' && i.catalog === t.catalog && i.schema === t.schema && i.entity === t.entity) ||
        (i.type === 'schema' && i.catalog === t.catalog && i.schema === t.schema) ||
        (i.type === 'catalog' && i.catalog === t.catalog)
    )
  );
}
