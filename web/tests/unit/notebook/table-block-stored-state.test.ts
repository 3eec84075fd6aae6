import { describe, expect, it } from 'vitest';
import { parseNotebookDocumentData } from '$lib/models/documents/block-schema';

const notebookWith = (dataTablePersistedState: unknown) =>
  JSON.stringify({
    blocks: { b1: { type: 'dataTable', nodeId: 'b1', data: { blockName: 'data 1', dataTablePersistedState } } },
    layout: [{ rowId: 'r1', cols: [{ nodeId: 'b1', colStart: 1, colEnd: 13 }] }]
  });

describe("a table block's stored state in a notebook", () => {
  it.each([
    ['an older save with only its run state', { executionState: 'success' }, true],
    ['a save from before run states were kept', {}, true],
    ['an unknown run state', { executionState: 'done' }, false],
    ['a filter without its column', { executionState: 'none', filters: [{ id: 'f', applied: true, comparator: '=', listValues: [] }] }, false],
    ['a save setting without its flag', { executionState: 'none', persistResultsConfig: { limit: 10 } }, false],
    ['a result-cache record without its operation', { executionState: 'none', queryCacheInfo: { sourceDb: { connId: 'c', isSessionDb: false } } }, false],
    ['not an object', 'none', false]
  ])('%s', (_, state, readable) => {
    const r = parseNotebookDocumentData(notebookWith(state));
    expect(r).toEqual(readable ? { ok: true, data: JSON.parse(notebookWith(state)) } : { ok: false, error: "The notebook's block b1 is not valid" });
  });
});
