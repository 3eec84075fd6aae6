// The key hints of the highlighted entry of the "Add context" menu: "Expand"
// for an entry that Enter opens, "Add to context" for one that can be added,
// both or neither as the entry allows.
import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { writable } from 'svelte/store';
import ContextMenuView from '$lib/components/ai/ContextMenuView.svelte';
import type { AiChatContextMenuStore, MenuItem } from '$lib/models/ai/context-menu';

afterEach(() => cleanup());

const entry = (id: string, opens: boolean, adds: boolean): MenuItem => ({
  id,
  title: id,
  searchText: id,
  searchPriority: 0,
  searchCategory: 'x',
  icon: 'table',
  ...(opens ? { open: () => ({ stage: 'initial' }) as never } : {}),
  ...(adds ? { items: () => [] } : {})
});

describe('the highlighted entry of the context menu', () => {
  it.each([
    ['opens and can be added', true, true, ['Expand ↵', 'Add to context Ctrl+↵']],
    ['only opens', true, false, ['Expand ↵']],
    ['can only be added', false, true, ['Add to context Ctrl+↵']],
    ['neither opens nor can be added', false, false, []]
  ])('names the keys of an entry that %s', async (_case, opens, adds, hints) => {
    const state = writable({ at: { stage: 'initial' }, searching: false, title: undefined, groups: [{ items: [entry('orders', opens, adds)] }] });
    const menu = { subscribe: state.subscribe } as unknown as AiChatContextMenuStore;
    render(ContextMenuView, { props: { menu, showSearch: false } });
    await fireEvent.mouseEnter(screen.getByRole('option', { name: /orders/ }));
    expect([...document.querySelectorAll('.hint')].map((h) => h.textContent?.trim().replace(/\s+/g, ' '))).toEqual(hints);
  });
});

describe('the first entry of the context menu', () => {
  it.each([
    ['the initial stage', 'initial', false, ['orders', 'Add to context Ctrl+↵']],
    ['the initial stage, searching', 'initial', true, ['orders', 'Add to context Ctrl+↵']],
    ['a stage below it', 'favorites', false, ['Go back', 'Backspace']],
    ['a stage below it, searching', 'favorites', true, ['Go back', 'Backspace']]
  ])('in %s', async (_case, stage, searching, first) => {
    const state = writable({ at: { stage }, searching, title: undefined, groups: [{ items: [entry('orders', false, true)] }] });
    const menu = { subscribe: state.subscribe } as unknown as AiChatContextMenuStore;
    render(ContextMenuView, { props: { menu, showSearch: false } });
    const firstEntry = document.querySelector('.entry')!;
    expect([...firstEntry.querySelectorAll('.name, .hint')].map((e) => e.textContent?.trim().replace(/\s+/g, ' '))).toEqual(first);
  });
});
