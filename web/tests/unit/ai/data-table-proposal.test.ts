import { describe, expect, it } from 'vitest';
import { dataTableMessageToEmbed, isProposal, proposalOnColumns } from '$lib/models/ai/data-table-proposal';
import type { LogicalColumn } from '$lib/models/sql';
import type { DataTableAiCompletion } from '$lib/models/views/data-table/table-comparison';

const col = (name: string, logicalType: LogicalColumn['logicalType']): LogicalColumn => ({ name, rawType: { type: null, oid: null, is_binary: null }, logicalType });
const columns = [col('id', 'integer'), col('region', 'text'), col('placed_at', 'timestamp')];
const proposal = (over: Partial<DataTableAiCompletion> = {}): DataTableAiCompletion =>
  ({
    visualization: { type: 'bar' },
    metrics: [{ type: 'generic', aggregation: 'count_star', breakdown: null }],
    dimensions: [{ columnName: 'placed_at', binning: 'month' }],
    dateRange: null,
    filters: [{ columnName: 'region', comparator: 'IN', listValues: ['EU', 'US'] }],
    connectionId: 'db_pg1',
    entityIdentifier: 'orders',
    blockName: '',
    entityMeta: { catalog: '', schema: 'public', entity: 'orders' },
    dbType: 'postgresql',
    ...over
  }) as DataTableAiCompletion;

describe('a data-table proposal', () => {
  it('reads onto the table columns, a binned column as a date', () => {
    const r = proposalOnColumns(proposal(), columns);
    if (!r.ok) throw new Error(r.error);
    expect(r.data.filters).toMatchObject([{ column: { name: 'region' }, comparator: 'IN', listValues: ['EU', 'US'], applied: true }]);
    expect(r.data.selectConfig.visualization).toEqual({ type: 'bar' });
    expect(r.data.selectConfig.dimensions[0].value).toMatchObject({ column: { name: 'placed_at' }, typeCategory: 'temporal', binning: { type: 'date', by: 'month' } });
  });

  it.each([
    ['a filter', { filters: [{ columnName: 'country', comparator: '=', value: 'x' }] }],
    ['a dimension', { dimensions: [{ columnName: 'country', binning: null }] }]
  ] as [string, Partial<DataTableAiCompletion>][])('fails on an unknown column in %s', (_n, over) => {
    expect(proposalOnColumns(proposal(over), columns)).toEqual({ ok: false, error: 'Column country not found in table columns' });
  });

  it.each([
    [proposal(), true],
    [{ ...proposal(), connectionId: undefined }, false],
    [{ ...proposal(), entityMeta: null }, false],
    [{ visualization: 'table', dimensions: [], metrics: [], filters: [] }, false]
  ])('checks the members it relies on (%#)', (value, expected) => {
    expect(isProposal(value)).toBe(expected);
  });

  it('embeds the current configuration with the instruction', () => {
    expect(dataTableMessageToEmbed({ a: 1 }, 'Only EU')).toBe('```\n{"a":1}\n```\n\nGiven the above configuration, fulfill the following instructions:\nOnly EU\n');
    expect(dataTableMessageToEmbed(undefined, 'Only EU')).toBe('Only EU');
  });
});
