// Default and normalised names of blocks and of the results they define.
import type { Block, NotebookDocumentData } from './notebook-types';

/** The result (variable) name of a block, for the kinds that define one. */
export function blockResultName(block: Block): string | undefined {
  switch (block.type) {
    case 'sql':
    case 'dataTable':
    case 'input':
      return block.data.resultName || undefined;
    default:
      return undefined;
  }
}

export function usedResultNames(doc: NotebookDocumentData): Set<string> {
  const names = new Set<string>();
  for (const block of Object.values(doc.blocks)) {
    const name = blockResultName(block);
    if (name !== undefined) names.add(name);
  }
  return names;
}

export function usedBlockNames(doc: NotebookDocumentData): Set<string> {
  return new Set(Object.values(doc.blocks).map((b) => b.data.blockName));
}

/** `prefix` + the smallest N >= 1 that is not taken. */
export function firstFreeName(prefix: string, taken: Set<string>): string {
  for (let n = 1; ; n++) if (!taken.has(`${prefix}${n}`)) return `${prefix}${n}`;
}

export const defaultResultName = (doc: NotebookDocumentData, prefix = 'result_') => firstFreeName(prefix, usedResultNames(doc));

/** "sql 3" and the like; `label` is the kind's label ("text", "sql", "data", "input", "code"). */
export const defaultBlockName = (doc: NotebookDocumentData, label: string) => firstFreeName(`${label} `, usedBlockNames(doc));

/** Trims, then replaces every run of characters outside [A-Za-z0-9_] by one "_". */
export function normalizeVariableName(name: string): string {
  return name.trim().replace(/[^A-Za-z0-9_]+/g, '_');
}
