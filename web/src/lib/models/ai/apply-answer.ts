// Where an applied code block goes: at once when the target is clear, else a
// short menu of choices. Choices look their targets up again when picked.
import type { Resource } from './resource-reference';

export type CodeLanguage = 'sql' | 'python' | 'markdown';

export type ActiveTabInfo =
  | { type: 'sqlConsole'; id: string; name: string; text: string }
  | { type: 'notebook'; id: string }
  | { type: 'tableExplorer'; id: string; name: string }
  | undefined;

export type ApplyAction =
  | { do: 'console'; tabId: string; noAi: boolean; connId?: string }
  | { do: 'newConsole'; connId?: string }
  | { do: 'notebookBlock'; notebookId: string; blockId: string }
  | { do: 'addBlock'; notebookId: string }
  | { do: 'newNotebook' };

export interface ApplyChoice {
  text: string;
  action: ApplyAction;
}

export type ApplyPlan = { kind: 'now'; action: ApplyAction } | { kind: 'choices'; choices: ApplyChoice[] } | { kind: 'nothing' } | { kind: 'error'; message: string };

export interface NotebookSummary {
  name?: string;
  blocks: { id: string; name?: string; type?: string }[];
}

export interface PlanWorkspace {
  active: ActiveTabInfo;
  consoleOpen(tabId: string): boolean;
  loadNotebook(id: string): Promise<NotebookSummary | undefined>;
}

const quoted = (s: string) => `"${s}"`;
const connIdOf = (r: Resource | undefined) =>
  r && (r.kind === 'connection' || r.kind === 'sqlConsole' || r.kind === 'notebookSqlBlock') ? r.conn?.db.connId : undefined;

export async function planCodeBlock(resource: Resource | undefined, language: CodeLanguage, ws: PlanWorkspace): Promise<ApplyPlan> {
  const active = ws.active;
  const choices = (...list: ApplyChoice[]): ApplyPlan => ({ kind: 'choices', choices: list });
  const now = (action: ApplyAction): ApplyPlan => ({ kind: 'now', action });

  if (resource?.kind === 'sqlConsole') {
    if (active?.type !== 'sqlConsole') return { kind: 'nothing' };
    const connId = connIdOf(resource);
    if (active.id === resource.tabId) return now({ do: 'console', tabId: active.id, noAi: false, connId });
    if (ws.consoleOpen(resource.tabId)) {
      return choices(
        { text: 'Apply to current tab', action: { do: 'console', tabId: active.id, noAi: false, connId } },
        { text: `Apply to tab ${quoted(resource.tabName)}`, action: { do: 'console', tabId: resource.tabId, noAi: false, connId } }
      );
    }
    return now({ do: 'console', tabId: active.id, noAi: false, connId });
  }

  if (resource && resource.kind !== 'connection') {
    const notebook = await ws.loadNotebook(resource.notebookId);
    if (!notebook) return { kind: 'error', message: 'Apply failed: Could not load notebook' };
    const nbName = notebook.name || 'Untitled';
    const blockId = 'blockId' in resource ? resource.blockId : undefined;
    const block = blockId ? notebook.blocks.find((b) => b.id === blockId) : undefined;
    const toBlock: ApplyAction | undefined = block ? { do: 'notebookBlock', notebookId: resource.notebookId, blockId: block.id } : undefined;
    const addHere: ApplyAction = { do: 'addBlock', notebookId: resource.notebookId };
    if (active?.type !== 'notebook') {
      return toBlock
        ? choices({ text: `Apply in notebook ${quoted(nbName)}`, action: toBlock })
        : choices({ text: `Add as block in notebook ${quoted(nbName)}`, action: addHere });
    }
    if (active.id === resource.notebookId) {
      return toBlock
        ? choices({ text: `Apply to block ${quoted(block!.name || block!.id)}`, action: toBlock }, { text: 'Add as block', action: addHere })
        : choices({ text: 'Add as block', action: addHere });
    }
    if (!toBlock) return { kind: 'nothing' };
    return choices(
      { text: 'Add as block in current notebook', action: { do: 'addBlock', notebookId: active.id } },
      { text: `Apply in notebook ${quoted(nbName)}`, action: toBlock }
    );
  }

  if (resource?.kind === 'connection' || language === 'sql') {
    const connId = connIdOf(resource);
    const newTab: ApplyChoice = { text: 'Open in new tab', action: { do: 'newConsole', connId } };
    if (active?.type === 'sqlConsole') {
      if (active.text.trim() === '') return now({ do: 'console', tabId: active.id, noAi: true, connId });
      return choices({ text: 'Open in current tab', action: { do: 'console', tabId: active.id, noAi: true, connId } }, newTab);
    }
    if (active?.type === 'notebook') return choices({ text: 'Add as block', action: { do: 'addBlock', notebookId: active.id } }, newTab);
    if (active?.type === 'tableExplorer') return choices(newTab);
    return now({ do: 'newConsole', connId });
  }

  if (active?.type === 'notebook') return choices({ text: 'Add as block', action: { do: 'addBlock', notebookId: active.id } });
  return choices({ text: 'Open in new notebook', action: { do: 'newNotebook' } });
}
