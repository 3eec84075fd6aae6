// The assistant's message input: what a paste leaves in the document and in
// the text that is sent.
import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { writable } from 'svelte/store';
import { createQueriesStore } from '$lib/components/connections/queries-store';
import { makeAiChatContextStore } from '$lib/models/ai/context-store';
import ChatInput from '$lib/components/ai/ChatInput.svelte';

afterEach(cleanup);

function setUp(text: string) {
  const context = makeAiChatContextStore({ queries: createQueriesStore({ allConnections: () => [] }), connections: writable([]) });
  const view = render(ChatInput, { props: { context } });
  const input = view.component as unknown as { getTextContent(): string; getJsonContent(): unknown[][] };
  const editor = screen.getByRole('textbox', { name: 'Message' });
  editor.innerHTML = `<p>${text}</p>`;
  return { input, editor };
}

/** Puts the caret `offset` characters into the first paragraph's text and pastes plain text there. */
async function pasteAt(editor: HTMLElement, offset: number, text: string) {
  const node = editor.querySelector('p')!.firstChild!;
  const range = document.createRange();
  range.setStart(node, offset);
  range.collapse(true);
  getSelection()!.removeAllRanges();
  getSelection()!.addRange(range);
  await fireEvent.paste(editor, { clipboardData: { getData: (type: string) => (type === 'text/plain' ? text : '') } });
}

describe('pasting into the message input', () => {
  it.each([
    ['one paragraph joins the text at the caret', 'one', 1, ['[one]']],
    ['two paragraphs stay two, the rest of the line after them', 'one\n\ntwo', 1, ['[one', 'two]']],
    ['three paragraphs at the end of the text', 'one\n\ntwo\n\nthree', 2, ['[]one', 'two', 'three']]
  ])('%s', async (_, pasted, offset, paragraphs) => {
    const { input, editor } = setUp('[]');
    await pasteAt(editor, offset, pasted);
    expect(input.getJsonContent()).toHaveLength(paragraphs.length);
    // The text sent holds the paragraphs apart by a blank line.
    expect(input.getTextContent()).toBe(paragraphs.join('\n\n'));
  });
});
