// A table block's entity as the table comparison sees it, from the block's
// stored entity and what it resolved to.
import { isPlainObject } from '../../helpers';
import type { ComparedEntity } from '../../views/data-table/table-comparison';
import type { EntityResult } from './data-table-kind';

const text = (v: unknown) => (typeof v === 'string' ? v : undefined);

export function comparedBlockEntity(entityData: unknown, resolved: EntityResult): ComparedEntity | undefined {
  if (!isPlainObject(entityData)) return undefined;
  const connName = resolved?.ok ? resolved.connectionName : undefined;
  if (entityData.type === 'dataframe') {
    const variableName = text(entityData.variableName) ?? '';
    return { kind: 'dataframe', variableName, isSessionDb: true, displayName: variableName };
  }
  // A table reads as the explorer names it (schema and table), so an unchanged entity looks the same on both sides.
  const schema = text(entityData.schemaName);
  const table = text(entityData.tableName);
  const entityName = entityData.type === 'regular' && schema && table ? `${schema}.${table}` : resolved?.ok ? resolved.entity.displayName : undefined;
  const display = entityName ?? text(entityData.identifier) ?? '';
  const variant = resolved?.ok ? resolved.entity.db.variant : undefined;
  if (entityData.type !== 'regular') return { kind: 'other', connId: text(entityData.connId), connName, variant, displayName: display };
  const opts = isPlainObject(entityData.opts) ? entityData.opts : {};
  return {
    kind: 'regular',
    connId: text(entityData.connId),
    connName,
    variant,
    isSessionDb: opts.isSessionDb === true,
    catalog: text(entityData.catalogName),
    schema,
    table,
    displayName: display
  };
}
