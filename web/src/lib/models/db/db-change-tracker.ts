// Pending edits of one connection and client: changed and deleted rows by
// their identifier values, new rows by table, the history of edits, and the
// tables whose edits identify rows without a primary key. Turns them into
// one batch of statements and commits it under the connection's lock.
import { clients } from '$lib/models/db/clients/clients';
import { type TypeInfo } from '@veltrane/shared';
import { uuidv4 } from '../helpers';
import { err, ok, type DbError, type DbResult, type Result } from '../result';
import { withNamedLock } from './named-lock';
import type { QueryDatabase } from './query-database';

export interface TableColumnData {
  typeInfo?: TypeInfo;
  value?: string | null;
}

/** Column name → value: the values that identify one existing row. */
export type IdentifierValues = Record<string, TableColumnData>;

export interface NewRow {
  internalId: string;
  /** The cells the user has set, in the order set. */
  values: Record<string, TableColumnData>;
  allColumns: string[];
}

/** What edits need of the table they apply to. */
export interface EditedEntity {
  /** The SQL name of the table, already escaped. */
  readonly identifier: string;
}

export interface RowChanges {
  entity: EditedEntity;
  rowIdentifier: IdentifierValues;
  updates: Record<string, TableColumnData>;
  delete?: boolean;
}

export type ActionItem = { entity: EditedEntity } & (
  | { type: 'update'; rowIdentifier: IdentifierValues; rowIdentifierIsPrimaryKey: boolean; columnToUpdate: string; newValue: TableColumnData }
  | { type: 'deleteRow'; rowIdentifier: IdentifierValues; rowIdentifierIsPrimaryKey: boolean }
  | { type: 'newRow'; newRow: NewRow }
  | { type: 'deleteNewRow'; newRowInternalId: string }
);

const identifierPairs = (id: IdentifierValues) =>
  Object.keys(id)
    .sort()
    .map((name) => [name, id[name].value ?? null]);

export const rowIdentifierToKey = (id: IdentifierValues, entity: EditedEntity) =>
  JSON.stringify([JSON.stringify(identifierPairs(id)), entity.identifier]);
export const newRowIdentifierToKey = (internalId: string, entity: EditedEntity) =>
  JSON.stringify([internalId, entity.identifier]);
export const tableKey = (entity: EditedEntity) => JSON.stringify([entity.identifier]);

const BEGIN = 'BEGIN;';
const COMMIT = 'COMMIT;';

export class DbChangeTracker {
  private history: ActionItem[] = [];
  private rowChanges = new Map<string, RowChanges>();
  private newRowsByKey = new Map<string, { entity: EditedEntity; newRow: NewRow }>();
  private newRowsByTable = new Map<string, NewRow[]>();
  private dangerous = new Set<string>();

  constructor(
    private readonly db: Pick<QueryDatabase, 'connId' | 'type' | 'escapeIdentifier' | 'escapeLiteral' | 'executeBatch'>,
    readonly clientId?: string
  ) {}

  addNewRow(entity: EditedEntity, allColumns: string[]): NewRow {
    const newRow: NewRow = { internalId: uuidv4(), values: {}, allColumns: [...allColumns] };
    this.recordNewRow(entity, newRow);
    return newRow;
  }

  updateNewRowCell(args: { newRow: NewRow }, entity: EditedEntity) {
    this.recordNewRow(entity, args.newRow);
  }

  deleteNewRow(args: { newRowInternalId: string }, entity: EditedEntity) {
    this.history.push({ type: 'deleteNewRow', newRowInternalId: args.newRowInternalId, entity });
    this.newRowsByKey.delete(newRowIdentifierToKey(args.newRowInternalId, entity));
    this.rebuildNewRowsByTable();
  }

  updateCell(
    args: { rowIdentifier: IdentifierValues; columnToUpdate: string; newValue: TableColumnData },
    entity: EditedEntity,
    opts: { rowIdentifierIsPrimaryKey: boolean }
  ) {
    this.history.push({ type: 'update', ...args, ...opts, entity });
    const entry = this.rowEntry(args.rowIdentifier, entity, opts.rowIdentifierIsPrimaryKey);
    entry.updates[args.columnToUpdate] = args.newValue;
  }

  deleteRow(args: { rowIdentifier: IdentifierValues }, entity: EditedEntity, opts: { rowIdentifierIsPrimaryKey: boolean }) {
    this.history.push({ type: 'deleteRow', ...args, ...opts, entity });
    this.rowEntry(args.rowIdentifier, entity, opts.rowIdentifierIsPrimaryKey).delete = true;
  }

  getRowChanges(rowIdentifier: IdentifierValues, entity: EditedEntity): RowChanges | undefined {
    return this.rowChanges.get(rowIdentifierToKey(rowIdentifier, entity));
  }

  newRowsForTable(entity: EditedEntity): NewRow[] {
    return this.newRowsByTable.get(tableKey(entity)) ?? [];
  }

  hasUncommittedChanges(): boolean {
    return this.history.length > 0;
  }

  get hasDangerousChangesToExistingRows(): boolean {
    return this.dangerous.size > 0;
  }

  get tablesWithDangerousChangesToExistingRows(): string[] {
    return [...this.dangerous];
  }

  async tableChangesSqlLines(): Promise<DbResult<string[]>> {
    const lines: string[] = [];
    const ident = (name: string) => this.db.escapeIdentifier(name);
    // Escaped on the client that runs the batch: its session's sql_mode decides.
    const literal = (d: TableColumnData) => this.db.escapeLiteral(d.value, d.typeInfo, { clientId: this.clientId });
    const chdb = this.db.type === 'chdb';
    for (const change of this.rowChanges.values()) {
      const conditions: string[] = [];
      for (const [name, d] of Object.entries(change.rowIdentifier)) {
        if (d.value === null || d.value === undefined) conditions.push(`${ident(name)} IS NULL`);
        else {
          const l = await literal(d);
          if (!l.ok) return l;
          conditions.push(`${ident(name)} = ${l.data}`);
        }
      }
      const where = `WHERE ${conditions.join(' AND ')}`;
      const table = change.entity.identifier;
      if (change.delete) {
        lines.push(chdb ? `ALTER TABLE ${table} DELETE ${where};` : `DELETE FROM ${table} ${where};`);
        continue;
      }
      const assignments: string[] = [];
      for (const [name, d] of Object.entries(change.updates)) {
        const l = await literal(d);
        if (!l.ok) return l;
        assignments.push(`${ident(name)} = ${l.data}`);
      }
      if (assignments.length === 0) continue;
      const set = assignments.join(', ');
      lines.push(chdb ? `ALTER TABLE ${table} UPDATE ${set} ${where};` : `UPDATE ${table} SET ${set} ${where};`);
    }
    for (const { entity, newRow } of this.newRowsByKey.values()) {
      const set = Object.entries(newRow.values);
      if (set.length > 0) {
        const values: string[] = [];
        for (const [, d] of set) {
          const l = await literal(d);
          if (!l.ok) return l;
          values.push(l.data);
        }
        lines.push(`INSERT INTO ${entity.identifier} (${set.map(([n]) => ident(n)).join(', ')}) VALUES (${values.join(', ')});`);
      } else if (this.db.type === 'mysql' || chdb) {
        const columns = newRow.allColumns.map(ident).join(', ');
        lines.push(`INSERT INTO ${entity.identifier} (${columns}) VALUES (${newRow.allColumns.map(() => 'DEFAULT').join(', ')});`);
      } else {
        lines.push(`INSERT INTO ${entity.identifier} DEFAULT VALUES;`);
      }
    }
    if (clients[this.db.type].supportsTransactions) return ok([BEGIN, ...lines, COMMIT]);
    return ok(lines);
  }

  /** Runs every pending change as one batch; a failure keeps them all. */
  commit(): Promise<Result<null, DbError>> {
    return withNamedLock(`change-tracker-${this.db.connId}`, async () => {
      if (!this.hasUncommittedChanges()) return ok(null);
      const lines = await this.tableChangesSqlLines();
      if (!lines.ok) return lines;
      // Only BEGIN and COMMIT left (a new row added and removed) still run.
      if (lines.data.length > 0) {
        const opts = { clientId: this.clientId };
        const r = await this.db.executeBatch(lines.data.join(' '), opts);
        if (!r.ok) {
          if (clients[this.db.type].supportsTransactions) {
            const rolledBack = await this.db.executeBatch('ROLLBACK;', opts);
            if (!rolledBack.ok) console.warn('ROLLBACK after a failed commit failed', rolledBack.error.message);
          }
          return err(r.error);
        }
      }
      this.reset();
      return ok(null);
    });
  }

  reset() {
    this.history = [];
    this.rowChanges.clear();
    this.newRowsByKey.clear();
    this.newRowsByTable.clear();
    this.dangerous.clear();
  }

  private recordNewRow(entity: EditedEntity, newRow: NewRow) {
    this.history.push({ type: 'newRow', newRow, entity });
    this.newRowsByKey.set(newRowIdentifierToKey(newRow.internalId, entity), { entity, newRow });
    this.rebuildNewRowsByTable();
  }

  private rowEntry(rowIdentifier: IdentifierValues, entity: EditedEntity, isPrimaryKey: boolean): RowChanges {
    if (!isPrimaryKey) this.dangerous.add(entity.identifier);
    const key = rowIdentifierToKey(rowIdentifier, entity);
    let entry = this.rowChanges.get(key);
    if (!entry) this.rowChanges.set(key, (entry = { entity, rowIdentifier, updates: {} }));
    return entry;
  }

  private rebuildNewRowsByTable() {
    this.newRowsByTable.clear();
    for (const { entity, newRow } of this.newRowsByKey.values()) {
      const key = tableKey(entity);
      this.newRowsByTable.set(key, [...(this.newRowsByTable.get(key) ?? []), newRow]);
    }
  }
}

const trackers = new WeakMap<object, Map<string, DbChangeTracker>>();

/** The tracker of a connection's default client, or of one client id; made on first use (see `Database.changeTracker`). */
export function changeTrackerFor(db: ConstructorParameters<typeof DbChangeTracker>[0], clientId?: string): DbChangeTracker {
  let byClient = trackers.get(db);
  if (!byClient) trackers.set(db, (byClient = new Map()));
  const key = clientId ?? '';
  let tracker = byClient.get(key);
  if (!tracker) byClient.set(key, (tracker = new DbChangeTracker(db, clientId)));
  return tracker;
}

/** Every tracker made for a connection so far: its default client's and each client id's. */
export function changeTrackersOf(db: object): DbChangeTracker[] {
  return [...(trackers.get(db)?.values() ?? [])];
}
