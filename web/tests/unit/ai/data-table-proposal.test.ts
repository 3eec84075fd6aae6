import { describe, expect, it } from 'vitest';
import { dataTableMessageToEmbed, isProposal } from '$lib/models/ai/data-table-proposal';
import type { DataTableAiCompletion } from '$lib/models/views/data-table/table-comparison';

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
