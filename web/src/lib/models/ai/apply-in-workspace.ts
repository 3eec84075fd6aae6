// Carries an applied code block into the workspace: the edit events of the
// target tab, a new console, or the notebook feature's hooks.
import { get } from 'svelte/store';
import { showErrorModal } from '$lib/models/global-modals';
import { showToast } from '$lib/models/toasts';
import { err, ok, type Result } from '$lib/models/result';
import { crashReporter } from '$lib/models/crash-reporting';
import type { QueriesStore, QueryTabQuery, QueryTabTableExplorer } from '$lib/components/connections/queries-store';
import { sessionDbOnlyInNotebooks, type DataTableAiCompletion } from '$lib/models/views/data-table/table-comparison';
import { makeDataTableViewStateFromAiGeneration } from '$lib/models/views/data-table/data-table-from-ai';
import { dataTableViewLogic } from '$lib/models/views/data-table/data-table-logic';
import type { ConnectionData } from '$lib/components/connections/connections-store';
import { planCodeBlock, type ActiveTabInfo, type ApplyAction, type CodeLanguage, type NotebookSummary } from './apply-answer';
import type { ChatMessage } from './chat-message';
import { tryFindResource, type Resource } from './resource-reference';
import { planInputBlock, type InputBlockAction, type InputBlockProposal } from './input-block-proposal';
import { planVisualizationTarget, type VisualizationAction } from './visualization-plan';
import { errorText } from '$lib/models/helpers';

/** The "applyAiEdit" event of a SQL console tab. */
export interface ConsoleAiEdit {
  textToApply: string;
  messages: ChatMessage[];
  noAi: boolean;
  conn?: { connId: string };
  applyMessageIndex: number;
}

/** The "applyAiEdit" event of a notebook tab, for one of its blocks. */
export type NotebookAiEdit = {
  blockId: string;
  textToApply: string;
  messages: ChatMessage[];
  noAi: boolean;
  blockName?: string;
  applyMessageIndex: number;
} & (
  | { type: 'notebookSql'; conn?: { connId: string; isSessionDb: boolean }; resultName?: string }
  | { type: 'notebookCode' }
  | { type: 'notebookRichText' }
);

/** What the notebook feature offers for applying answers; it registers itself at start-up. */
export interface NotebookApplyHooks {
  exists(id: string): boolean;
  load(id: string, ws?: ApplyWorkspace): Promise<NotebookSummary | undefined>;
  applyToBlock(
    args: { notebookId: string; blockId: string; text: string; language: CodeLanguage; resource?: Resource; messages: ChatMessage[]; applyMessageIndex: number },
    ws: ApplyWorkspace
  ): Promise<void>;
  addAsNotebookBlock(args: { notebookId: string; text: string; language: CodeLanguage; resource?: Resource }, ws: ApplyWorkspace): Promise<void>;
  newNotebook(args: { text: string; language: CodeLanguage; resource?: Resource }, ws: ApplyWorkspace): Promise<void>;
  /** Adds the proposed input block at the end of the notebook, or of a new one without `notebookId`. */
  addInputBlock(args: { notebookId?: string; proposal: InputBlockProposal }, ws: ApplyWorkspace): Promise<void>;
  editInputBlock(args: { notebookId: string; blockId: string; proposal: InputBlockProposal }, ws: ApplyWorkspace): Promise<void>;
  /** Adds a table block taking the proposed data table at the end of the notebook, or of a new one without `notebookId`. */
  addDataTableBlock(args: { notebookId?: string; proposal: DataTableAiCompletion }, ws: ApplyWorkspace): Promise<void>;
  /** Shows the proposed data table in a table block, beside its definition. */
  editDataTableBlock(args: { notebookId: string; blockId: string; proposal: DataTableAiCompletion }, ws: ApplyWorkspace): Promise<void>;
}

export const notebookApplyHooks: { current?: NotebookApplyHooks } = {};

export interface ApplyWorkspace {
  queries: QueriesStore;
  connections(): ConnectionData[];
}

const consolesOf = (q: QueriesStore) => q.value.tabs.filter((t): t is QueryTabQuery => t.type === 'query');

function activeInfo(q: QueriesStore): ActiveTabInfo {
  const tab = get(q.activeTab);
  if (!tab) return undefined;
  if (tab.type === 'query') return { type: 'sqlConsole', id: tab.id, name: tab.tabName, text: tab.state.persisted.value.query };
  if (tab.type === 'table-explorer') return { type: 'tableExplorer', id: tab.id, name: tab.tabName };
  return { type: 'notebook', id: (tab as { documentId: string }).documentId };
}

export interface CodeBlockApply {
  language: string;
  reference?: string;
  code: string;
}

export function resourceOf(block: Pick<CodeBlockApply, 'language' | 'reference'>, ws: ApplyWorkspace): Resource | undefined {
  return tryFindResource(block.language, block.reference, {
    connections: ws.connections(),
    consoles: consolesOf(ws.queries),
    notebookExists: (id) => notebookApplyHooks.current?.exists(id) ?? false
  });
}

/** Whether a block can be applied at all: a known resource, or one of the three languages. */
export function canApply(block: CodeBlockApply, ws: ApplyWorkspace): boolean {
  return !!resourceOf(block, ws) || ['sql', 'python', 'markdown'].includes(block.language.toLowerCase());
}

/** A place an answer can go, offered when its target is not clear. */
export interface ApplyMenuChoice {
  text: string;
  run: () => void;
}

/**
 * Applies a code block of an answer: at once when its target is clear (no
 * choices), otherwise the choices to offer. Fails with a text.
 */
export async function applyCodeBlock(
  block: CodeBlockApply,
  ws: ApplyWorkspace,
  conversation: { messages: ChatMessage[]; applyMessageIndex: number }
): Promise<Result<ApplyMenuChoice[] | undefined, string>> {
  const resource = resourceOf(block, ws);
  const lang = block.language.toLowerCase();
  const language: CodeLanguage = lang === 'python' || lang === 'markdown' ? lang : 'sql';
  const hooks = notebookApplyHooks.current;
  const plan = await planCodeBlock(resource, language, {
    active: activeInfo(ws.queries),
    consoleOpen: (id) => consolesOf(ws.queries).some((t) => t.id === id),
    loadNotebook: async (id) => (hooks ? hooks.load(id, ws) : undefined)
  });
  const args = { text: block.code, language, resource, ...conversation };
  if (plan.kind === 'error') return err(plan.message);
  if (plan.kind === 'now') await carryOut(plan.action, args, ws);
  if (plan.kind !== 'choices') return ok(undefined);
  return ok(plan.choices.map((c) => ({ text: c.text, run: () => void carryOut(c.action, args, ws) })));
}

/** Runs one action, looking its target up again now. */
async function carryOut(
  action: ApplyAction,
  args: { text: string; language: CodeLanguage; resource?: Resource; messages: ChatMessage[]; applyMessageIndex: number },
  ws: ApplyWorkspace
): Promise<void> {
  const hooks = notebookApplyHooks.current;
  switch (action.do) {
    case 'console': {
      const tab = consolesOf(ws.queries).find((t) => t.id === action.tabId);
      if (!tab) {
        showToast('error', 'Apply failed.', { description: 'Tab not found' });
        return;
      }
      ws.queries.selectTab(tab.id);
      const edit: ConsoleAiEdit = {
        textToApply: args.text,
        messages: args.messages,
        noAi: action.noAi,
        conn: action.connId ? { connId: action.connId } : undefined,
        applyMessageIndex: args.applyMessageIndex
      };
      // The tab's screen may be mounting now; it listens once it is shown.
      setTimeout(() => tab.emitter.emit("applyAiEdit", edit), 0);
      return;
    }
    case 'newConsole': {
      const conn = action.connId ? ws.connections().find((c) => c.db.connId === action.connId) : undefined;
      ws.queries.addTab(conn, { query: args.text });
      return;
    }
    case 'notebookBlock':
      if (!hooks) return showErrorModal('Apply failed: Could not load notebook');
      return hooks.applyToBlock({ notebookId: action.notebookId, blockId: action.blockId, ...args }, ws);
    case 'addBlock':
      if (!hooks) return showErrorModal('Apply failed: Could not load notebook');
      return hooks.addAsNotebookBlock({ notebookId: action.notebookId, text: args.text, language: args.language, resource: args.resource }, ws);
    case 'newNotebook':
      if (!hooks) return showErrorModal('Notebooks are not available in this build.');
      return hooks.newNotebook({ text: args.text, language: args.language, resource: args.resource }, ws);
  }
}

/** The "visualization" tool's arguments in the form the service finally sends. */
export type VisualizationArgs = DataTableAiCompletion & { resourceIdentifier?: string | null };

/** Opens the proposed table in a new explorer tab, its state built from the proposal and named after the entity. */
export async function openProposalInNewTab(args: DataTableAiCompletion, ws: ApplyWorkspace) {
  const failed = (description: string) => void showToast('error', 'Apply failed.', { description });
  try {
    const made = await makeDataTableViewStateFromAiGeneration(dataTableViewLogic, args, {
      connections: ws.connections(),
      getSessionDb: async () => err({ code: 'other', message: sessionDbOnlyInNotebooks })
    });
    if (!made.ok) return failed(made.error.message);
    ws.queries.addTabForTableWithState(made.data, args.entityMeta.entity);
  } catch (e) {
    failed(errorText(e));
  }
}

/**
 * Where a proposed data table goes: a table-explorer tab or a notebook's
 * table block shows it beside its current definition; a new block or tab
 * takes it as it stands.
 */
export async function applyDataTableBlock(ws: ApplyWorkspace, args: VisualizationArgs): Promise<ApplyMenuChoice[] | undefined> {
  const hooks = notebookApplyHooks.current;
  const explorers = ws.queries.value.tabs.filter((t): t is QueryTabTableExplorer => t.type === 'table-explorer');
  const plan = await planVisualizationTarget(
    { resourceIdentifier: args.resourceIdentifier, onSessionDb: args.connectionId?.startsWith('sessiondb_') ?? false },
    {
      active: activeInfo(ws.queries),
      explorers: explorers.map((t) => ({ id: t.id, name: t.tabName })),
      loadNotebook: async (id) => (hooks?.exists(id) ? hooks.load(id, ws) : undefined)
    }
  );
  const emitTo = (id: string) => {
    const tab = ws.queries.value.tabs.find((t) => t.id === id);
    if (!tab) return void showToast('error', 'Apply failed.', { description: 'Tab not found' });
    if (tab.type !== 'table-explorer') return void showToast('error', 'Apply failed.', { description: 'Tab is not a data table tab' });
    ws.queries.selectTab(id);
    setTimeout(() => tab.emitter.emit('applyAiEdit', args), 0);
  };
  const run = (a: VisualizationAction) => () => {
    if (a.do === 'explorer') return emitTo(a.tabId);
    if (a.do === 'newExplorer') {
      if (args.connectionId?.startsWith('sessiondb_')) {
        crashReporter.captureMessage(sessionDbOnlyInNotebooks);
        return void showToast('error', 'Apply failed.', { description: sessionDbOnlyInNotebooks });
      }
      return void openProposalInNewTab(args, ws);
    }
    if (!hooks) return void showErrorModal('Notebooks are not available in this build.');
    if (a.do === 'addDataTableBlock') return void hooks.addDataTableBlock({ notebookId: a.notebookId, proposal: args }, ws);
    return void hooks.editDataTableBlock({ notebookId: a.notebookId, blockId: a.blockId, proposal: args }, ws);
  };
  if (plan.kind === 'now') return void run(plan.action)();
  return plan.choices.map((c) => ({ text: c.text, run: run(c.action) }));
}

/** Carries a proposed input block where it goes at once, or gives the choices that carry it out when picked. */
export async function applyInputBlock(
  ws: ApplyWorkspace,
  args: { resourceIdentifier?: string; proposal: InputBlockProposal }
): Promise<ApplyMenuChoice[] | undefined> {
  const { resourceIdentifier, proposal } = args;
  const hooks = notebookApplyHooks.current;
  if (!hooks) return void showErrorModal('Notebooks are not available in this build.');
  const active = activeInfo(ws.queries);
  const plan = await planInputBlock(resourceIdentifier, {
    activeNotebookId: active?.type === 'notebook' ? active.id : undefined,
    loadNotebook: (id) => (hooks.exists(id) ? hooks.load(id, ws) : Promise.resolve(undefined))
  });
  const run = (a: InputBlockAction) => () =>
    a.do === 'editInputBlock'
      ? hooks.editInputBlock({ notebookId: a.notebookId, blockId: a.blockId, proposal }, ws)
      : hooks.addInputBlock({ notebookId: a.do === 'addInputBlock' ? a.notebookId : undefined, proposal }, ws);
  if (plan.kind === 'now') return void (await run(plan.action)());
  return plan.choices.map((c) => ({ text: c.text, run: () => void run(c.action)() }));
}
