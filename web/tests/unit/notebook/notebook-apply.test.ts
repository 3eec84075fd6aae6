// Answers of the assistant carried into notebooks: the block an answer
// becomes, the edit a block receives, and the hooks that open the notebook,
// wait for its screen and add or hand over the proposal; the screen hands it
// to the block it names.
import { describe, expect, it, vi } from 'vitest';
import { gettableWritable } from '$lib/models/gettable-stores';
import { err, ok } from '$lib/models/result';
import { createQueriesStore } from '$lib/components/connections/queries-store';
import { blockForAnswer, makeNotebookApplyHooks, notebookEditFor, type NotebookApplyDeps } from '$lib/models/documents/notebook-apply';
import { newSqlBlock } from '$lib/models/documents/new-blocks';
import type { Resource } from '$lib/models/ai/resource-reference';
import type { CodeLanguage } from '$lib/models/ai/apply-answer';
import type { Block, NotebookDocumentData } from '$lib/models/documents/notebook-types';
import { connection } from '../workspace/fixtures';

const toasts: unknown[][] = [];
vi.mock('svelte-sonner', () => ({ toast: { error: (...a: unknown[]) => void toasts.push(a) } }));
const { deliverToBlock } = await import('$lib/models/documents/block-assistant');

const shop = connection('c-1', { name: 'Shop' });

function docWithResult(name: string) {
  const doc = { data: { blocks: {}, layout: [] } as NotebookDocumentData };
  const b = newSqlBlock(doc, { resultName: name });
  doc.data.blocks[b.nodeId] = b;
  return doc;
}

const summary = (b: Block) => {
  switch (b.type) {
    case 'sql':
      return { type: 'sql', query: b.data.queryState.query, conn: b.data.connInfo, resultName: b.data.resultName, blockName: b.data.blockName };
    case 'code':
      return { type: 'code', content: b.data.content, blockName: b.data.blockName };
    case 'richText':
      return { type: 'richText', content: (b.data.content as { content: { type: string }[] }).content.map((n) => n.type), blockName: b.data.blockName };
    default:
      return { type: b.type };
  }
};

describe('the block an answer becomes', () => {
  const session = { connId: 'sess-1', dbVariant: 'duckdb', isSessionDb: true };
  const onShop = { connId: 'c-1', dbVariant: 'postgresql', isSessionDb: false };
  it.each<[string, Resource | undefined, CodeLanguage, Record<string, unknown>]>([
    ['SQL on a connection, with its names', { kind: 'connection', conn: shop, resultName: 'top', blockName: 'Top' }, 'sql', { type: 'sql', conn: onShop, resultName: 'top', blockName: 'Top' }],
    ['a taken result name gives way', { kind: 'connection', conn: shop, resultName: 'taken' }, 'sql', { type: 'sql', conn: onShop, resultName: 'result_1' }],
    ['SQL of a console keeps its connection', { kind: 'sqlConsole', tabId: 't', tabName: 'console', conn: shop }, 'sql', { type: 'sql', conn: onShop }],
    ['SQL of a block without connection', { kind: 'notebookSqlBlock', notebookId: 'N', blockId: 'B' }, 'sql', { type: 'sql', conn: undefined }],
    ['SQL on the session database', { kind: 'notebookSessionConn', notebookId: 'N' }, 'sql', { type: 'sql', conn: session }],
    ['SQL of a block on the session database', { kind: 'notebookSessionConnSqlBlock', notebookId: 'N', blockId: 'B' }, 'sql', { type: 'sql', conn: session }],
    ['Python of a code block', { kind: 'notebookCodeBlock', notebookId: 'N', blockId: 'B', blockName: 'Load' }, 'python', { type: 'code', content: 'x', blockName: 'Load' }],
    ['Markdown of a text block', { kind: 'notebookRichTextBlock', notebookId: 'N', blockId: 'B' }, 'markdown', { type: 'richText', content: ['heading', 'paragraph'] }],
    ['bare SQL', undefined, 'sql', { type: 'sql', query: 'x', conn: undefined }],
    ['bare Python', undefined, 'python', { type: 'code', content: 'x' }],
    ['bare Markdown', undefined, 'markdown', { type: 'richText', content: ['heading', 'paragraph'] }]
  ])('%s', (_n, resource, language, expected) => {
    const text = language === 'markdown' ? '# Title\n\nSome text' : 'x';
    expect(summary(blockForAnswer(docWithResult('taken'), { text, language, resource, sessionConnId: 'sess-1' }))).toMatchObject(expected);
  });

  it.each<[string, Resource | undefined, CodeLanguage, Record<string, unknown>]>([
    ['SQL for the session database', { kind: 'notebookSessionConnSqlBlock', notebookId: 'N', blockId: 'B', resultName: 'r' }, 'sql', { type: 'notebookSql', conn: { connId: 'dummy', isSessionDb: true }, resultName: 'r' }],
    ['SQL for a connection', { kind: 'notebookSqlBlock', notebookId: 'N', blockId: 'B', conn: shop }, 'sql', { type: 'notebookSql', conn: { connId: 'c-1', isSessionDb: false } }],
    ['SQL without connection', undefined, 'sql', { type: 'notebookSql', conn: undefined }],
    ['Python', { kind: 'notebookCodeBlock', notebookId: 'N', blockId: 'B', blockName: 'Load' }, 'python', { type: 'notebookCode', blockName: 'Load' }],
    ['Markdown', undefined, 'markdown', { type: 'notebookRichText' }]
  ])('the edit event for %s', (_n, resource, language, expected) => {
    const edit = notebookEditFor({ blockId: 'B', text: 'x', language, resource, messages: [], applyMessageIndex: 3 });
    expect(edit).toMatchObject({ blockId: 'B', textToApply: 'x', noAi: false, applyMessageIndex: 3, ...expected });
  });
});

/** A workspace whose notebook tabs get the given screen state when their view is made. */
function workspace(screen: () => unknown, opts: { addNewDocument?: NotebookApplyDeps['documents']['addNewDocument'] } = {}) {
  const added: { block: Block; colStart?: number; colEnd?: number }[] = [];
  const selected: string[] = [];
  const doc = {
    data: { blocks: {}, layout: [] } as NotebookDocumentData,
    async addSingleBlockRowAtEnd(block: Block, _s: unknown, _w: unknown, o: { colStart?: number; colEnd?: number; onInitialized?: () => void }) {
      added.push({ block, colStart: o.colStart, colEnd: o.colEnd });
      o.onInitialized?.();
    },
    selectBlock: (id: string) => selected.push(id)
  };
  const initialized = { type: 'initialized', doc, session: { sessionConn: { db: { connId: 'sess-1' } } }, docDetail: { workspaceId: 'w1' } };
  const queries = createQueriesStore({
    allConnections: () => [shop],
    notebooks: {
      makeState: () => {
        const state = gettableWritable<unknown>({ type: 'loading' });
        setTimeout(() => state.set(screen() ?? initialized), 5);
        return { state };
      },
      confirmClose: async () => true,
      onClosed: async () => {}
    }
  });
  const errors: string[] = [];
  const events: [string, unknown][] = [];
  const hooks = makeNotebookApplyHooks({
    documents: {
      value: { documents: [{ id: 'N1', name: 'Sales', updatedAt: new Date() }] },
      getDocument: async () => err({ message: 'not stored' }),
      addNewDocument: opts.addNewDocument ?? (async () => ok({ documentId: 'N2' }))
    },
    workspace: () => ({ id: 'w1' }) as never,
    selectedWorkspaceId: () => 'w1',
    showError: (m) => errors.push(m),
    intervalMs: 1,
    timeoutMs: 60
  });
  const ws = { queries, connections: () => [shop] };
  const listen = () => {
    const tab = queries.value.tabs.find((t) => t.type === 'document')!;
    for (const e of ['applyAiEdit', 'scrollIntoView', 'applyInputBlockEdit', 'applyDataTableEdit']) tab.emitter.on(e, (p: unknown) => events.push([e, p]));
  };
  return { hooks, ws, queries, added, selected, errors, events, listen };
}

describe('notebook hooks', () => {
  it('adds a block in a row at the end of the opened notebook, selects it and brings it into view', async () => {
    const w = workspace(() => undefined);
    const done = w.hooks.addAsNotebookBlock({ notebookId: 'N1', text: 'SELECT 1', language: 'sql' }, w.ws);
    w.listen();
    await done;
    expect(w.queries.value.tabs.map((t) => [t.type, t.tabName])).toEqual([['document', 'Sales']]);
    expect(w.added.map((a) => a.block.type)).toEqual(['sql']);
    expect(w.selected).toEqual([w.added[0].block.nodeId]);
    expect(w.events).toEqual([['scrollIntoView', { blockId: w.added[0].block.nodeId }]]);
  });

  it('hands an answer for a block to the notebook once its screen is ready', async () => {
    const w = workspace(() => undefined);
    const done = w.hooks.applyToBlock({ notebookId: 'N1', blockId: 'B2', text: 'print(2)', language: 'python', messages: [], applyMessageIndex: 1 }, w.ws);
    w.listen();
    await done;
    expect(w.events).toEqual([['applyAiEdit', expect.objectContaining({ type: 'notebookCode', blockId: 'B2', textToApply: 'print(2)' })]]);
  });

  it('a new notebook gets the proposed input block at six columns, applied without asking', async () => {
    const w = workspace(() => undefined);
    const proposal = { input: { type: 'toggle' as const, value: true }, resultName: 'eu_only' };
    const done = w.hooks.addInputBlock({ proposal }, w.ws);
    await new Promise((r) => setTimeout(r, 0));
    w.listen();
    await done;
    expect(w.queries.value.tabs.map((t) => (t as { documentId?: string }).documentId)).toEqual(['N2']);
    expect(w.added.map((a) => [a.block.type, a.colStart, a.colEnd])).toEqual([['input', 1, 7]]);
    expect(w.events.at(-1)).toEqual(['applyInputBlockEdit', { blockId: w.added[0].block.nodeId, content: proposal, skipConfirmation: true }]);
  });

  it('a proposed data table becomes a new table block that takes it without asking, or goes to its block to be confirmed there', async () => {
    const w = workspace(() => undefined);
    const proposal = { connectionId: 'db_c-1', entityIdentifier: 'orders' } as never;
    const done = w.hooks.addDataTableBlock({ notebookId: 'N1', proposal }, w.ws);
    w.listen();
    await done;
    expect(w.added.map((a) => [a.block.type, a.colStart, a.colEnd])).toEqual([['dataTable', undefined, undefined]]);
    expect(w.events.at(-1)).toEqual(['applyDataTableEdit', { blockId: w.added[0].block.nodeId, content: proposal, skipConfirmation: true }]);
    await w.hooks.editDataTableBlock({ notebookId: 'N1', blockId: 'D1', proposal }, w.ws);
    expect(w.events.at(-1)).toEqual(['applyDataTableEdit', { blockId: 'D1', content: proposal, skipConfirmation: false }]);
  });

  it.each([
    ['a screen that never initialises', () => ({ type: 'loading' }), 'Timeout waiting for notebook to initialize'],
    ['a notebook that fails to open', () => ({ type: 'error', message: 'Notebook not found' }), 'Notebook not found']
  ])('%s shows the error and changes nothing', async (_n, screen, message) => {
    const w = workspace(screen);
    await w.hooks.addAsNotebookBlock({ notebookId: 'N1', text: 'x', language: 'python' }, w.ws);
    expect(w.errors).toEqual([message]);
    expect(w.added).toEqual([]);
  });

  it('a notebook that cannot be created shows why', async () => {
    const w = workspace(() => undefined, { addNewDocument: async () => err({ message: 'disk full' }) });
    await w.hooks.newNotebook({ text: 'x', language: 'python' }, w.ws);
    expect(w.errors).toEqual(['disk full']);
    expect(w.queries.value.tabs).toEqual([]);
  });
});

describe('handing a proposal to a block', () => {
  it.each<[string, { kind: 'code' | 'sql'; takes?: boolean; appearsAfterMs?: number }, string[], unknown[][]]>([
    ['a block of that kind takes it, brought into view', { kind: 'code', takes: true }, ['scroll B1', 'deliver'], []],
    ['a block shown a moment later still gets it', { kind: 'code', takes: true, appearsAfterMs: 15 }, ['scroll B1', 'deliver'], []],
    ['a block of another kind refuses it', { kind: 'sql' }, ['scroll B1'], [['Apply failed', {}]]],
    ['a block that never shows times out', { kind: 'code', appearsAfterMs: 10_000 }, [], [['Apply failed', { description: 'Timeout waiting for block to initialize' }]]]
  ])('%s', async (_n, block, steps, shownToasts) => {
    toasts.length = 0;
    const seen: string[] = [];
    const since = Date.now();
    await deliverToBlock({
      blockId: 'B1',
      kind: 'code',
      find: () => (Date.now() - since >= (block.appearsAfterMs ?? 0) ? { kind: block.kind } : undefined),
      scrollIntoView: (id) => seen.push(`scroll ${id}`),
      deliver: () => (seen.push('deliver'), block.takes ?? false),
      intervalMs: 5,
      timeoutMs: 40
    });
    expect(seen).toEqual(steps);
    expect(toasts).toEqual(shownToasts);
  });
});
