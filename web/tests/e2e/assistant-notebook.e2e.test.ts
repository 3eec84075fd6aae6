import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { screenshot, useBuiltApp, useServiceStandIn } from './harness';
import { answerParts as answer } from '../support/service-stand-in';
import { documentsFake } from './notebook-store-fake';
import { shopOrdersFake, shopOrdersProposal } from './shop-orders-fake';
import { signedInAccount, signedInSetup } from './service-setup';

// A signed-in workspace "Sales" without connections, notebooks kept in the
// page as app.db would keep them, the web-service stand-in as the service.
const setup = (serviceUrl: string) => `${documentsFake}${signedInSetup(serviceUrl)}
  fake.handlers['select_internal'] = function (a) {
    if (a.connId !== 'app_db') return { columns: [], rows: [] };
    if (/FROM workspaces/.test(a.query)) return { columns: [], rows: [{ id: 'w1', name: 'Sales' }] };
    return documentsQuery(a.query, a.bindValues || []) || { columns: [], rows: [] };
  };
  fake.handlers['execute_batch'] = function () { return null; };
  fake.handlers['plugin:updater|check'] = function () { return null; };
  fake.handlers['plugin:path|resolve_resource'] = function (a) { return '/fake/' + a.path; };
  fake.handlers['python_lib_command'] = function (a) {
    var t = a.requestData.type;
    return t === 'CheckPythonPackageVersionCompatibility' ? true : t === 'ListSessionQueryResults' ? { query_results: [] } : null;
  };
  fake.handlers['run_python_script'] = function () { return ['[3, 11, 2]']; };
  fake.handlers['run_python_m_sync'] = function (a) {
    var names = a.commandArgs.slice(2);
    return { stdout: names.map(function (n) { return 'Name: ' + n + '\\nVersion: 99.0.0\\n---'; }).join('\\n').split('\\n'), stderr: [], exit_code: 0 };
  };
  fake.handlers['jupyter_start_kernel'] = function () { return null; };
  fake.handlers['jupyter_stop_kernel'] = function () { return null; };
  // Every user run raises a NameError, its traceback coloured as a kernel sends it.
  fake.handlers['jupyter_execute_code'] = function (a) {
    var ev = 'document_session:' + a.sessionId;
    var io = function (type, content) {
      fake.emitNative(ev, { Ok: { IoPub: { type: type, header: { msg_type: type }, parent_header: { msg_id: a.msgId }, content: content } } });
    };
    if (!/_veltrane_/.test(a.code)) {
      io('Error', { ename: 'NameError', evalue: "name 'y' is not defined", traceback: ['\\u001b[31mNameError\\u001b[0m: name &#39;y&#39; is not defined'] });
    }
    return { Shell: { type: 'Execute', parent_header: { msg_id: a.msgId }, content: { status: 'ok' } } };
  };
  fake.handlers['connect_in_memory'] = function () { return null; };
  fake.handlers['disconnect'] = function () { return null; };
  window.__docs = docs;
`;

// A PostgreSQL connection "Shop" in the workspace, its table "orders" of 120
// rows; every page query on it is kept in __selects.
const withShop = `${shopOrdersFake}
  var baseSelectInternal = fake.handlers['select_internal'];
  var selects = [];
  fake.handlers['connect'] = function () { return null; };
  fake.handlers['connect_with_password'] = function () { return null; };
  // Filter values are templates; these have nothing to render.
  var basePython = fake.handlers['python_lib_command'];
  fake.handlers['python_lib_command'] = function (a) {
    return a.requestData.type === 'CompileNormalJinjaTemplate' ? { rendered_template: a.requestData.template } : basePython(a);
  };
  fake.handlers['clear_result_cache'] = function () { return null; };
  fake.handlers['cancel_db_operation'] = function () { return null; };
  fake.handlers['select_internal'] = function (a) {
    var q = a.query;
    if (a.connId === 'app_db' && /FROM connections/.test(q)) return { columns: [], rows: [{ conn_id: 'pg1', name: 'Shop', type_: 'postgresql',
      extra_data: '{"host":"127.0.0.1","port":5432,"database":"shop","user":"ann","has_password":false}', workspace_id: 'w1' }] };
    if (a.connId !== 'pg1') return baseSelectInternal(a);
    return shopOrdersCatalog(q) || { columns: [], rows: [] };
  };
  fake.handlers['select'] = function (a) {
    selects.push({ connId: a.connId, query: a.query, bindValues: a.bindValues });
    var rows = [];
    for (var i = 1; i <= 40; i++) rows.push([String(i), a.bindValues[0] || 'EU']);
    fake.emitNative(a.operationId, { operation_id: a.operationId, total_rows: rows.length, rows_from: 0, rows_to: rows.length,
      columns: [{ name: 'id', type: 'int4', oid: 23, is_binary: false }, { name: 'region', type: 'text', oid: 25, is_binary: false }], rows: rows });
    return null;
  };
  window.__selects = selects;
`;

const app = useBuiltApp();
const service = useServiceStandIn(signedInAccount);

const bodies = (path: string) => service().requests.filter((r) => r.path === path).map((r) => JSON.parse(r.body));
const panelOf = (page: Page) => page.getByRole('complementary', { name: 'AI Chat' });

type StoredBlock = { type: string; nodeId: string; data: Record<string, unknown> };
/** The stored documents, as the fake app.db holds them. */
const storedDocs = (page: Page) =>
  page.evaluate(() =>
    Object.values((window as unknown as { __docs: Record<string, { id: string; document: string }> }).__docs).map((d) => ({
      id: d.id,
      ...(JSON.parse(d.document) as { layout: { cols: { nodeId: string; colStart: number; colEnd: number }[] }[]; blocks: Record<string, StoredBlock> })
    }))
  );

/** A new notebook with one Python block holding `code`, and the chat open. */
async function notebookWithPython(code: string): Promise<Page> {
  const page = await app.open(setup(service().url));
  await page.getByRole('button', { name: 'Sales' }).click();
  await page.getByRole('button', { name: 'New notebook' }).click();
  await page.getByRole('textbox', { name: 'Notebook title' }).waitFor();
  await page.keyboard.type('Q3');
  await page.keyboard.press('Enter');
  await page.getByRole('button', { name: 'Python', exact: true }).click();
  await page.waitForFunction(() => document.activeElement?.closest('.monaco-editor'));
  if (code) await page.keyboard.type(code);
  return page;
}

async function ask(page: Page, text: string, reply: [string, unknown][]) {
  service().answerStream = reply;
  const panel = panelOf(page);
  if (!(await panel.isVisible())) await page.keyboard.press('Control+l');
  await panel.getByRole('textbox', { name: 'Message' }).last().click();
  await page.keyboard.type(text);
  await page.keyboard.press('Control+Enter');
}

describe('the assistant in a notebook', () => {
  it('sends the notebook as context, merges a Python answer into its block, and adds a bare SQL answer as a new block', async () => {
    const page = await notebookWithPython('print(1)');
    await ask(page, 'Print two', answer('Hello from the stand-in.'));
    const panel = panelOf(page);
    await panel.getByText('Hello from the stand-in.').waitFor();
    const [first] = bodies('/api/ai/chat/v5');
    const nb = first.context.items.find((i: { type: string }) => i.type === 'notebook');
    expect(nb).toMatchObject({ type: 'notebook', title: 'Q3', environmentVariableNames: [] });
    expect(nb.blocks).toEqual([{ type: 'code', id: expect.any(String), blockName: 'code 1', content: 'print(1)' }]);
    expect(first.context.items.find((i: { type: string }) => i.type === 'db')).toMatchObject({ connectionName: 'Notebook session database', dbType: 'duckdb', isSessionDbForNotebookId: nb.id });

    await ask(page, 'Again', answer(`Try:\n\`\`\`python:nb_${nb.id}:block_${nb.blocks[0].id}\nprint(2)\n\`\`\`\n`));
    await panel.getByText('Try:').waitFor();
    // What the merge endpoint streams back is the block's new code.
    service().answerStream = answer('print(1)\nprint(2)');
    await panel.getByRole('button', { name: 'Apply' }).click();
    await page.getByRole('menuitem', { name: 'Apply to block "code 1"' }).click();
    await page.getByRole('button', { name: 'Accept' }).waitFor();
    await screenshot(page, 'assistant-notebook-diff');
    await page.getByRole('button', { name: 'Accept' }).click();
    const codeOf = async () => (await storedDocs(page))[0].blocks[nb.blocks[0].id]?.data.content;
    await expect.poll(codeOf).toBe('print(1)\nprint(2)');
    expect(bodies('/api/ai/apply/v1')[0]).toMatchObject({ language: 'python', initialCode: 'print(1)', textToApply: 'print(2)' });

    await ask(page, 'A query', answer('Query:\n```sql\nSELECT 42 AS answer\n```\n'));
    await panel.getByText('Query:').waitFor();
    await panel.getByRole('button', { name: 'Apply' }).last().click();
    expect(await page.getByRole('menuitem').allInnerTexts()).toEqual(['Add as block', 'Open in new tab']);
    await page.getByRole('menuitem', { name: 'Add as block' }).click();
    await expect
      .poll(async () => {
        const d = (await storedDocs(page))[0];
        return d.layout.map((r) => d.blocks[r.cols[0].nodeId]).map((b) => [b.type, (b.data.queryState as { query?: string } | undefined)?.query]);
      })
      .toEqual([['code', undefined], ['sql', 'SELECT 42 AS answer']]);
    await screenshot(page, 'assistant-notebook-added');
  });

  it('adds a proposed input block to the open notebook from its card, and a Markdown answer with no tab open to a new notebook', async () => {
    const page = await notebookWithPython('');
    const args = { resourceIdentifier: null, input: { type: 'toggle', value: true }, blockName: 'EU only', resultName: 'eu_only' };
    await ask(page, 'Add a toggle', answer('', [['9', { toolCallId: 't1', toolName: 'inputBlock', args }]]));
    const card = panelOf(page).getByRole('group', { name: 'Input block' });
    await card.getByText('eu_only = On').waitFor();
    await screenshot(page, 'assistant-input-card');
    await card.getByRole('button', { name: 'Apply' }).click();
    await page.getByRole('switch', { name: 'Value of eu_only' }).waitFor();
    await expect
      .poll(async () => {
        const d = (await storedDocs(page))[0];
        const row = d.layout[1]?.cols[0];
        const b = row && d.blocks[row.nodeId];
        return b && [b.type, b.data.blockName, b.data.resultName, b.data.input, row.colStart, row.colEnd];
      })
      .toEqual(['input', 'EU only', 'eu_only', { type: 'toggle', value: true }, 1, 7]);

    await page.getByRole('button', { name: 'Close tab' }).click();
    await expect.poll(() => page.getByRole('tab').count()).toBe(0);
    await ask(page, 'Some notes', answer('Notes:\n```markdown\n# Findings\n\nSales grew.\n```\n'));
    await panelOf(page).getByText('Notes:').waitFor();
    await panelOf(page).getByRole('button', { name: 'Apply' }).last().click();
    await page.getByRole('menuitem', { name: 'Open in new notebook' }).click();
    await page.getByRole('heading', { name: 'Findings' }).waitFor();
    await expect.poll(async () => (await storedDocs(page)).length).toBe(2);
  });

  it('proposes a merged Markdown answer for a text block, taken only when accepted', async () => {
    const page = await notebookWithPython('');
    await page.getByRole('button', { name: 'Text', exact: true }).click();
    await page.waitForFunction(() => document.activeElement?.closest('.rich-text-content'));
    await page.keyboard.type('Draft');
    await ask(page, 'Improve', answer('Noted.'));
    const panel = panelOf(page);
    await panel.getByText('Noted.').waitFor();
    const nb = bodies('/api/ai/chat/v5')[0].context.items.find((i: { type: string }) => i.type === 'notebook');
    const text = nb.blocks.find((b: { type: string }) => b.type === 'richText');
    expect(text.content).toBe('Draft');
    const names = JSON.stringify({ blockName: 'Findings' });
    await ask(page, 'Again', answer(`Better:\n\`\`\`markdown:nb_${nb.id}:block_${text.id} ${names}\n# Findings\n\`\`\`\n`));
    await panel.getByText('Better:').waitFor();
    service().answerStream = answer('# Findings\n\nDraft');
    await panel.getByRole('button', { name: 'Apply' }).last().click();
    await page.getByRole('menuitem', { name: `Apply to block "${text.blockName}"` }).click();
    // The proposal is a Markdown difference in a code editor: the current text beside the proposed one.
    const proposal = page.getByRole('group', { name: 'Proposed text' });
    await proposal.locator('.monaco-diff-editor').waitFor();
    await expect.poll(() => proposal.locator('.modified .view-lines').innerText()).toContain('Findings');
    expect(await proposal.locator('.original .view-lines').innerText()).toContain('Draft');
    await screenshot(page, 'assistant-notebook-text');
    expect(bodies('/api/ai/apply/v1')[0]).toMatchObject({ language: 'markdown', initialCode: 'Draft', textToApply: '# Findings' });
    await proposal.getByRole('button', { name: 'Accept' }).click();
    await page.getByRole('heading', { name: 'Findings' }).waitFor();
    await expect
      .poll(async () => {
        const b = (await storedDocs(page))[0].blocks[text.id].data;
        return [JSON.stringify(b.content).includes('"heading"'), b.blockName];
      })
      .toEqual([true, 'Findings']);
  });

  it('posts a failed run with "Fix with AI", the traceback as plain text, sent at once', async () => {
    const page = await notebookWithPython('print(y)');
    service().answerStream = answer('Use x.');
    await page.keyboard.press('Control+Enter');
    await page.getByRole('button', { name: /Fix with AI/ }).waitFor();
    await screenshot(page, 'assistant-notebook-fix');
    await page.getByRole('button', { name: /Fix with AI/ }).click();
    await panelOf(page).getByText('Use x.').waitFor();
    expect(bodies('/api/ai/chat/v5')[0].messages[0].content).toBe(
      "For the code present, we get this error:\n```\nNameError: name 'y' is not defined\n```\nHow can I resolve this? If you propose a fix, make it concise."
    );
  });

  it('generates Python for an empty block with Ctrl+K, shown as a diff to accept', async () => {
    const page = await notebookWithPython('');
    await page.keyboard.press('Control+k');
    const input = page.getByRole('group', { name: 'AI instructions' });
    await input.getByRole('button', { name: /Generate/ }).waitFor();
    expect(await input.getByText('No database in context').count()).toBe(0);
    service().answerStream = answer('import math\nprint(math.pi)');
    await page.keyboard.type('Print pi');
    await screenshot(page, 'assistant-notebook-inline');
    await page.keyboard.press('Control+Enter');
    await page.getByRole('button', { name: 'Accept' }).click();
    await expect.poll(async () => Object.values((await storedDocs(page))[0].blocks)[0].data.content).toBe('import math\nprint(math.pi)');
    const [body] = bodies('/api/ai/generate-code/v1');
    expect(body).toMatchObject({ language: 'python', code: '', messages: [{ role: 'user', content: 'Print pi' }] });
    const blockId = Object.keys((await storedDocs(page))[0].blocks)[0];
    expect(body.context.activeItem).toEqual({ type: 'notebook', id: expect.any(String), activeBlockId: blockId });
  });

  it('generates SQL for an empty block with Ctrl+K, its diff not covered by the empty block\'s hint', async () => {
    const page = await notebookWithPython('');
    await page.getByRole('button', { name: 'SQL', exact: true }).last().click();
    const block = page.getByRole('group', { name: 'SQL block sql 1' });
    await block.locator('.hint').waitFor();
    await page.waitForFunction(() => document.activeElement?.closest('.monaco-editor'));
    await page.keyboard.press('Control+k');
    await block.getByRole('group', { name: 'AI instructions' }).getByRole('button', { name: /Generate/ }).waitFor();
    service().answerStream = answer('SELECT 42 AS answer');
    await page.keyboard.type('The answer');
    await page.keyboard.press('Control+Enter');
    await block.getByRole('button', { name: 'Accept' }).waitFor();
    expect(await block.locator('.hint').count()).toBe(0);
    await block.getByRole('button', { name: 'Reject' }).click();
    await block.locator('.hint').waitFor();
  });

  it('takes the block and result names a SQL answer proposes for a block once its diff is accepted', async () => {
    const page = await notebookWithPython('');
    await page.getByRole('button', { name: 'SQL', exact: true }).last().click();
    await page.getByRole('group', { name: 'SQL block sql 1' }).waitFor();
    await ask(page, 'Hello', answer('Noted.'));
    const panel = panelOf(page);
    await panel.getByText('Noted.').waitFor();
    const nb = bodies('/api/ai/chat/v5')[0].context.items.find((i: { type: string }) => i.type === 'notebook');
    const sql = nb.blocks.find((b: { type: string }) => b.type === 'sql');
    const names = JSON.stringify({ resultName: 'top orders', blockName: 'Top orders' });
    await ask(page, 'Top orders', answer(`Here:\n\`\`\`sql:null:nb_${nb.id}:block_${sql.id} ${names}\nSELECT 1 AS n\n\`\`\`\n`));
    await panel.getByText('Here:').waitFor();
    service().answerStream = answer('SELECT 1 AS n');
    await panel.getByRole('button', { name: 'Apply' }).last().click();
    await page.getByRole('menuitem', { name: 'Apply to block "sql 1"' }).click();
    const block = page.getByRole('group', { name: 'SQL block sql 1' });
    await block.getByRole('button', { name: 'Accept' }).click();
    await page.getByRole('group', { name: 'SQL block Top orders' }).waitFor();
    await expect
      .poll(async () => {
        const b = (await storedDocs(page))[0].blocks[sql.id].data;
        return [b.blockName, b.resultName, (b.queryState as { query: string }).query];
      })
      .toEqual(['Top orders', 'top_orders', 'SELECT 1 AS n']);
  });

  it('adds a proposed table to the open notebook as a table block, then shows the next proposal in that block beside its definition', async () => {
    const page = await app.open(setup(service().url) + withShop);
    await page.getByRole('button', { name: 'Sales' }).click();
    await page.getByRole('button', { name: 'New notebook' }).click();
    await page.getByRole('textbox', { name: 'Notebook title' }).waitFor();
    await page.keyboard.type('Orders');
    await page.keyboard.press('Enter');
    const lastBind = () =>
      page.evaluate(() => (window as unknown as { __selects: { bindValues: string[] }[] }).__selects.at(-1)?.bindValues[0]);
    const panel = panelOf(page);

    await ask(page, 'EU orders', answer('', [['9', { toolCallId: 't1', toolName: 'visualization', args: shopOrdersProposal('EU', 'EU orders') }]]));
    await panel.getByText('Shop - orders').waitFor();
    await panel.getByRole('button', { name: 'Apply', exact: true }).last().click();
    expect(await page.getByRole('menuitem').allInnerTexts()).toEqual(['Add as block', 'Open in new tab']);
    await page.getByRole('menuitem', { name: 'Add as block' }).click();
    const block = page.getByRole('group', { name: 'Table & Chart block EU orders' });
    await expect.poll(lastBind).toBe('EU');
    await block.getByRole('cell', { name: 'EU' }).first().waitFor();
    expect(await block.getByRole('button', { name: 'Entity' }).innerText()).toContain('Shop - orders');
    await screenshot(page, 'assistant-notebook-table-added');

    const nb = bodies('/api/ai/chat/v5')[0].context.items.find((i: { type: string }) => i.type === 'notebook');
    const blockId = Object.values((await storedDocs(page))[0].blocks).find((b) => b.type === 'dataTable')!.nodeId;
    await ask(page, 'US instead', answer('', [['9', { toolCallId: 't2', toolName: 'visualization', args: shopOrdersProposal('US', 'US orders', `nb_${nb.id}:block_${blockId}`) }]]));
    await expect.poll(() => panel.getByRole('button', { name: 'Apply', exact: true }).count()).toBe(2);
    await panel.getByRole('button', { name: 'Apply', exact: true }).last().click();
    expect(await page.getByRole('menuitem').allInnerTexts()).toEqual(['Apply to block "EU orders"', 'Add as new block']);
    await page.getByRole('menuitem', { name: 'Apply to block "EU orders"' }).click();
    const proposal = block.getByRole('region', { name: 'Proposed change' });
    await expect.poll(() => proposal.getByRole('group', { name: 'Proposed' }).getByLabel('Filter value').inputValue()).toBe('US');
    expect(await proposal.getByRole('group', { name: 'Current' }).getByLabel('Filter value').inputValue()).toBe('EU');
    // Nothing changes before it is accepted.
    expect(await lastBind()).toBe('EU');
    await screenshot(page, 'assistant-notebook-table-proposal');
    await proposal.getByRole('button', { name: 'Accept' }).click();
    await expect.poll(lastBind).toBe('US');
    await page.getByRole('group', { name: 'Table & Chart block US orders' }).getByRole('cell', { name: 'US' }).first().waitFor();
    // Saved once the notebook's debounced save has run: still one block, renamed.
    await expect
      .poll(async () => {
        const blocks = (await storedDocs(page))[0].blocks;
        return [Object.keys(blocks), blocks[blockId].data.blockName, (blocks[blockId].data.dataTablePersistedState as { filters: { value: string }[] }).filters.map((f) => f.value)];
      }, { timeout: 5000 })
      .toEqual([[blockId], 'US orders', ['US']]);

    // The block's own inline input (Ctrl+K on the selected block) shows its answer as a proposal too.
    service().dataTableReply = shopOrdersProposal('APAC', 'APAC orders');
    const usBlock = page.getByRole('group', { name: 'Table & Chart block US orders' });
    await usBlock.getByText('Table & Chart', { exact: true }).click();
    await page.keyboard.press('Control+k');
    await usBlock.getByRole('textbox', { name: 'AI instructions' }).click();
    await page.keyboard.type('Only APAC');
    await page.keyboard.press('Control+Enter');
    const inline = usBlock.getByRole('region', { name: 'Proposed change' });
    await expect.poll(() => inline.getByRole('group', { name: 'Proposed' }).getByLabel('Filter value').inputValue()).toBe('APAC');
    const body = bodies('/api/ai/data-table/v1').at(-1);
    expect(body.messages).toEqual([{ role: 'user', content: 'Only APAC' }]);
    expect(body.context.activeItem).toEqual({ type: 'notebook', id: nb.id, activeBlockId: blockId });
    await screenshot(page, 'assistant-notebook-table-inline');
    // Hidden and shown again, the input keeps its text.
    await page.keyboard.press('Control+k');
    await usBlock.getByRole('textbox', { name: 'AI instructions' }).waitFor({ state: 'detached' });
    await usBlock.getByText('Table & Chart', { exact: true }).click();
    await page.keyboard.press('Control+k');
    await expect.poll(() => usBlock.getByRole('textbox', { name: 'AI instructions' }).innerText()).toBe('Only APAC');
    await inline.getByRole('button', { name: 'Accept' }).click();
    await expect.poll(lastBind).toBe('APAC');

    // A proposal that cannot be applied says why in the block's input, opened again when it was hidden.
    const apacBlock = page.getByRole('group', { name: 'Table & Chart block APAC orders' });
    await apacBlock.getByText('Table & Chart', { exact: true }).click();
    await page.keyboard.press('Control+k');
    await apacBlock.getByRole('group', { name: 'AI instructions' }).waitFor({ state: 'detached' });
    const broken = { ...shopOrdersProposal('x', null, `nb_${nb.id}:block_${blockId}`), filters: [{ columnName: 'nope', comparator: '=', value: 'x' }] };
    await ask(page, 'Broken', answer('', [['9', { toolCallId: 't3', toolName: 'visualization', args: broken }]]));
    await expect.poll(() => panel.getByRole('button', { name: 'Apply', exact: true }).count()).toBe(3);
    await panel.getByRole('button', { name: 'Apply', exact: true }).last().click();
    await page.getByRole('menuitem', { name: 'Apply to block "APAC orders"' }).click();
    await apacBlock.getByRole('region', { name: 'Proposed change' }).getByRole('button', { name: 'Accept' }).click();
    await apacBlock.getByRole('group', { name: 'AI instructions' }).getByRole('alert').getByText('Column nope not found', { exact: false }).waitFor();
    expect(await page.getByText('Apply failed.').count()).toBe(0);
    expect(await lastBind()).toBe('APAC');
  });
});
