// A Python block's run against a stand-in runtime: the state it ends in, the
// output it keeps, the errors it shows, and output of an earlier run dropped.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { NotebookDocument } from '$lib/models/documents/notebook-document';
import { codeKind, handleCodeBlockMessage, setCodeRunHooks, type CodeRunHooks } from '$lib/models/documents/kinds/code-kind';
import { codeBlockMessageId, codeBlockOfMessageId } from '$lib/models/documents/document-sessions';
import { KERNEL_STOPPED_MESSAGE } from '$lib/models/documents/document-runtime';
import { newCodeBlock } from '$lib/models/documents/new-blocks';
import { createEmitter } from '$lib/models/emitter';
import { errorModal } from '$lib/models/global-modals';
import { ok, err } from '$lib/models/result';
import type { DocumentSession, SessionEvents } from '$lib/models/documents/document-session-types';
import type { BlockContext } from '$lib/models/documents/block-kinds';
import type { CodeBlock } from '$lib/models/documents/notebook-types';
import type { Workspace } from '$lib/components/connections/connections-store';

const io = (msgId: string, type: string, content: Record<string, unknown>) => ({
  IoPub: { type, header: { msg_type: type }, parent_header: { msg_id: msgId }, content }
});

let ctx: BlockContext;
let block: CodeBlock;
let calls: string[];

async function setUp(runtimeType: 'lite' | 'python') {
  const session = {
    sessionId: 's1',
    runtime: { type: runtimeType, state: runtimeType === 'python' ? 'running' : 'not_started' },
    emitter: createEmitter<SessionEvents>()
  } as unknown as DocumentSession;
  const data = { blocks: {}, layout: [] };
  const doc = NotebookDocument.create('d1', session, {} as Workspace, data, {
    saveDocument: async () => {},
    writeClipboard: async () => {},
    readClipboard: async () => '',
    kind: () => codeKind
  });
  block = newCodeBlock(doc, { content: 'print(1)' });
  ctx = { doc, session, workspace: {} as Workspace };
  await doc.addSingleBlockRowAtEnd(block, session, ctx.workspace);
  await vi.waitFor(() => expect(doc.getViewState(block.nodeId)).toBeDefined());
  errorModal.set(undefined);
}

function hooks(execute: CodeRunHooks['execute'], prepared = true): CodeRunHooks {
  return {
    switchToPython: async () => void calls.push('switch'),
    prepareRuntime: async () => (calls.push('prepare'), prepared),
    execute: async (c, args) => (calls.push(`execute ${args.code}`), execute(c, args)),
    interrupt: async () => void calls.push('interrupt'),
    afterRun: async () => void calls.push('afterRun')
  };
}

const stored = () => ctx.doc.data.blocks[block.nodeId] as CodeBlock;

beforeEach(() => {
  calls = [];
});

describe('a code block run', () => {
  it('keeps what the kernel printed and returned, ends in "none" with success and reads the session again', async () => {
    await setUp('python');
    setCodeRunHooks(
      hooks(async (_c, { msgId, onMessage }) => {
        onMessage(io(msgId, 'Stream', { name: 'stdout', text: 'one\n' }));
        onMessage(io(msgId, 'ExecuteResult', { data: { 'text/html': '<b>x</b>', 'text/plain': 'x' } }));
        onMessage(io(msgId, 'Error', { ename: 'KeyError', evalue: "'a'", traceback: ['tb'] }));
        await new Promise((r) => setTimeout(r, 0));
        return ok({ type: 'Execute', content: { status: 'ok' } });
      })
    );
    expect(await codeKind.run!(stored(), ctx)).toBe('success');
    expect(calls).toEqual(['prepare', 'execute print(1)', 'afterRun']);
    expect(stored().data).toMatchObject({
      executionState: 'none',
      streamingOutput: 'one\n',
      resultOutput: { type: 'html', data: '<b>x</b>' },
      error: { name: 'KeyError', value: "'a'", traceback: ['tb'] }
    });
  });

  it('switches a lite notebook to Python before it runs', async () => {
    await setUp('lite');
    setCodeRunHooks(hooks(async () => ok({})));
    await codeKind.run!(stored(), ctx);
    expect(calls.slice(0, 2)).toEqual(['switch', 'prepare']);
  });

  // A runtime that could not be prepared ran nothing: the queue records no run.
  it.each([
    ['a runtime that could not be prepared', hooks(async () => ok({}), false), 'unprepared', undefined],
    ['a kernel that never began', hooks(async () => err({ message: 'Timeout: Could not start cell execution' })), 'error', 'Timeout: Could not start cell execution'],
    ['a stopped runtime, silently', hooks(async () => err({ message: 'Cell execution terminated' })), 'error', undefined],
    ['a kernel that went away', hooks(async () => err({ message: KERNEL_STOPPED_MESSAGE })), 'error', KERNEL_STOPPED_MESSAGE]
  ])('fails for %s', async (_, h, outcome, dialog) => {
    await setUp('python');
    setCodeRunHooks(h);
    expect(await codeKind.run!(stored(), ctx)).toBe(outcome);
    expect(stored().data.executionState).toBe('none');
    expect(get(errorModal)?.message).toBe(dialog);
  });

  it('clears the previous output when it starts, and drops output of an earlier run', async () => {
    await setUp('python');
    let firstRun = '';
    setCodeRunHooks(
      hooks(async (_c, { msgId, onMessage }) => {
        firstRun ||= msgId;
        onMessage(io(msgId, 'Stream', { name: 'stdout', text: `${msgId === firstRun ? 'first' : 'second'}\n` }));
        await new Promise((r) => setTimeout(r, 0));
        return ok({});
      })
    );
    await codeKind.run!(stored(), ctx);
    await codeKind.run!(stored(), ctx);
    await handleCodeBlockMessage(ctx, firstRun, io(firstRun, 'Stream', { name: 'stdout', text: 'late\n' }) as never);
    expect(stored().data.streamingOutput).toBe('second\n');
  });
});

describe("a code block's editor text model", () => {
  it('is released when the notebook ends', async () => {
    await setUp('python');
    let disposed = 0;
    const view = ctx.doc.getViewState<{ client: { editorData?: unknown } }>(block.nodeId)!;
    view.client.editorData = { type: 'text', model: { dispose: () => void disposed++ } };
    ctx.doc.deinitialize();
    await vi.waitFor(() => expect(disposed).toBe(1));
  });
});

describe('code block message ids', () => {
  it('are plain, unique per run, and name their block', () => {
    const nodeId = 'a_b-C_1';
    const a = codeBlockMessageId(nodeId);
    expect(a).toMatch(/^[A-Za-z0-9_-]+$/);
    expect(a).not.toBe(codeBlockMessageId(nodeId));
    expect(codeBlockOfMessageId(a)).toBe(nodeId);
    expect(codeBlockOfMessageId('3f0c4b8e-1d2a-4e5b-9c6d-7e8f9a0b1c2d')).toBeUndefined();
  });
});
