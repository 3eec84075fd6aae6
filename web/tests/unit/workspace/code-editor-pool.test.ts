import { describe, expect, it, vi } from 'vitest';

// The pools only call a handful of the editor API's functions: a small stand-in
// records them, so the test needs no real editor in the page.
vi.mock('$lib/models/editor/monaco', () => ({ monaco: {} }));

import { DiffEditorPool, EditorPool } from '$lib/models/editor/code-editor-pool';

interface FakeModel {
  text: string;
  disposed: boolean;
  isDisposed(): boolean;
  dispose(): void;
}

function fakeModel(text: string): FakeModel {
  return {
    text,
    disposed: false,
    isDisposed() {
      return this.disposed;
    },
    dispose() {
      this.disposed = true;
    }
  };
}

function fakeApi() {
  const made: FakeEditor[] = [];
  class FakeEditor {
    model: unknown = null;
    disposed = false;
    options: object = {};
    constructor(
      readonly element: HTMLElement,
      options: { model?: unknown }
    ) {
      this.model = options.model ?? null;
      made.push(this);
    }
    setModel(m: unknown) {
      this.model = m;
    }
    getModel() {
      return this.model;
    }
    updateOptions(o: object) {
      this.options = o;
    }
    restoreViewState() {}
    dispose() {
      this.disposed = true;
    }
  }
  const api = {
    editor: {
      createModel: (text: string) => fakeModel(text),
      create: (el: HTMLElement, o: { model?: unknown }) => new FakeEditor(el, o),
      createDiffEditor: (el: HTMLElement) => new FakeEditor(el, {})
    }
  };
  return { api: api as never, made };
}

const container = () => document.body.appendChild(document.createElement('div'));

describe('editor pools', () => {
  it('keeps five code editors hidden without their models and disposes a sixth', () => {
    const { api, made } = fakeApi();
    const pool = new EditorPool(api);
    const models = Array.from({ length: 6 }, (_, i) => fakeModel(`SELECT ${i}`));
    const editors = models.map((m) => pool.createEditor(container(), { value: '' }, m as never));
    expect(made).toHaveLength(6);

    for (const e of editors) pool.reclaimEditor(e);
    expect(pool.size).toBe(5);
    expect(editors.slice(0, 5).every((e) => !(e as never as { disposed: boolean }).disposed && e.getModel() === null)).toBe(true);
    expect((editors[5] as never as { disposed: boolean }).disposed).toBe(true);
    // Models stay with their owners: unset, never disposed by the pool.
    expect(models.every((m) => !m.disposed)).toBe(true);
    // Kept elements wait in one hidden container, outside the page's layout.
    const hidden = made[0].element.parentElement!;
    expect(hidden.style.display).toBe('none');
    expect(made.slice(0, 5).every((e) => e.element.parentElement === hidden)).toBe(true);
  });

  it('hands a kept editor out again in the new container, with a fresh model when the given one is disposed', () => {
    const { api, made } = fakeApi();
    const pool = new EditorPool(api);
    const first = pool.createEditor(container(), { value: 'a' });
    pool.reclaimEditor(first);

    const target = container();
    const gone = fakeModel('old');
    gone.dispose();
    const again = pool.createEditor(target, { value: 'SELECT 2' }, gone as never);
    expect(again).toBe(first);
    expect(made).toHaveLength(1);
    expect(pool.size).toBe(0);
    expect(made[0].element.parentElement).toBe(target);
    expect((again.getModel() as never as FakeModel).text).toBe('SELECT 2');
  });

  it('keeps two diff editors and disposes a third', () => {
    const { api } = fakeApi();
    const pool = new DiffEditorPool(api);
    const editors = [0, 1, 2].map(() => pool.createEditor(container(), {}));
    for (const e of editors) pool.reclaimEditor(e);
    expect(pool.size).toBe(2);
    expect(editors.map((e) => (e as never as { disposed: boolean }).disposed)).toEqual([false, false, true]);
  });

  it('disposes every kept editor and its hidden container', () => {
    const { api, made } = fakeApi();
    const pool = new EditorPool(api);
    pool.reclaimEditor(pool.createEditor(container(), { value: '' }));
    const hidden = made[0].element.parentElement!;
    pool.dispose();
    expect(made[0].disposed).toBe(true);
    expect(hidden.isConnected).toBe(false);
  });
});
