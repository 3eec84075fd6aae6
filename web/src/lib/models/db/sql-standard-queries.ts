// Catalog queries over information_schema that several engines share: the
// columns and the kind of one table, and the column lists of schema context.
// Values reach the SQL only as bound values of the connection's builder.
import { ok, type DbResult } from '@veltrane/shared';
import { joinFragments, type SqlBuilderParams, type SqlFragment } from '$lib/models/sql-builder';
import { tableNotFound, type CatalogExecutor, type CatalogQuery, type SchemaAndTableName, type SchemaInfoRow } from './clients/catalog-queries';

const text = (v: string | null | undefined) => v ?? '';

function binds(p: SqlBuilderParams, values: string[]): SqlFragment {
  return joinFragments(', ', values.map((v) => p.fragment`${p.bind(v)}`));
}

/** table_schema = … AND table_name = … [AND table_catalog = …] over information_schema. */
function tableFilter(p: SqlBuilderParams, t: SchemaAndTableName, catalogColumn?: string): SqlFragment {
  const base = p.fragment`table_schema = ${p.bind(t.schemaName)} AND table_name = ${p.bind(t.tableName)}`;
  if (!catalogColumn || t.catalogName === undefined) return base;
  return p.fragment`${base} AND ${p.raw(catalogColumn)} = ${p.bind(t.catalogName)}`;
}

export interface StandardEngineSql {
  /** Whether the engine has catalogs the per-table queries filter on. */
  catalogs: boolean;
  /** Column type column of the columns query: data_type, or PostgreSQL's short udt_name. */
  columnType: 'data_type' | 'udt_name';
  /** The catalog column of the schema-information rows. */
  schemaInfoCatalog: string;
}

/** The information_schema queries several engines share, bound to one connection and engine. */
function queriesFor(exec: CatalogExecutor, e: StandardEngineSql) {
  const catalogColumn = e.catalogs ? 'table_catalog' : undefined;
  const rows = (q: CatalogQuery) => exec.selectAsObjects(q);
  return {
    async listColumnsForTable(t: SchemaAndTableName) {
      const r = await rows(
        (p) =>
          p.sql`SELECT column_name AS name, ${p.raw(e.columnType)} AS type FROM information_schema.columns WHERE ${tableFilter(p, t, catalogColumn)} ORDER BY ordinal_position`
      );
      if (!r.ok) return r;
      if (r.data.length === 0) return tableNotFound(t, e.catalogs);
      return ok(r.data.map((row) => ({ name: text(row.name), type: text(row.type) })));
    },
    async getEntityType(t: SchemaAndTableName): Promise<DbResult<'table' | 'view'>> {
      const r = await rows(
        (p) =>
          p.sql`SELECT CASE WHEN table_type = 'VIEW' THEN 'view' ELSE 'table' END AS entity_type FROM information_schema.tables WHERE ${tableFilter(p, t, catalogColumn)} LIMIT 1`
      );
      if (!r.ok) return r;
      if (r.data.length === 0) return tableNotFound(t, e.catalogs);
      return ok(r.data[0].entity_type === 'view' ? 'view' : 'table');
    },
    async getSchemaInfos(arg: { catalogs: { name: string; schemas: string[] }[] }): Promise<DbResult<SchemaInfoRow[]>> {
      const listed = arg.catalogs.filter((c) => c.schemas.length > 0);
      // Catalogs listed without any schema select nothing (an empty IN list is no SQL).
      if (arg.catalogs.length > 0 && listed.length === 0) return ok([]);
      const r = await rows((p) => {
        let where: SqlFragment | undefined;
        if (listed.length > 0) {
          where = e.catalogs
            ? joinFragments(
                ' OR ',
                listed.map((c) => p.fragment`(table_catalog = ${p.bind(c.name)} AND table_schema IN (${binds(p, c.schemas)}))`)
              )
            : p.fragment`table_schema IN (${binds(p, listed.flatMap((c) => c.schemas))})`;
        }
        const filter = where ? p.fragment` WHERE ${where}` : p.fragment``;
        return p.sql`SELECT ${p.raw(e.schemaInfoCatalog)} AS catalog_name, table_schema AS schema_name, table_name AS table_name, column_name AS column_name, data_type AS data_type, is_nullable AS is_nullable FROM information_schema.columns${filter} ORDER BY catalog_name, table_schema, table_name, ordinal_position`;
      });
      if (!r.ok) return r;
      return ok(
        r.data.map((row) => ({
          catalog_name: text(row.catalog_name),
          schema_name: text(row.schema_name),
          table_name: text(row.table_name),
          column_name: text(row.column_name),
          data_type: text(row.data_type),
          is_nullable: row.is_nullable === 'YES'
        }))
      );
    }
  };
}

export const SqlStandard = { queriesFor };
