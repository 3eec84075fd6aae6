// One shown table or result: its entity, the reader with sort, configuration
// and filters, the identifier columns edits use, and the connection's change
// tracker that edits go to.
import {
  applyFilters as appliedOnly,
  type AppliedSelectConfig,
  type Filter,
  type LogicalColumn,
  type SelectConfig
} from '@veltrane/shared';
import { clients } from '$lib/models/db/clients/clients';
import { type SafeSql } from '$lib/models/sql-builder';
import { type SortByDef } from '$lib/models/db/select-config-sql';
import { err, ok, type DbError, type DbResult, type Result } from '../result';
import type { DbChangeTracker, IdentifierValues, NewRow, TableColumnData } from './db-change-tracker';
import {
  getIdentifierColumnIndexes,
  PaginatedTableReader,
  rowIdentifierFor,
  type DbTableRow,
  type PaginatedTableReaderResultWithChangesMarked,
  type PersistResultsConfig
} from './paginated-table-reader';
import type { DbSelectAsListsResult } from './db';
import type { TableEntity } from './table-entity';

export type PageRecord = Pick<PaginatedTableReaderResultWithChangesMarked, 'rows' | 'columns' | 'newRows'>;

/** The columns that identify a row for edits: the primary key, else every column. */
export type IdentifierColumns = string[];

interface EditRules {
  selectConfig: SelectConfig | AppliedSelectConfig;
  entityData: { disableEdits: boolean; canInsert: boolean };
  identifierColumns: IdentifierColumns;
}

/** The filters a table reads with; only complete filters are kept. */
export class DbTableFilters {
  filters: Filter[] = [];

  apply(filters: Filter[]) {
    this.filters = appliedOnly(filters);
  }
}

const aggregated = (c: EditRules['selectConfig']) =>
  c.dimensions.length > 0 || c.metrics.some((m) => m.value.type === 'generic' || m.value.aggregation !== undefined);

const metricColumns = (c: EditRules['selectConfig']) =>
  new Set(c.metrics.flatMap((m) => (m.value.type === 'column_specific' ? [m.value.column.name] : [])));

export class DbTable {
  readonly reader = new PaginatedTableReader();
  readonly filters = new DbTableFilters();

  private constructor(
    readonly entity: TableEntity,
    readonly clientId: string | undefined,
    public primaryKeyColumns: string[],
    public allColumns: LogicalColumn[]
  ) {}

  static async getInstance(entity: TableEntity, clientId?: string): Promise<DbResult<DbTable>> {
    const table = new DbTable(entity, clientId, [], []);
    const r = await table.reInit();
    return r.ok ? ok(table) : r;
  }

  static canEdit({ selectConfig, entityData, identifierColumns }: EditRules): boolean {
    if (entityData.disableEdits || identifierColumns.length === 0 || aggregated(selectConfig)) return false;
    if (selectConfig.metrics.length > 0) {
      const selected = metricColumns(selectConfig);
      return identifierColumns.every((c) => selected.has(c));
    }
    return true;
  }

  static canInsert({ selectConfig, entityData, identifierColumns }: EditRules): boolean {
    if (!entityData.canInsert || aggregated(selectConfig)) return false;
    if (selectConfig.metrics.length > 0 && identifierColumns.length > 0) {
      const selected = metricColumns(selectConfig);
      return identifierColumns.every((c) => selected.has(c));
    }
    return true;
  }

  get db() {
    return this.entity.db;
  }

  get columnNames(): string[] {
    return this.allColumns.map((c) => c.name);
  }

  get hasPrimaryKey(): boolean {
    return this.primaryKeyColumns.length > 0;
  }

  get identifierColumns(): IdentifierColumns {
    return this.hasPrimaryKey ? this.primaryKeyColumns : this.columnNames;
  }

  get hasDefaultColumns(): boolean {
    return this.reader.hasDefaultColumns;
  }

  get tracker(): DbChangeTracker {
    return this.entity.db.changeTracker(this.clientId);
  }

  get newRows(): NewRow[] {
    return this.tracker.newRowsForTable(this.entity);
  }

  async reInit(): Promise<DbResult<{ sourceHasChanged: boolean }>> {
    const keys = await this.entity.listPrimaryKeyColumns();
    if (!keys.ok) return keys;
    const columns = await this.entity.listColumns();
    if (!columns.ok) return columns;
    const before = JSON.stringify([this.primaryKeyColumns, this.allColumns, this.identifierColumns]);
    this.primaryKeyColumns = keys.data;
    this.allColumns = columns.data;
    const after = JSON.stringify([this.primaryKeyColumns, this.allColumns, this.identifierColumns]);
    return ok({ sourceHasChanged: before === '[[],[],[]]' || before !== after });
  }

  private readArgs() {
    return {
      entity: this.entity,
      primaryKeyColumns: this.primaryKeyColumns,
      tableFilters: this.filters.filters,
      allColumns: this.allColumns,
      clientId: this.clientId
    };
  }

  async fetchPageWithChangesMarked(args: {
    page: number;
    persistResultsConfig: PersistResultsConfig;
    onAllResultsAvailable?: () => void;
    /** Told when the rows after the first page cannot be read. */
    onResultsFailed?: (error: DbError) => void;
    operationId?: string;
  }): Promise<DbResult<PaginatedTableReaderResultWithChangesMarked>> {
    const r = await this.reader.fetchPageWithChangesMarked({
      ...this.readArgs(),
      ...args,
      identifierColumns: this.identifierColumns
    });
    if (!r.ok || !clients[this.entity.db.type].fetchColumnTypesFromInformationSchema || !this.hasDefaultColumns) return r;
    // The engine's result types are unreliable for casts; the catalog's are used instead.
    const catalog = new Map(this.allColumns.map((c) => [c.name, c.rawType]));
    const columns = r.data.columns.map((c) => (catalog.has(c.name) ? { ...c, rawType: catalog.get(c.name)! } : c));
    return ok({ ...r.data, columns });
  }

  fetchRows(args: { limit: number; offset?: number; operationId?: string }): Promise<DbResult<DbSelectAsListsResult>> {
    return this.reader.fetchRows({ ...this.readArgs(), ...args, offset: args.offset ?? 0, persist: 'none' });
  }

  fetchTotalRowCount(args: { operationId?: string } = {}): Promise<DbResult<number>> {
    return this.reader.fetchTotalRowCount({ ...this.readArgs(), operationId: args.operationId });
  }

  async buildQuery(args: { persistResultsConfig: PersistResultsConfig; page: number }): Promise<Result<SafeSql, string>> {
    const { limit, offset } = this.reader.getLimitAndOffset(args);
    const text = await this.reader.composeQuery(this.readArgs(), this.entity.db.sqlBuilderFor(this.clientId), { limit, offset });
    return text.ok ? text : err(text.error.message);
  }

  sortBy(sort: SortByDef | undefined) {
    this.reader.setSortBy(sort);
  }

  applyFilters(filters: Filter[]) {
    this.filters.apply(filters);
  }

  applySelectConfig(config: AppliedSelectConfig) {
    this.reader.applySelectConfig(config);
  }

  // ---- Editing: each returns the page with the changes marked again ----

  addNewRow<P extends PageRecord>(page: P): P {
    this.tracker.addNewRow(this.entity, this.columnNames);
    return this.marked(page);
  }

  deleteNewRow<P extends PageRecord>(args: { newRowInternalId: string }, page: P): P {
    this.tracker.deleteNewRow(args, this.entity);
    return this.marked(page);
  }

  updateNewRowCell<P extends PageRecord>(args: { newRow: NewRow }, page: P): P {
    this.tracker.updateNewRowCell(args, this.entity);
    return this.marked(page);
  }

  updateCell<P extends PageRecord>(
    args: { rowIdentifier: IdentifierValues; columnToUpdate: string; newValue: TableColumnData },
    page: P
  ): P {
    if (this.identifierColumns.length === 0) throw new Error('Cell update not allowed');
    this.tracker.updateCell(args, this.entity, { rowIdentifierIsPrimaryKey: this.hasPrimaryKey });
    return this.marked(page);
  }

  deleteRow<P extends PageRecord>(args: { rowIdentifier: IdentifierValues }, page: P): P {
    if (this.identifierColumns.length === 0) throw new Error('Row delete not allowed');
    this.tracker.deleteRow(args, this.entity, { rowIdentifierIsPrimaryKey: this.hasPrimaryKey });
    return this.marked(page);
  }

  /** The identifier of a shown row, checked against the page's columns. */
  rowIdentifier(row: DbTableRow, columns: LogicalColumn[]): IdentifierValues {
    const positions = getIdentifierColumnIndexes(columns, this.identifierColumns, true);
    return rowIdentifierFor(row.values, columns, positions, true);
  }

  markChangesOnRows(rows: DbTableRow[], columns: LogicalColumn[]): DbTableRow[] {
    return this.reader.markChangesOnRows(rows, columns, this.identifierColumns, this.entity, this.clientId);
  }

  /** Marks the pending edits on the page record's rows, in place. */
  markChanges(page: PageRecord): void {
    page.rows = this.markChangesOnRows(page.rows, page.columns);
  }

  /** Puts the tracker's new rows for the entity into the page record. */
  markNewRows(page: PageRecord): void {
    page.newRows = this.newRows;
  }

  private marked<P extends PageRecord>(page: P): P {
    const copy = { ...page };
    this.markChanges(copy);
    this.markNewRows(copy);
    return copy;
  }
}
