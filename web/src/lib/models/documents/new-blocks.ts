// New blocks of each kind with their default names and empty state, as the
// insertion bars and the assistant make them.
import { defaultQueryState } from '../views/query';
import { defaultSelectConfig, randomId } from '@veltrane/shared';
import { defaultBlockName, defaultResultName } from './block-names';
import { emptyRichTextContent } from './rich-text/extensions';
import { readingOrder } from './notebook-layout';
import type {
  CodeBlock,
  DataTableBlock,
  DocumentInput,
  InputBlock,
  NotebookDocumentData,
  RichTextBlock,
  SqlBlock,
  SqlConnInfo
} from './notebook-types';

type Doc = { data: NotebookDocumentData };

export function newRichTextBlock(doc: Doc, opts: { content?: unknown; blockName?: string } = {}): RichTextBlock {
  return {
    type: 'richText',
    nodeId: randomId(),
    data: { content: opts.content ?? emptyRichTextContent(), blockName: opts.blockName ?? defaultBlockName(doc.data, 'text') }
  };
}

export function newCodeBlock(doc: Doc, opts: { content?: string; blockName?: string } = {}): CodeBlock {
  return {
    type: 'code',
    nodeId: randomId(),
    data: {
      language: 'python',
      content: opts.content ?? '',
      executionState: 'none',
      blockName: opts.blockName ?? defaultBlockName(doc.data, 'code'),
      collapsed: false
    }
  };
}

export type InputKind = DocumentInput['type'];

const inputNaming: Record<InputKind, { prefix: string; label: string }> = {
  text: { prefix: 'input', label: 'Input' },
  dateRange: { prefix: 'date_range', label: 'Date range' },
  toggle: { prefix: 'toggle', label: 'Toggle' }
};

const defaultInput = (type: InputKind): DocumentInput =>
  type === 'text' ? { type, value: '' } : type === 'toggle' ? { type, value: false } : { type, value: { type: 'none', timezone: null } };

/** "input_1" / "Input 1" and the like: the smallest N whose result name no other input block has. */
export function newDocumentInputBlockWithData(
  args: { input: DocumentInput; resultName?: string; blockName?: string },
  doc: Doc
): InputBlock {
  const { prefix, label } = inputNaming[args.input.type];
  const taken = new Set(
    Object.values(doc.data.blocks).flatMap((b) => (b.type === 'input' ? [b.data.resultName] : []))
  );
  let n = 1;
  while (taken.has(`${prefix}_${n}`)) n++;
  return {
    type: 'input',
    nodeId: randomId(),
    data: {
      blockName: args.blockName ?? `${label} ${n}`,
      resultName: args.resultName ?? `${prefix}_${n}`,
      executionState: 'none',
      input: args.input
    }
  };
}

export const newDocumentInputBlock = (type: InputKind, doc: Doc) => newDocumentInputBlockWithData({ input: defaultInput(type) }, doc);

/** The connection of the last SQL block, in reading order, that has one. */
export function lastSqlConnection(doc: Doc): SqlConnInfo | undefined {
  let found: SqlConnInfo | undefined;
  for (const cell of readingOrder(doc.data.layout)) {
    const b = doc.data.blocks[cell.nodeId];
    if (b?.type === 'sql' && b.data.connInfo) found = b.data.connInfo;
  }
  return found;
}

export function newSqlBlock(
  doc: Doc,
  opts: { query?: string; connInfo?: SqlConnInfo; resultName?: string; blockName?: string; fromBlockMenu?: boolean } = {}
): SqlBlock {
  const connInfo = opts.connInfo ?? (opts.fromBlockMenu ? lastSqlConnection(doc) : undefined);
  return {
    type: 'sql',
    nodeId: randomId(),
    data: {
      queryState: { ...defaultQueryState(), query: opts.query ?? '' },
      ...(connInfo ? { connInfo } : {}),
      resultName: opts.resultName ?? defaultResultName(doc.data),
      blockName: opts.blockName ?? defaultBlockName(doc.data, 'sql')
    }
  };
}

export function newDataTableBlock(doc: Doc, opts: { blockName?: string } = {}): DataTableBlock {
  return {
    type: 'dataTable',
    nodeId: randomId(),
    data: {
      blockName: opts.blockName ?? defaultBlockName(doc.data, 'data'),
      dataTablePersistedState: {
        executionState: 'none',
        filters: [],
        selectConfig: defaultSelectConfig(),
        sortBy: null,
        persistResultsConfig: { persist: false, limit: 1000 },
        allColumns: [],
        identifierColumns: [],
        collapsed: false
      }
    }
  };
}

