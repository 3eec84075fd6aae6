// The "inputBlock" tool of an answer: its arguments read leniently (every
// member may be missing while the call streams), the input converted to a
// notebook input, and where the proposal goes.
import { isQuickDateRangeType, quickDateRangeLabels, type DateRangeBase } from '@veltrane/shared';
import type { DocumentInput } from '$lib/models/documents/notebook-types';
import type { NotebookSummary } from './apply-answer';

export interface InputBlockProposal {
  input: DocumentInput;
  blockName?: string;
  resultName?: string;
}

export interface InputBlockArgs {
  resourceIdentifier?: string;
  proposal?: InputBlockProposal;
}

const text = (v: unknown) => (typeof v === 'string' ? v : undefined);
const zone = (v: unknown) => (typeof v === 'string' && v !== '' ? v : null);

function dateRange(value: unknown): DateRangeBase | undefined {
  if (value === null || value === undefined) return { type: 'none', timezone: null };
  if (typeof value !== 'object') return undefined;
  const v = value as Record<string, unknown>;
  if (v.type === 'none') return { type: 'none', timezone: zone(v.timezone) };
  if (isQuickDateRangeType(v.type)) return { type: v.type, timezone: zone(v.timezone) ?? 'Etc/UTC' };
  if (v.type === 'fixedCustomRange' && typeof v.from === 'object' && v.from && typeof v.to === 'object' && v.to) {
    return { type: 'fixedCustomRange', from: v.from as never, to: v.to as never, timezone: zone(v.timezone) };
  }
  return undefined;
}

/** The tool's `input` as a notebook input; undefined when it is missing or of no known kind. */
export function toDocumentInput(input: unknown): DocumentInput | undefined {
  if (typeof input !== 'object' || input === null) return undefined;
  const i = input as Record<string, unknown>;
  switch (i.type) {
    case 'text':
      return { type: 'text', value: text(i.value) ?? '' };
    case 'toggle':
      return typeof i.value === 'boolean' ? { type: 'toggle', value: i.value } : undefined;
    case 'dateRange': {
      const value = dateRange(i.value);
      return value ? { type: 'dateRange', value } : undefined;
    }
    default:
      return undefined;
  }
}

/** The input's value in words, as a read-only proposal shows it. */
export function describeInputValue(input: DocumentInput): string {
  if (input.type === 'text') return input.value === '' ? 'EMPTY STRING' : input.value;
  if (input.type === 'toggle') return input.value ? 'On' : 'Off';
  const range = input.value as DateRangeBase;
  if (range.type === 'none') return 'No date range';
  if (range.type === 'fixedCustomRange') return 'Custom range';
  return quickDateRangeLabels[range.type];
}

const kindLabels: Record<DocumentInput['type'], string> = { text: 'Text input', dateRange: 'Date input', toggle: 'Toggle' };
export const inputKindLabel = (input: DocumentInput) => kindLabels[input.type];

/** Reads the arguments as they stand; a proposal exists once its input is known. */
export function readInputBlockArgs(args: unknown): InputBlockArgs {
  if (typeof args !== 'object' || args === null) return {};
  const a = args as Record<string, unknown>;
  const input = toDocumentInput(a.input);
  return {
    resourceIdentifier: text(a.resourceIdentifier),
    proposal: input ? { input, blockName: text(a.blockName), resultName: text(a.resultName) } : undefined
  };
}

export type InputBlockAction =
  | { do: 'addInputBlock'; notebookId: string }
  | { do: 'editInputBlock'; notebookId: string; blockId: string }
  | { do: 'newNotebook' };

export type InputBlockPlan = { kind: 'now'; action: InputBlockAction } | { kind: 'choices'; choices: { text: string; action: InputBlockAction }[] };

/** "nb_" + notebook id, optionally ":" + "block_" + block id. */
function parseTarget(ref: string | undefined): { notebookId: string; blockId?: string } | undefined {
  const m = /^nb_([^:]+)(?::block_(.+))?$/.exec(ref?.trim() ?? '');
  return m ? { notebookId: m[1], blockId: m[2] } : undefined;
}

export async function planInputBlock(
  resourceIdentifier: string | undefined,
  ws: { activeNotebookId?: string; loadNotebook(id: string): Promise<NotebookSummary | undefined> }
): Promise<InputBlockPlan> {
  const active = ws.activeNotebookId;
  const target = parseTarget(resourceIdentifier);
  const notebook = target ? await ws.loadNotebook(target.notebookId) : undefined;
  if (!target || !notebook) {
    return active !== undefined
      ? { kind: 'now', action: { do: 'addInputBlock', notebookId: active } }
      : { kind: 'choices', choices: [{ text: 'Open in new notebook', action: { do: 'newNotebook' } }] };
  }
  const nbName = notebook.name || 'Untitled';
  const block = notebook.blocks.find((b) => b.id === target.blockId && b.type === 'input');
  const edit: InputBlockAction | undefined = block ? { do: 'editInputBlock', notebookId: target.notebookId, blockId: block.id } : undefined;
  const addThere: InputBlockAction = { do: 'addInputBlock', notebookId: target.notebookId };
  const blockName = `"${block?.name || block?.id}"`;
  const choices = (...list: { text: string; action: InputBlockAction }[]): InputBlockPlan => ({ kind: 'choices', choices: list });

  if (active === target.notebookId) {
    return edit
      ? choices({ text: `Apply to block ${blockName}`, action: edit }, { text: 'Add as new block', action: addThere })
      : choices({ text: 'Add as block', action: addThere });
  }
  const elsewhere = edit
    ? { text: `Apply to block ${blockName} in notebook "${nbName}"`, action: edit }
    : { text: `Add as block in notebook "${nbName}"`, action: addThere };
  if (active !== undefined) return choices({ text: 'Add as block in current notebook', action: { do: 'addInputBlock', notebookId: active } }, elsewhere);
  return choices(elsewhere);
}
