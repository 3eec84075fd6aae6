// Resource references of answer code blocks, and where each kind of resource
// goes for each kind of active tab; proposed input blocks and where they go.
import { describe, expect, it } from 'vitest';
import { planCodeBlock, type ActiveTabInfo, type CodeLanguage } from '$lib/models/ai/apply-answer';
import { splitFenceInfo, tryFindResource, type Resource } from '$lib/models/ai/resource-reference';
import { planInputBlock, readInputBlockArgs } from '$lib/models/ai/input-block-proposal';
import { applyAnswerToText } from '$lib/models/ai/apply-merge';
import { planVisualizationTarget } from '$lib/models/ai/visualization-plan';
import type { QueryTabQuery } from '$lib/components/connections/queries-store';
import { connection } from '../workspace/fixtures';

const shop = connection('c-1', { name: 'Shop' });
const colon = connection('c-2', { name: 'a:b' });
const consoleTab = { id: 'tab-9', tabName: 'console_1' } as QueryTabQuery;
const ws = { connections: [shop, colon], consoles: [consoleTab], notebookExists: (id: string) => id === 'N1' };

type Expected = Record<string, unknown> | undefined;
const shape = (r: Resource | undefined): Expected => {
  if (!r) return undefined;
  const { conn, ...rest } = r as Resource & { conn?: { db: { connId: string } } };
  return conn ? { ...rest, conn: conn.db.connId } : rest;
};

describe('resource references', () => {
  it.each<[string, string, string | undefined, Expected]>([
    ['no reference', 'sql', undefined, undefined],
    ['a connection by name', 'sql', 'Shop', { kind: 'connection', conn: 'c-1' }],
    ['a connection by id with db_', 'sql', 'db_c-1', { kind: 'connection', conn: 'c-1' }],
    ['a name with a colon written doubled', 'sql', 'a::b', { kind: 'connection', conn: 'c-2' }],
    ['a connection and a console', 'sql', 'db_c-1:tab_tab-9', { kind: 'sqlConsole', tabId: 'tab-9', tabName: 'console_1', conn: 'c-1' }],
    ['a console alone', 'sql', 'tab_tab-9', { kind: 'sqlConsole', tabId: 'tab-9', tabName: 'console_1' }],
    ['a closed console', 'sql', 'tab_gone', undefined],
    ['a connection and a notebook block', 'sql', 'Shop:nb_N1:block_B2', { kind: 'notebookSqlBlock', notebookId: 'N1', blockId: 'B2', conn: 'c-1' }],
    ['a session database', 'sql', 'sessiondb_nb_N1', { kind: 'notebookSessionConn', notebookId: 'N1' }],
    ['a block on a session database', 'sql', 'sessiondb_N1:nb_N1:block_B2', { kind: 'notebookSessionConnSqlBlock', notebookId: 'N1', blockId: 'B2' }],
    ['null and a notebook block', 'sql', 'null:nb_N1:block_B2', { kind: 'notebookSqlBlock', notebookId: 'N1', blockId: 'B2' }],
    ['a notebook block alone', 'sql', 'nb_N1:block_B2', { kind: 'notebookSqlBlock', notebookId: 'N1', blockId: 'B2' }],
    ['an unknown notebook', 'sql', 'nb_N7:block_B2', undefined],
    ['names after the reference', 'sql', 'Shop {"resultName":"df","blockName":"Top"}', { kind: 'connection', conn: 'c-1', resultName: 'df', blockName: 'Top' }],
    ['names that are not JSON', 'sql', 'Shop {resultName', { kind: 'connection', conn: 'c-1' }],
    ['a python block', 'python', 'nb_N1:block_B3', { kind: 'notebookCodeBlock', notebookId: 'N1', blockId: 'B3' }],
    ['a markdown block', 'markdown', 'N1:block_B4', { kind: 'notebookRichTextBlock', notebookId: 'N1', blockId: 'B4' }],
    ['another language', 'rust', 'Shop', undefined]
  ])('%s', (_n, language, reference, expected) => {
    expect(shape(tryFindResource(language, reference, ws))).toEqual(expected);
  });

  it.each([
    ['sql:Shop', { language: 'sql', reference: 'Shop' }],
    ['  sql  ', { language: 'sql' }],
    ['sql:a::b', { language: 'sql', reference: 'a::b' }],
    ['sql:my\\_db', { language: 'sql', reference: 'my_db' }]
  ])('fence info %j', (info, expected) => {
    expect(splitFenceInfo(info)).toEqual(expected);
  });
});

const sqlConsole = (id: string, text = 'SELECT 1'): ActiveTabInfo => ({ type: 'sqlConsole', id, name: id, text });
const resources: Record<string, Resource | undefined> = {
  none: undefined,
  console: { kind: 'sqlConsole', tabId: 'tab-9', tabName: 'console_1', conn: shop },
  connection: { kind: 'connection', conn: shop },
  block: { kind: 'notebookSqlBlock', notebookId: 'N1', blockId: 'B2' },
  missingBlock: { kind: 'notebookCodeBlock', notebookId: 'N1', blockId: 'B9' },
  unnamed: { kind: 'notebookSessionConn', notebookId: 'N2' },
  lost: { kind: 'notebookCodeBlock', notebookId: 'N404', blockId: 'B1' }
};
const actives: Record<string, ActiveTabInfo> = {
  none: undefined,
  thatConsole: sqlConsole('tab-9'),
  otherConsole: sqlConsole('tab-1'),
  emptyConsole: sqlConsole('tab-1', '  '),
  thatNotebook: { type: 'notebook', id: 'N1' },
  otherNotebook: { type: 'notebook', id: 'N3' },
  explorer: { type: 'tableExplorer', id: 'x', name: 'orders' }
};

describe('applying a code block', () => {
  it.each<[string, string, CodeLanguage, string | string[]]>([
    ['console', 'thatConsole', 'sql', 'now console tab-9'],
    ['console', 'otherConsole', 'sql', ['Apply to current tab', 'Apply to tab "console_1"']],
    ['console', 'thatNotebook', 'sql', 'nothing'],
    ['connection', 'otherConsole', 'sql', ['Open in current tab', 'Open in new tab']],
    ['connection', 'emptyConsole', 'sql', 'now console tab-1 noAi'],
    ['connection', 'thatNotebook', 'sql', ['Add as block', 'Open in new tab']],
    ['connection', 'explorer', 'sql', ['Open in new tab']],
    ['connection', 'none', 'sql', 'now newConsole c-1'],
    ['none', 'emptyConsole', 'sql', 'now console tab-1 noAi'],
    ['none', 'none', 'sql', 'now newConsole'],
    ['none', 'thatNotebook', 'python', ['Add as block']],
    ['none', 'otherConsole', 'markdown', ['Open in new notebook']],
    ['block', 'none', 'sql', ['Apply in notebook "Sales"']],
    ['block', 'otherNotebook', 'sql', ['Add as block in current notebook', 'Apply in notebook "Sales"']],
    ['block', 'thatNotebook', 'sql', ['Apply to block "Top rows"', 'Add as block']],
    ['missingBlock', 'thatNotebook', 'python', ['Add as block']],
    ['missingBlock', 'otherNotebook', 'python', 'nothing'],
    ['missingBlock', 'explorer', 'python', ['Add as block in notebook "Sales"']],
    ['unnamed', 'none', 'sql', ['Add as block in notebook "Untitled"']],
    ['lost', 'none', 'python', 'error Apply failed: Could not load notebook']
  ])('%s with %s active (%s)', async (res, active, language, expected) => {
    const plan = await planCodeBlock(resources[res], language, {
      active: actives[active],
      consoleOpen: (id) => id === 'tab-9' || id === 'tab-1',
      loadNotebook: async (id) =>
        id === 'N1' ? { name: 'Sales', blocks: [{ id: 'B2', name: 'Top rows' }] } : id === 'N404' ? undefined : { blocks: [] }
    });
    const text =
      plan.kind === 'choices'
        ? plan.choices.map((c) => c.text)
        : plan.kind === 'now'
          ? ['now', plan.action.do, 'tabId' in plan.action ? plan.action.tabId : plan.action.do === 'newConsole' ? plan.action.connId : undefined,
             'noAi' in plan.action && plan.action.noAi ? 'noAi' : undefined].filter(Boolean).join(' ')
          : plan.kind === 'error'
            ? `error ${plan.message}`
            : 'nothing';
    expect(text).toEqual(expected);
  });
});

describe('a proposed input block', () => {
  it.each<[string, unknown, unknown]>([
    ['a date range without value has none', { type: 'dateRange', value: null }, { type: 'dateRange', value: { type: 'none', timezone: null } }],
    ['a quick option keeps its zone', { type: 'dateRange', value: { type: 'last_7_days', timezone: 'Europe/Berlin' } }, { type: 'dateRange', value: { type: 'last_7_days', timezone: 'Europe/Berlin' } }],
    ['a quick option without zone is in UTC', { type: 'dateRange', value: { type: 'today' } }, { type: 'dateRange', value: { type: 'today', timezone: 'Etc/UTC' } }],
    [
      'a custom range keeps its zone or none',
      { type: 'dateRange', value: { type: 'fixedCustomRange', from: { year: 2026, month: 1, day: 1, hour: 0, minute: 0, second: 0 }, to: { year: 2026, month: 2, day: 1, hour: 0, minute: 0, second: 0 } } },
      { type: 'dateRange', value: { type: 'fixedCustomRange', from: { year: 2026, month: 1, day: 1, hour: 0, minute: 0, second: 0 }, to: { year: 2026, month: 2, day: 1, hour: 0, minute: 0, second: 0 }, timezone: null } }
    ],
    ['a text without value is empty', { type: 'text', value: null }, { type: 'text', value: '' }],
    ['a toggle stays', { type: 'toggle', value: true }, { type: 'toggle', value: true }],
    ['a toggle still streaming has no input yet', { type: 'toggle' }, undefined],
    ['an unknown kind', { type: 'slider', value: 3 }, undefined],
    ['an unknown quick option', { type: 'dateRange', value: { type: 'next_week' } }, undefined]
  ])('%s', (_n, input, expected) => {
    expect(readInputBlockArgs({ input, blockName: 'Region', resultName: null }).proposal).toEqual(
      expected === undefined ? undefined : { input: expected, blockName: 'Region', resultName: undefined }
    );
  });

  const loadNotebook = async (id: string) =>
    id === 'N1'
      ? { name: 'Sales', blocks: [{ id: 'I1', name: 'Region', type: 'input' }, { id: 'S1', name: 'Top', type: 'sql' }] }
      : id === 'N2'
        ? { blocks: [] }
        : undefined;
  it.each<[string, string | undefined, string | undefined, string | string[]]>([
    ['no target, a notebook active', undefined, 'N3', 'now addInputBlock N3'],
    ['no target, no notebook active', undefined, undefined, ['Open in new notebook']],
    ['an unknown notebook counts as no target', 'nb_N404', undefined, ['Open in new notebook']],
    ['its block, that notebook active', 'nb_N1:block_I1', 'N1', ['Apply to block "Region"', 'Add as new block']],
    ['a block that is no input, that notebook active', 'nb_N1:block_S1', 'N1', ['Add as block']],
    ['its block, another notebook active', 'nb_N1:block_I1', 'N3', ['Add as block in current notebook', 'Apply to block "Region" in notebook "Sales"']],
    ['a notebook alone, another active', 'nb_N2', 'N3', ['Add as block in current notebook', 'Add as block in notebook "Untitled"']],
    ['its block, no notebook active', 'nb_N1:block_I1', undefined, ['Apply to block "Region" in notebook "Sales"']],
    ['a notebook alone, none active', 'nb_N1', undefined, ['Add as block in notebook "Sales"']]
  ])('%s', async (_n, ref, activeNotebookId, expected) => {
    const plan = await planInputBlock(ref, { activeNotebookId, loadNotebook });
    const text = plan.kind === 'choices' ? plan.choices.map((c) => c.text) : `now ${plan.action.do} ${'notebookId' in plan.action ? plan.action.notebookId : ''}`;
    expect(text).toEqual(expected);
  });
});

describe('where a proposed data table goes', () => {
  const loadNotebook = async (id: string) =>
    id === 'N1'
      ? { name: 'Sales', blocks: [{ id: 'D1', name: 'Orders', type: 'dataTable' }, { id: 'S1', name: 'Top', type: 'sql' }] }
      : id === 'N2'
        ? { blocks: [] }
        : undefined;
  const explorers = [{ id: 'T1', name: 'orders' }, { id: 'T2', name: 'items' }];
  type Active = 'N1' | 'N3' | 'T1' | 'T2' | 'console' | undefined;
  const activeOf = (a: Active) =>
    a === undefined ? undefined : a === 'console' ? { type: 'sqlConsole' as const, id: 'q', name: 'q', text: '' } : a.startsWith('N') ? { type: 'notebook' as const, id: a } : { type: 'tableExplorer' as const, id: a, name: explorers.find((t) => t.id === a)!.name };
  it.each<[string, string | undefined, boolean, Active, string | string[]]>([
    ['no target, session database, a notebook active', undefined, true, 'N3', 'now addDataTableBlock N3'],
    ['no target, session database, no notebook active', undefined, true, 'T1', ['Open in new notebook']],
    ['no target, an explorer active', undefined, false, 'T1', ['Open in current tab', 'Open in new tab']],
    ['no target, a notebook active', undefined, false, 'N3', ['Add as block', 'Open in new tab']],
    ['no target, a console active', undefined, false, 'console', 'now newExplorer'],
    ['its explorer tab active', 'tab_T1', false, 'T1', 'now explorer T1'],
    ['its explorer tab, another active', 'tab_T1', false, 'T2', ['Open in current tab', 'Open in tab "orders"']],
    ['its explorer tab, a notebook active', 'tab_T1', false, 'N3', ['Add as block', 'Open in tab "orders"']],
    ['its explorer tab, session database, a notebook active', 'tab_T1', true, 'N3', ['Add as block']],
    ['its explorer tab, session database, no notebook active', 'tab_T1', true, 'T1', ['Open in new notebook']],
    ['its explorer tab, a console active', 'tab_T1', false, 'console', ['Open in tab "orders"', 'Open in new tab']],
    ['a closed explorer tab counts as no target', 'tab_T9', false, undefined, 'now newExplorer'],
    ['its table block, that notebook active', 'nb_N1:block_D1', false, 'N1', ['Apply to block "Orders"', 'Add as new block']],
    ['a block that is no table block, that notebook active', 'nb_N1:block_S1', true, 'N1', ['Add as block']],
    ['its table block, another notebook active', 'nb_N1:block_D1', true, 'N3', ['Add as block in current notebook', 'Apply to block "Orders" in notebook "Sales"']],
    ['a notebook alone, another active', 'nb_N2', false, 'N3', ['Add as block in current notebook', 'Add as block in notebook "Untitled"']],
    ['its table block, an explorer active', 'nb_N1:block_D1', false, 'T1', ['Open in current tab', 'Apply to block "Orders" in notebook "Sales"']],
    ['a notebook alone, an explorer active, session database', 'nb_N1', true, 'T1', ['Add as block in notebook "Sales"']],
    ['its table block, a console active', 'nb_N1:block_D1', false, 'console', ['Apply to block "Orders" in notebook "Sales"', 'Open in new tab']],
    ['an unknown notebook counts as no target', 'nb_N404', true, undefined, ['Open in new notebook']]
  ])('%s', async (_n, resourceIdentifier, onSessionDb, active, expected) => {
    const plan = await planVisualizationTarget({ resourceIdentifier, onSessionDb }, { active: activeOf(active), explorers, loadNotebook });
    const text =
      plan.kind === 'choices'
        ? plan.choices.map((c) => c.text)
        : `now ${plan.action.do}${'notebookId' in plan.action ? ` ${plan.action.notebookId}` : 'tabId' in plan.action ? ` ${plan.action.tabId}` : ''}`;
    expect(text).toEqual(expected);
  });
});

describe('carrying an answer into a text', () => {
  it.each<[string, { current: string; textToApply: string; noAi?: boolean; withMessages?: boolean; merged?: string[]; fails?: string }, string[]]>([
    ['identical text changes nothing', { current: 'SELECT 1', textToApply: 'SELECT 1' }, []],
    ['equal after trimming replaces at once', { current: 'SELECT 1', textToApply: 'SELECT 1\n' }, ['replace SELECT 1\n']],
    ['noAi proposes the text as it stands', { current: 'a', textToApply: 'b', noAi: true, withMessages: true }, ['propose b']],
    ['without a conversation it is proposed as it stands', { current: 'a', textToApply: 'b', noAi: false }, ['propose b']],
    ['otherwise the merged text grows as it streams', { current: 'a', textToApply: 'b', noAi: false, withMessages: true, merged: ['a', 'a\nb'] }, ['merge a b', 'propose a', 'propose a\nb']],
    ['a failed merge gives its error', { current: 'a', textToApply: 'b', noAi: false, withMessages: true, fails: 'quota' }, ['merge a b', 'error quota']]
  ])('%s', async (_n, c, expected) => {
    const seen: string[] = [];
    const failure = await applyAnswerToText({
      language: 'sql',
      current: c.current,
      textToApply: c.textToApply,
      noAi: c.noAi,
      messages: c.withMessages ? [] : undefined,
      replace: (t) => void seen.push(`replace ${t}`),
      propose: (t) => void seen.push(`propose ${t}`),
      merge: async (req, onText) => {
        seen.push(`merge ${req.initialCode} ${req.textToApply}`);
        for (const m of c.merged ?? []) onText(m);
        return c.fails ? { message: c.fails } : undefined;
      }
    });
    if (failure) seen.push(`error ${failure.message}`);
    expect(seen).toEqual(expected);
  });
});
