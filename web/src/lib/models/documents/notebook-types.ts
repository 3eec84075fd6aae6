// The stored form of a notebook: blocks by node id and their layout in rows
// of cells on an 18-column grid, plus the runtime choice kept beside it.
// These records are what `app.db` holds as JSON text; every reader goes
// through the validators of `block-schema`.

export type BlockType = 'sql' | 'input' | 'code' | 'dataTable' | 'richText';
export const blockTypes: readonly BlockType[] = ['sql', 'input', 'code', 'dataTable', 'richText'];

export type BlockExecutionState = 'none' | 'queued' | 'running' | 'success' | 'error';
export const blockExecutionStates: readonly BlockExecutionState[] = ['none', 'queued', 'running', 'success', 'error'];

/** Grid columns run 1..18; a cell spans [colStart, colEnd). */
export const GRID_FIRST_COL = 1;
export const GRID_END_COL = 19;

export interface LayoutCell {
  nodeId: string;
  colStart: number;
  colEnd: number;
}

export interface LayoutRow {
  rowId: string;
  cols: LayoutCell[];
}

export type Layout = LayoutRow[];

export interface SqlConnInfo {
  connId: string;
  dbVariant: string;
  isSessionDb: boolean;
}

/** The persisted query state of a SQL block; members beyond these are kept as they come. */
export interface SqlQueryState {
  executionState: BlockExecutionState;
  query: string;
  operationId: string;
  columns: unknown[];
  noDataReturned?: { queryFinishedAt: string };
  error?: unknown;
  resultDbType?: string;
  [key: string]: unknown;
}

export interface SqlBlockData {
  queryState: SqlQueryState;
  connInfo?: SqlConnInfo;
  resultName: string;
  blockName: string;
}

export interface DataTablePersistedState {
  executionState: BlockExecutionState;
  queryCacheInfo?: unknown;
  [key: string]: unknown;
}

export interface DataTableBlockData {
  resultName?: string;
  blockName: string;
  dataTablePersistedState: DataTablePersistedState;
  dataPreviewInfo?: unknown;
}

export type CodeResultOutput =
  | { type: 'text'; data: string }
  | { type: 'html'; data: string }
  | { type: 'image'; format: string; data: string }
  | { type: 'plotly'; data: unknown; layout: unknown };

export interface CodeStateData {
  language: 'python';
  content: string;
  executionState: BlockExecutionState;
  streamingOutput?: string;
  streamingOutputTruncated?: boolean;
  resultOutput?: CodeResultOutput;
  error?: { name: string; value: string; traceback: string[] };
  blockName: string;
  collapsed?: boolean;
}

export type DocumentInput =
  | { type: 'text'; value: string }
  | { type: 'dateRange'; value: unknown; computedValue?: { start: string; end: string } }
  | { type: 'toggle'; value: boolean };

export interface DocumentInputAttrs {
  blockName: string;
  resultName: string;
  executionState: BlockExecutionState;
  input: DocumentInput;
}

export interface RichTextBlockAttrs {
  content?: unknown;
  blockName: string;
}

export interface BlockDataByType {
  sql: SqlBlockData;
  dataTable: DataTableBlockData;
  code: CodeStateData;
  input: DocumentInputAttrs;
  richText: RichTextBlockAttrs;
}

interface BlockEnvelope<T extends BlockType> {
  type: T;
  nodeId: string;
  lastExecutionStartedAt?: string;
  lastExecutionEndedAt?: string;
  lastExecutionSessionId?: string;
  data: BlockDataByType[T];
}

export type SqlBlock = BlockEnvelope<'sql'>;
export type DataTableBlock = BlockEnvelope<'dataTable'>;
export type CodeBlock = BlockEnvelope<'code'>;
export type InputBlock = BlockEnvelope<'input'>;
export type RichTextBlock = BlockEnvelope<'richText'>;
export type Block = SqlBlock | DataTableBlock | CodeBlock | InputBlock | RichTextBlock;

export interface NotebookDocumentData {
  blocks: Record<string, Block>;
  layout: Layout;
}

export function makeDefaultDoc(): NotebookDocumentData {
  return { layout: [], blocks: {} };
}

export type CustomInterpreter = { path: string; version: string };

export type DocumentRuntimeType = { type: 'lite' } | { type: 'python'; customInterpreter: CustomInterpreter | null };

export const defaultRuntime = (): DocumentRuntimeType => ({ type: 'lite' });

export const isExecutableBlockType = (type: BlockType) => type !== 'richText';

/** Where a kind keeps its execution state. */
export function blockExecutionState(block: Block): BlockExecutionState | undefined {
  switch (block.type) {
    case 'sql':
      return block.data.queryState.executionState;
    case 'dataTable':
      return block.data.dataTablePersistedState.executionState;
    case 'code':
    case 'input':
      return block.data.executionState;
    case 'richText':
      return undefined;
  }
}

/** Writes the execution state into the kind's own record (in place). */
export function setBlockExecutionState(block: Block, state: BlockExecutionState): void {
  switch (block.type) {
    case 'sql':
      block.data.queryState.executionState = state;
      return;
    case 'dataTable':
      block.data.dataTablePersistedState.executionState = state;
      return;
    case 'code':
    case 'input':
      block.data.executionState = state;
      return;
    case 'richText':
      return;
  }
}
