// Where a proposed data table ("visualization") goes: a table-explorer tab,
// a table block of a notebook, a new block, a new tab or a new notebook, by
// the proposal's target and the active tab. The session database lives only
// in notebooks, so its proposals never go to an explorer.
import type { ActiveTabInfo, NotebookSummary } from './apply-answer';

export type VisualizationAction =
  | { do: 'explorer'; tabId: string }
  | { do: 'newExplorer' }
  /** A new table block at the end of the notebook, or of a new notebook without `notebookId`. */
  | { do: 'addDataTableBlock'; notebookId?: string }
  | { do: 'editDataTableBlock'; notebookId: string; blockId: string };

export type VisualizationPlan =
  | { kind: 'now'; action: VisualizationAction }
  | { kind: 'choices'; choices: { text: string; action: VisualizationAction }[] };

type Target = { kind: 'tab'; tabId: string } | { kind: 'notebook'; notebookId: string; blockId?: string } | undefined;

function parseTarget(ref: string | null | undefined): Target {
  const r = ref?.trim() ?? '';
  if (r.startsWith('tab_')) return { kind: 'tab', tabId: r.slice(4) };
  const m = /^nb_([^:]+)(?::block_(.+))?$/.exec(r);
  return m ? { kind: 'notebook', notebookId: m[1], blockId: m[2] } : undefined;
}

export async function planVisualizationTarget(
  args: { resourceIdentifier?: string | null; onSessionDb: boolean },
  ws: { active: ActiveTabInfo; explorers: { id: string; name: string }[]; loadNotebook(id: string): Promise<NotebookSummary | undefined> }
): Promise<VisualizationPlan> {
  const active = ws.active;
  const session = args.onSessionDb;
  const choices = (...list: { text: string; action: VisualizationAction }[]): VisualizationPlan => ({ kind: 'choices', choices: list });
  const activeNotebook = active?.type === 'notebook' ? active.id : undefined;
  const activeExplorer = active?.type === 'tableExplorer' ? active : undefined;
  const newTab = { text: 'Open in new tab', action: { do: 'newExplorer' } as const };
  const newNotebook = { text: 'Open in new notebook', action: { do: 'addDataTableBlock' } as const };
  const currentTab = activeExplorer && { text: 'Open in current tab', action: { do: 'explorer', tabId: activeExplorer.id } as const };

  const parsed = parseTarget(args.resourceIdentifier);
  const explorer = parsed?.kind === 'tab' ? ws.explorers.find((t) => t.id === parsed.tabId) : undefined;
  const notebook = parsed?.kind === 'notebook' ? await ws.loadNotebook(parsed.notebookId) : undefined;

  if (explorer) {
    const inTab = { text: `Open in tab "${explorer.name}"`, action: { do: 'explorer', tabId: explorer.id } as const };
    if (!session && activeExplorer && (activeExplorer.id === explorer.id || activeExplorer.name === explorer.name)) return { kind: 'now', action: inTab.action };
    if (!session && currentTab) return choices(currentTab, inTab);
    const addHere = activeNotebook !== undefined && { text: 'Add as block', action: { do: 'addDataTableBlock', notebookId: activeNotebook } as const };
    if (addHere) return session ? choices(addHere) : choices(addHere, inTab);
    if (session) return choices(newNotebook);
    return choices(inTab, newTab);
  }

  if (notebook && parsed?.kind === 'notebook') {
    const id = parsed.notebookId;
    const nbName = notebook.name || 'Untitled';
    const block = notebook.blocks.find((b) => b.id === parsed.blockId && b.type === 'dataTable');
    const blockName = `"${block?.name || block?.id}"`;
    const addThere = { do: 'addDataTableBlock', notebookId: id } as const;
    const edit = block && ({ do: 'editDataTableBlock', notebookId: id, blockId: block.id } as const);
    if (activeNotebook === id) {
      return edit ? choices({ text: `Apply to block ${blockName}`, action: edit }, { text: 'Add as new block', action: addThere }) : choices({ text: 'Add as block', action: addThere });
    }
    const elsewhere = edit
      ? { text: `Apply to block ${blockName} in notebook "${nbName}"`, action: edit }
      : { text: `Add as block in notebook "${nbName}"`, action: addThere };
    if (activeNotebook !== undefined) return choices({ text: 'Add as block in current notebook', action: { do: 'addDataTableBlock', notebookId: activeNotebook } }, elsewhere);
    if (!session && currentTab) return choices(currentTab, elsewhere);
    if (!session) return choices(elsewhere, newTab);
    return choices(elsewhere);
  }

  if (session) return activeNotebook !== undefined ? { kind: 'now', action: { do: 'addDataTableBlock', notebookId: activeNotebook } } : choices(newNotebook);
  if (currentTab) return choices(currentTab, newTab);
  if (activeNotebook !== undefined) return choices({ text: 'Add as block', action: { do: 'addDataTableBlock', notebookId: activeNotebook } }, newTab);
  return { kind: 'now', action: { do: 'newExplorer' } };
}
