// The inline assistant input: what Ctrl+Enter and the button submit, and
// what an empty instruction does to the proposal on screen.
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { writable } from 'svelte/store';
import { installFakeBridge } from '../../fake_bridge';
import { settingsStore } from '$lib/components/stores';
import { createQueriesStore } from '$lib/components/connections/queries-store';
import InlineAiInput from '$lib/components/ai/InlineAiInput.svelte';

beforeAll(async () => {
  installFakeBridge(window, { storeFiles: { '.settings': { data: { customPythonInterpreters: [] } } } });
  await settingsStore.init();
});
afterEach(cleanup);

function setUp() {
  const run = vi.fn(async (_args: { instruction: string }) => undefined);
  const rejectDiff = vi.fn();
  render(InlineAiInput, {
    props: {
      kind: 'edit',
      queries: createQueriesStore({ allConnections: () => [] }),
      connections: writable([]),
      favorites: { value: { favorites: [] } } as never,
      warnWithoutDb: false,
      run,
      rejectDiff
    }
  });
  const editor = screen.getByRole('textbox', { name: 'AI instructions' });
  const type = async (text: string) => {
    editor.innerHTML = `<p>${text}</p>`;
    await fireEvent.input(editor);
  };
  return { run, rejectDiff, editor, type };
}

describe('the inline assistant input', () => {
  it.each([
    ['Ctrl+Enter with an empty instruction does nothing', '   ', 'keys', 0, 0, false],
    ['Ctrl+Enter with an instruction submits it', 'Only EU rows', 'keys', 1, 1, false],
    ['the button with an empty instruction asks for one', '', 'button', 0, 1, true]
  ])('%s', async (_, text, how, runs, rejects, asks) => {
    const { run, rejectDiff, editor, type } = setUp();
    await type(text);
    if (how === 'keys') await fireEvent.keyDown(editor, { key: 'Enter', ctrlKey: true });
    else await fireEvent.click(screen.getByRole('button', { name: /Submit Edit/ }));
    await new Promise((r) => setTimeout(r, 0));
    expect(run).toHaveBeenCalledTimes(runs);
    if (runs) expect(run.mock.calls[0][0]).toMatchObject({ instruction: text });
    // The proposal shown is dropped only by a submit that goes ahead or that the user asked for with the button.
    expect(rejectDiff).toHaveBeenCalledTimes(rejects);
    expect(screen.queryByText('Please enter a message.') !== null).toBe(asks);
  });
});
