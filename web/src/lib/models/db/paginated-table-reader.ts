// Reads one page, one batch or the row count of an entity with the current
// sort, select configuration and filters, and marks pending edits on the
// rows it returns.
import { columnToLogicalColumn } from '$lib/models/db/clients/clients';
import {
  defaultSelectConfig,
  type AppliedSelectConfig,
  type Filter,
  type LogicalColumn
} from '@veltrane/shared';
import {
  getLimitAndOffset,
  getQuery,
  RESULTS_PER_PAGE,
  totalRowCountQuery,
  type QueryInput,
  type SortByDef
} from '$lib/models/db/select-config-sql';
import { type SafeSql, type SqlBuilderParams } from '$lib/models/sql-builder';
import { crashReporter } from '../crash-reporting';
import type { PersistMode } from '../commands';
import { err, ok, type DbError, type DbResult } from '../result';
import type { DbSelectAsListsResult } from './db';
import type { IdentifierValues, NewRow, TableColumnData } from './db-change-tracker';
import type { Cell } from './query-database';
import { resolveSqlEntity, type TableEntity } from './table-entity';

export const ROW_BATCH_SIZE = 1000;

export interface DbTableRow {
  values: (Cell | undefined)[];
  changes?: { updates: Record<string, TableColumnData>; delete?: boolean };
}

export interface PaginatedTableReaderResultSimple {
  columns: LogicalColumn[];
  rows: DbTableRow[];
  showingRowsFrom: number;
  showingRowsTo: number;
  operationId: string;
  rowsFrom: number;
  rowsTo: number;
}

export interface PaginatedTableReaderResultWithChangesMarked extends PaginatedTableReaderResultSimple {
  newRows: NewRow[];
  totalQueryRows: number;
}

export interface PersistResultsConfig {
  persist: boolean;
  limit?: number;
}

export function defaultAppliedSelectConfig(): AppliedSelectConfig {
  const { dateRange: _, ...rest } = defaultSelectConfig();
  return { ...rest, dateRange: { type: 'none', compareTo: { type: 'none' } } };
}

export interface ReadArgs {
  entity: TableEntity;
  primaryKeyColumns: string[];
  tableFilters: Filter[];
  allColumns: LogicalColumn[];
  clientId?: string;
}

/** Positions of the identifier columns in a page's columns (first of each name), in identifier order. */
export function getIdentifierColumnIndexes(columns: LogicalColumn[], identifierColumns: string[], verify = true): number[] {
  const indexes: number[] = [];
  for (const name of identifierColumns) {
    const i = columns.findIndex((c) => c.name === name);
    if (i >= 0) indexes.push(i);
  }
  if (verify && (indexes.length === 0 || indexes.length !== identifierColumns.length)) {
    crashReporter.withScope((scope, reporter) => {
      scope.setContext('data', { columns: JSON.stringify(columns), identifierColumns: JSON.stringify(identifierColumns) });
      reporter.captureMessage(`Error: Got invalid identifierColumnIndexes. verify=${verify}`);
    });
    throw new Error('Unexpected state. Could not find identifier column indexes.');
  }
  return indexes;
}

export function rowIdentifierFor(
  cells: (Cell | undefined)[],
  columns: LogicalColumn[],
  positions: number[],
  verify = true
): IdentifierValues {
  let out: IdentifierValues;
  try {
    out = Object.fromEntries(positions.map((i) => [columns[i].name, { value: cells[i], typeInfo: columns[i].rawType }]));
  } catch (e) {
    crashReporter.withScope((scope, reporter) => {
      scope.setContext('data', { columns: JSON.stringify(columns), positions: JSON.stringify(positions) });
      reporter.captureException(e);
    });
    throw e;
  }
  if (verify && Object.keys(out).length < positions.length) throw new Error('Unexpected state. Could not map identifiers.');
  return out;
}

export class PaginatedTableReader {
  sort: SortByDef | undefined;
  selectConfig: AppliedSelectConfig = defaultAppliedSelectConfig();

  setSortBy(sort: SortByDef | undefined) {
    this.sort = sort;
  }

  applySelectConfig(config: AppliedSelectConfig) {
    this.selectConfig = config;
  }

  get hasDefaultColumns(): boolean {
    return this.selectConfig.metrics.length === 0 && this.selectConfig.dimensions.length === 0;
  }

  getLimitAndOffset(args: { persistResultsConfig: PersistResultsConfig; page: number }) {
    return getLimitAndOffset(
      { enabled: args.persistResultsConfig.persist, limit: args.persistResultsConfig.limit },
      args.page,
      this.selectConfig.visualization.type
    );
  }

  /** The page query of an entity, composed with the builder of the client it runs on. */
  async composeQuery(
    read: ReadArgs,
    p: SqlBuilderParams,
    shape: { limit?: number; offset?: number; rowCount?: boolean }
  ): Promise<DbResult<SafeSql>> {
    const entity = await resolveSqlEntity(read.entity, read.allColumns, p, { withCasts: this.sort !== undefined });
    if (!entity.ok) return entity;
    const input = this.queryInput(read, entity.data, shape.limit, shape.offset);
    const q = shape.rowCount ? totalRowCountQuery(p, input) : getQuery(p, input);
    return q.ok ? p.sql`${q.data}` : q;
  }

  private queryInput(read: ReadArgs, entity: QueryInput['entity'], limit?: number, offset?: number): QueryInput {
    return {
      entity,
      primaryKeys: read.primaryKeyColumns,
      config: this.selectConfig,
      filters: read.tableFilters,
      sort: this.sort,
      limit,
      offset,
      allColumns: read.allColumns,
      onDroppedSort: (reason: string) => crashReporter.captureMessage(reason)
    };
  }

  fetchRows(
    read: ReadArgs & {
      limit?: number;
      offset?: number;
      persist: PersistMode;
      onAllResultsAvailable?: () => void;
      onResultsFailed?: (error: DbError) => void;
      operationId?: string;
    }
  ): Promise<DbResult<DbSelectAsListsResult>> {
    return read.entity.db.selectAsLists(
      (p) => this.composeQuery(read, p, { limit: read.limit, offset: read.offset }),
      {
        persist: read.persist,
        onAllResultsAvailable: read.onAllResultsAvailable,
        onResultsFailed: read.onResultsFailed,
        operationId: read.operationId,
        clientId: read.clientId
      }
    );
  }

  async fetchTotalRowCount(read: ReadArgs & { operationId?: string }): Promise<DbResult<number>> {
    const db = read.entity.db;
    const rows = await db.selectAsObjects((p) => this.composeQuery(read, p, { rowCount: true }), {
      operationId: read.operationId,
      clientId: read.clientId
    });
    if (!rows.ok) return rows;
    const total = Number(rows.data[0]?.total_rows);
    return Number.isInteger(total) ? ok(total) : err({ code: 'other', message: 'The row count query returned no total_rows' });
  }

  async fetchPage(
    read: ReadArgs & {
      page: number;
      persistResultsConfig: PersistResultsConfig;
      onAllResultsAvailable?: () => void;
      onResultsFailed?: (error: DbError) => void;
      operationId?: string;
    }
  ): Promise<DbResult<PaginatedTableReaderResultSimple & { totalRows: number }>> {
    const { limit, offset } = this.getLimitAndOffset(read);
    const r = await this.fetchRows({
      ...read,
      limit,
      offset,
      persist: read.persistResultsConfig.persist ? 'persistent' : 'none'
    });
    if (!r.ok) return r;
    const pageOffset = Math.max(0, (read.page - 1) * RESULTS_PER_PAGE);
    return ok({
      columns: r.data.columns.map((c) => columnToLogicalColumn(c, read.entity.db.type)),
      rows: r.data.rows.map((values) => ({ values })),
      showingRowsFrom: r.data.rows_from + pageOffset + 1,
      showingRowsTo: r.data.rows_to + pageOffset,
      operationId: r.data.operation_id,
      rowsFrom: r.data.rows_from,
      rowsTo: r.data.rows_to,
      totalRows: r.data.total_rows
    });
  }

  async fetchPageWithChangesMarked(
    read: ReadArgs & {
      page: number;
      persistResultsConfig: PersistResultsConfig;
      identifierColumns: string[];
      onAllResultsAvailable?: () => void;
      onResultsFailed?: (error: DbError) => void;
      operationId?: string;
    }
  ): Promise<DbResult<PaginatedTableReaderResultWithChangesMarked>> {
    const r = await this.fetchPage(read);
    if (!r.ok) return r;
    const { totalRows, ...page } = r.data;
    return ok({
      ...page,
      rows: this.markChangesOnRows(page.rows, page.columns, read.identifierColumns, read.entity, read.clientId),
      newRows: read.entity.db.changeTracker(read.clientId).newRowsForTable(read.entity),
      totalQueryRows: totalRows
    });
  }

  markChangesOnRows(
    rows: DbTableRow[],
    columns: LogicalColumn[],
    identifierColumns: string[],
    entity: TableEntity,
    clientId?: string
  ): DbTableRow[] {
    if (identifierColumns.length === 0) return rows;
    const positions = getIdentifierColumnIndexes(columns, identifierColumns, false);
    const tracker = entity.db.changeTracker(clientId);
    return rows.map((row) => {
      const pending = tracker.getRowChanges(rowIdentifierFor(row.values, columns, positions, false), entity);
      const { changes: _, ...plain } = row;
      return pending ? { ...plain, changes: { updates: pending.updates, delete: pending.delete } } : plain;
    });
  }
}
