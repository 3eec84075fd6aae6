// The "visualization" card of an answer: a call still streaming read
// leniently, a finished one in full; its entity named by the connection (the
// session database by the embedded DuckDB); another tool name reported.
import { describe, expect, it, vi } from 'vitest';
import { makeDatabase } from '$lib/models/db/db';
import { crashReporter } from '$lib/models/crash-reporting';
import { partialSelectConfigSchemaForAi, selectConfigSchemaForAi } from '@veltrane/shared';
import { readVisualizationCall } from '$lib/models/ai/visualization-card';
import type { ToolInvocation } from '$lib/models/ai/chat-message';
import type { ConnectionData } from '$lib/components/connections/connections-store';

const conn = (connId: string, name: string, type: 'postgresql' | 'duckdb') =>
  ({ db: makeDatabase({ connId, details: { type, name } as never }, 'w1', { connected: true, deps: { commands: {} as never } }) }) as unknown as ConnectionData;
const shop = conn('pg1', 'Shop', 'postgresql');
const embedded = conn('embedded_duckdb', 'embedded', 'duckdb').db;

const base = {
  visualization: { type: 'bar' },
  metrics: [{ type: 'column_specific', columnName: 'amount', aggregation: 'sum', binning: null, breakdown: null }],
  dimensions: [{ columnName: 'day', binning: 'month' }],
  dateRange: null,
  filters: [{ columnName: 'region', comparator: '=', value: 'EU' }],
  connectionId: 'db_pg1',
  entityIdentifier: 'orders',
  entityMeta: { catalog: '', schema: 'sales', entity: 'orders' },
  blockName: null,
  dbType: 'postgresql'
};
const call = (args: unknown, state: ToolInvocation['state'] = 'call', toolName = 'visualization'): ToolInvocation => ({ state, toolCallId: 't', toolName, step: 0, args });
const read = (i: ToolInvocation) => readVisualizationCall(i, [shop], () => embedded);

describe('a visualization card', () => {
  it('names a workspace table as its connection does, with the filters and the selection converted', () => {
    const card = read(call(base));
    expect(card).toMatchObject({ valid: true, finished: true, entity: { connectionName: 'Shop', engine: 'postgresql', identifier: 'sales.orders' } });
    expect(card.filters).toMatchObject([{ column: { name: 'region' }, comparator: '=', value: 'EU', applied: true }]);
    expect(card.selectConfig).toMatchObject({
      visualization: { type: 'bar', stackBars: true },
      metrics: [{ value: { type: 'column_specific', column: { name: 'amount' }, aggregation: 'sum' } }],
      dimensions: [{ value: { column: { name: 'day', logicalType: 'date' }, typeCategory: 'temporal', binning: { type: 'date', by: 'month' } } }]
    });
  });

  it.each<[string, Record<string, unknown>, object]>([
    ['a query result of the session database', { connectionId: 'sessiondb_nb_N1', entityMeta: { catalog: '', schema: 'main', entity: 'sales', isQueryResultOrDataFrame: true } }, { connectionName: 'Notebook session database', engine: 'duckdb', identifier: 'sales', resultName: 'sales' }],
    ['a connection named by its name', { connectionId: 'Shop' }, { connectionName: 'Shop', identifier: 'sales.orders' }]
  ])('shows %s', (_case, over, entity) => {
    expect(read(call({ ...base, ...over }))).toMatchObject({ valid: true, entity });
  });

  it.each<[string, ToolInvocation]>([
    ['an unknown connection', call({ ...base, connectionId: 'db_gone' })],
    ['a finished call with a malformed metric', call({ ...base, metrics: [{ type: 'column_specific' }] })],
    ['a finished call with a filter of an unknown comparator', call({ ...base, filters: [{ columnName: 'region', comparator: 'ABOUT', value: 'x' }] })],
    ['arguments that are no object', call('nope')]
  ])('is invalid for %s', (_case, invocation) => {
    expect(read(invocation).valid).toBe(false);
  });

  it('reads a call still streaming leniently: what is out of form is dropped or defaulted', () => {
    const partial = { ...base, visualization: { type: 'pi' }, metrics: [{ type: 'column_specific' }, base.metrics[0]], filters: [{ columnName: 'region' }], dateRange: { columnName: 3 } };
    const card = read(call(partial, 'partial-call'));
    expect(card).toMatchObject({ valid: true, finished: false, filters: [] });
    expect(card.selectConfig).toMatchObject({ visualization: { type: 'table' }, metrics: [{ value: { column: { name: 'amount' } } }], dateRange: { type: 'none' } });
    expect(partialSelectConfigSchemaForAi.safeParse({})).toEqual({ success: true, data: { visualization: { type: 'table' }, metrics: [], dimensions: [], dateRange: null, filters: [] } });
    expect(selectConfigSchemaForAi.safeParse({}).success).toBe(false);
  });

  it('reports another tool name and is invalid', () => {
    const report = vi.spyOn(crashReporter, 'captureMessage').mockImplementation(() => {});
    expect(read(call(base, 'call', 'inputBlock')).valid).toBe(false);
    expect(report).toHaveBeenCalledWith(expect.stringContaining('inputBlock'));
  });
});
