// An input block's view state: a rename and an accepted proposal written into
// its record reach the stored block, and the name the runtime's variable
// replaces comes back only when the name changed.
import { describe, expect, it, vi } from 'vitest';
import { createEmitter } from '$lib/models/emitter';
import { NotebookDocument } from '$lib/models/documents/notebook-document';
import { acceptInputBlockAiGeneration, inputKind, updateDocumentInputResultName, type InputViewState } from '$lib/models/documents/kinds/input-kind';
import { newDocumentInputBlock } from '$lib/models/documents/new-blocks';
import type { DocumentSession, SessionEvents } from '$lib/models/documents/document-session-types';
import type { InputBlock } from '$lib/models/documents/notebook-types';
import type { Workspace } from '$lib/components/connections/connections-store';

async function openInputBlock() {
  const session = { sessionId: 's1', runtime: { type: 'lite', state: 'running' }, emitter: createEmitter<SessionEvents>() } as unknown as DocumentSession;
  const workspace = { connections: [] } as unknown as Workspace;
  const doc = NotebookDocument.create('d1', session, workspace, { blocks: {}, layout: [] }, {
    saveDocument: async () => {},
    writeClipboard: async () => {},
    readClipboard: async () => '',
    kind: () => inputKind
  });
  const block = newDocumentInputBlock('text', doc);
  await doc.addSingleBlockRowAtEnd(block, session, workspace);
  await vi.waitFor(() => expect(doc.getViewState(block.nodeId)).toBeDefined());
  const changes: string[] = [];
  session.emitter.on('inputBlocksChanged', () => void changes.push('inputBlocksChanged'));
  return { view: doc.getViewState<InputViewState>(block.nodeId)!, stored: () => doc.data.blocks[block.nodeId] as InputBlock, changes };
}

describe("an input block's variable name", () => {
  it.each([
    ['a new name, normalised', ' my region ', { inputNameToReplace: 'input_1' }, 'my_region'],
    ['the same name', 'input_1 ', undefined, 'input_1'],
    ['a name of nothing but spaces', '   ', undefined, 'input_1']
  ])('%s', async (_, typed, expected, stored) => {
    const block = await openInputBlock();
    expect(updateDocumentInputResultName(typed, block.view)).toEqual(expected);
    expect(block.stored().data.resultName).toBe(stored);
    expect(block.view.blockData.value).toEqual(block.stored().data);
    expect(block.changes).toEqual(expected ? ['inputBlocksChanged'] : []);
  });

  it("takes an assistant's proposal: its name as a rename, its label and input", async () => {
    const { view, stored } = await openInputBlock();
    const extra = acceptInputBlockAiGeneration(view, { resultName: 'flag on', blockName: 'Flag', input: { type: 'toggle', value: true } });
    expect(extra).toEqual({ inputNameToReplace: 'input_1' });
    expect(stored().data).toMatchObject({ resultName: 'flag_on', blockName: 'Flag', input: { type: 'toggle', value: true } });
    expect(acceptInputBlockAiGeneration(view, { input: { type: 'toggle', value: false } })).toEqual({});
    expect(stored().data).toMatchObject({ resultName: 'flag_on', blockName: 'Flag', input: { type: 'toggle', value: false } });
  });
});
