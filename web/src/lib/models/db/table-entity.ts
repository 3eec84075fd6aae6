// What paging and editing need of a queryable thing (a table, a view, a
// cached result): its SQL name, its columns and primary key, how each column
// is selected, and whether it may be changed. The connections feature's
// entities have this shape.
import { clients } from '$lib/models/db/clients/clients';
import { columnKey, type LogicalColumn } from '@veltrane/shared';
import {
  type FormattedColumn as SqlFormattedColumn,
  type SqlEntity
} from '$lib/models/db/select-config-sql';
import { type FragmentBuilderParams, type SqlFragment } from '$lib/models/sql-builder';
import { ok, type DbResult } from '../result';
import type { QueryDatabase } from './query-database';

export type DbEntityType = 'regular' | 'query_cache' | 'chdb_table_function' | 'dataframe';

export interface FormattedColumn {
  fragment: SqlFragment;
  alias: string;
}

export interface TableEntity {
  /** The connection the reads of this entity run on. */
  readonly db: QueryDatabase;
  /** The SQL name, already escaped. */
  readonly identifier: string;
  /** A cached result's file with each row's position (see SqlEntity). */
  readonly rowNumberedIdentifier?: string;
  /** The FROM item where values may be bound, when it differs from the identifier (see SqlEntity). */
  fromFragment?(p: FragmentBuilderParams, opts: { rowNumbers: boolean }): SqlFragment;
  readonly displayName: string;
  readonly type: DbEntityType;
  readonly entityType: 'table' | 'view';
  readonly disableEdits: boolean;
  readonly canInsert: boolean;
  readonly isSessionDb: boolean;
  listColumns(): Promise<DbResult<LogicalColumn[]>>;
  listPrimaryKeyColumns(): Promise<DbResult<string[]>>;
  formatColumns(
    columns: LogicalColumn[],
    p: FragmentBuilderParams,
    opts?: { typeCasts?: boolean; forComparison?: boolean }
  ): Promise<DbResult<FormattedColumn[]>>;
}

/**
 * The entity as the query composition sees it: the selects of its columns are
 * resolved first (a cached DuckDB result asks the native side for its casts),
 * so composing stays synchronous.
 */
export async function resolveSqlEntity(
  entity: TableEntity,
  columns: LogicalColumn[],
  p: FragmentBuilderParams,
  opts: { withCasts: boolean }
): Promise<DbResult<SqlEntity>> {
  const plain = await entity.formatColumns(columns, p);
  if (!plain.ok) return plain;
  let cast: FormattedColumn[] = [];
  if (opts.withCasts) {
    // These casts only order the rows (the select list stays plain).
    const r = await entity.formatColumns(columns, p, { typeCasts: true, forComparison: true });
    if (!r.ok) return r;
    cast = r.data;
  }
  const byKey = (list: FormattedColumn[]) => new Map(columns.map((c, i) => [columnKey(c), list[i]]));
  const plainByKey = byKey(plain.data);
  const castByKey = byKey(cast);
  const dbType = entity.db.type;
  return ok({
    identifier: entity.identifier,
    dbType,
    supportsFullJoin: clients[dbType].supportsFullJoin,
    isQueryCache: entity.type === 'query_cache',
    rowNumberedIdentifier: entity.rowNumberedIdentifier,
    fromFragment: entity.fromFragment?.bind(entity),
    formatColumns: (wanted, q, o = {}): SqlFormattedColumn[] =>
      wanted.map((c) => {
        const f = (o.typeCast ? castByKey : plainByKey).get(columnKey(c));
        // A column of a stored configuration the entity no longer has: its name, escaped.
        return f ? { expr: f.fragment, alias: f.alias } : { expr: q.fragment`${q.ident(columnKey(c))}`, alias: c.name };
      })
  });
}

