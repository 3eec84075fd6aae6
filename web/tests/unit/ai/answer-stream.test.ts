import { describe, expect, it } from 'vitest';
import { parsePartialJson, parseStreamLine, readStreamParts } from '$lib/models/ai/answer-stream';
import { AnswerBuilder, CompletionBuilder } from '$lib/models/ai/chat-message';

const line = (code: string, v: unknown) => `${code}:${JSON.stringify(v)}`;

describe('stream lines', () => {
  it.each([
    ['0', 'Hi', 'text'],
    ['2', [{ a: 1 }], 'data'],
    ['3', 'boom', 'error'],
    ['8', [{ note: 1 }], 'message_annotations'],
    ['9', { toolCallId: 't1', toolName: 'visualization', args: {} }, 'tool_call'],
    ['a', { toolCallId: 't1', result: null }, 'tool_result'],
    ['b', { toolCallId: 't1', toolName: 'inputBlock' }, 'tool_call_streaming_start'],
    ['c', { toolCallId: 't1', argsTextDelta: '{"a' }, 'tool_call_delta'],
    ['d', { finishReason: 'stop', usage: { promptTokens: 1, completionTokens: 2 } }, 'finish_message'],
    ['e', { finishReason: 'stop', isContinued: true }, 'finish_step'],
    ['f', { messageId: 'm1' }, 'start_step'],
    ['g', 'thinking', 'reasoning'],
    ['h', { sourceType: 'url', id: 's1', url: 'https://example.org' }, 'source'],
    ['i', { data: 'xx' }, 'redacted_reasoning'],
    ['j', { signature: 'sig' }, 'reasoning_signature']
  ])('code %s reads as its part', (code, value, type) => {
    expect(parseStreamLine(line(code, value))).toEqual({ type, value });
  });

  it.each([
    ['no separator', 'hello', 'Failed to parse stream string. No separator found.'],
    ['an unknown code', 'x:"a"', 'Failed to parse stream string. Invalid code x.'],
    ['a code longer than one character', '01:"a"', 'Failed to parse stream string. Invalid code 01.'],
    ['a prototype member as code', 'constructor:1', 'Failed to parse stream string. Invalid code constructor.'],
    ['text that is not a string', '0:5', '"text" parts expect a string.'],
    ['a tool call without args', line('9', { toolCallId: 't', toolName: 'n' }), '"tool_call" parts expect an object with toolCallId, toolName and args.'],
    ['a finish step with a text isContinued', line('e', { finishReason: 's', isContinued: 'yes' }), '"finish_step" parts expect an object with finishReason.'],
    ['a value that is no JSON', '0:"open', 'Failed to parse stream string. The value of a "text" part is not valid JSON.']
  ])('refuses %s with a message', (_n, text, message) => {
    expect(() => parseStreamLine(text)).toThrow(message);
  });

  it('splits lines only at chunk ends with a line feed, across multi-byte characters', async () => {
    const bytes = new TextEncoder().encode('0:"Grüße"\n0:" ok"\n');
    // Cut inside "ü": the first chunk does not end a line, so nothing is decoded early.
    const cut = 5;
    const body = new ReadableStream<Uint8Array>({
      start(c) {
        c.enqueue(bytes.slice(0, cut));
        c.enqueue(bytes.slice(cut));
        c.close();
      }
    });
    const parts = [];
    for await (const p of readStreamParts(body)) parts.push(p);
    expect(parts).toEqual([
      { type: 'text', value: 'Grüße' },
      { type: 'text', value: ' ok' }
    ]);
  });
});

describe('partial tool arguments', () => {
  it.each([
    ['{"visualization":"ta', { visualization: 'ta' }],
    ['{"a":[1,2', { a: [1, 2] }],
    ['{"a":{"b":tr', { a: { b: true } }],
    ['{"a":nu', { a: null }],
    ['{"a":1,', { a: 1 }],
    ['{"a":1,"b', { a: 1 }],
    ['{"a":"x\\', { a: 'x' }],
    ['', undefined]
  ])('%s', (text, expected) => {
    expect(parsePartialJson(text)).toEqual(expected);
  });
});

function build(lines: [string, unknown][]) {
  const b = new AnswerBuilder('local-id', '2026-01-01T00:00:00.000Z');
  for (const [code, v] of lines) b.apply(parseStreamLine(line(code, v)));
  return b;
}

describe('an answer in chat form', () => {
  it('keeps reasoning and text apart and takes the id of the start step', () => {
    const b = build([
      ['f', { messageId: 'srv-1' }],
      ['g', 'Let me '],
      ['g', 'think.'],
      ['j', { signature: 's' }],
      ['0', 'Answer '],
      ['0', 'here.'],
      ['d', { finishReason: 'stop' }]
    ]);
    expect(b.message.id).toBe('srv-1');
    expect(b.message.content).toBe('Answer here.');
    expect(b.message.parts).toEqual([
      { type: 'reasoning', reasoning: 'Let me think.', details: [{ type: 'text', text: 'Let me think.', signature: 's' }] },
      { type: 'text', text: 'Answer here.' }
    ]);
    expect(b.finishReason).toBe('stop');
  });

  it.each([
    [false, [{ type: 'text', text: 'a' }, { type: 'text', text: 'b' }]],
    [true, [{ type: 'text', text: 'ab' }]]
  ])('a step boundary with isContinued %s', (isContinued, parts) => {
    const b = build([
      ['0', 'a'],
      ['e', { finishReason: 'stop', isContinued }],
      ['0', 'b']
    ]);
    expect(b.message.parts).toEqual(parts);
    expect(b.message.content).toBe('ab');
  });

  it('shows a tool call growing from partial arguments to its result', () => {
    const b = build([
      ['b', { toolCallId: 't1', toolName: 'visualization' }],
      ['c', { toolCallId: 't1', argsTextDelta: '{"visualization":"ba' }]
    ]);
    const snapshot = b.snapshot();
    expect(snapshot.parts[0]).toEqual({
      type: 'tool-invocation',
      toolInvocation: { state: 'partial-call', toolCallId: 't1', toolName: 'visualization', step: 0, args: { visualization: 'ba' } }
    });
    b.apply(parseStreamLine(line('c', { toolCallId: 't1', argsTextDelta: 'r"}' })));
    b.apply(parseStreamLine(line('9', { toolCallId: 't1', toolName: 'visualization', args: { visualization: 'bar' } })));
    b.apply(parseStreamLine(line('a', { toolCallId: 't1', result: 'done' })));
    expect(b.message.toolInvocations).toEqual([
      { state: 'result', toolCallId: 't1', toolName: 'visualization', step: 0, args: { visualization: 'bar' }, result: 'done' }
    ]);
    // The copy handed out earlier did not change under the screen.
    expect((snapshot.parts[0] as { toolInvocation: { state: string } }).toolInvocation.state).toBe('partial-call');
  });

  it.each([
    ['a result with no call at all', [['a', { toolCallId: 't9', result: 1 }]], 'tool_result must be preceded by a tool_call'],
    [
      'a result for another call',
      [
        ['9', { toolCallId: 't1', toolName: 'x', args: {} }],
        ['a', { toolCallId: 't2', result: 1 }]
      ],
      'tool_result must be preceded by a tool_call with the same toolCallId'
    ],
    ['an error part', [['3', 'Rate limit reached']], 'Rate limit reached']
  ] as [string, [string, unknown][], string][])('ends on %s', (_n, lines, message) => {
    expect(() => build(lines)).toThrow(message);
  });

  it('adds redacted reasoning, sources and annotations', () => {
    const b = build([
      ['g', 'a'],
      ['i', { data: 'xyz' }],
      ['g', 'b'],
      ['h', { sourceType: 'url', id: 's', url: 'https://example.org' }],
      ['8', [{ k: 1 }]],
      ['2', [1, 2]]
    ]);
    expect(b.message.parts[0]).toEqual({
      type: 'reasoning',
      reasoning: 'ab',
      details: [{ type: 'text', text: 'a' }, { type: 'redacted', data: 'xyz' }, { type: 'text', text: 'b' }]
    });
    expect(b.message.parts[1]).toEqual({ type: 'source', source: { sourceType: 'url', id: 's', url: 'https://example.org' } });
    expect(b.message.annotations).toEqual([{ k: 1 }]);
    expect(b.data).toEqual([1, 2]);
  });
});

describe('an answer in completion form', () => {
  it('grows from text parts, keeps data, ignores the rest and ends on an error', () => {
    const c = new CompletionBuilder();
    for (const l of [line('f', { messageId: 'm' }), line('0', 'SELECT '), line('g', 'hm'), line('2', ['x']), line('0', '1')]) {
      c.apply(parseStreamLine(l));
    }
    expect(c.completion).toBe('SELECT 1');
    expect(c.data).toEqual(['x']);
    expect(() => c.apply(parseStreamLine(line('3', 'Model overloaded')))).toThrow('Model overloaded');
  });
});
