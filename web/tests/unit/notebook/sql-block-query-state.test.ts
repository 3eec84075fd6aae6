import { describe, expect, it } from 'vitest';
import { parseNotebookDocumentData } from '$lib/models/documents/block-schema';
import { defaultQueryState, persistedQueryStateSchema } from '$lib/models/views/query';

const saved = { executionState: 'success', query: 'SELECT 1', operationId: 'op-1', columns: [{ name: 'x', type: 'int8', oid: 20, is_binary: false }] };

const notebookWith = (queryState: unknown) =>
  JSON.stringify({
    blocks: { b1: { type: 'sql', nodeId: 'b1', data: { blockName: 'sql 1', resultName: 'result_1', queryState } } },
    layout: [{ rowId: 'r1', cols: [{ nodeId: 'b1', colStart: 1, colEnd: 13 }] }]
  });

describe("a SQL block's saved query state", () => {
  it('takes an older save without the later members, filling their initial values', () => {
    const parsed = persistedQueryStateSchema.safeParse(saved);
    const base = defaultQueryState();
    expect(parsed).toEqual({
      success: true,
      data: { ...saved, totalRows: 0, allResultsAvailable: true, filters: [], selectConfig: base.selectConfig, collapsed: false }
    });
    expect(parseNotebookDocumentData(notebookWith(saved)).ok).toBe(true);
  });

  it('keeps a full state as it was saved', () => {
    const full = {
      ...defaultQueryState(),
      ...saved,
      sortByDef: { columnIdx: 0, columnName: 'x', direction: 'desc' },
      totalRows: 3,
      allResultsAvailable: false,
      error: { message: 'relation "t" does not exist' },
      noDataReturned: { queryFinishedAt: '2026-01-01 10:00:00' },
      resultDbType: 'postgresql',
      runningQueryOperationId: 'op-2',
      collapsed: true
    };
    expect(persistedQueryStateSchema.safeParse(full)).toEqual({ success: true, data: full });
  });

  it.each([
    ['not an object', 'SELECT 1', 'query state must be an object'],
    ['an unknown run state', { ...saved, executionState: 'done' }, 'executionState is invalid'],
    ['no query text', { ...saved, query: undefined }, 'query is invalid'],
    ['a column without a name', { ...saved, columns: [{ type: 'int8' }] }, 'columns are invalid'],
    ['a sort in an unknown direction', { ...saved, sortByDef: { columnIdx: 0, columnName: 'x', direction: 'up' } }, 'sortByDef is invalid'],
    ['a negative row count', { ...saved, totalRows: -1 }, 'totalRows is invalid'],
    ['an error without a message', { ...saved, error: { code: 'x' } }, 'error is invalid'],
    ['a filter of the wrong shape', { ...saved, filters: [{ id: 'f' }] }, 'filters are invalid'],
    ['a select configuration of the wrong shape', { ...saved, selectConfig: { visualization: 'bar' } }, 'selectConfig: '],
    ['an unknown engine', { ...saved, resultDbType: 'oracle' }, 'resultDbType is invalid'],
    ['a folded flag that is text', { ...saved, collapsed: 'yes' }, 'collapsed is invalid']
  ])('refuses %s, and the notebook holding it names the block', (_, state, error) => {
    const parsed = persistedQueryStateSchema.safeParse(state);
    expect(parsed.success).toBe(false);
    if (!parsed.success) expect(parsed.error.startsWith(error)).toBe(true);
    expect(parseNotebookDocumentData(notebookWith(state))).toEqual({ ok: false, error: "The notebook's block b1 is not valid" });
  });
});
