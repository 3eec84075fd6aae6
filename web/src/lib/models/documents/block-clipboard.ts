// The clipboard form of a block: a deep copy without the artefacts of its
// runs, so a pasted or duplicated block never names its source's result or
// preview files. Also the payload text written to and read from the system
// clipboard.
import { isBlock, isObj } from './block-schema';
import type { Block } from './notebook-types';

export const BLOCK_COPY_TYPE = '_veltrane_block';

export interface BlockCopyData {
  type: typeof BLOCK_COPY_TYPE;
  block: Block;
  layout?: { colStart: number; colEnd: number };
}

export function transformBlockForClipboard(source: Block): Block {
  const block = structuredClone(source);
  if (block.type !== 'richText') {
    delete block.lastExecutionStartedAt;
    delete block.lastExecutionEndedAt;
    delete block.lastExecutionSessionId;
  }
  switch (block.type) {
    case 'sql': {
      const q = block.data.queryState;
      q.executionState = 'none';
      q.operationId = '';
      q.columns = [];
      delete q.noDataReturned;
      delete q.error;
      delete q.resultDbType;
      delete q.runningQueryOperationId;
      break;
    }
    case 'dataTable':
      block.data.dataTablePersistedState.executionState = 'none';
      delete block.data.dataTablePersistedState.queryCacheInfo;
      delete block.data.dataTablePersistedState.runningQueryOperationId;
      delete block.data.dataPreviewInfo;
      break;
    case 'code':
      block.data.executionState = 'none';
      delete block.data.error;
      delete block.data.resultOutput;
      delete block.data.streamingOutput;
      delete block.data.streamingOutputTruncated;
      break;
    case 'input':
    case 'richText':
      break;
  }
  return block;
}

export function blockCopyData(block: Block, cell?: { colStart: number; colEnd: number }): BlockCopyData {
  const data: BlockCopyData = { type: BLOCK_COPY_TYPE, block: transformBlockForClipboard(block) };
  if (cell) data.layout = { colStart: cell.colStart, colEnd: cell.colEnd };
  return data;
}

const isSpan = (v: unknown) =>
  isObj(v) && Number.isInteger(v.colStart) && Number.isInteger(v.colEnd) && (v.colStart as number) < (v.colEnd as number);

/** The payload in a clipboard text, or undefined for anything else. */
export function parseBlockCopyData(text: string): BlockCopyData | undefined {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (e) {
    console.debug('Clipboard text is not a block:', (e as Error).message);
    return undefined;
  }
  if (!isObj(value) || value.type !== BLOCK_COPY_TYPE || !isBlock(value.block)) return undefined;
  if (value.layout !== undefined && !isSpan(value.layout)) return undefined;
  return value as unknown as BlockCopyData;
}
