// What paging and editing need of a queryable thing (a table, a view, a
// cached result): its SQL side for the query composition, its columns and
// primary key, and whether it may be changed.
import type { LogicalColumn, SqlEntity } from '$lib/models/sql';
import type { DbResult } from '../result';
import type { QueryDatabase } from './query-database';

export type DbEntityType = 'regular' | 'query_cache' | 'chdb_table_function' | 'dataframe';

export interface TableEntity extends SqlEntity {
  /** The connection the reads of this entity run on. */
  readonly db: QueryDatabase;
  readonly type: DbEntityType;
  readonly entityType: 'table' | 'view';
  readonly displayName: string;
  readonly disableEdits: boolean;
  readonly canInsert: boolean;
  listColumns(): Promise<DbResult<LogicalColumn[]>>;
  listPrimaryKeyColumns(): Promise<DbResult<string[]>>;
}
