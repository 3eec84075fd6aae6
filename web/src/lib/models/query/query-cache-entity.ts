// A query's result file seen as a read-only view of the embedded DuckDB:
// read_parquet of the file, whose columns are named by position ("0", "1",
// …). Source names, types and order come from the result's column records,
// so two result columns of the same name stay apart.
import {
  clients,
  columnToLogicalColumn,
  queryCacheLogicalTypeCast,
  type Column,
  type DbType,
  type FormattedColumn,
  type FragmentBuilderParams,
  type LogicalColumn
} from '$lib/models/sql';
import { resultFilePath } from '$lib/platform/result-files';
import type { Commands } from '../commands';
import type { QueryResultDir } from '../native-types';
import { err, ok, type DbResult } from '../result';
import type { QueryDatabase } from './query-database';
import type { TableEntity } from './table-entity';

export interface SourceDbInfo {
  connId: string;
  type: DbType;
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
  readonly isQueryCache = true;
  readonly dbType = 'duckdb';
  readonly supportsFullJoin = clients.duckdb.supportsFullJoin;

  private constructor(
    readonly db: QueryDatabase,
    readonly identifier: string,
    readonly operationId: string,
    readonly source: SourceDbInfo,
    readonly columns: Column[],
    readonly dir: QueryResultDir,
    readonly displayName: string,
    private readonly logicalColumns: LogicalColumn[],
    /** A DuckDB source's cast expressions from the worker, by position. */
    private readonly duckdbCasts: string[] | undefined
  ) {}

  static async instantiate(
    args: { operationId: string; sourceDbInfo: SourceDbInfo; columns: Column[]; dir: QueryResultDir; displayName?: string },
    embedded: QueryDatabase,
    commands: CastCommands
  ): Promise<DbResult<QueryCacheDbEntity>> {
    let path: string;
    try {
      path = resultFilePath(args.dir, args.operationId);
    } catch (e) {
      return err({ code: 'other', message: e instanceof Error ? e.message : String(e) });
    }
    const literal = await embedded.escapeLiteral(path);
    if (!literal.ok) return literal;
    const logical = args.columns.map((c, i) => columnToLogicalColumn(c, args.sourceDbInfo.type, String(i)));
    let casts: string[] | undefined;
    if (args.sourceDbInfo.type === 'duckdb') {
      const r = await commands.formatQueryCacheColumns({
        dbType: 'duckdb',
        columns: logical.map((c) => ({ name: c.name, mappedName: c.mappedName!, type: c.rawType.type ?? null })),
        builder: { quoteIdentifier: embedded.escapeIdentifier },
        noAlias: true
      });
      if (!r.ok) return r;
      casts = r.data;
    }
    return ok(
      new QueryCacheDbEntity(
        embedded,
        `read_parquet(${literal.data})`,
        args.operationId,
        args.sourceDbInfo,
        args.columns,
        args.dir,
        args.displayName ?? '',
        logical,
        casts
      )
    );
  }

  get allColumns(): LogicalColumn[] {
    return this.logicalColumns;
  }

  async listColumns(): Promise<DbResult<LogicalColumn[]>> {
    return ok(this.logicalColumns.map((c) => ({ ...c, rawType: { ...c.rawType, type: c.rawType.type ?? '' } })));
  }

  async listPrimaryKeyColumns(): Promise<DbResult<string[]>> {
    return ok([]);
  }

  formatColumns(columns: LogicalColumn[], p: FragmentBuilderParams, opts: { typeCast?: boolean } = {}): FormattedColumn[] {
    return columns.map((c) => {
      const position = Number(c.mappedName);
      const cast = this.duckdbCasts?.[position];
      if (cast !== undefined) return { expr: p.fragment`${p.raw(cast)}`, alias: c.name };
      const stored = p.fragment`${p.ident(c.mappedName ?? c.name)}`;
      return { expr: opts.typeCast ? queryCacheLogicalTypeCast(stored, c, p) : stored, alias: c.name };
    });
  }

  toJson(): QueryCacheDbEntityData {
    return {
      type: 'query_cache',
      dbType: this.source.type,
      operationId: this.operationId,
      connId: this.source.connId,
      identifier: this.identifier,
      columns: this.columns,
      dir: this.dir
    };
  }
}
