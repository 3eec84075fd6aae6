import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { screenshot, useBuiltApp, useServiceStandIn } from './harness';
import { answerParts as answer } from '../support/service-stand-in';
import { signedInAccount, signedInSetup } from './service-setup';

// A signed-in workspace with one PostgreSQL connection "Shop" (one table
// "orders"), the web-service stand-in set as the service.
const setup = (serviceUrl: string) => `${signedInSetup(serviceUrl)}
  fake.handlers['plugin:updater|check'] = function () { return null; };
  fake.handlers['connect'] = function () { return null; };
  fake.handlers['select_internal'] = function (a) {
    if (a.connId === 'app_db') {
      if (/FROM workspaces/.test(a.query)) return { columns: [], rows: [{ id: 'w1', name: 'Analytics' }] };
      if (/FROM connections/.test(a.query)) return { columns: [], rows: [{ conn_id: 'pg1', name: 'Shop', type_: 'postgresql',
        extra_data: '{"host":"127.0.0.1","port":5432,"database":"shop","user":"ann","has_password":false}', workspace_id: 'w1' }] };
      return { columns: [], rows: [] };
    }
    if (/table_name AS table_name/.test(a.query)) {
      return { columns: [], rows: [
        { catalog_name: '', schema_name: 'public', table_name: 'orders', column_name: 'id', data_type: 'integer', is_nullable: 'NO' },
        { catalog_name: '', schema_name: 'public', table_name: 'orders', column_name: 'total', data_type: 'numeric', is_nullable: 'YES' }
      ] };
    }
    if (/information_schema/.test(a.query)) {
      var r = function (s, e, t, c, d, n) { return { catalog_name: '', schema_name: s, entity_name: e, entity_type: t, column_name: c, data_type: d, is_nullable: n }; };
      return { columns: [], rows: [r('public', null, null, null, null, null), r('public', 'orders', 'table', null, null, null),
        r('public', 'orders', null, 'id', 'integer', 'NO'), r('public', 'orders', null, 'total', 'numeric', 'YES')] };
    }
    return { columns: [], rows: [] };
  };
  fake.handlers['select'] = function () { throw 'relation "nope" does not exist'; };
  // While __holdRequestData is set, the machine id (the last piece of a chat
  // request's data) is answered only by __releaseRequestData.
  var held = [];
  window.__releaseRequestData = function () { held.splice(0).forEach(function (f) { f('machine-e2e'); }); };
  fake.handlers['get_machine_uid'] = function () {
    return window.__holdRequestData ? new Promise(function (r) { held.push(r); }) : 'machine-e2e';
  };
  fake.handlers['get_sql_completion_info'] = function () {
    return { identifiers: [], suggest_entities_for_identifier: null, preferred_suggestion: 'ColumnsForSelect' };
  };
`;

const app = useBuiltApp();
const service = useServiceStandIn(signedInAccount);

async function openConsoleWithChat(): Promise<Page> {
  const page = await app.open(setup(service().url));
  await page.getByRole('button', { name: 'Analytics' }).click();
  await page.getByRole('button', { name: 'orders' }).waitFor();
  await page.keyboard.press('Control+t');
  await page.waitForFunction(() => document.activeElement?.closest('.monaco-editor'));
  await page.keyboard.press('Control+l');
  await page.getByRole('complementary', { name: 'AI Chat' }).waitFor();
  return page;
}

const chatRequests = () => service().requests.filter((r) => r.path === '/api/ai/chat/v5').map((r) => JSON.parse(r.body));
const messageBox = (page: Page) => page.getByRole('complementary', { name: 'AI Chat' }).getByRole('textbox', { name: 'Message' }).last();

/** Sends a question with Ctrl+Enter and waits for the stand-in's answer. */
async function ask(page: Page, question: string, reply: string) {
  service().answerStream = answer(reply);
  await messageBox(page).click();
  await page.keyboard.type(question);
  await page.keyboard.press('Control+Enter');
  await page.getByRole('complementary', { name: 'AI Chat' }).getByText(reply).waitFor();
}

/** A console holding "SELECT 1" and a chat answer whose block is aimed at that console. */
async function answerAimedAtConsole() {
  const page = await openConsoleWithChat();
  service().answerStream = answer('Hello from the stand-in.');
  await page.locator('.monaco-editor').first().click();
  await page.keyboard.type('SELECT 1');
  await messageBox(page).click();
  await page.keyboard.type('Add the total');
  await page.keyboard.press('Control+Enter');
  const panel = page.getByRole('complementary', { name: 'AI Chat' });
  await panel.getByText('Hello from the stand-in.').waitFor();
  const consoleId = chatRequests()[0].context.items.find((i: { type: string }) => i.type === 'sqlConsole').id;
  service().answerStream = answer('Try:\n```sql:Shop:tab_' + consoleId + '\nSELECT total\n```\n');
  await messageBox(page).click();
  await page.keyboard.type('Again');
  await page.keyboard.press('Control+Enter');
  await panel.getByText('Try:').waitFor();
  return { page, panel };
}

describe('the assistant chat', () => {
  it('streams an answer with a SQL fence and applies it into the empty console', async () => {
    const page = await openConsoleWithChat();
    service().answerStream = answer('Here you go:\n\n```sql:Shop\nSELECT id, total\nFROM orders\n```\nDone.');
    await messageBox(page).click();
    await page.keyboard.type('Show the orders');
    await page.keyboard.press('Control+Enter');
    const panel = page.getByRole('complementary', { name: 'AI Chat' });
    await panel.getByText('Done.').waitFor();
    await panel.locator('.code-block').getByText('Shop').waitFor();
    await screenshot(page, 'assistant-answer');

    const [body] = chatRequests();
    expect(body.messages).toEqual([{ role: 'user', content: 'Show the orders', parts: [{ type: 'text', text: 'Show the orders' }] }]);
    expect(body.machineId).toBe('machine-e2e');
    expect(body).not.toHaveProperty('openAiApiKey');
    expect(body.context.items[0]).toMatchObject({ type: 'db', connectionName: 'Shop', dbType: 'postgresql' });
    expect(body.context.items[0].items[0]).toMatchObject({ identifier: 'orders', columns: [{ name: 'id' }, { name: 'total', isNullable: true }] });
    // A sent message keeps its own copy of the context, no longer marked current.
    expect(body.context.items.map((i: { type: string }) => i.type)).toEqual(['db', 'sqlConsole']);
    expect(body.context).not.toHaveProperty('activeItem');
    expect(service().requests.find((r) => r.path === '/api/ai/chat/v5')?.headers.authorization).toBe('Bearer token-e2e');

    const hint = page.locator('.editor-area .hint');
    expect(await hint.innerText()).toBe('Enter a query or generate with AI');
    await panel.getByRole('button', { name: 'Apply' }).click();
    // The console was empty: the block is proposed as it stands, without the service; the empty editor's hint gives way to it.
    await page.getByRole('button', { name: 'Accept' }).waitFor();
    expect(await hint.count()).toBe(0);
    await page.getByRole('button', { name: 'Accept' }).click();
    await expect
      .poll(() => page.locator('.monaco-editor .view-lines').first().innerText().then((t) => t.replace(/\u00a0/g, ' ')))
      .toContain('FROM orders');
    expect(service().requests.some((r) => r.path === '/api/ai/apply/v1')).toBe(false);
    await screenshot(page, 'assistant-applied');
  });

  it('merges a block aimed at the open console through the service and proposes the result', async () => {
    const { page, panel } = await answerAimedAtConsole();
    // What the merge endpoint streams back is the editor's new text.
    service().answerStream = answer('SELECT 1, total\nFROM orders');
    await panel.getByRole('button', { name: 'Apply' }).click();
    await page.getByRole('button', { name: 'Accept' }).click();
    await expect
      .poll(() => page.locator('.monaco-editor .view-lines').first().innerText().then((t) => t.replace(/\u00a0/g, ' ')))
      .toContain('SELECT 1, total');
    const merge = JSON.parse(service().requests.find((r) => r.path === '/api/ai/apply/v1')!.body);
    expect(merge).toMatchObject({ prompt: '', language: 'sql', initialCode: 'SELECT 1', textToApply: 'SELECT total', applyMessageIndex: 3, machineId: 'machine-e2e' });
    expect(merge.messages.map((m: { role: string }) => m.role)).toEqual(['user', 'assistant', 'user', 'assistant']);

    // The accepted proposal is one undoable edit: one undo gives back the text from before it.
    await page.locator('.monaco-editor').first().click();
    await page.keyboard.press('Control+z');
    const editorText = () => page.locator('.monaco-editor .view-lines').first().innerText().then((t) => t.replace(/\u00a0/g, ' '));
    await expect.poll(editorText).toBe('SELECT 1');
    await page.keyboard.press('Control+Shift+z');
    await expect.poll(editorText).toBe('SELECT 1, total\nFROM orders');
  });

  // The proposal must never become the console's text unless accepted.
  it.each([
    ['after it has streamed in full', undefined, 'Reject'],
    ['while it still streams', 2, 'Cancel']
  ])('runs the kept text after a merged proposal is rejected %s', async (_when, holdAfter, button) => {
    const { page, panel } = await answerAimedAtConsole();

    service().answerStream = answer('SELECT 1, total\nFROM orders\nWHERE total > 10');
    service().answerHoldAfter = holdAfter;
    await panel.getByRole('button', { name: 'Apply' }).click();
    const editorText = () => page.locator('.monaco-editor .view-lines').first().innerText().then((t) => t.replace(/\u00a0/g, ' '));
    if (holdAfter !== undefined) await page.getByRole('button', { name: 'Loading...' }).waitFor();
    else await page.getByRole('button', { name: 'Accept' }).waitFor();
    const proposed = () => page.locator('.monaco-diff-editor .editor.modified .view-lines:not(.line-delete)').innerText().then((t) => t.replace(/\u00a0/g, ' '));
    await expect.poll(proposed).toContain('SELECT 1, t');
    await page.getByRole('button', { name: button, exact: true }).click();
    service().releaseAnswer();
    service().answerHoldAfter = undefined;
    // Later pieces of a stopped merge open no diff again.
    await expect.poll(() => page.locator('.diff-buttons').count()).toBe(0);
    await page.waitForTimeout(300);
    expect(await page.locator('.diff-buttons').count()).toBe(0);
    expect(await editorText()).toBe('SELECT 1');

    await page.locator('.monaco-editor').first().click();
    await page.keyboard.press('Control+Enter');
    const selects = () =>
      page.evaluate(() =>
        (window as unknown as { __VELTRANE__: { calls: { kind: string; name: string; args: { query: string } }[] } }).__VELTRANE__.calls
          .filter((c) => c.kind === 'invoke' && c.name === 'select')
          .map((c) => c.args.query)
      );
    await expect.poll(selects).toEqual(['SELECT 1']);
  });

  it('posts a failed query with "Fix with AI" and sends it at once', async () => {
    const page = await openConsoleWithChat();
    service().answerStream = answer('Use an existing table.');
    await page.locator('.monaco-editor').first().click();
    await page.keyboard.type('SELECT * FROM nope');
    await page.keyboard.press('Escape');
    await page.keyboard.press('Control+Enter');
    await page.getByRole('button', { name: 'Fix with AI' }).click();
    const panel = page.getByRole('complementary', { name: 'AI Chat' });
    await panel.getByText('Use an existing table.').waitFor();
    const [body] = chatRequests();
    expect(body.messages[0].content).toBe(
      'For the query present, we get this error:\n```\nrelation "nope" does not exist\n```\nHow can I resolve this? If you propose a fix, make it concise.'
    );
  });

  it('adds a table chosen from the "@" popup to the context and reads it as its description', async () => {
    const page = await openConsoleWithChat();
    service().answerStream = answer('Hello from the stand-in.');
    await messageBox(page).click();
    await page.keyboard.type('Sum of @ord');
    const popup = page.locator('.mention-popup');
    await popup.getByRole('option', { name: /orders/ }).waitFor();
    await screenshot(page, 'assistant-mention');
    await page.keyboard.press('Enter');
    await page.keyboard.type('please');
    const panel = page.getByRole('complementary', { name: 'AI Chat' });
    await panel.locator('.composer .chip', { hasText: 'Table - Shop' }).waitFor();
    await page.keyboard.press('Control+Enter');
    await panel.getByText('Hello from the stand-in.').waitFor();
    const [body] = chatRequests();
    expect(body.messages[0].content).toBe('Sum of orders (a table/view of schema `public` of database `Shop`) please');
    expect(body.context.items[0].items.map((t: { identifier: string }) => t.identifier)).toEqual(['orders']);
  });

  it('puts a mention typed while editing a sent message into that message, not the input below, and sends the edit with it', async () => {
    const page = await openConsoleWithChat();
    const panel = page.getByRole('complementary', { name: 'AI Chat' });
    await ask(page, 'Count the rows', 'Hello from the stand-in.');
    const composerChips = () => panel.locator('.composer .chip').allInnerTexts();
    const before = await composerChips();

    await panel.locator('.user-read').first().click();
    const edit = panel.getByRole('textbox', { name: 'Edit message' });
    await edit.click();
    await page.keyboard.press('End');
    await page.keyboard.type(' of @ord');
    await page.locator('.mention-popup').getByRole('option', { name: /orders/ }).waitFor();
    await page.keyboard.press('Enter');
    await panel.locator('.user-msg.editing .chip', { hasText: 'Table - Shop' }).waitFor();
    expect(await composerChips()).toEqual(before);
    await page.keyboard.press('Control+Enter');
    await expect.poll(() => chatRequests().length).toBe(2);
    const edited = chatRequests()[1];
    expect(edited.messages.map((m: { content: string }) => m.content)).toEqual([
      'Count the rows of orders (a table/view of schema `public` of database `Shop`)'
    ]);
    expect(edited.context.items.flatMap((i: { items?: { identifier: string }[] }) => (i.items ?? []).map((t) => t.identifier))).toContain('orders');
    expect(await composerChips()).toEqual(before);
  });

  it('shows a hostile answer as inert text: no script runs and only https links leave, through the shell', async () => {
    const page = await openConsoleWithChat();
    service().answerStream = answer(
      'Look <img src=x onerror="window.__hit=1"> <script>window.__hit=2</script>' +
        ' [run](javascript:window.__hit=3) <a href="javascript:window.__hit=4">raw</a>' +
        ' <iframe src="javascript:window.__hit=5"></iframe> [docs](https://example.org/guide) end.'
    );
    await messageBox(page).click();
    await page.keyboard.type('hi');
    await page.keyboard.press('Control+Enter');
    const panel = page.getByRole('complementary', { name: 'AI Chat' });
    await panel.getByText('end.').waitFor();
    const answerHtml = await panel.locator('.answer-text').innerHTML();
    expect(answerHtml).not.toMatch(/<script|<img|<iframe|onerror|javascript:/i);
    await panel.getByText('run', { exact: true }).click();
    await panel.getByText('raw', { exact: true }).click();
    await panel.getByRole('link', { name: 'docs' }).click();
    await page.waitForTimeout(200);
    expect(await page.evaluate(() => (window as unknown as { __hit?: number }).__hit)).toBeUndefined();
    const opened = await page.evaluate(() =>
      (window as unknown as { __VELTRANE__: { calls: { name: string; args?: { path?: string } }[] } }).__VELTRANE__.calls
        .filter((c) => c.name === 'plugin:shell|open')
        .map((c) => c.args?.path)
    );
    expect(opened).toEqual(['https://example.org/guide']);
    expect(page.url()).toMatch(/^http:\/\/127\.0\.0\.1:\d+\//);
    await screenshot(page, 'assistant-hostile');
  });

  // The phase a request is held in, and how it is held and let go.
  const phases = [
    {
      phase: 'while its data are built',
      hold: (page: Page) => page.evaluate(() => void ((window as unknown as { __holdRequestData: boolean }).__holdRequestData = true)),
      release: (page: Page) => page.evaluate(() => (window as unknown as { __releaseRequestData(): void }).__releaseRequestData()),
      shown: undefined
    },
    { phase: 'once sent, before any answer', hold: async () => void (service().answerHoldAfter = 0), release: async () => service().releaseAnswer(), shown: undefined },
    { phase: 'while the answer streams', hold: async () => void (service().answerHoldAfter = 2), release: async () => service().releaseAnswer(), shown: 'First half' }
  ];

  it.each(phases)('keeps the conversation through hiding and showing the panel, and Stop ends the request $phase', async ({ hold, release, shown }) => {
    const page = await openConsoleWithChat();
    const panel = page.getByRole('complementary', { name: 'AI Chat' });
    service().answerStream = answer('First half', [['0', ' and the rest.']]);
    await hold(page);
    await messageBox(page).click();
    await page.keyboard.type('Tell me about orders');
    await page.keyboard.press('Control+Enter');
    await panel.getByRole('button', { name: 'Stop' }).waitFor();
    if (shown) await panel.getByText(shown).waitFor();

    await page.locator('.monaco-editor').first().click();
    await page.keyboard.press('Control+l');
    await panel.waitFor({ state: 'hidden' });
    await page.locator('.monaco-editor').first().click();
    await page.keyboard.press('Control+l');
    await panel.getByText('Tell me about orders').waitFor();
    await panel.getByRole('button', { name: 'Stop' }).click();
    await panel.getByRole('button', { name: 'Submit' }).waitFor();
    const sent = chatRequests().length;
    await release(page);
    await page.waitForTimeout(500);
    // Nothing of the stopped request arrives; a request stopped before it was sent is never sent.
    expect(await panel.getByText('and the rest.').count()).toBe(0);
    expect(chatRequests().length).toBe(sent);
    await expect.poll(() => panel.getByText('Tell me about orders').count()).toBe(1);
    service().answerHoldAfter = undefined;
    await page.evaluate(() => void ((window as unknown as { __holdRequestData: boolean }).__holdRequestData = false));
  });

  it('finishes an answer while the panel is hidden; a new chat started while a request is built gets none of it', async () => {
    const page = await openConsoleWithChat();
    const panel = page.getByRole('complementary', { name: 'AI Chat' });
    service().answerStream = answer('First half', [['0', ' and the rest.']]);
    service().answerHoldAfter = 2;
    await messageBox(page).click();
    await page.keyboard.type('Tell me about orders');
    await page.keyboard.press('Control+Enter');
    await panel.getByText('First half').waitFor();
    await page.locator('.monaco-editor').first().click();
    await page.keyboard.press('Control+l');
    await panel.waitFor({ state: 'hidden' });
    service().releaseAnswer();
    service().answerHoldAfter = undefined;
    await page.waitForTimeout(300);
    await page.locator('.monaco-editor').first().click();
    await page.keyboard.press('Control+l');
    await panel.getByText('First half and the rest.').waitFor();
    await panel.getByRole('button', { name: 'Submit' }).waitFor();

    await page.evaluate(() => void ((window as unknown as { __holdRequestData: boolean }).__holdRequestData = true));
    service().answerStream = answer('An old answer.');
    await messageBox(page).click();
    await page.keyboard.type('Another question');
    await page.keyboard.press('Control+Enter');
    await panel.getByRole('button', { name: 'Stop' }).waitFor();
    const sent = chatRequests().length;
    await panel.getByRole('button', { name: 'Start new chat' }).click();
    await panel.getByText("Hi, I'm Veltrane AI").waitFor();
    await page.evaluate(() => (window as unknown as { __releaseRequestData(): void }).__releaseRequestData());
    await page.waitForTimeout(500);
    expect(chatRequests().length).toBe(sent);
    expect(await panel.getByText('An old answer.').count()).toBe(0);
    await panel.getByText("Hi, I'm Veltrane AI").waitFor();
    await screenshot(page, 'assistant-new-chat-after-held-request');
  });

  it('a new chat keeps the draft in the input', async () => {
    const page = await openConsoleWithChat();
    const panel = page.getByRole('complementary', { name: 'AI Chat' });
    await ask(page, 'First question', 'First answer.');
    await messageBox(page).click();
    await page.keyboard.type('A draft for later');
    await panel.getByRole('button', { name: 'Start new chat' }).click();
    await panel.getByText("Hi, I'm Veltrane AI").waitFor();
    expect(await messageBox(page).innerText()).toBe('A draft for later');
  });

  it('keeps the reasoning that is being planned scrolled to its newest line', async () => {
    const page = await openConsoleWithChat();
    const panel = page.getByRole('complementary', { name: 'AI Chat' });
    const lines = Array.from({ length: 60 }, (_, i): [string, unknown] => ['g', `step ${i + 1}\n`]);
    service().answerStream = [['f', { messageId: 'srv-1' }], ...lines, ['0', 'Done.'], ['e', { finishReason: 'stop', isContinued: false }], ['d', { finishReason: 'stop' }]];
    service().answerHoldAfter = 61;
    await messageBox(page).click();
    await page.keyboard.type('Plan it');
    await page.keyboard.press('Control+Enter');
    await panel.getByText('step 60').waitFor();
    const box = panel.locator('.reasoning');
    await expect.poll(() => box.evaluate((e) => e.scrollHeight - e.scrollTop - e.clientHeight)).toBeLessThanOrEqual(1);
    expect(await box.evaluate((e) => e.scrollHeight > e.clientHeight)).toBe(true);
    service().releaseAnswer();
    service().answerHoldAfter = undefined;
    await panel.getByText('Done.').waitFor();
  });
});
