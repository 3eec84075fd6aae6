// The notebook screen's decisions that need no components: which block an
// insertion-bar choice makes and where it spans, the runtime toolbar's
// texts, and when Ctrl/Cmd+V belongs to the notebook rather than a field.
import type { DocumentRuntime, RuntimeRunState } from './document-session-types';
import type { Block, CustomInterpreter, DocumentRuntimeType } from './notebook-types';
import { newCodeBlock, newDataTableBlock, newDocumentInputBlock, newRichTextBlock, newSqlBlock } from './new-blocks';
import type { NotebookDocument } from './notebook-document';

export type NewBlockChoice = 'richText' | 'sql' | 'dataTable' | 'code' | 'input:text' | 'input:dateRange' | 'input:toggle';

/** The block a choice of the insertion bar makes; input blocks span columns 1 to 7, the others the full width. */
export function newBlockForChoice(choice: NewBlockChoice, doc: Pick<NotebookDocument, 'data'>): { block: Block; colStart?: number; colEnd?: number } {
  switch (choice) {
    case 'richText':
      return { block: newRichTextBlock(doc) };
    case 'sql':
      return { block: newSqlBlock(doc, { fromBlockMenu: true }) };
    case 'dataTable':
      return { block: newDataTableBlock(doc) };
    case 'code':
      return { block: newCodeBlock(doc) };
    case 'input:text':
    case 'input:dateRange':
    case 'input:toggle':
      return { block: newDocumentInputBlock(choice.slice('input:'.length) as 'text', doc), colStart: 1, colEnd: 7 };
  }
}

export const runtimeButtonText: Record<RuntimeRunState, string> = {
  not_started: 'Start runtime',
  starting: 'Starting...',
  running: 'Stop runtime',
  stopping: 'Stopping...'
};

/** The runtime choice as the toolbar shows it: a title and its secondary text. */
export function runtimeChoiceLabel(runtime: DocumentRuntimeType): { title: string; secondary?: string } {
  if (runtime.type === 'lite') return { title: 'Lite runtime' };
  if (runtime.customInterpreter) return { title: `Python ${runtime.customInterpreter.version}`, secondary: runtime.customInterpreter.path };
  return { title: 'Python', secondary: 'system default' };
}

/** A runtime choice's whole text: its title and, in brackets, its secondary text. */
export function runtimeChoiceText(runtime: DocumentRuntimeType): string {
  const l = runtimeChoiceLabel(runtime);
  return l.secondary ? `${l.title} (${l.secondary})` : l.title;
}

/** The choice's key of the entry that opens the interpreter settings; it is no runtime. */
export const MANAGE_INTERPRETERS_KEY = 'manage';

const typeOf = (runtime: DocumentRuntime | DocumentRuntimeType) => ('typeJson' in runtime ? runtime.typeJson() : runtime);

/**
 * The entries of the runtime choice: lite, the system's Python, each
 * registered interpreter, and the notebook's own interpreter when it is no
 * longer registered (so it is shown as itself, not as the system default).
 */
export function runtimeChoices(custom: CustomInterpreter[], current?: DocumentRuntime | DocumentRuntimeType): { key: string; runtime: DocumentRuntimeType }[] {
  const choices: { key: string; runtime: DocumentRuntimeType }[] = [
    { key: 'lite', runtime: { type: 'lite' } },
    { key: 'python', runtime: { type: 'python', customInterpreter: null } },
    ...custom.map((c, i) => ({ key: `custom:${i}:${c.path}`, runtime: { type: 'python' as const, customInterpreter: { path: c.path, version: c.version } } }))
  ];
  const own = current && typeOf(current);
  if (own?.type === 'python' && own.customInterpreter && !custom.some((c) => c.path === own.customInterpreter?.path))
    choices.push({ key: `unregistered:${own.customInterpreter.path}`, runtime: own });
  return choices;
}

export const runtimeKey = (runtime: DocumentRuntime | DocumentRuntimeType, custom: CustomInterpreter[]) => {
  const type = typeOf(runtime);
  if (type.type === 'lite') return 'lite';
  if (!type.customInterpreter) return 'python';
  const i = custom.findIndex((c) => c.path === type.customInterpreter?.path);
  return i < 0 ? `unregistered:${type.customInterpreter.path}` : `custom:${i}:${custom[i].path}`;
};

/** Whether the focus is where typed text goes, so a paste belongs there. */
export function isTextEntry(el: Element | null): boolean {
  if (!el) return false;
  if (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement) return true;
  return (el as HTMLElement).isContentEditable || !!el.closest('[contenteditable="true"], .monaco-editor');
}
