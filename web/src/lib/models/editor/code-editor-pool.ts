// Editors are expensive to create: up to five code editors and two diff
// editors are kept, hidden, and handed out again. A kept editor holds no
// model; models stay with their owners.
import { monaco, type IStandaloneCodeEditor, type IStandaloneDiffEditor, type ITextModel } from './monaco';
import type { monaco as Api } from './monaco';

type M = typeof Api;
type CodeOptions = Api.editor.IStandaloneEditorConstructionOptions & { value?: string; language?: string };
type DiffOptions = Api.editor.IStandaloneDiffEditorConstructionOptions;
type ViewState = Api.editor.ICodeEditorViewState | Api.editor.IDiffEditorViewState | null | undefined;

interface Kept<E> {
  editor: E;
  element: HTMLElement;
}

function hiddenContainer(): HTMLElement {
  const el = document.createElement('div');
  el.style.display = 'none';
  document.body.appendChild(el);
  return el;
}

function editorElement(container: HTMLElement): HTMLElement {
  const el = document.createElement('div');
  el.style.width = '100%';
  el.style.height = '100%';
  // A file dragged over the editor would otherwise leave a second caret behind.
  el.addEventListener('dragover', (e) => e.stopImmediatePropagation(), true);
  container.appendChild(el);
  return el;
}

abstract class Pool<E extends { dispose(): void }, Models> {
  protected kept: Kept<E>[] = [];
  protected elements = new WeakMap<E, HTMLElement>();
  private hidden?: HTMLElement;
  constructor(
    protected m: M,
    readonly max: number
  ) {}

  get size() {
    return this.kept.length;
  }

  protected take(container: HTMLElement): Kept<E> | undefined {
    const k = this.kept.pop();
    if (k) container.appendChild(k.element);
    return k;
  }

  protected abstract detach(editor: E): void;

  reclaimEditor(editor: E) {
    const element = this.elements.get(editor);
    if (!element || this.kept.length >= this.max) {
      this.elements.delete(editor);
      element?.remove();
      editor.dispose();
      return;
    }
    this.detach(editor);
    (this.hidden ??= hiddenContainer()).appendChild(element);
    this.kept.push({ editor, element });
  }

  dispose() {
    for (const k of this.kept.splice(0)) {
      k.editor.dispose();
      k.element.remove();
    }
    this.hidden?.remove();
    this.hidden = undefined;
  }

  abstract createEditor(container: HTMLElement, options: object, models?: Models, viewState?: ViewState): E;
}

export class EditorPool extends Pool<IStandaloneCodeEditor, ITextModel> {
  constructor(m: M, max = 5) {
    super(m, max);
  }
  protected detach(editor: IStandaloneCodeEditor) {
    editor.setModel(null);
  }
  createEditor(container: HTMLElement, options: CodeOptions, model?: ITextModel, viewState?: ViewState) {
    const usable = model && !model.isDisposed() ? model : this.m.editor.createModel(options.value ?? '', options.language);
    const kept = this.take(container);
    let editor: IStandaloneCodeEditor;
    if (kept) {
      editor = kept.editor;
      editor.setModel(usable);
      editor.updateOptions(options);
    } else {
      const element = editorElement(container);
      editor = this.m.editor.create(element, { ...options, model: usable });
      this.elements.set(editor, element);
    }
    if (viewState) editor.restoreViewState(viewState as Api.editor.ICodeEditorViewState);
    return editor;
  }
}

export class DiffEditorPool extends Pool<IStandaloneDiffEditor, Api.editor.IDiffEditorModel> {
  constructor(m: M, max = 2) {
    super(m, max);
  }
  protected detach(editor: IStandaloneDiffEditor) {
    editor.setModel(null);
  }
  createEditor(container: HTMLElement, options: DiffOptions, models?: Api.editor.IDiffEditorModel, viewState?: ViewState) {
    const kept = this.take(container);
    let editor: IStandaloneDiffEditor;
    if (kept) {
      editor = kept.editor;
      editor.updateOptions(options);
    } else {
      const element = editorElement(container);
      editor = this.m.editor.createDiffEditor(element, options);
      this.elements.set(editor, element);
    }
    if (models && !models.original.isDisposed() && !models.modified.isDisposed()) editor.setModel(models);
    if (viewState) editor.restoreViewState(viewState as Api.editor.IDiffEditorViewState);
    return editor;
  }
}

let codePool: EditorPool | undefined;
let diffPool: DiffEditorPool | undefined;

/** The page's code-editor pool, made on first use. */
export const codeEditorPool = (): EditorPool => (codePool ??= new EditorPool(monaco));
/** The page's diff-editor pool, made on first use. */
export const diffEditorPool = (): DiffEditorPool => (diffPool ??= new DiffEditorPool(monaco));

export function disposeEditorPools() {
  codePool?.dispose();
  diffPool?.dispose();
  codePool = diffPool = undefined;
}
