// One queryable thing a table view or a notebook block shows: a real table or
// view, a cached query result, a chDB table function or a Python data frame.
// Identifiers are always made from structured fields through the engine's
// escapers, also when an entity is restored from its stored form.
import { commands } from '../platform';
import { crashReporter } from '../crash-reporting';
import { err, ok, type DbResult, type Result } from '../result';
import type { ColumnInfo, QueryResultDir } from '../native-types';
import {
  clients,
  columnToLogicalColumn,
  queryCacheLogicalTypeCast
} from '$lib/models/db/clients/clients';
import { type DbType, type LogicalColumn } from '@veltrane/shared';
import { type FragmentBuilderParams, type SqlFragment } from '$lib/models/sql-builder';
import { queryCache, queryCacheClientEscaped, type Database } from './db';
import { isPlainObject, errorText } from '../helpers';
import { loadInfoForExternalTable } from '../ai/schema-infos';

export type DbEntityType = 'regular' | 'query_cache' | 'chdb_table_function' | 'dataframe';
export type EntityKind = 'table' | 'view';

export interface FormattedColumn {
  fragment: SqlFragment;
  alias: string;
}

export interface RegularEntityOpts {
  isSessionDb?: boolean;
  isQueryResultOrDataFrame?: boolean;
  disableEdits?: boolean;
  canInsert?: boolean;
}

export type DbEntityData =
  | {
      type: 'regular';
      connId: string;
      schemaName: string;
      tableName: string;
      catalogName?: string;
      identifier: string;
      entityType: EntityKind;
      opts: RegularEntityOpts;
    }
  | { type: 'chdb_table_function'; connId: string; identifier: string; displayName: string }
  | { type: 'dataframe'; variableName: string; identifier: string; dataFrameType?: 'pandas' | 'polars' | 'queryResult' }
  | {
      type: 'query_cache';
      dbType: DbType;
      operationId: string;
      connId: string;
      identifier: string;
      columns: { name: string; type?: string | null; oid?: number | null; is_binary?: boolean | null }[];
      dir: QueryResultDir;
    };

export interface DbEntity {
  readonly db: Database;
  readonly identifier: string;
  readonly displayName: string;
  readonly type: DbEntityType;
  entityType: EntityKind;
  readonly disableEdits: boolean;
  readonly canInsert: boolean;
  readonly isSessionDb: boolean;
  listColumns(): Promise<DbResult<LogicalColumn[]>>;
  listPrimaryKeyColumns(): Promise<DbResult<string[]>>;
  /** `forComparison`: the casts only order rows, so exact decimals may be compared as doubles. */
  formatColumns(
    columns: LogicalColumn[],
    p: FragmentBuilderParams,
    opts?: { typeCasts?: boolean; forComparison?: boolean }
  ): Promise<DbResult<FormattedColumn[]>>;
  selectStarFragment(p: FragmentBuilderParams): Promise<DbResult<SqlFragment>>;
  toJson(): DbEntityData;
}

const asNamedColumns = (columns: LogicalColumn[], p: FragmentBuilderParams): FormattedColumn[] =>
  columns.map((c) => ({ fragment: p.fragment`${p.ident(c.name)}`, alias: c.name }));

const typedColumns = (rows: { name: string; type: string }[], type: DbType): LogicalColumn[] =>
  rows.map((r) => columnToLogicalColumn({ name: r.name, type: r.type, oid: null, is_binary: false }, type));

export class RegularDbEntity implements DbEntity {
  readonly type = 'regular' as const;
  entityType: EntityKind;
  readonly isSessionDb: boolean;

  constructor(
    readonly schemaName: string,
    readonly tableName: string,
    readonly catalogName: string | undefined,
    readonly db: Database,
    entityType: EntityKind,
    private readonly opts: RegularEntityOpts = {}
  ) {
    this.entityType = entityType;
    this.isSessionDb = opts.isSessionDb ?? false;
  }

  // Read from the kind as it stands: `refreshEntityType` may find a view where a table was assumed.
  private get readOnly() {
    return this.entityType === 'view' || this.opts.isQueryResultOrDataFrame === true;
  }
  get disableEdits(): boolean {
    return this.opts.disableEdits ?? this.readOnly;
  }
  get canInsert(): boolean {
    return this.opts.canInsert ?? !this.readOnly;
  }

  get identifier(): string {
    const prefix = this.catalogName !== undefined ? `${this.db.escapeIdentifier(this.catalogName)}.` : '';
    return `${prefix}${this.db.escapeIdentifier(this.schemaName)}.${this.db.escapeIdentifier(this.tableName)}`;
  }

  get displayName(): string {
    const catalog = this.catalogName !== undefined ? { name: this.catalogName, include: this.db.hasMultipleCatalogs } : undefined;
    return this.db.makeSqlQueryTableIdentifier(this.schemaName, this.tableName, catalog?.include ? catalog : undefined);
  }

  private get table() {
    return { catalogName: this.catalogName, schemaName: this.schemaName, tableName: this.tableName };
  }

  async listColumns() {
    const r = await this.db.queries.listColumnsForTable(this.table);
    return r.ok ? ok(typedColumns(r.data, this.db.type)) : r;
  }
  listPrimaryKeyColumns() {
    return this.db.queries.loadPrimaryKeyColumnsForTable(this.table);
  }
  async refreshEntityType(): Promise<DbResult<EntityKind>> {
    const r = await this.db.queries.getEntityType(this.table);
    if (r.ok) this.entityType = r.data;
    return r;
  }
  async formatColumns(columns: LogicalColumn[], p: FragmentBuilderParams) {
    return ok(asNamedColumns(columns, p));
  }
  async selectStarFragment(p: FragmentBuilderParams) {
    return ok(p.fragment`*`);
  }
  toJson(): DbEntityData {
    return {
      type: 'regular',
      connId: this.db.connId,
      schemaName: this.schemaName,
      tableName: this.tableName,
      catalogName: this.catalogName,
      identifier: this.identifier,
      entityType: this.entityType,
      opts: {
        isSessionDb: this.isSessionDb,
        isQueryResultOrDataFrame: this.opts.isQueryResultOrDataFrame ?? false,
        disableEdits: this.disableEdits,
        canInsert: this.canInsert
      }
    };
  }
}

abstract class ReadOnlyEntity {
  readonly disableEdits = true;
  readonly canInsert = false;
  entityType: EntityKind = 'view';
  async listPrimaryKeyColumns(): Promise<DbResult<string[]>> {
    return ok([]);
  }
}

export class DataframeDbEntity extends ReadOnlyEntity implements DbEntity {
  readonly type = 'dataframe' as const;
  readonly isSessionDb = true;
  constructor(
    readonly variableName: string,
    readonly db: Database,
    readonly dataFrameType?: 'pandas' | 'polars' | 'queryResult'
  ) {
    super();
  }
  get identifier() {
    return this.db.escapeIdentifier(this.variableName);
  }
  get displayName() {
    return this.identifier;
  }
  async listColumns() {
    const r = await this.db.selectAsObjects(
      (p) => p.sql`SELECT column_name AS "name", column_type AS "dataType", 'null' AS "isNullable" FROM (DESCRIBE SELECT * FROM ${p.ident(this.variableName)})`
    );
    return r.ok ? ok(typedColumns(r.data.map((row) => ({ name: row.name ?? '', type: row.dataType ?? '' })), 'duckdb')) : r;
  }
  async formatColumns(columns: LogicalColumn[], p: FragmentBuilderParams) {
    return ok(asNamedColumns(columns, p));
  }
  async selectStarFragment(p: FragmentBuilderParams) {
    return ok(p.fragment`*`);
  }
  toJson(): DbEntityData {
    return { type: 'dataframe', variableName: this.variableName, identifier: this.identifier, dataFrameType: this.dataFrameType };
  }
}

export class ChdbTableFunctionDbEntity extends ReadOnlyEntity implements DbEntity {
  readonly type = 'chdb_table_function' as const;
  readonly isSessionDb = false;
  readonly displayName: string;
  /** `identifier` is a table-function expression produced by an attached source of `db`. */
  constructor(
    readonly identifier: string,
    readonly db: Database,
    displayName?: string
  ) {
    super();
    this.displayName = displayName ?? identifier;
  }
  async listColumns() {
    const r = await loadInfoForExternalTable(this.identifier, this.db);
    return r.ok ? ok(typedColumns(r.data.columns.map((c) => ({ name: c.name, type: c.dataType })), 'chdb')) : r;
  }
  async formatColumns(columns: LogicalColumn[], p: FragmentBuilderParams) {
    return ok(asNamedColumns(columns, p));
  }
  async selectStarFragment(p: FragmentBuilderParams) {
    return ok(p.fragment`*`);
  }
  toJson(): DbEntityData {
    return { type: 'chdb_table_function', connId: this.db.connId, identifier: this.identifier, displayName: this.displayName };
  }
}

export class QueryCacheDbEntity extends ReadOnlyEntity implements DbEntity {
  readonly type = 'query_cache' as const;
  readonly isSessionDb = false;
  readonly logicalColumns: LogicalColumn[];

  private constructor(
    readonly db: Database,
    readonly identifier: string,
    readonly operationId: string,
    readonly source: { connId: string; dbType: DbType },
    readonly columns: ColumnInfo[],
    readonly dir: QueryResultDir,
    readonly displayName: string,
    readonly rowNumberedIdentifier: string
  ) {
    super();
    this.logicalColumns = columns.map((c, i) => columnToLogicalColumn(c, source.dbType, String(i)));
  }

  /** The cached result of one query, read through the embedded DuckDB `embedded`. */
  static async instantiate(
    embedded: Database,
    operationId: string,
    source: { connId: string; dbType: DbType },
    columns: ColumnInfo[],
    dir: QueryResultDir,
    displayName = ''
  ): Promise<Result<QueryCacheDbEntity>> {
    let plain: string, rowNumbered: string;
    try {
      plain = queryCacheClientEscaped(operationId, dir);
      rowNumbered = queryCacheClientEscaped(operationId, dir, { rowNumbers: true });
    } catch (e) {
      return err(errorText(e));
    }
    return ok(new QueryCacheDbEntity(embedded, plain, operationId, source, columns, dir, displayName, rowNumbered));
  }

  /** Page reads take the file's path as a bound value; the identifier serves statements that cannot bind. */
  fromFragment(p: FragmentBuilderParams, opts: { rowNumbers: boolean }) {
    return queryCache(p, this.operationId, this.dir, opts);
  }

  async listColumns() {
    return ok(this.logicalColumns.map((c) => ({ ...c, rawType: { ...c.rawType, type: c.rawType.type ?? '' } })));
  }

  async formatColumns(columns: LogicalColumn[], p: FragmentBuilderParams, opts: { typeCasts?: boolean; forComparison?: boolean } = {}) {
    const formatted = await commands.formatQueryCacheColumns({
      dbType: this.source.dbType,
      columns: columns.map((c) => ({ name: c.name, mappedName: c.mappedName ?? c.name, type: c.rawType.type ?? null })),
      builder: { quoteIdentifier: (n) => this.db.escapeIdentifier(n) },
      noAlias: true,
      noTypeCast: !opts.typeCasts
    });
    if (!formatted.ok) return formatted;
    return ok(
      formatted.data.map((expr, i) => {
        const column = columns[i];
        const base = p.fragment`${p.raw(expr)}`;
        // Non-DuckDB caches hold text: cast back by logical type when asked.
        const fragment =
          opts.typeCasts && this.source.dbType !== 'duckdb'
            ? queryCacheLogicalTypeCast(base, column, this.source.dbType, p, opts.forComparison ? 'compare' : 'value')
            : base;
        return { fragment, alias: column.name };
      })
    );
  }

  async selectStarFragment(p: FragmentBuilderParams) {
    const r = await this.formatColumns(this.logicalColumns, p);
    if (!r.ok) return r;
    const parts = r.data.map((c) => p.fragment`${c.fragment} AS ${p.ident(c.alias)}`);
    return ok(parts.reduce((acc, x, i) => (i === 0 ? x : p.fragment`${acc}, ${x}`), p.fragment``));
  }

  toJson(): DbEntityData {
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

// ---- Restoring a stored entity ----

const isText = (v: unknown): v is string => typeof v === 'string';
const optional = (v: unknown, check: (x: unknown) => boolean) => v === undefined || check(v);
const optionalOrNull = (v: unknown, check: (x: unknown) => boolean) => v === undefined || v === null || check(v);
const isBool = (v: unknown) => typeof v === 'boolean';

export function isDbEntityData(v: unknown): v is DbEntityData {
  if (!isPlainObject(v) || !isText(v.identifier)) return false;
  switch (v.type) {
    case 'regular':
      return (
        isText(v.connId) &&
        isText(v.schemaName) &&
        isText(v.tableName) &&
        optional(v.catalogName, isText) &&
        (v.entityType === 'table' || v.entityType === 'view') &&
        isPlainObject(v.opts) &&
        ['isSessionDb', 'isQueryResultOrDataFrame', 'disableEdits', 'canInsert'].every((k) => optional((v.opts as Record<string, unknown>)[k], isBool))
      );
    case 'chdb_table_function':
      return isText(v.connId) && isText(v.displayName);
    case 'dataframe':
      return isText(v.variableName) && optional(v.dataFrameType, (t) => t === 'pandas' || t === 'polars' || t === 'queryResult');
    case 'query_cache':
      return (
        isText(v.dbType) &&
        v.dbType in clients &&
        isText(v.operationId) &&
        isText(v.connId) &&
        (v.dir === 'Persistent' || v.dir === 'Cache') &&
        Array.isArray(v.columns) &&
        v.columns.every(
          (c) =>
            isPlainObject(c) &&
            isText(c.name) &&
            optionalOrNull(c.type, isText) &&
            optionalOrNull(c.oid, (o) => typeof o === 'number') &&
            optionalOrNull(c.is_binary, isBool)
        )
      );
    default:
      return false;
  }
}

/** What restoring needs besides the connection: the embedded DuckDB for cached results. */
export interface RestoreContext {
  embeddedDuckdb: Database;
  /** Table-function expressions the attached sources of a chDB connection produce. */
  tableFunctionIdentifiers?: (db: Database) => string[];
}

export async function dbEntityTryFromJson(data: unknown, db: Database, ctx: RestoreContext): Promise<Result<DbEntity>> {
  const invalid = (): Result<DbEntity> => {
    crashReporter.withScope((scope, reporter) => {
      scope.setContext('data', { entity: data, connection: db.name });
      reporter.captureMessage('Invalid entity data');
    });
    return err('Invalid entity data');
  };
  if (!isDbEntityData(data)) return invalid();
  const sessionEntity = data.type === 'regular' && data.opts.isSessionDb === true;
  if (data.type !== 'dataframe' && data.connId !== db.connId && !sessionEntity) return invalid();
  switch (data.type) {
    case 'regular':
      return ok(new RegularDbEntity(data.schemaName, data.tableName, data.catalogName, db, data.entityType, data.opts));
    case 'query_cache': {
      const r = await QueryCacheDbEntity.instantiate(
        ctx.embeddedDuckdb,
        data.operationId,
        { connId: db.connId, dbType: data.dbType },
        data.columns.map((c) => ({ name: c.name, type: c.type ?? null, oid: c.oid ?? null, is_binary: c.is_binary ?? false })),
        data.dir
      );
      return r;
    }
    case 'dataframe':
      if (!db.isDuckdb) return err('DataframeDbEntity can only be instantiated on a duckdb database');
      return ok(new DataframeDbEntity(data.variableName, db, data.dataFrameType));
    case 'chdb_table_function': {
      if (!db.isChdb) return err('ChdbTableFunctionDbEntity can only be instantiated on a chdb database');
      // A stored expression runs as SQL: only one an attached source of this connection makes is taken.
      const known = ctx.tableFunctionIdentifiers?.(db) ?? [];
      if (!known.includes(data.identifier)) return invalid();
      return ok(new ChdbTableFunctionDbEntity(data.identifier, db, data.displayName));
    }
  }
}
