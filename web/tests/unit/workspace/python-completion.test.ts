import { describe, expect, it, vi } from 'vitest';
import { pythonSuggestions, type PythonSessions } from '$lib/models/editor/python-completion';

const sessions = (runtimeRunning: boolean): PythonSessions => ({
  get: (id) => (id === 'nb1' ? { runtimeRunning, kernelSessionId: 'kernel-of-nb1' } : undefined)
});

const reply = {
  matches: ['head', 'DataFrame', 'lambda', 'data/', '%time', 42, 'df', 'other'],
  metadata: {
    _jupyter_types_experimental: [
      { type: 'function', signature: '(n=5)' },
      { type: 'class' },
      { type: 'keyword' },
      { type: 'path' },
      { type: 'magic' },
      { type: 'keyword' },
      { type: 'instance' },
      { type: 'module' }
    ]
  }
};

describe('Python completion', () => {
  it("asks the kernel of the block's own session with the line and 0-based column, and maps each match by its type", async () => {
    const complete = vi.fn(async () => ({ ok: true, data: reply }));
    const items = await pythonSuggestions({ sessionId: 'nb1', sessions: sessions(true), line: 'df.he', column: 5, complete });
    expect(complete).toHaveBeenCalledWith({ sessionId: 'kernel-of-nb1', code: 'df.he', cursorPos: 5 });
    expect(items.map((i) => [i.label, i.kind, i.insertText])).toEqual([
      ['head', 'function', 'head()'],
      ['DataFrame', 'class', 'DataFrame'],
      ['lambda', 'keyword', 'lambda'],
      ['data/', 'file', 'data/'],
      ['%time', 'function', '%time'],
      // A match that is not text is skipped; the others keep the type at their own position.
      ['df', 'variable', 'df'],
      ['other', 'text', 'other']
    ]);
    expect(items[0]).toMatchObject({ detail: 'function', documentation: '(n=5)' });
  });

  it.each([
    ['no session id', undefined, true, async () => ({ ok: true, data: reply })],
    ['a session that does not exist', 'nb2', true, async () => ({ ok: true, data: reply })],
    ['a kernel that is not running', 'nb1', false, async () => ({ ok: true, data: reply })],
    ['a failed request', 'nb1', true, async () => ({ ok: false })],
    ['a request that throws', 'nb1', true, async () => Promise.reject(new Error('kernel gone'))],
    ['a reply without matches', 'nb1', true, async () => ({ ok: true, data: { status: 'ok' } })]
  ])('offers nothing for %s', async (_case, sessionId, running, complete) => {
    const ask = vi.fn(complete);
    expect(await pythonSuggestions({ sessionId, sessions: sessions(running), line: 'x', column: 1, complete: ask })).toEqual([]);
    if (!running || sessionId !== 'nb1') expect(ask).not.toHaveBeenCalled();
  });
});
