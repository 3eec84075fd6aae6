// A query's result file seen as a read-only view of the embedded DuckDB:
// read_parquet of the file, whose columns are named by position ("0", "1",
// …). Source names, types and order come from the result's column records,
// so two result columns of the same name stay apart.
import {
  columnToLogicalColumn,
  queryCacheLogicalTypeCast,
  type Column,
  type DbType,
  type FragmentBuilderParams,
  type LogicalColumn
} from '$lib/models/sql';
import { resultFilePath } from '$lib/platform/result-files';
import type { Commands } from '../commands';
import type { QueryResultDir } from '../native-types';
import { err, ok, type DbResult, type Result } from '../result';
import type { QueryDatabase } from './query-database';
import type { FormattedColumn, TableEntity } from './table-entity';

export interface CacheSource {
  connId: string;
  dbType: DbType;
}

export interface QueryCacheDbEntityData {
  type: 'query_cache';
  dbType: DbType;
  operationId: string;
  connId: string;
  identifier: string;
  columns: Column[];
  dir: QueryResultDir;
}

type CastCommands = Pick<Commands, 'formatQueryCacheColumns'>;

export class QueryCacheDbEntity implements TableEntity {
  readonly type = 'query_cache';
  readonly entityType = 'view';
  readonly disableEdits = true;
  readonly canInsert = false;
  readonly isSessionDb = false;
  readonly logicalColumns: LogicalColumn[];

  private constructor(
    readonly db: QueryDatabase,
    readonly identifier: string,
    readonly operationId: string,
    readonly source: CacheSource,
    readonly columns: Column[],
    readonly dir: QueryResultDir,
    readonly displayName: string,
    private readonly commands: CastCommands
  ) {
    this.logicalColumns = columns.map((c, i) => columnToLogicalColumn(c, source.dbType, String(i)));
  }

  /** The cached result of one query, read through the embedded DuckDB `embedded`. */
  static async instantiate(
    embedded: QueryDatabase,
    operationId: string,
    source: CacheSource,
    columns: Column[],
    dir: QueryResultDir,
    displayName = '',
    commands: CastCommands
  ): Promise<Result<QueryCacheDbEntity>> {
    let path: string;
    try {
      path = resultFilePath(dir, operationId);
    } catch (e) {
      return err(e instanceof Error ? e.message : String(e));
    }
    const literal = await embedded.escapeLiteral(path);
    if (!literal.ok) return err(literal.error.message);
    return ok(new QueryCacheDbEntity(embedded, `read_parquet(${literal.data})`, operationId, source, columns, dir, displayName, commands));
  }

  async listColumns(): Promise<DbResult<LogicalColumn[]>> {
    return ok(this.logicalColumns.map((c) => ({ ...c, rawType: { ...c.rawType, type: c.rawType.type ?? '' } })));
  }

  async listPrimaryKeyColumns(): Promise<DbResult<string[]>> {
    return ok([]);
  }

  /** Each column by its position; a DuckDB source always gets the worker's casts, others only when asked. */
  async formatColumns(columns: LogicalColumn[], p: FragmentBuilderParams, opts: { typeCasts?: boolean } = {}): Promise<DbResult<FormattedColumn[]>> {
    const formatted = await this.commands.formatQueryCacheColumns({
      dbType: this.source.dbType,
      columns: columns.map((c) => ({ name: c.name, mappedName: c.mappedName ?? c.name, type: c.rawType.type ?? null })),
      builder: { quoteIdentifier: (n) => this.db.escapeIdentifier(n) },
      noAlias: true,
      noTypeCast: true
    });
    if (!formatted.ok) return formatted;
    return ok(
      formatted.data.map((expr, i) => {
        const base = p.fragment`${p.raw(expr)}`;
        const fragment = opts.typeCasts && this.source.dbType !== 'duckdb' ? queryCacheLogicalTypeCast(base, columns[i], p) : base;
        return { fragment, alias: columns[i].name };
      })
    );
  }

  toJson(): QueryCacheDbEntityData {
    return {
      type: 'query_cache',
      dbType: this.source.dbType,
      operationId: this.operationId,
      connId: this.source.connId,
      identifier: this.identifier,
      columns: this.columns,
      dir: this.dir
    };
  }
}
