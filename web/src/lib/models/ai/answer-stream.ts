// The assistant service's answer stream: lines of a one-character type code,
// ":" and a JSON value. Our own reader: a malformed line ends the answer with
// a clear message instead of throwing somewhere inside the page.
import { isPlainObject } from '../helpers';

export type StreamPart =
  | { type: 'text'; value: string }
  | { type: 'data'; value: unknown[] }
  | { type: 'error'; value: string }
  | { type: 'message_annotations'; value: unknown[] }
  | { type: 'tool_call'; value: { toolCallId: string; toolName: string; args: Record<string, unknown> } }
  | { type: 'tool_result'; value: { toolCallId: string; result: unknown } }
  | { type: 'tool_call_streaming_start'; value: { toolCallId: string; toolName: string } }
  | { type: 'tool_call_delta'; value: { toolCallId: string; argsTextDelta: string } }
  | { type: 'finish_message'; value: { finishReason: string; usage?: Usage } }
  | { type: 'finish_step'; value: { finishReason: string; usage?: Usage; isContinued?: boolean } }
  | { type: 'start_step'; value: { messageId: string } }
  | { type: 'reasoning'; value: string }
  | { type: 'source'; value: SourceInfo }
  | { type: 'redacted_reasoning'; value: { data: string } }
  | { type: 'reasoning_signature'; value: { signature: string } };

export interface Usage {
  promptTokens: number;
  completionTokens: number;
}

export interface SourceInfo {
  sourceType: 'url';
  id: string;
  url: string;
  title?: string;
  providerMetadata?: unknown;
}

export class StreamFormatError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'StreamFormatError';
  }
}

type Check = (v: unknown) => boolean;
const isString: Check = (v) => typeof v === 'string';
const isArray: Check = (v) => Array.isArray(v);
const has = (shape: Record<string, Check>): Check => (v) => isPlainObject(v) && Object.entries(shape).every(([k, c]) => c(v[k]));
const optional = (c: Check): Check => (v) => v === undefined || c(v);
const usage: Check = has({ promptTokens: (v) => typeof v === 'number', completionTokens: (v) => typeof v === 'number' });

const codes: Record<string, { type: StreamPart['type']; check: Check; expects: string }> = {
  '0': { type: 'text', check: isString, expects: 'a string' },
  '2': { type: 'data', check: isArray, expects: 'an array' },
  '3': { type: 'error', check: isString, expects: 'a string' },
  '8': { type: 'message_annotations', check: isArray, expects: 'an array' },
  '9': {
    type: 'tool_call',
    check: has({ toolCallId: isString, toolName: isString, args: isPlainObject }),
    expects: 'an object with toolCallId, toolName and args'
  },
  a: { type: 'tool_result', check: has({ toolCallId: isString, result: () => true }), expects: 'an object with toolCallId and result' },
  b: {
    type: 'tool_call_streaming_start',
    check: has({ toolCallId: isString, toolName: isString }),
    expects: 'an object with toolCallId and toolName'
  },
  c: {
    type: 'tool_call_delta',
    check: has({ toolCallId: isString, argsTextDelta: isString }),
    expects: 'an object with toolCallId and argsTextDelta'
  },
  d: { type: 'finish_message', check: has({ finishReason: isString, usage: optional(usage) }), expects: 'an object with finishReason' },
  e: {
    type: 'finish_step',
    check: has({ finishReason: isString, usage: optional(usage), isContinued: optional((v) => typeof v === 'boolean') }),
    expects: 'an object with finishReason'
  },
  f: { type: 'start_step', check: has({ messageId: isString }), expects: 'an object with messageId' },
  g: { type: 'reasoning', check: isString, expects: 'a string' },
  h: { type: 'source', check: has({ sourceType: (v) => v === 'url', id: isString, url: isString }), expects: 'a source object' },
  i: { type: 'redacted_reasoning', check: has({ data: isString }), expects: 'an object with data' },
  j: { type: 'reasoning_signature', check: has({ signature: isString }), expects: 'an object with signature' }
};

/** One line of the stream; malformed lines throw a StreamFormatError with the message the user sees. */
export function parseStreamLine(line: string): StreamPart {
  const at = line.indexOf(':');
  if (at < 0) throw new StreamFormatError('Failed to parse stream string. No separator found.');
  const code = line.slice(0, at);
  const spec = Object.hasOwn(codes, code) ? codes[code] : undefined;
  if (!spec) throw new StreamFormatError(`Failed to parse stream string. Invalid code ${code}.`);
  let value: unknown;
  try {
    value = JSON.parse(line.slice(at + 1));
  } catch {
    throw new StreamFormatError(`Failed to parse stream string. The value of a "${spec.type}" part is not valid JSON.`);
  }
  if (!spec.check(value)) throw new StreamFormatError(`"${spec.type}" parts expect ${spec.expects}.`);
  return { type: spec.type, value } as StreamPart;
}

/** The parts of a byte stream, each line parsed once a chunk ends with a line feed. */
export async function* readStreamParts(body: ReadableStream<Uint8Array>): AsyncGenerator<StreamPart> {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let pending: Uint8Array[] = [];
  const flush = function* (): Generator<StreamPart> {
    const size = pending.reduce((n, c) => n + c.length, 0);
    const all = new Uint8Array(size);
    let at = 0;
    for (const c of pending) {
      all.set(c, at);
      at += c.length;
    }
    pending = [];
    for (const line of decoder.decode(all).split('\n')) if (line !== '') yield parseStreamLine(line);
  };
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      pending.push(value);
      if (value.length > 0 && value[value.length - 1] === 10) yield* flush();
    }
    // A last line without its line feed still counts.
    if (pending.length > 0) yield* flush();
  } finally {
    reader.releaseLock();
  }
}

/**
 * Closes what an unfinished JSON text left open (strings, arrays, objects, a
 * started literal) and parses it; undefined when even that is no JSON.
 */
export function parsePartialJson(text: string): unknown {
  if (text.trim() === '') return undefined;
  try {
    return JSON.parse(text);
  } catch {
    // fall through to the repair
  }
  const stack: string[] = [];
  let inString = false;
  let escaped = false;
  for (const ch of text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (ch === '\\') escaped = true;
      else if (ch === '"') inString = false;
      continue;
    }
    if (ch === '"') inString = true;
    else if (ch === '{') stack.push('}');
    else if (ch === '[') stack.push(']');
    else if (ch === '}' || ch === ']') stack.pop();
  }
  let fixed = text;
  if (inString) {
    if (escaped) fixed = fixed.slice(0, -1);
    fixed += '"';
  } else {
    const literal = /(?:^|[^a-z])(t|tr|tru|f|fa|fal|fals|n|nu|nul)$/.exec(fixed);
    if (literal) {
      const full = ['true', 'false', 'null'].find((l) => l.startsWith(literal[1]))!;
      fixed += full.slice(literal[1].length);
    }
  }
  const closing = stack.reverse().join('');
  // Try the plain closing first, then with a dangling separator or key dropped.
  const candidates = [
    fixed + closing,
    fixed.replace(/[,:]\s*$/, '') + closing,
    fixed.replace(/,\s*"(?:[^"\\]|\\.)*"\s*:?\s*$/, '') + closing,
    fixed.replace(/\{\s*"(?:[^"\\]|\\.)*"\s*:?\s*$/, '{') + closing
  ];
  for (const c of candidates) {
    try {
      return JSON.parse(c);
    } catch {
      // next candidate
    }
  }
  return undefined;
}
