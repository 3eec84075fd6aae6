// A table block's entity as the table comparison sees it, from the block's
// stored entity and what it resolved to.
import type { ComparedEntity } from '../../views/data-table/table-comparison';
import type { EntityResult } from './data-table-kind';

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const text = (v: unknown) => (typeof v === 'string' ? v : undefined);

export function comparedBlockEntity(entityData: unknown, resolved: EntityResult): ComparedEntity | undefined {
  if (!isObj(entityData)) return undefined;
  const connName = resolved?.ok ? resolved.connectionName : undefined;
  if (entityData.type === 'dataframe') {
    const variableName = text(entityData.variableName) ?? '';
    return { kind: 'dataframe', variableName, isSessionDb: true, displayName: variableName };
  }
  const display = resolved?.ok ? `${resolved.connectionName} - ${resolved.entity.displayName}` : (text(entityData.identifier) ?? '');
  if (entityData.type !== 'regular') return { kind: 'other', connId: text(entityData.connId), connName, displayName: display };
  const opts = isObj(entityData.opts) ? entityData.opts : {};
  return {
    kind: 'regular',
    connId: text(entityData.connId),
    connName,
    isSessionDb: opts.isSessionDb === true,
    catalog: text(entityData.catalogName),
    schema: text(entityData.schemaName),
    table: text(entityData.tableName),
    displayName: display
  };
}
