// Catalog queries per engine: schemas, the whole entity tree in one query, the
// columns, primary key and kind of one table, column lists for schema context,
// and the editor's keywords and functions. Every query runs through the
// connection's own builder, so names and values reach the SQL only as bound
// values or through the engine's escapers. Every selected column is aliased:
// rows come back keyed by column name and some engines change its case.

import { err, ok, type DbError, type DbResult, type DbType } from '@veltrane/shared';
import { joinFragments, type SafeSql, type SqlBuilderParams, type SqlFragment } from '$lib/models/sql-builder';
import { mysqlFunctions, mysqlKeywords, postgresqlKeywords, sqliteKeywords } from '$lib/models/db/clients/sql-keywords';
import { SqlStandard } from '$lib/models/db/sql-standard-queries';

export type Row = Record<string, string | null>;
export type CatalogQuery = (p: SqlBuilderParams) => Promise<DbResult<SafeSql>>;

/** What the catalog queries need of a connection: object rows of a composed query on its default client. */
export interface CatalogExecutor {
  selectAsObjects(build: CatalogQuery): Promise<DbResult<Row[]>>;
}

export interface SchemaAndTableName {
  catalogName?: string;
  schemaName: string;
  tableName: string;
}

export interface CatalogColumn {
  name: string;
  dataType: string;
  isNullable: boolean;
}
export interface CatalogEntity {
  name: string;
  type: 'table' | 'view' | undefined;
  columns: Record<string, CatalogColumn>;
}
export interface CatalogSchema {
  name: string;
  entities: Record<string, CatalogEntity>;
}
export interface Catalog {
  name: string;
  schemas: Record<string, CatalogSchema>;
}
/** Catalog name → catalog; engines without catalogs use the single name "". Keys keep first-seen order. */
export type Catalogs = Record<string, Catalog>;

export interface SchemaInfoRow {
  catalog_name: string;
  schema_name: string;
  table_name: string;
  column_name: string;
  data_type: string;
  is_nullable: boolean;
}

export interface DbKeywordInfo {
  name: string;
  priority: '1' | '2' | '3' | '4' | '5';
}
export interface DbFunctionInfo {
  name: string;
  description?: string | null;
  documentation?: string | null;
}

export interface DbQueries {
  listSchemas(): Promise<DbResult<string[]>>;
  listAllEntities(): Promise<DbResult<Catalogs>>;
  loadPrimaryKeyColumnsForTable(t: SchemaAndTableName): Promise<DbResult<string[]>>;
  listColumnsForTable(t: SchemaAndTableName): Promise<DbResult<{ name: string; type: string }[]>>;
  getEntityType(t: SchemaAndTableName): Promise<DbResult<'table' | 'view'>>;
  getSchemaInfos(arg: { catalogs: { name: string; schemas: string[] }[] }): Promise<DbResult<SchemaInfoRow[]>>;
  getKeywords(): Promise<DbResult<DbKeywordInfo[]>>;
  getFunctions(): Promise<DbResult<DbFunctionInfo[]>>;
}

/** "true", "t", "1" and "yes" in any letter case. */
export function parseDbBool(value: string | null | undefined): boolean {
  return ['true', 't', '1', 'yes'].includes((value ?? '').toLowerCase());
}

export function tableNotFound(t: SchemaAndTableName, withCatalog: boolean): { ok: false; error: DbError } {
  const id = (withCatalog && t.catalogName ? `${t.catalogName}.` : '') + `${t.schemaName}.${t.tableName}`;
  return err({ code: 'table_not_found', message: `Table ${id} does not exist` });
}

/** Groups entity rows (in the order received) into catalogs, schemas, entities and columns. */
export function groupEntitiesBySchema(rows: Row[]): Catalogs {
  const catalogs: Catalogs = {};
  for (const row of rows) {
    const catalogName = row.catalog_name ?? '';
    const schemaName = row.schema_name ?? '';
    const catalog = (catalogs[catalogName] ??= { name: catalogName, schemas: {} });
    const schema = (catalog.schemas[schemaName] ??= { name: schemaName, entities: {} });
    const entityName = row.entity_name;
    if (entityName === null || entityName === undefined) continue;
    const entity = (schema.entities[entityName] ??= { name: entityName, type: undefined, columns: {} });
    if (entity.type === undefined && (row.entity_type === 'table' || row.entity_type === 'view')) {
      entity.type = row.entity_type;
    }
    if (row.column_name !== null && row.column_name !== undefined && row.data_type !== null && row.data_type !== undefined) {
      entity.columns[row.column_name] = {
        name: row.column_name,
        dataType: row.data_type,
        isNullable: row.is_nullable === null || row.is_nullable === undefined ? true : parseDbBool(row.is_nullable)
      };
    }
  }
  return catalogs;
}

const text = (v: string | null | undefined) => v ?? '';

async function rows(exec: CatalogExecutor, q: CatalogQuery): Promise<DbResult<Row[]>> {
  return exec.selectAsObjects(q);
}

/** The three selects of the entity tree over information_schema: schemas, tables and views, columns. */
function entitySelects(
  p: SqlBuilderParams,
  o: {
    catalog: [string, string];
    schemaFilter: (column: string) => string;
    catalogFilter?: (column: string) => string;
    withSchemas: boolean;
    database?: string;
    /** MySQL sorts NULL first by itself and has no NULLS FIRST. */
    nullsFirst: boolean;
    /** PostgreSQL types the NULLs of a DISTINCT select as text: the position must be typed. */
    typedNullPosition?: boolean;
  }
): SqlFragment {
  const where = (schemaColumn: string, catalogColumn: string) => {
    const parts = [o.schemaFilter(schemaColumn)];
    if (o.catalogFilter) parts.push(o.catalogFilter(catalogColumn));
    const fixed = p.raw(parts.filter((s) => s !== '').join(' AND '));
    if (o.database === undefined) return p.fragment`${fixed}`;
    return parts.every((s) => s === '')
      ? p.fragment`${p.raw(schemaColumn)} = ${p.bind(o.database)}`
      : p.fragment`${fixed} AND ${p.raw(schemaColumn)} = ${p.bind(o.database)}`;
  };
  const [schemataCatalog, tablesCatalog] = o.catalog;
  const selects: SqlFragment[] = [];
  if (o.withSchemas) {
    selects.push(
      p.fragment`SELECT DISTINCT ${p.raw(schemataCatalog)} AS catalog_name, schema_name AS schema_name, NULL AS entity_name, NULL AS entity_type, NULL AS column_name, NULL AS data_type, NULL AS is_nullable, ${p.raw(o.typedNullPosition ? 'CAST(NULL AS INTEGER)' : 'NULL')} AS column_position FROM information_schema.schemata WHERE ${where('schema_name', 'catalog_name')}`
    );
  }
  selects.push(
    p.fragment`SELECT ${p.raw(tablesCatalog)} AS catalog_name, table_schema AS schema_name, table_name AS entity_name, CASE WHEN table_type = 'VIEW' THEN 'view' ELSE 'table' END AS entity_type, NULL AS column_name, NULL AS data_type, NULL AS is_nullable, NULL AS column_position FROM information_schema.tables WHERE ${where('table_schema', 'table_catalog')}`,
    p.fragment`SELECT ${p.raw(tablesCatalog)} AS catalog_name, table_schema AS schema_name, table_name AS entity_name, NULL AS entity_type, column_name AS column_name, data_type AS data_type, is_nullable AS is_nullable, ordinal_position AS column_position FROM information_schema.columns WHERE ${where('table_schema', 'table_catalog')}`
  );
  // Without an order the union hands columns back in no particular order;
  // the tree lists them as the table defines them.
  const nulls = o.nullsFirst ? ' NULLS FIRST' : '';
  return p.fragment`${joinFragments('UNION ALL', selects)} ORDER BY catalog_name, schema_name, entity_name${p.raw(nulls)}, column_position${p.raw(nulls)}`;
}

const notIn = (names: string[]) => (column: string) => `${column} NOT IN (${names.map((n) => `'${n}'`).join(', ')})`;
const withPgPatterns = (base: (c: string) => string) => (column: string) =>
  `${base(column)} AND ${column} NOT LIKE 'pg_toast%' AND ${column} NOT LIKE 'pg_temp_%'`;

const pgSchemaFilter = withPgPatterns(notIn(['information_schema', 'pg_catalog', 'pg_extension', 'crdb_internal']));
const duckdbSchemaFilter = notIn(['information_schema', 'pg_catalog']);
const duckdbCatalogFilter = notIn(['system', 'temp']);
const chdbExcluded = ['information_schema', 'INFORMATION_SCHEMA', 'system', '_local', 'pg_catalog', 'pg_extension', 'crdb_internal'];

const fixedKeywords = (words: readonly string[]) => async (): Promise<DbResult<DbKeywordInfo[]>> =>
  ok(words.map((name) => ({ name, priority: '1' as const })));

async function entities(exec: CatalogExecutor, q: CatalogQuery): Promise<DbResult<Catalogs>> {
  const r = await rows(exec, q);
  return r.ok ? ok(groupEntitiesBySchema(r.data)) : r;
}

async function names(exec: CatalogExecutor, q: CatalogQuery): Promise<DbResult<string[]>> {
  const r = await rows(exec, q);
  return r.ok ? ok(r.data.map((row) => text(row.name))) : r;
}

function postgresqlQueries(exec: CatalogExecutor): DbQueries {
  const std = SqlStandard.queriesFor(exec, { catalogs: false, columnType: 'udt_name', schemaInfoCatalog: "''" });
  return {
    listSchemas: () =>
      names(exec, (p) => p.sql`SELECT DISTINCT schema_name AS name FROM information_schema.schemata WHERE ${p.raw(pgSchemaFilter('schema_name'))}`),
    listAllEntities: () =>
      entities(exec, (p) => p.sql`${entitySelects(p, { catalog: ["''", "''"], schemaFilter: pgSchemaFilter, withSchemas: true, nullsFirst: true, typedNullPosition: true })}`),
    // Constraint names are unique only within a schema: join on both, or a same-named
    // key of another schema's table would add its columns.
    loadPrimaryKeyColumnsForTable: (t) =>
      names(
        exec,
        (p) =>
          p.sql`SELECT kcu.column_name AS name FROM information_schema.key_column_usage AS kcu JOIN information_schema.table_constraints AS tc ON kcu.constraint_name = tc.constraint_name AND kcu.constraint_schema = tc.constraint_schema AND kcu.table_schema = tc.table_schema AND kcu.table_name = tc.table_name WHERE tc.constraint_type = 'PRIMARY KEY' AND tc.table_name = ${p.bind(t.tableName)} AND tc.table_schema = ${p.bind(t.schemaName)} ORDER BY kcu.ordinal_position`
      ),
    listColumnsForTable: std.listColumnsForTable,
    getEntityType: std.getEntityType,
    getSchemaInfos: std.getSchemaInfos,
    getKeywords: fixedKeywords(postgresqlKeywords),
    getFunctions: async () => {
      const r = await names(exec, (p) => p.sql`SELECT DISTINCT routine_name AS name FROM information_schema.routines`);
      return r.ok ? ok(r.data.map((name) => ({ name }))) : r;
    }
  };
}

function mysqlQueries(exec: CatalogExecutor, database: string): DbQueries {
  const std = SqlStandard.queriesFor(exec, { catalogs: false, columnType: 'data_type', schemaInfoCatalog: "''" });
  return {
    listSchemas: async () => ok([database]),
    listAllEntities: () =>
      entities(exec, (p) => p.sql`${entitySelects(p, { catalog: ["''", "''"], schemaFilter: () => '', withSchemas: false, database, nullsFirst: false })}`),
    loadPrimaryKeyColumnsForTable: (t) =>
      names(
        exec,
        (p) =>
          p.sql`SELECT COLUMN_NAME AS name FROM INFORMATION_SCHEMA.KEY_COLUMN_USAGE WHERE TABLE_NAME = ${p.bind(t.tableName)} AND TABLE_SCHEMA = ${p.bind(t.schemaName)} AND CONSTRAINT_NAME = 'PRIMARY' ORDER BY ORDINAL_POSITION`
      ),
    listColumnsForTable: std.listColumnsForTable,
    getEntityType: std.getEntityType,
    getSchemaInfos: std.getSchemaInfos,
    getKeywords: fixedKeywords(mysqlKeywords),
    getFunctions: async () => {
      const builtIn: DbFunctionInfo[] = mysqlFunctions.map((name) => ({ name }));
      // User-defined functions need a privilege on mysql.func; without it the built-ins stand alone.
      const udf = await names(exec, (p) => p.sql`SELECT name AS name FROM mysql.func`);
      return ok(udf.ok ? [...builtIn, ...udf.data.map((name) => ({ name }))] : builtIn);
    }
  };
}

const sqliteAllTables = `WITH all_tables AS (SELECT name AS entity_name, type AS entity_type FROM sqlite_master WHERE type IN ('table', 'view'))`;

function sqliteQueries(exec: CatalogExecutor): DbQueries {
  return {
    listSchemas: async () => ok(['main']),
    listAllEntities: () =>
      entities(
        exec,
        (p) =>
          p.sql`${p.raw(sqliteAllTables)} SELECT '' AS catalog_name, 'main' AS schema_name, all_tables.entity_name AS entity_name, CASE WHEN all_tables.entity_type = 'view' THEN 'view' ELSE 'table' END AS entity_type, pti.name AS column_name, pti.type AS data_type, CASE WHEN pti."notnull" = 0 THEN 1 ELSE 0 END AS is_nullable FROM all_tables INNER JOIN PRAGMA_TABLE_INFO(all_tables.entity_name) AS pti ORDER BY 1, 2`
      ),
    loadPrimaryKeyColumnsForTable: (t) =>
      names(exec, (p) => p.sql`SELECT name AS name FROM ${p.ident(t.schemaName)}.PRAGMA_TABLE_INFO(${p.bind(t.tableName)}) WHERE pk > 0 ORDER BY pk`),
    async listColumnsForTable(t) {
      const r = await rows(
        exec,
        (p) => p.sql`SELECT name AS name, type AS type FROM ${p.ident(t.schemaName)}.PRAGMA_TABLE_INFO(${p.bind(t.tableName)}) ORDER BY cid`
      );
      if (!r.ok) return r;
      if (r.data.length === 0) return tableNotFound(t, false);
      return ok(r.data.map((row) => ({ name: text(row.name), type: text(row.type) })));
    },
    async getEntityType(t) {
      const r = await rows(
        exec,
        (p) =>
          p.sql`SELECT CASE WHEN type = 'view' THEN 'view' ELSE 'table' END AS entity_type FROM ${p.ident(t.schemaName)}.sqlite_master WHERE name = ${p.bind(t.tableName)} AND type IN ('table', 'view') LIMIT 1`
      );
      if (!r.ok) return r;
      if (r.data.length === 0) return tableNotFound(t, false);
      return ok(r.data[0].entity_type === 'view' ? 'view' : 'table');
    },
    async getSchemaInfos() {
      const r = await rows(
        exec,
        (p) =>
          p.sql`${p.raw(sqliteAllTables)} SELECT all_tables.entity_name AS table_name, pti.name AS column_name, pti.type AS data_type, pti."notnull" AS "notnull" FROM all_tables INNER JOIN PRAGMA_TABLE_INFO(all_tables.entity_name) AS pti ORDER BY 1, 2`
      );
      if (!r.ok) return r;
      return ok(
        r.data.map((row) => ({
          catalog_name: '',
          schema_name: 'main',
          table_name: text(row.table_name),
          column_name: text(row.column_name),
          data_type: text(row.data_type),
          is_nullable: row.notnull === '0'
        }))
      );
    },
    getKeywords: fixedKeywords(sqliteKeywords),
    getFunctions: async () => {
      const r = await names(exec, (p) => p.sql`SELECT name AS name FROM PRAGMA_FUNCTION_LIST ORDER BY name`);
      return r.ok ? ok(r.data.map((name) => ({ name }))) : r;
    }
  };
}

/** A Markdown SQL code block of one example. */
export function sqlCodeBlock(example: string): string {
  return ['```sql', example, '```'].join('\n');
}

function duckdbQueries(exec: CatalogExecutor): DbQueries {
  const std = SqlStandard.queriesFor(exec, { catalogs: true, columnType: 'data_type', schemaInfoCatalog: 'table_catalog' });
  return {
    listSchemas: () =>
      names(
        exec,
        (p) =>
          p.sql`SELECT DISTINCT schema_name AS name FROM information_schema.schemata WHERE schema_name NOT IN ('information_schema', 'pg_catalog') AND schema_name NOT LIKE 'pg_toast%' AND schema_name NOT LIKE 'pg_temp_%' AND schema_name != 'pg_extension' AND schema_name != 'crdb_internal'`
      ),
    listAllEntities: () =>
      entities(
        exec,
        (p) =>
          p.sql`${entitySelects(p, { catalog: ['catalog_name', 'table_catalog'], schemaFilter: duckdbSchemaFilter, catalogFilter: duckdbCatalogFilter, withSchemas: true, nullsFirst: true })}`
      ),
    loadPrimaryKeyColumnsForTable: (t) =>
      names(exec, (p) => {
        const catalog = t.catalogName === undefined ? p.fragment`` : p.fragment` AND tc.database_name = ${p.bind(t.catalogName)}`;
        return p.sql`SELECT UNNEST(constraint_column_names) AS name FROM duckdb_constraints() AS tc WHERE tc.constraint_type = 'PRIMARY KEY' AND tc.table_name = ${p.bind(t.tableName)} AND tc.schema_name = ${p.bind(t.schemaName)}${catalog}`;
      }),
    listColumnsForTable: std.listColumnsForTable,
    getEntityType: std.getEntityType,
    getSchemaInfos: std.getSchemaInfos,
    getKeywords: async () => {
      const r = await rows(
        exec,
        (p) =>
          p.sql`SELECT DISTINCT keyword_name AS name, CASE WHEN keyword_category = 'reserved' THEN '1' ELSE '2' END AS priority FROM duckdb_keywords() ORDER BY 2, 1`
      );
      return r.ok ? ok(r.data.map((row) => ({ name: text(row.name), priority: row.priority === '1' ? '1' : '2' }))) : r;
    },
    getFunctions: async () => {
      const r = await rows(
        exec,
        (p) =>
          p.sql`SELECT DISTINCT function_name AS name, description AS description, examples[1] AS documentation FROM duckdb_functions() WHERE database_name != 'temp' AND function_name NOT LIKE '$_%' ESCAPE '$'`
      );
      if (!r.ok) return r;
      return ok(
        r.data.map((row) => {
          const f: DbFunctionInfo = { name: text(row.name), description: row.description };
          if (row.documentation) f.documentation = sqlCodeBlock(row.documentation);
          return f;
        })
      );
    }
  };
}

/** Fills "[example:key]" placeholders of a chDB function description from its examples text. */
export function chdbFunctionDocumentation(description: string | null, examples: string | null): string | undefined {
  if (!description) return undefined;
  const found = new Map<string, string>();
  let key: string | undefined;
  for (const line of (examples ?? '').split('\n')) {
    const trimmed = line.trim();
    const start = /^(\w+):$/.exec(trimmed);
    if (start) {
      key = start[1];
      found.set(key, '');
      continue;
    }
    if (key === undefined) continue;
    const added = /^```\s+\w+$/.test(trimmed) ? trimmed.replace(/\s+/g, '') : line;
    found.set(key, found.get(key) + added + '\n');
  }
  let out = description;
  for (const [k, content] of found) {
    // A function replacement: "$" sequences in the example stay as written.
    out = out.replace(`[example:${k}]`, () => content);
  }
  return out;
}

function chdbQueries(exec: CatalogExecutor): DbQueries {
  const std = SqlStandard.queriesFor(exec, { catalogs: false, columnType: 'data_type', schemaInfoCatalog: "''" });
  return {
    listSchemas: () =>
      names(exec, (p) => p.sql`SELECT DISTINCT schema_name AS name FROM information_schema.schemata WHERE ${p.raw(withPgPatterns(notIn(chdbExcluded))('schema_name'))}`),
    listAllEntities: () =>
      entities(exec, (p) => p.sql`${entitySelects(p, { catalog: ["''", "''"], schemaFilter: notIn(chdbExcluded), withSchemas: true, nullsFirst: true })}`),
    // chDB tables have no primary-key constraint the editor could use.
    loadPrimaryKeyColumnsForTable: async () => ok([]),
    listColumnsForTable: std.listColumnsForTable,
    getEntityType: std.getEntityType,
    getSchemaInfos: std.getSchemaInfos,
    getKeywords: fixedKeywords(postgresqlKeywords),
    getFunctions: async () => {
      const r = await rows(
        exec,
        (p) =>
          p.sql`SELECT DISTINCT name AS name, description AS description, examples AS examples FROM system.functions WHERE name NOT LIKE '\\_%' ORDER BY lower(name)`
      );
      if (!r.ok) return r;
      return ok(
        r.data.map((row) => {
          const f: DbFunctionInfo = { name: text(row.name), description: row.description };
          const doc = chdbFunctionDocumentation(row.description, row.examples);
          if (doc !== undefined) f.documentation = doc;
          return f;
        })
      );
    }
  };
}

/** The catalog queries of one connection, run through its executor. */
export function makeDbQueries(type: DbType, exec: CatalogExecutor, info: { database?: string } = {}): DbQueries {
  switch (type) {
    case 'postgresql':
      return postgresqlQueries(exec);
    case 'mysql':
      return mysqlQueries(exec, info.database ?? '');
    case 'sqlite':
      return sqliteQueries(exec);
    case 'duckdb':
      return duckdbQueries(exec);
    case 'chdb':
      return chdbQueries(exec);
  }
}
