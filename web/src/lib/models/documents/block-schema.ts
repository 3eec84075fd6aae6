// Structural checks of stored and pasted notebook records. A block is checked
// against the schema of its `type`; members the checks do not name are kept
// as they come (later versions may add some).
import { blockExecutionStates, blockTypes, type Block, type DocumentRuntimeType, type NotebookDocumentData } from './notebook-types';
import type { Result } from '../result';
import { persistedQueryStateSchema } from '../views/query';
import { dataTablePersistedStateSchema } from '../views/data-table/data-table-state';

type Obj = Record<string, unknown>;
type Check = (v: unknown) => boolean;

const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const isText: Check = (v) => typeof v === 'string';
const isBool: Check = (v) => typeof v === 'boolean';
const isInt: Check = (v) => Number.isInteger(v);
const optional = (c: Check): Check => (v) => v === undefined || c(v);
const isExecState: Check = (v) => blockExecutionStates.includes(v as never);
const isList = (c: Check = () => true): Check => (v) => Array.isArray(v) && v.every(c);

/** Checks the named members of an object; extra members are allowed. */
const shape = (members: Record<string, Check>): Check => (v) =>
  isObj(v) && Object.entries(members).every(([k, c]) => c(v[k]));

const oneOf = (tag: string, shapes: Record<string, Check>): Check => (v) =>
  isObj(v) && typeof v[tag] === 'string' && Object.hasOwn(shapes, v[tag]) && shapes[v[tag] as string](v);

const sqlData = shape({
  queryState: (v) => persistedQueryStateSchema.safeParse(v).success,
  connInfo: optional(shape({ connId: isText, dbVariant: isText, isSessionDb: isBool })),
  resultName: isText,
  blockName: isText
});

const dataTableData = shape({
  resultName: optional(isText),
  blockName: isText,
  dataTablePersistedState: (v) => dataTablePersistedStateSchema.safeParse(v).success
});

const codeData = shape({
  language: (v) => v === 'python',
  content: isText,
  executionState: isExecState,
  streamingOutput: optional(isText),
  streamingOutputTruncated: optional(isBool),
  resultOutput: optional(
    oneOf('type', {
      text: shape({ data: isText }),
      html: shape({ data: isText }),
      image: shape({ format: isText, data: isText }),
      plotly: () => true
    })
  ),
  error: optional(shape({ name: isText, value: isText, traceback: isList(isText) })),
  blockName: isText
});

const inputData = shape({
  blockName: isText,
  resultName: isText,
  executionState: isExecState,
  input: oneOf('type', {
    text: shape({ value: isText }),
    dateRange: shape({ computedValue: optional(shape({ start: isText, end: isText })) }),
    toggle: shape({ value: isBool })
  })
});

const richTextData = shape({ blockName: isText });

const dataByType: Record<Block['type'], Check> = {
  sql: sqlData,
  dataTable: dataTableData,
  code: codeData,
  input: inputData,
  richText: richTextData
};

const envelope = shape({
  nodeId: isText,
  lastExecutionStartedAt: optional(isText),
  lastExecutionEndedAt: optional(isText),
  lastExecutionSessionId: optional(isText)
});

export function isBlock(v: unknown): v is Block {
  return isObj(v) && blockTypes.includes(v.type as never) && envelope(v) && dataByType[v.type as Block['type']](v.data);
}

const isCell = shape({ nodeId: isText, colStart: isInt, colEnd: isInt });
const isRow = shape({ rowId: isText, cols: isList(isCell) });

export function parseNotebookDocumentData(text: string | null | undefined): Result<NotebookDocumentData> {
  let value: unknown;
  try {
    value = JSON.parse(text ?? '');
  } catch (e) {
    return { ok: false, error: `The notebook's document is not JSON: ${(e as Error).message}` };
  }
  if (!isObj(value) || !isObj(value.blocks) || !isList(isRow)(value.layout)) {
    return { ok: false, error: 'The notebook\'s document has no valid "blocks" and "layout"' };
  }
  for (const [id, block] of Object.entries(value.blocks)) {
    if (!isBlock(block) || block.nodeId !== id) return { ok: false, error: `The notebook's block ${id} is not valid` };
  }
  return { ok: true, data: value as unknown as NotebookDocumentData };
}

const isRuntime = oneOf('type', {
  lite: () => true,
  python: shape({ customInterpreter: (v) => v === null || v === undefined || shape({ path: isText, version: isText })(v) })
});

export function parseDocumentRuntime(text: string | null | undefined): Result<DocumentRuntimeType> {
  try {
    const value: unknown = JSON.parse(text ?? '');
    if (isRuntime(value)) {
      const v = value as DocumentRuntimeType;
      return { ok: true, data: v.type === 'lite' ? { type: 'lite' } : { type: 'python', customInterpreter: v.customInterpreter ?? null } };
    }
  } catch {
    // reported below
  }
  return { ok: false, error: `The notebook's runtime is not valid: ${text}` };
}

export { isObj };
