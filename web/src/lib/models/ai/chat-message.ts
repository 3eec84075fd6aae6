// Conversation messages and how the parts of an answer stream build the
// assistant's message (chat form) or the growing completion text.
import { parsePartialJson, StreamFormatError, type SourceInfo, type StreamPart, type Usage } from './answer-stream';

export type ReasoningDetail = { type: 'text'; text: string; signature?: string } | { type: 'redacted'; data: string };

export interface ToolInvocation {
  state: 'partial-call' | 'call' | 'result';
  toolCallId: string;
  toolName: string;
  step: number;
  args: unknown;
  result?: unknown;
}

export type MessagePart =
  | { type: 'text'; text: string }
  | { type: 'reasoning'; reasoning: string; details: ReasoningDetail[] }
  | { type: 'tool-invocation'; toolInvocation: ToolInvocation }
  | { type: 'source'; source: SourceInfo };

export interface ChatMessage {
  id: string;
  role: 'user' | 'assistant';
  content: string;
  parts: MessagePart[];
  annotations?: unknown[];
  toolInvocations?: ToolInvocation[];
  createdAt?: string;
}

/** A message as the chat request carries it: no id and no creation time. */
export function messageForRequest(m: ChatMessage) {
  const out: Record<string, unknown> = { role: m.role, content: m.content, parts: m.parts };
  if (m.annotations) out.annotations = m.annotations;
  if (m.toolInvocations) out.toolInvocations = m.toolInvocations;
  return out;
}

export function userMessage(id: string, content: string): ChatMessage {
  return { id, role: 'user', content, parts: [{ type: 'text', text: content }] };
}

/** Builds one assistant message from the parts of its stream. */
export class AnswerBuilder {
  readonly message: ChatMessage;
  readonly data: unknown[] = [];
  finishReason?: string;
  usage?: Usage;
  private step = 0;
  private text?: { type: 'text'; text: string };
  private reasoning?: { type: 'reasoning'; reasoning: string; details: ReasoningDetail[] };
  private reasoningText?: { type: 'text'; text: string; signature?: string };
  private argsText = new Map<string, string>();

  constructor(id: string, createdAt = new Date().toISOString()) {
    this.message = { id, role: 'assistant', content: '', parts: [], createdAt };
  }

  /** A fresh copy for the screen: parts copied so earlier copies never change. */
  snapshot(): ChatMessage {
    return structuredClone(this.message);
  }

  private invocation(id: string) {
    return this.message.parts.find(
      (p): p is Extract<MessagePart, { type: 'tool-invocation' }> => p.type === 'tool-invocation' && p.toolInvocation.toolCallId === id
    );
  }

  private syncInvocations() {
    const list = this.message.parts.flatMap((p) => (p.type === 'tool-invocation' ? [p.toolInvocation] : []));
    this.message.toolInvocations = list.length ? list : undefined;
  }

  private openReasoning() {
    if (!this.reasoning) {
      this.reasoning = { type: 'reasoning', reasoning: '', details: [] };
      this.message.parts.push(this.reasoning);
    }
    return this.reasoning;
  }

  apply(part: StreamPart) {
    const m = this.message;
    switch (part.type) {
      case 'text':
        if (!this.text) {
          this.text = { type: 'text', text: '' };
          m.parts.push(this.text);
        }
        this.text.text += part.value;
        m.content += part.value;
        break;
      case 'reasoning': {
        const r = this.openReasoning();
        r.reasoning += part.value;
        if (!this.reasoningText) {
          this.reasoningText = { type: 'text', text: '' };
          r.details.push(this.reasoningText);
        }
        this.reasoningText.text += part.value;
        break;
      }
      case 'reasoning_signature':
        if (this.reasoningText) this.reasoningText.signature = part.value.signature;
        break;
      case 'redacted_reasoning':
        this.openReasoning().details.push({ type: 'redacted', data: part.value.data });
        this.reasoningText = undefined;
        break;
      case 'source':
        m.parts.push({ type: 'source', source: part.value });
        break;
      case 'tool_call_streaming_start':
        m.parts.push({
          type: 'tool-invocation',
          toolInvocation: { state: 'partial-call', toolCallId: part.value.toolCallId, toolName: part.value.toolName, step: this.step, args: undefined }
        });
        this.argsText.set(part.value.toolCallId, '');
        this.syncInvocations();
        break;
      case 'tool_call_delta': {
        const inv = this.invocation(part.value.toolCallId);
        if (!inv) throw new StreamFormatError('tool_call_delta must be preceded by a tool_call_streaming_start');
        const text = (this.argsText.get(part.value.toolCallId) ?? '') + part.value.argsTextDelta;
        this.argsText.set(part.value.toolCallId, text);
        inv.toolInvocation = { ...inv.toolInvocation, args: parsePartialJson(text) };
        this.syncInvocations();
        break;
      }
      case 'tool_call': {
        const inv = this.invocation(part.value.toolCallId);
        const next: ToolInvocation = {
          state: 'call',
          toolCallId: part.value.toolCallId,
          toolName: part.value.toolName,
          step: inv?.toolInvocation.step ?? this.step,
          args: part.value.args
        };
        if (inv) inv.toolInvocation = next;
        else m.parts.push({ type: 'tool-invocation', toolInvocation: next });
        this.argsText.delete(part.value.toolCallId);
        this.syncInvocations();
        break;
      }
      case 'tool_result': {
        if (!m.parts.some((p) => p.type === 'tool-invocation')) throw new StreamFormatError('tool_result must be preceded by a tool_call');
        const inv = this.invocation(part.value.toolCallId);
        if (!inv) throw new StreamFormatError('tool_result must be preceded by a tool_call with the same toolCallId');
        inv.toolInvocation = { ...inv.toolInvocation, state: 'result', result: part.value.result };
        this.syncInvocations();
        break;
      }
      case 'finish_step':
        this.step += 1;
        if (!part.value.isContinued) this.text = undefined;
        this.reasoning = undefined;
        this.reasoningText = undefined;
        break;
      case 'start_step':
        m.id = part.value.messageId;
        break;
      case 'finish_message':
        this.finishReason = part.value.finishReason;
        this.usage = part.value.usage;
        break;
      case 'message_annotations':
        m.annotations = [...(m.annotations ?? []), ...part.value];
        break;
      case 'data':
        this.data.push(...part.value);
        break;
      case 'error':
        throw new StreamFormatError(part.value);
    }
  }
}

/** Completion form: text parts grow the completion, data is kept, errors end it, the rest is ignored. */
export class CompletionBuilder {
  completion = '';
  readonly data: unknown[] = [];
  apply(part: StreamPart) {
    if (part.type === 'text') this.completion += part.value;
    else if (part.type === 'data') this.data.push(...part.value);
    else if (part.type === 'error') throw new StreamFormatError(part.value);
  }
}
