import { describe, expect, it } from 'vitest';
import type { Filter, LogicalColumn, SelectConfig } from '@veltrane/shared';
import { compareTables, type DataTableAiCompletion } from '$lib/models/views/data-table/table-comparison';

const col = (name: string): LogicalColumn => ({ name, rawType: { type: 'text', oid: null, is_binary: false }, logicalType: 'text' });
const filter = (over: Partial<Filter>): Filter => ({ id: Math.random().toString(), applied: true, column: col('region'), comparator: '=', value: 'EU', listValues: [], ...over });
const barConfig: SelectConfig = {
  visualization: { type: 'bar', stackBars: false },
  metrics: [{ id: 'm', value: { type: 'generic', aggregation: 'count_star', breakdown: { column: col('region'), typeCategory: 'categorical' } } }],
  dimensions: [{ id: 'd', value: { column: col('country'), typeCategory: 'categorical' } }],
  dateRange: { type: 'none', compareTo: { type: 'none' } }
};
const proposal = (over: Partial<DataTableAiCompletion> = {}): DataTableAiCompletion => ({
  visualization: { type: 'bar', stackBars: false },
  metrics: [{ type: 'generic', aggregation: 'count_star', breakdown: { columnName: 'region', binning: null } }],
  dimensions: [{ columnName: 'country', binning: null }],
  dateRange: null,
  filters: [{ columnName: 'region', comparator: '=', value: 'EU' }],
  connectionId: 'db_pg1',
  entityIdentifier: 'public.orders',
  blockName: 'orders',
  entityMeta: { catalog: '', schema: 'public', entity: 'orders' },
  dbType: 'postgresql',
  ...over
});
const entity = { kind: 'regular' as const, connId: 'pg1', connName: 'pg', schema: 'public', table: 'orders', displayName: 'orders' };
const connections = [{ connId: 'pg1', name: 'pg', variant: 'postgresql' as const }];
const compare = (p: DataTableAiCompletion, filters: Filter[] = [filter({})], config = barConfig, environment: 'standalone' | 'notebook' = 'standalone') =>
  compareTables({ current: { filters, selectConfig: config, entity }, proposal: p, connections, environment });
const marks = (list: { diffState?: string }[]) => list.map((x) => x.diffState ?? 'same');

describe('comparing a proposal with the current table', () => {
  it('marks nothing when the proposal matches, even with the value left out', () => {
    const c = compare(proposal({ filters: [{ columnName: 'region', comparator: '=' }] }));
    expect([marks(c.current.filters), marks(c.proposed.filters), marks(c.proposed.metrics), marks(c.proposed.dimensions)]).toEqual([
      ['same'],
      ['same'],
      ['same'],
      ['same']
    ]);
    expect([c.current.entityMark, c.proposed.visualizationMark, c.proposed.dateRangeMark, c.error]).toEqual([undefined, undefined, undefined, undefined]);
  });

  it('matches one of two equal current filters and marks the other removed', () => {
    const c = compare(proposal(), [filter({}), filter({})]);
    expect(marks(c.current.filters)).toEqual(['same', 'removed']);
  });

  it('an empty proposed list under IN matches the current list', () => {
    const c = compare(proposal({ filters: [{ columnName: 'region', comparator: 'IN', listValues: [] }] }), [filter({ comparator: 'IN', value: undefined, listValues: ['EU'] })]);
    expect(marks(c.proposed.filters)).toEqual(['same']);
  });

  it('stacking the bars marks the visualization and nothing else', () => {
    const c = compare(proposal({ visualization: { type: 'bar', stackBars: true } }));
    expect([c.current.visualizationMark, c.proposed.visualizationMark]).toEqual(['removed', 'added']);
    expect([...marks(c.proposed.metrics), ...marks(c.proposed.dimensions), ...marks(c.proposed.filters)]).toEqual(['same', 'same', 'same']);
  });

  it('a breakdown on one side only shows the metric removed and added', () => {
    const c = compare(proposal({ metrics: [{ type: 'generic', aggregation: 'count_star', breakdown: null }] }));
    expect([marks(c.current.metrics), marks(c.proposed.metrics)]).toEqual([['removed'], ['added']]);
  });

  it.each([
    ['an unknown connection', proposal({ connectionId: 'db_nope' }), 'Database connection not found'],
    ['the session database outside a notebook', proposal({ connectionId: 'sessiondb_1' }), 'Notebook session database can only be used in notebooks.']
  ])('%s is an error that disables accepting', (_, p, message) => {
    expect(compare(p).error).toBe(message);
  });

  it('another table marks the entities', () => {
    const c = compare(proposal({ entityMeta: { catalog: '', schema: 'public', entity: 'customers' } }));
    expect([c.current.entityMark, c.proposed.entityMark, c.proposed.entity.connectionName]).toEqual(['removed', 'added', 'pg']);
  });
});
