// Table-explorer tabs of the workspace: the view state a table, a view or an
// attached source's table function opens with, its first page, and marking the
// tabs of a connection stale after a refresh or a commit (each fetches again
// when it is shown next) or clearing their edit marks after a discard.
import type { ConnectionData } from '../../../components/connections/connections-store';
import { ChdbTableFunctionDbEntity, RegularDbEntity } from '../../db/db-entity';
import type { ExplorerEntityRef, QueryTab, QueryTabTableExplorer } from '../../../components/connections/queries-store';
import { makeDefaultDataTableViewState, type DataTableViewState } from './data-table-state';
import { dataTableViewLogic } from './data-table-logic';

export const tableExplorerTabs = {
  makeState(ref: ExplorerEntityRef, conn: ConnectionData): DataTableViewState {
    const entity =
      'tableFunction' in ref
        ? new ChdbTableFunctionDbEntity(ref.tableFunction, conn.db, ref.displayName)
        : new RegularDbEntity(ref.schemaName, ref.tableName, ref.catalogName, conn.db, ref.entityType);
    return makeDefaultDataTableViewState(entity, { db: conn.db, isSessionDb: false });
  },
  fetchFirstPage(tab: QueryTabTableExplorer) {
    void dataTableViewLogic.execute({ state: tab.state as DataTableViewState, dir: 'Cache' });
  },
  entityOf(state: unknown): ExplorerEntityRef | undefined {
    const entity = (state as DataTableViewState).client.value.entity;
    if (entity instanceof ChdbTableFunctionDbEntity) {
      return { connId: entity.db.connId, tableFunction: entity.identifier, displayName: entity.displayName, entityType: 'view' };
    }
    if (entity instanceof RegularDbEntity && !entity.isSessionDb) {
      const { schemaName, tableName, catalogName, entityType } = entity;
      return { connId: entity.db.connId, schemaName, tableName, ...(catalogName !== undefined ? { catalogName } : {}), entityType };
    }
    return undefined;
  }
};

/** Marks the explorer tabs of one connection (or of all) to fetch again when shown. */
export function invalidateExplorerTabs(tabs: QueryTab[], connId?: string) {
  for (const t of tabs) {
    if (t.type !== 'table-explorer' || (connId !== undefined && t.entity.connId !== connId)) continue;
    (t.state as DataTableViewState).client.update((c) => ({ ...c, invalidateOnNextFocus: true }));
  }
}

/** Shows the explorer tabs of one connection without the edit marks of discarded edits. */
export function remarkExplorerTabs(tabs: QueryTab[], connId: string) {
  for (const t of tabs) {
    if (t.type === 'table-explorer' && t.entity.connId === connId) dataTableViewLogic.remarkChanges(t.state as DataTableViewState);
  }
}
