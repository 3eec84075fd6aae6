// Grouping entity rows into the tree, and chDB's example placeholders.
import { describe, expect, it } from 'vitest';
import {
  chdbFunctionDocumentation,
  groupEntitiesBySchema
} from '$lib/models/db/clients/catalog-queries';

const r = (schema: string, entity: string | null, type: string | null, column: string | null, dataType: string | null, nullable: string | null) => ({
  catalog_name: '',
  schema_name: schema,
  entity_name: entity,
  entity_type: type,
  column_name: column,
  data_type: dataType,
  is_nullable: nullable
});

describe('groupEntitiesBySchema', () => {
  it('keeps schemas without tables, takes the first type and lets a later column row win', () => {
    const tree = groupEntitiesBySchema([
      r('empty', null, null, null, null, null),
      r('s', 't', null, 'a', 'int4', 'YES'),
      r('s', 't', 'table', null, null, null),
      r('s', 't', 'view', null, null, null),
      r('s', 't', null, 'a', 'int8', 'NO'),
      r('s', 't', null, 'b', 'text', null)
    ]);
    expect(Object.keys(tree[''].schemas)).toEqual(['empty', 's']);
    expect(tree[''].schemas.empty.entities).toEqual({});
    expect(tree[''].schemas.s.entities.t).toEqual({
      name: 't',
      type: 'table',
      columns: { a: { name: 'a', dataType: 'int8', isNullable: false }, b: { name: 'b', dataType: 'text', isNullable: true } }
    });
  });
});

describe('chdbFunctionDocumentation', () => {
  it('fills each placeholder from its example, squeezing code fences', () => {
    const examples = 'first:\n```   sql\nSELECT f(1)\n```\nsecond:\nresult $1\n';
    expect(chdbFunctionDocumentation('Use it.\n[example:first]\n[example:second]', examples)).toBe(
      'Use it.\n```sql\nSELECT f(1)\n```\n\nresult $1\n\n'
    );
    expect(chdbFunctionDocumentation(null, examples)).toBeUndefined();
  });
});
