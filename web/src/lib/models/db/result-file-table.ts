// The table object over a query's result file, read through the embedded
// DuckDB; the console, SQL blocks and saved data-table runs page it alike.
import type { DbType } from '@veltrane/shared';
import type { ColumnInfo, QueryResultDir } from '../native-types';
import { err, type Result } from '../result';
import type { Database } from './db';
import { QueryCacheDbEntity } from './db-entity';
import { DbTable } from './db-table';

export async function resultFileTable(
  embedded: Database,
  file: { connId: string; type: DbType; operationId: string; columns: ColumnInfo[]; dir: QueryResultDir }
): Promise<Result<DbTable, string>> {
  const entity = await QueryCacheDbEntity.instantiate(embedded, file.operationId, { connId: file.connId, dbType: file.type }, file.columns, file.dir);
  if (!entity.ok) return entity;
  const table = await DbTable.getInstance(entity.data);
  return table.ok ? table : err(table.error.message);
}
