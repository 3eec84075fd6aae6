// The notebooks overview: the list as the store has it, adding and opening,
// and the error dialog for a failed add.
import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { get, writable } from 'svelte/store';
import { errorModal } from '$lib/models/global-modals';
import DocumentsOverview from '$lib/components/documents/DocumentsOverview.svelte';
import type { DocumentsState } from '$lib/models/documents/documents-store';

afterEach(() => {
  cleanup();
  errorModal.set(undefined);
});

function fakeStore(documents: DocumentsState['documents'], addResult: { ok: true; data: { documentId: string } } | { ok: false; error: { message: string } }) {
  const state = writable<DocumentsState>({ documents });
  return {
    subscribe: state.subscribe,
    addNewDocument: async () => addResult,
    duplicateDocument: async () => ({ ok: true as const, data: { documentId: 'd2', name: 'Copy of x' } }),
    updateDocument: async () => ({ ok: true as const, data: null }),
    deleteDocument: async () => ({ ok: true as const, data: null })
  };
}

describe('DocumentsOverview', () => {
  const at = new Date('2026-01-01T00:00:00Z');

  it('lists the notebooks, the untitled one as "Untitled", and opens the clicked one', async () => {
    const opened: [string, string | undefined][] = [];
    render(DocumentsOverview, {
      workspaceId: 'w1',
      store: fakeStore([{ id: 'a', updatedAt: at }, { id: 'b', name: '  Q3  ', updatedAt: at }], { ok: true, data: { documentId: 'n' } }),
      onOpen: (id: string, name?: string) => void opened.push([id, name]),
      onCloseTabs: async () => {},
      onRenamed: () => {}
    });
    expect(screen.getByRole('heading', { name: 'Notebooks' })).toBeTruthy();
    expect(screen.getByText('Untitled')).toBeTruthy();
    await fireEvent.click(screen.getByText('Q3'));
    expect(opened).toEqual([['b', '  Q3  ']]);
  });

  it('adds a notebook and opens it; an empty workspace offers the same', async () => {
    const opened: string[] = [];
    render(DocumentsOverview, {
      workspaceId: 'w1',
      store: fakeStore([], { ok: true, data: { documentId: 'new1' } }),
      onOpen: (id: string) => void opened.push(id),
      onCloseTabs: async () => {},
      onRenamed: () => {}
    });
    expect(screen.getByText('No notebooks yet')).toBeTruthy();
    const buttons = screen.getAllByRole('button', { name: 'Add notebook' });
    expect(buttons).toHaveLength(2);
    await fireEvent.click(buttons[1]);
    await waitFor(() => expect(opened).toEqual(['new1']));
  });

  it('shows a failed add in the error dialog and opens nothing', async () => {
    const opened: string[] = [];
    render(DocumentsOverview, {
      workspaceId: 'w1',
      store: fakeStore([], { ok: false, error: { message: 'database is locked' } }),
      onOpen: (id: string) => void opened.push(id),
      onCloseTabs: async () => {},
      onRenamed: () => {}
    });
    await fireEvent.click(screen.getAllByRole('button', { name: 'Add notebook' })[0]);
    await waitFor(() => expect(get(errorModal)).toBeDefined());
    expect(JSON.stringify(get(errorModal))).toContain('database is locked');
    expect(opened).toEqual([]);
  });
});
