// One chat panel's conversation: sending, streaming the answer in,
// regenerating, editing and removing messages, and the error shown.
import type { AiModelChoice } from '$lib/components/stores';
import { gettableWritable } from '$lib/models/gettable-stores';
import type { VeltraneError } from '$lib/models/result';
import { randomId } from '@veltrane/shared';
import { aiPaths, getAiRequestData, handleAiError, streamAiRequest } from './ai-request';
import { AnswerBuilder, messageForRequest, userMessage, type ChatMessage } from './chat-message';
import type { AiChatContextStore } from './context-store';
import type { InputDocument } from './input-document';
import { frozenCopy, type ContextItem } from './context-items';

export interface ChatEntry {
  doc: InputDocument;
  context: AiChatContextStore;
}

export interface ChatState {
  messages: ChatMessage[];
  error?: VeltraneError;
  status: 'ready' | 'submitted' | 'streaming' | 'error';
  sending: boolean;
  editingIndex?: number;
}

export interface ChatSessionDeps {
  model(): AiModelChoice;
  /** A frozen context for a sent message, from a copy of the items. */
  frozenContext(items: ContextItem[]): AiChatContextStore;
  requestData?: typeof getAiRequestData;
  stream?: typeof streamAiRequest;
}

const alnum = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';
function chatId(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => alnum[b % alnum.length]).join('');
}

export const EMPTY_MESSAGE_ERROR: VeltraneError = { message: 'Please enter a message.' };

export function createChatSession(deps: ChatSessionDeps) {
  const id = chatId();
  const state = gettableWritable<ChatState>({ messages: [], status: 'ready', sending: false });
  const entries = new Map<string, ChatEntry>();
  let abort: AbortController | undefined;
  const requestData = deps.requestData ?? getAiRequestData;
  const stream = deps.stream ?? streamAiRequest;

  const patch = (p: Partial<ChatState>) => state.update((s) => ({ ...s, ...p }));
  const loading = () => state.value.sending || state.value.status === 'submitted' || state.value.status === 'streaming';

  async function submit(messages: ChatMessage[], context: AiChatContextStore) {
    // Owned from the first step, so Stop and a new chat also end a request whose data are still being built.
    abort?.abort();
    const controller = new AbortController();
    abort = controller;
    const live = () => !controller.signal.aborted;
    patch({ error: undefined, sending: true, messages });
    const data = await requestData(context, messages, deps.model());
    if (!live()) return;
    if (!data.ok) {
      if (abort === controller) abort = undefined;
      patch({ error: data.error, sending: false, status: 'error' });
      return;
    }
    patch({ sending: false, status: 'submitted' });
    const answer = new AnswerBuilder(randomId());
    let failed: VeltraneError | undefined;
    let appended = false;
    try {
      await stream(aiPaths.chat, {
        body: { id, messages: messages.map(messageForRequest), ...data.data },
        signal: controller.signal,
        onPart(part) {
          // Parts that arrive after a stop belong to no chat on screen.
          if (!live()) return;
          answer.apply(part);
          const list = state.value.messages;
          const base = appended ? list.slice(0, -1) : list;
          appended = true;
          patch({ messages: [...base, answer.snapshot()], status: 'streaming' });
        },
        onError(e) {
          failed = e;
        }
      });
    } catch (e) {
      failed = handleAiError(e);
    }
    if (!live()) return;
    abort = undefined;
    if (failed) patch({ error: failed, status: 'error' });
    else patch({ status: 'ready' });
  }

  function resetEditedContext() {
    const i = state.value.editingIndex;
    const m = i === undefined ? undefined : state.value.messages[i];
    if (m) entries.get(m.id)?.context.resetToDefault();
  }

  function lastUserIndex(list: ChatMessage[]) {
    for (let i = list.length - 1; i >= 0; i--) if (list[i].role === 'user') return i;
    return -1;
  }

  return {
    id,
    subscribe: state.subscribe,
    get value() {
      return state.value;
    },
    entries,
    loading,
    /** Sends the input's text; returns false (with the error shown) when there is nothing to send. */
    send(text: string, doc: InputDocument, input: AiChatContextStore): boolean {
      patch({ editingIndex: undefined, error: undefined });
      if (loading()) return false;
      const content = text.trim();
      if (content === '') {
        patch({ error: EMPTY_MESSAGE_ERROR });
        return false;
      }
      const msg = userMessage(randomId(), content);
      const context = deps.frozenContext(frozenCopy(input.value));
      context.commit();
      entries.set(msg.id, { doc, context });
      void submit([...state.value.messages, msg], context);
      return true;
    },
    stop() {
      abort?.abort();
      abort = undefined;
      patch(state.value.status === 'error' ? { sending: false } : { sending: false, status: 'ready' });
    },
    regenerate() {
      if (loading()) return;
      const list = state.value.messages;
      const at = lastUserIndex(list);
      if (at < 0) return;
      const entry = entries.get(list[at].id);
      if (!entry) return;
      void submit(list.slice(0, at + 1), entry.context);
    },
    startEdit(index: number) {
      // Another message being edited gets its own context back first.
      if (state.value.editingIndex !== index) resetEditedContext();
      patch({ editingIndex: index });
    },
    cancelEdit() {
      resetEditedContext();
      patch({ editingIndex: undefined });
    },
    /** The context of the message being edited: where its mentions and menu additions go. */
    editedContext(): AiChatContextStore | undefined {
      const i = state.value.editingIndex;
      const m = i === undefined ? undefined : state.value.messages[i];
      return m ? entries.get(m.id)?.context : undefined;
    },
    submitEdit(index: number, text: string, doc: InputDocument): boolean {
      if (loading()) return false;
      const old = state.value.messages[index];
      if (!old || old.role !== 'user') return false;
      const content = text.trim();
      if (content === '') {
        patch({ error: EMPTY_MESSAGE_ERROR });
        return false;
      }
      const entry = entries.get(old.id);
      if (!entry) return false;
      const msg = userMessage(randomId(), content);
      entry.context.commit();
      entries.set(msg.id, { doc, context: entry.context });
      entries.delete(old.id);
      patch({ editingIndex: undefined });
      void submit([...state.value.messages.slice(0, index), msg], entry.context);
      return true;
    },
    removeLast() {
      if (loading()) return;
      const list = state.value.messages;
      const last = list[list.length - 1];
      if (!last) return;
      if (last.role === 'user') entries.delete(last.id);
      patch({ messages: list.slice(0, -1) });
    },
    newChat() {
      abort?.abort();
      abort = undefined;
      for (const e of entries.values()) e.context.cleanup();
      entries.clear();
      patch({ messages: [], error: undefined, editingIndex: undefined, status: 'ready', sending: false });
    },
    /** Shows an error, as when a message posted from elsewhere cannot be sent. */
    setError(error: VeltraneError | undefined) {
      patch({ error });
    }
  };
}

export type ChatSession = ReturnType<typeof createChatSession>;

// The conversation of each workspace's panel, kept by its owner (the
// workspace's queries store): the panel's screen is made anew whenever the
// workspace is selected, the conversation lives on for the panel's whole life.
const kept = new WeakMap<object, { session: ChatSession; deps: { current: ChatSessionDeps } }>();

/** The owner's chat session, made on first use; later screens hand in their own model picker and context sources. */
export function chatSessionFor(owner: object, deps: ChatSessionDeps): ChatSession {
  const found = kept.get(owner);
  if (found) {
    found.deps.current = deps;
    return found.session;
  }
  const holder = { current: deps };
  const session = createChatSession({
    model: () => holder.current.model(),
    frozenContext: (items) => holder.current.frozenContext(items),
    requestData: deps.requestData,
    stream: deps.stream
  });
  kept.set(owner, { session, deps: holder });
  return session;
}
