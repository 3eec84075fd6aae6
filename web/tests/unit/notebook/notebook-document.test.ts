// The document model of one open notebook: adding, deleting with the block to
// focus, navigation, layout moves, the debounced save and the clipboard form.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { NotebookDocument, type NotebookDocumentDeps } from '$lib/models/documents/notebook-document';
import { blockCopyData, parseBlockCopyData, transformBlockForClipboard } from '$lib/models/documents/block-clipboard';
import { normalizeVariableName } from '$lib/models/documents/block-names';
import { createEmitter } from '$lib/models/emitter';
import type { DocumentSession, SessionEvents } from '$lib/models/documents/document-session-types';
import type { Block, NotebookDocumentData } from '$lib/models/documents/notebook-types';
import type { Workspace } from '$lib/components/connections/connections-store';

const workspace = {} as Workspace;
let session: DocumentSession;
let saves: NotebookDocumentData[];
let clipboard: string;
let cleaned: string[];

function deps(): NotebookDocumentDeps {
  return {
    saveDocument: async (_id, data) => void saves.push(structuredClone(data)),
    writeClipboard: async (text) => void (clipboard = text),
    readClipboard: async () => clipboard,
    kind: () => ({
      makeViewState: async (block) => ({ state: { nodeId: block.nodeId }, unsubscribe: async () => {} }),
      cleanUp: async (block) => void cleaned.push(block.nodeId)
    })
  };
}

const text = (nodeId: string, blockName = nodeId): Block => ({ type: 'richText', nodeId, data: { blockName } });

const sql = (nodeId: string, blockName: string, resultName: string): Block => ({
  type: 'sql',
  nodeId,
  lastExecutionStartedAt: '2026-01-01T00:00:00.000Z',
  lastExecutionEndedAt: '2026-01-01T00:00:01.000Z',
  lastExecutionSessionId: 's-old',
  data: {
    blockName,
    resultName,
    queryState: {
      executionState: 'success',
      query: 'SELECT 1',
      operationId: '2f0a3c52-4c0c-4f0e-9b8e-2a1d7b2a9f10',
      columns: [{ name: 'x' }],
      error: { message: 'old' },
      resultDbType: 'duckdb',
      noDataReturned: { queryFinishedAt: 'x' },
      filters: []
    }
  }
});

/** A document from rows of node ids; every block is a text block of that name. */
function docOf(rows: string[][], extra: Block[] = []): NotebookDocument {
  const data: NotebookDocumentData = { blocks: {}, layout: [] };
  rows.forEach((ids, r) => {
    data.layout.push({ rowId: `r${r}`, cols: ids.map((id, i) => ({ nodeId: id, colStart: 1 + i * 6, colEnd: 7 + i * 6 })) });
    for (const id of ids) data.blocks[id] = extra.find((b) => b.nodeId === id) ?? text(id);
  });
  return NotebookDocument.create('doc1', session, workspace, data, deps());
}

const ids = (doc: NotebookDocument) => doc.data.layout.map((r) => r.cols.map((c) => c.nodeId));

beforeEach(() => {
  session = { emitter: createEmitter<SessionEvents>() } as DocumentSession;
  saves = [];
  clipboard = '';
  cleaned = [];
});
afterEach(() => vi.useRealTimers());

describe('NotebookDocument', () => {
  it('puts a block added to an empty notebook in row 0 over the full width and saves at once', async () => {
    const doc = docOf([]);
    await doc.addSingleBlockRowAtEnd(text('a'), session, workspace);
    expect(doc.data.layout).toEqual([{ rowId: expect.stringMatching(/^[A-Za-z0-9_-]{21}$/), cols: [{ nodeId: 'a', colStart: 1, colEnd: 19 }] }]);
    expect(saves).toHaveLength(1);
    expect(doc.state.value.layout).toBe(doc.data.layout);
  });

  it('adds rows at anchors and refuses an unknown anchor row', async () => {
    const doc = docOf([['a'], ['b']]);
    await doc.addSingleBlockRow(text('x'), { beforeRowId: 'r1' }, session, workspace);
    await doc.addSingleBlockRow(text('y'), { afterRowId: 'r1' }, session, workspace, { colStart: 4, colEnd: 9 });
    await doc.addSingleBlockRow(text('z'), undefined, session, workspace);
    expect(ids(doc)).toEqual([['z'], ['a'], ['x'], ['b'], ['y']]);
    expect(doc.data.layout[4].cols[0]).toMatchObject({ colStart: 4, colEnd: 9 });
    await expect(doc.addSingleBlockRow(text('w'), { afterRowId: 'gone' }, session, workspace)).rejects.toThrow();
  });

  it.each([
    ['the cell now at its place in the row', [['a', 'b', 'c']], 'b', 'c', [['a', 'c']]],
    ['the row\'s last cell when it was last', [['a', 'b']], 'b', 'a', [['a']]],
    ['the first block of the next row', [['a'], ['b'], ['c', 'd']], 'b', 'c', [['a'], ['c', 'd']]],
    ['the last block of the previous row', [['a', 'b'], ['c']], 'c', 'b', [['a', 'b']]],
    ['nothing when it was the only block', [['a']], 'a', undefined, []]
  ])('deleting focuses %s', async (_, rows, removed, focus, after) => {
    const doc = docOf(rows);
    doc.selectBlock(removed, session);
    expect(await doc.deleteBlock(removed)).toEqual({ nodeIdToFocus: focus });
    expect(ids(doc)).toEqual(after);
    expect(doc.data.blocks[removed]).toBeUndefined();
    expect(doc.selectedBlockIds.has(removed)).toBe(false);
    expect(doc.state.value.viewStates.has(removed)).toBe(false);
    expect(cleaned).toEqual([removed]);
  });

  it('throws for deleting a block that is not in the layout', async () => {
    await expect(docOf([['a']]).deleteBlock('x')).rejects.toThrow();
  });

  it('moves the selection one cell in reading order and emits the focus event', () => {
    const doc = docOf([['a', 'b'], ['c']]);
    const focused: string[] = [];
    const emitter = { emit: (_: 'focusBlockWrapper', p: { blockId: string }) => void focused.push(p.blockId) };
    expect(doc.selectPreviousBlock({ emitter })).toBeUndefined();
    expect(doc.selectNextBlock({ emitter })).toBe('a');
    expect(doc.selectNextBlock({ emitter })).toBe('b');
    expect(doc.selectNextBlock({ emitter })).toBe('c');
    expect(doc.selectNextBlock({ emitter })).toBeUndefined();
    expect(doc.selectPreviousBlock({ emitter })).toBe('b');
    expect(doc.selectPreviousBlock({ nodeId: 'c', emitter })).toBe('b');
    expect(focused).toEqual(['a', 'b', 'c', 'b', 'b']);
    expect([...doc.selectedBlockIds]).toEqual(['b']);
  });

  it('moves rows, leaves a move onto itself alone, and removes a row given no cells', () => {
    const doc = docOf([['a'], ['b'], ['c']]);
    doc.moveRow('r1', { afterRowId: 'r1' });
    expect(ids(doc)).toEqual([['a'], ['b'], ['c']]);
    doc.moveRow('r0', { afterRowId: 'r2' });
    expect(ids(doc)).toEqual([['b'], ['c'], ['a']]);
    doc.moveRow('r0', { beforeRowId: 'r1' });
    expect(ids(doc)).toEqual([['a'], ['b'], ['c']]);
    doc.updateRowLayout('r1', []);
    expect(ids(doc)).toEqual([['a'], ['c']]);
    expect(() => doc.moveRow('nope', { afterRowId: 'r0' })).toThrow();
  });

  it('saves once, 1000 ms after the last of several edits', async () => {
    vi.useFakeTimers();
    const doc = docOf([['a'], ['b']]);
    const rename = (name: string) => (b: Block) => ({ ...b, data: { ...b.data, blockName: name } }) as Block;
    await doc.updateBlock('a', session, workspace, rename('one'));
    await vi.advanceTimersByTimeAsync(600);
    await doc.updateBlock('a', session, workspace, rename('two'));
    doc.moveRow('r0', { afterRowId: 'r1' });
    await vi.advanceTimersByTimeAsync(999);
    expect(saves).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(saves).toHaveLength(1);
    expect(saves[0].blocks.a.data.blockName).toBe('two');
    expect(saves[0].layout.map((r) => r.rowId)).toEqual(['r1', 'r0']);
    // An update returning false changes nothing and schedules nothing.
    expect(await doc.updateBlock('a', session, workspace, () => false)).toBeUndefined();
    expect(await doc.updateBlock('nope', session, workspace, rename('x'))).toBeUndefined();
    await vi.advanceTimersByTimeAsync(2000);
    expect(saves).toHaveLength(1);
  });

  it('hands an update a copy, so a rejected update leaves the stored block untouched', async () => {
    const doc = docOf([['a']]);
    await doc.updateBlock('a', session, workspace, (b) => {
      b.data.blockName = 'changed';
      return false;
    });
    expect(doc.data.blocks.a.data.blockName).toBe('a');
  });
});

describe('copying, duplicating and pasting blocks', () => {
  it('strips run artefacts from the clipboard form of each kind', () => {
    expect(transformBlockForClipboard(sql('s', 'sql 1', 'result_1'))).toEqual({
      type: 'sql',
      nodeId: 's',
      data: { blockName: 'sql 1', resultName: 'result_1', queryState: { executionState: 'none', query: 'SELECT 1', operationId: '', columns: [], filters: [] } }
    });
    const table: Block = {
      type: 'dataTable',
      nodeId: 't',
      lastExecutionSessionId: 's',
      data: {
        blockName: 'data 1',
        dataPreviewInfo: { fileId: 'f' },
        dataTablePersistedState: { executionState: 'error', queryCacheInfo: { operationId: 'o' }, filters: [] }
      }
    };
    expect(transformBlockForClipboard(table)).toEqual({
      type: 'dataTable',
      nodeId: 't',
      data: { blockName: 'data 1', dataTablePersistedState: { executionState: 'none', filters: [] } }
    });
    const code: Block = {
      type: 'code',
      nodeId: 'c',
      lastExecutionEndedAt: 'x',
      data: {
        language: 'python',
        content: 'print(1)',
        executionState: 'success',
        streamingOutput: '1\n',
        streamingOutputTruncated: false,
        resultOutput: { type: 'text', data: '1' },
        error: { name: 'E', value: 'v', traceback: [] },
        blockName: 'code 1'
      }
    };
    expect(transformBlockForClipboard(code)).toEqual({
      type: 'code',
      nodeId: 'c',
      data: { language: 'python', content: 'print(1)', executionState: 'none', blockName: 'code 1' }
    });
  });

  it('round-trips a payload through its text and refuses anything else', () => {
    const payload = blockCopyData(sql('s', 'sql 1', 'result_1'), { colStart: 2, colEnd: 8 });
    expect(parseBlockCopyData(JSON.stringify(payload))).toEqual(payload);
    for (const bad of [
      'hello',
      '{"type":"other","block":{}}',
      JSON.stringify({ ...payload, type: '_veltrane_block ' }),
      JSON.stringify({ ...payload, block: { ...payload.block, type: 'chart' } }),
      JSON.stringify({ ...payload, block: { ...payload.block, data: { blockName: 'x' } } }),
      JSON.stringify({ ...payload, layout: { colStart: 9, colEnd: 2 } })
    ]) {
      expect(parseBlockCopyData(bad)).toBeUndefined();
    }
  });

  it('pastes a copy from another notebook with a new id, the lowest free result name and "Copy of" a taken block name', async () => {
    const source = docOf([['s']], [sql('s', 'sql 1', 'result_1')]);
    await source.copyBlockDataToClipboard('s');
    const target = docOf(
      [['x'], ['y']],
      [sql('x', 'sql 1', 'result_1'), { type: 'input', nodeId: 'y', data: { blockName: 'Input 1', resultName: 'result_2', executionState: 'none', input: { type: 'text', value: '' } } }]
    );
    target.selectBlock('x', session);
    expect(await target.tryPasteBlockFromClipboard(session, workspace)).toEqual({ handled: true });
    expect(ids(target)[0]).toEqual(['x']);
    const pastedId = ids(target)[1][0];
    expect(pastedId).not.toBe('s');
    const pasted = target.data.blocks[pastedId];
    expect(pasted.type === 'sql' && [pasted.data.resultName, pasted.data.blockName, pasted.data.queryState.operationId]).toEqual(['result_3', 'Copy of sql 1', '']);
    expect(target.data.layout[1].cols[0]).toMatchObject({ colStart: 1, colEnd: 7 });
    expect(saves.at(-1)?.blocks[pastedId]).toBeDefined();
  });

  it('keeps a free result name and block name as they are', async () => {
    clipboard = JSON.stringify(blockCopyData(sql('s', 'mine', 'result_9')));
    const target = docOf([['x']]);
    await target.tryPasteBlockFromClipboard(session, workspace);
    const pasted = Object.values(target.data.blocks).find((b) => b.nodeId !== 'x')!;
    expect(pasted.type === 'sql' && [pasted.data.resultName, pasted.data.blockName]).toEqual(['result_9', 'mine']);
    expect(ids(target)[1]).toEqual([pasted.nodeId]);
    expect(target.data.layout[1].cols[0]).toMatchObject({ colStart: 1, colEnd: 19 });
  });

  it('leaves the notebook unchanged for clipboard text that is not a block', async () => {
    clipboard = 'SELECT * FROM t';
    const doc = docOf([['a']]);
    expect(await doc.tryPasteBlockFromClipboard(session, workspace)).toEqual({ handled: false });
    expect(ids(doc)).toEqual([['a']]);
    expect(saves).toEqual([]);
  });

  it('duplicates right after the source block\'s row with no block selected', async () => {
    const doc = docOf([['a', 'b'], ['c']]);
    const dup = await doc.duplicateBlock('a', session, workspace);
    if (!dup.ok) throw new Error(dup.error);
    expect(ids(doc)).toEqual([['a', 'b'], [dup.data.nodeId], ['c']]);
    expect(doc.data.blocks[dup.data.nodeId].data.blockName).toBe('Copy of a');
    expect((await doc.duplicateBlock('nope', session, workspace)).ok).toBe(false);
  });
});

it.each([
  ['  my value ', 'my_value'],
  ['a-b  c', 'a_b_c'],
  ['ok_1', 'ok_1'],
  ['é!x', '_x']
])('normalizeVariableName(%j) is %j', (raw, name) => expect(normalizeVariableName(raw)).toBe(name));
