import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { screenshot, useBuiltApp } from './harness';
import { documentsFake } from './notebook-store-fake';

// One workspace; notebooks kept in the page as app.db would keep them; a
// Python interpreter and a kernel whose runs print, return hostile HTML and
// answer, all through the fake bridge.
const setup = `${documentsFake}
  var kernelRuns = [];
  fake.handlers['select_internal'] = function (a) {
    if (a.connId !== 'app_db') throw 'client None for database ' + a.connId + ' not loaded';
    var q = a.query, b = a.bindValues || [];
    if (/FROM workspaces/.test(q)) return { columns: [], rows: [{ id: 'w1', name: 'Sales' }] };
    return documentsQuery(q, b) || { columns: [], rows: [] };
  };
  fake.handlers['execute_batch'] = function () { return null; };
  fake.handlers['load_keyring_password'] = function () { throw 'Could not load password'; };
  fake.handlers['plugin:updater|check'] = function () { return null; };
  fake.handlers['plugin:path|resolve_resource'] = function (a) { return '/fake/' + a.path; };
  fake.handlers['run_python_script'] = function () { return ['[3, 11, 2]']; };
  fake.handlers['run_python_m_sync'] = function (a) {
    var names = a.commandArgs.slice(2);
    return { stdout: names.map(function (n) { return 'Name: ' + n + '\\nVersion: 99.0.0\\n---'; }).join('\\n').split('\\n'), stderr: [], exit_code: 0 };
  };
  fake.handlers['python_lib_command'] = function (a) {
    var t = a.requestData.type;
    return t === 'CheckPythonPackageVersionCompatibility' ? true : t === 'ListSessionQueryResults' ? { query_results: [] } : null;
  };
  fake.handlers['jupyter_start_kernel'] = function () { return null; };
  fake.handlers['connect_in_memory'] = function () { return null; };
  fake.handlers['disconnect'] = function () { return null; };
  fake.handlers['jupyter_stop_kernel'] = function () { return null; };
  fake.handlers['jupyter_execute_code'] = function (a) {
    var ev = 'document_session:' + a.sessionId;
    var io = function (type, content) {
      fake.emitNative(ev, { Ok: { IoPub: { type: type, header: { msg_type: type }, parent_header: { msg_id: a.msgId }, content: content } } });
    };
    io('Status', { execution_state: 'busy' });
    if (!/_veltrane_/.test(a.code)) {
      kernelRuns.push(a.code);
      io('Stream', { name: 'stdout', text: 'printed ' + kernelRuns.length + '\\n' });
      io('ExecuteResult', { data: {
        'text/html': '<b class="hostile">bold</b><img src="x" onerror="window.__pwned = 1"><script>window.__pwned = 2</script>',
        'text/plain': 'plain'
      } });
    }
    return { Shell: { type: 'Execute', parent_header: { msg_id: a.msgId }, content: { status: 'ok' } } };
  };
  var completions = [];
  fake.handlers['jupyter_completion'] = function (a) {
    completions.push(a);
    return { Shell: { type: 'Complete', parent_header: { msg_id: a.msgId }, content: { status: 'ok', matches: ['head', 'Hosted'],
      metadata: { _jupyter_types_experimental: [{ type: 'function', signature: '(n=5)' }, { type: 'class' }] } } } };
  };
  window.__completions = completions;
  window.__kernelRuns = kernelRuns;
  window.__docs = docs;
`;

const app = useBuiltApp();

async function openNotebook(): Promise<Page> {
  const page = await app.open(setup);
  await page.getByRole('button', { name: 'Sales' }).click();
  await page.getByRole('button', { name: 'New notebook' }).click();
  await page.getByRole('textbox', { name: 'Notebook title' }).waitFor();
  return page;
}

/** The stored document of the only notebook, as the fake app.db holds it. */
const storedDoc = (page: Page) =>
  page.evaluate(() => {
    const docs = (window as unknown as { __docs: Record<string, { document: string; name: string | null }> }).__docs;
    const d = Object.values(docs)[0];
    return { name: d.name, ...(JSON.parse(d.document) as { layout: { cols: { nodeId: string; colStart: number; colEnd: number }[] }[]; blocks: Record<string, { type: string; data: Record<string, unknown> }> }) };
  });

/** Node ids of each row, top to bottom, as the screen shows them. */
const shownRows = (page: Page) =>
  page.locator('[data-row-id]').evaluateAll((rows) => rows.map((r) => [...r.querySelectorAll('[data-node-id]')].map((c) => c.getAttribute('data-node-id'))));

describe('the notebook screen', () => {
  it('starts a new notebook with its title in editing, only the final insertion bar, and stores the title', async () => {
    const page = await openNotebook();
    expect(await page.getByRole('toolbar', { name: 'Add block' }).count()).toBe(1);
    await page.getByText('This notebook is empty. Add a block to start.').waitFor();
    await page.keyboard.type('Q3 review');
    await page.keyboard.press('Enter');
    await page.getByRole('heading', { name: 'Q3 review' }).waitFor();
    await expect.poll(() => storedDoc(page).then((d) => d.name)).toBe('Q3 review');
    await expect.poll(() => page.getByRole('tab').first().getAttribute('title')).toBe('Q3 review');
    await screenshot(page, 'notebook-empty');

    // Closed, it opens again from the sidebar's list of notebooks.
    await page.getByRole('button', { name: 'Close tab' }).click();
    await expect.poll(() => page.getByRole('tab').count()).toBe(0);
    await page.getByRole('button', { name: 'Notebooks' }).click();
    await page.getByRole('button', { name: 'Q3 review' }).click();
    await page.getByRole('heading', { name: 'Q3 review' }).waitFor();
  });

  it('adds text with the slash menu and inputs at six columns, saved in rows of their own', async () => {
    const page = await openNotebook();
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: 'Text', exact: true }).click();
    const text = page.getByRole('textbox', { name: 'Text block' });
    await text.waitFor();
    await page.waitForFunction(() => document.activeElement?.closest('.rich-text-content'));
    await page.keyboard.type('/head');
    const menu = page.getByRole('listbox', { name: 'Commands' });
    await menu.waitFor();
    expect(await menu.getByRole('option').allInnerTexts()).toEqual([
      expect.stringContaining('Heading 1'),
      expect.stringContaining('Heading 2'),
      expect.stringContaining('Heading 3')
    ]);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await page.keyboard.type('Findings');
    await text.locator('h2', { hasText: 'Findings' }).waitFor();

    for (let i = 0; i < 2; i++) {
      await page.getByRole('button', { name: 'Input' }).last().click();
      await page.getByRole('menuitem', { name: 'Text input' }).click();
    }
    await page.getByRole('group', { name: 'Input block Input 2' }).waitFor();
    await screenshot(page, 'notebook-text-and-inputs');

    await expect
      .poll(async () => {
        const d = await storedDoc(page);
        return d.layout.map((r) => r.cols.map((c) => [d.blocks[c.nodeId].type, c.colStart, c.colEnd]));
      })
      .toEqual([[['richText', 1, 19]], [['input', 1, 7]], [['input', 1, 7]]]);
    await expect.poll(() => storedDoc(page).then((d) => JSON.stringify(d.blocks[d.layout[0].cols[0].nodeId].data.content)), { timeout: 5000 }).toContain('Findings');
    const d = await storedDoc(page);
    const tree = JSON.stringify(d.blocks[d.layout[0].cols[0].nodeId].data.content);
    expect(tree).toContain('"level":2');
    expect(tree).toContain('Findings');
    expect(Object.values(d.blocks).filter((b) => b.type === 'input').map((b) => b.data.resultName)).toEqual(['input_1', 'input_2']);

    // A block's name field: Enter and Escape both leave it and store the trimmed name, and the block keeps the focus.
    const name = page.getByRole('group', { name: 'Input block Input 2' }).getByRole('textbox', { name: 'Block name' });
    await name.fill('Regions');
    await name.press('Enter');
    const renamed = page.getByRole('group', { name: 'Input block Regions' });
    await expect.poll(() => storedDoc(page).then((s) => s.blocks[s.layout[2].cols[0].nodeId].data.blockName)).toBe('Regions');
    await renamed.getByRole('textbox', { name: 'Block name' }).fill('  Draft ');
    await renamed.getByRole('textbox', { name: 'Block name' }).press('Escape');
    const drafted = page.getByRole('group', { name: 'Input block Draft' });
    await expect.poll(() => storedDoc(page).then((s) => s.blocks[s.layout[2].cols[0].nodeId].data.blockName)).toBe('Draft');
    expect(await drafted.getByRole('textbox', { name: 'Block name' }).inputValue()).toBe('Draft');
    expect(await drafted.evaluate((el) => el === document.activeElement)).toBe(true);
  });

  it("renames an input's variable in place: Enter or Escape stores the normalised name and runs the block to replace the old variable; an unchanged name runs nothing", async () => {
    const page = await openNotebook();
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: 'Input' }).last().click();
    await page.getByRole('menuitem', { name: 'Text input' }).click();
    const block = page.getByRole('group', { name: 'Input block Input 1' });
    const variable = block.getByRole('textbox', { name: 'Variable name' });
    const storedName = () => storedDoc(page).then((d) => Object.values(d.blocks).find((b) => b.type === 'input')?.data.resultName);
    const replaced = () =>
      page.evaluate(() =>
        (window as unknown as { __VELTRANE__: { calls: { name: string; args: { requestData?: { type: string; input_name?: string; input_name_to_replace?: string } } }[] } }).__VELTRANE__.calls
          .map((c) => c.args?.requestData)
          .filter((r) => r?.type === 'CreateDocumentInputVariable')
          .map((r) => [r!.input_name, r!.input_name_to_replace ?? null])
      );

    await variable.fill(' my region ');
    await variable.press('Enter');
    // The run's own edits put the save off a little.
    await expect.poll(storedName, { timeout: 5000 }).toBe('my_region');
    // Starting the runtime first gives it every input under its stored name; the block's run then replaces the old one.
    await expect.poll(() => replaced().then((r) => r.at(-1))).toEqual(['my_region', 'input_1']);
    const sent = (await replaced()).length;
    expect(await variable.inputValue()).toBe('my_region');

    // Escape leaves the field as Enter does.
    await variable.fill('other area');
    await variable.press('Escape');
    await expect.poll(storedName, { timeout: 5000 }).toBe('other_area');
    await expect.poll(() => replaced().then((r) => r.at(-1))).toEqual(['other_area', 'my_region']);
    const after = (await replaced()).length;
    expect(after).toBeGreaterThan(sent);

    // Leaving with the stored name (once normalised) stores and runs nothing.
    await variable.fill(' other_area ');
    await variable.press('Escape');
    await expect.poll(() => variable.inputValue()).toBe('other_area');
    expect(await storedName()).toBe('other_area');
    expect((await replaced()).length).toBe(after);
  });

  it('offers the whole date-range picker in a date input: quick options in UTC by default, and a custom range with its dates and time zone', async () => {
    const page = await openNotebook();
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: 'Input' }).last().click();
    await page.getByRole('menuitem', { name: 'Date input' }).click();
    const picker = page.getByRole('group', { name: 'Date range of date_range_1' });
    const storedInput = async () => {
      const d = await storedDoc(page);
      return Object.values(d.blocks as Record<string, { type: string; data: { input: { value: unknown } } }>).find((b) => b.type === 'input')?.data.input.value;
    };
    await picker.getByRole('button', { name: 'Pick a date range' }).click();
    const popover = page.locator('.range-popover');
    // The kit's select draws its list in a layer of its own, outside the popover.
    const chooseRange = async (label: string) => {
      await popover.getByRole('combobox', { name: 'Date range' }).click();
      await page.getByRole('option', { name: label, exact: true }).click();
    };
    await chooseRange('Last 7 days');
    await expect.poll(storedInput, { timeout: 5000 }).toEqual({ type: 'last_7_days', timezone: 'Etc/UTC' });
    // A quick option's button names it; its run's bounds show as dates below, with the bounds as the tooltip.
    const block = page.getByRole('group', { name: 'Input block Date range 1' });
    const computed = block.locator('.computed');
    await computed.waitFor({ timeout: 5000 });
    expect(await computed.getAttribute('title')).toMatch(/^From: \S+\nTo: \S+$/);
    await popover.getByText('Timezone').waitFor();
    await chooseRange('Custom');
    await popover.getByRole('textbox', { name: 'From date', exact: true }).fill('2024-03-01');
    await popover.getByRole('textbox', { name: 'To date', exact: true }).fill('2024-03-31');
    await popover.getByRole('textbox', { name: 'To date', exact: true }).press('Tab');
    await screenshot(page, 'notebook-date-input');
    await expect
      .poll(async () => {
        const v = (await storedInput()) as { type: string; from?: { month: number; day: number }; to?: { day: number } } | undefined;
        return v && [v.type, v.from?.month, v.from?.day, v.to?.day];
      }, { timeout: 5000 })
      .toEqual(['fixedCustomRange', 3, 1, 31]);

    // Its run computed the bounds; the picker's button shows the range, and nothing below repeats it.
    await page.keyboard.press('Escape');
    await expect.poll(() => popover.count()).toBe(0);
    await expect.poll(() => picker.getAttribute('title'), { timeout: 5000 }).toMatch(/^From: 2024-03-01T00:00:00\S*\nTo: 2024-03-31/);
    await screenshot(page, 'notebook-date-input-custom');
    const shown = (await picker.getByRole('button').textContent())!.trim();
    expect(shown).toContain('Mar 1');
    expect(await block.getByText(shown, { exact: true }).count()).toBe(1);
    expect(await computed.count()).toBe(0);
  });

  it('moves between blocks with the arrow keys, K and J inside the notebook, leaves those keys alone elsewhere, and shows the selection only while the tab has the focus', async () => {
    const page = await openNotebook();
    await page.keyboard.press('Escape');
    for (let i = 0; i < 2; i++) {
      await page.getByRole('button', { name: 'Input' }).last().click();
      await page.getByRole('menuitem', { name: 'Text input' }).click();
    }
    const first = page.getByRole('group', { name: 'Input block Input 1' });
    const selected = () => page.locator('.block.selected').evaluateAll((els) => els[0]?.getAttribute('aria-label') ?? null);
    await first.focus();
    await expect.poll(selected).toBe('Input block Input 1');

    for (const [key, expected] of [
      ['ArrowDown', 'Input block Input 2'],
      ['k', 'Input block Input 1'],
      ['j', 'Input block Input 2'],
      ['ArrowLeft', 'Input block Input 1']
    ]) {
      await page.keyboard.press(key);
      await expect.poll(selected, { message: key }).toBe(expected);
    }
    // The selected block takes the focus, so the next key goes on from it.
    expect(await first.evaluate((el) => el === document.activeElement)).toBe(true);

    // Outside the notebook the keys keep their own use: a sidebar button's arrow press selects no block and is not cancelled.
    const sidebarButton = page.getByRole('button', { name: 'Notebooks' });
    await sidebarButton.focus();
    const cancelled = await page.evaluate(() => {
      const e = new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true, cancelable: true });
      document.activeElement!.dispatchEvent(e);
      return e.defaultPrevented;
    });
    expect(cancelled).toBe(false);
    // With the focus out of the tab no block shows as selected; back in the tab, the selection shows again.
    await expect.poll(selected).toBeNull();
    await page.getByRole('group', { name: 'Input block Input 2' }).focus();
    await expect.poll(selected).toBe('Input block Input 2');
    await sidebarButton.focus();
    await expect.poll(selected).toBeNull();
    await page.getByRole('group', { name: 'Input block Input 2' }).click({ position: { x: 4, y: 4 }, timeout: 5000 });
    await expect.poll(selected).toBe('Input block Input 2');
  });

  it('runs a Python block on the kernel: printed text and the HTML result, sanitised so no script runs', async () => {
    const page = await openNotebook();
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: 'Python' }).click();
    await page.waitForFunction(() => document.activeElement?.closest('.monaco-editor'));
    await page.keyboard.type('df.head()');
    await page.keyboard.press('Control+Enter');
    const output = page.getByLabel('Output');
    await output.getByText('printed 1').waitFor();
    await output.locator('b.hostile', { hasText: 'bold' }).waitFor();
    expect(await output.locator('script').count()).toBe(0);
    expect(await output.locator('img[onerror]').count()).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    expect(await page.evaluate(() => (window as unknown as { __kernelRuns: string[] }).__kernelRuns)).toEqual(['df.head()']);
    // The lite notebook went over to the Python runtime, which now runs.
    await page.getByRole('button', { name: 'Stop runtime' }).waitFor();
    // Saved by the debounced save, a second after the last change: the run's
    // output, and the state a finished run ends in.
    await expect
      .poll(() => storedDoc(page).then(({ blocks }) => [String(Object.values(blocks)[0].data.streamingOutput ?? '').includes('printed 1'), Object.values(blocks)[0].data.executionState]), { timeout: 5000 })
      .toEqual([true, 'none']);
    await screenshot(page, 'notebook-python-output');
  });

  it("keeps a Python block's assistant input, open and with its typed text, when the notebook is drawn again", async () => {
    const page = await openNotebook();
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: 'Python' }).click();
    await page.getByRole('button', { name: '✦ AI' }).click();
    const instructions = page.getByRole('textbox', { name: 'AI instructions' });
    await instructions.click();
    await page.keyboard.type('plot sales by month');

    // Another tab takes the panel: the notebook's blocks are removed, and drawn anew on the way back.
    await page.getByRole('button', { name: 'New', exact: true }).click();
    await page.getByRole('menuitem', { name: 'New notebook' }).click();
    await expect.poll(() => page.getByRole('tab').count()).toBe(2);
    await expect.poll(() => instructions.count()).toBe(0);
    await page.getByRole('tab').first().click();
    await expect.poll(() => instructions.count()).toBe(1);
    expect(await instructions.textContent()).toBe('plot sales by month');
    expect(await page.getByRole('button', { name: '✦ AI' }).getAttribute('aria-pressed')).toBe('true');

    // Closed, it stays closed when drawn again.
    await page.getByRole('button', { name: '✦ AI' }).click();
    await page.getByRole('tab').last().click();
    await page.getByRole('tab').first().click();
    await page.getByRole('button', { name: '✦ AI' }).waitFor();
    expect(await instructions.count()).toBe(0);
    expect(await page.getByRole('button', { name: '✦ AI' }).getAttribute('aria-pressed')).toBe('false');
  });

  it('completes Python from the running kernel of the block\'s notebook', async () => {
    const page = await openNotebook();
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: 'Python' }).click();
    await page.waitForFunction(() => document.activeElement?.closest('.monaco-editor'));
    await page.keyboard.type('1');
    await page.keyboard.press('Control+Enter');
    await page.getByRole('button', { name: 'Stop runtime' }).waitFor();
    await page.locator('.monaco-editor').first().click();
    await page.keyboard.press('End');
    await page.keyboard.press('Enter');
    await page.keyboard.type('df.h');
    await page.keyboard.press('Control+Space');
    const list = page.locator('.suggest-widget');
    await list.getByText('head').waitFor();
    await screenshot(page, 'notebook-python-completion');
    const asked = await page.evaluate(() => (window as unknown as { __completions: { code: string; cursorPos: number; sessionId: string }[] }).__completions);
    expect(asked.at(-1)).toMatchObject({ code: 'df.h', cursorPos: 4 });
    expect(asked.at(-1)!.sessionId).toBeTruthy();
    // A function is inserted with its parentheses.
    await page.keyboard.press('Enter');
    await expect
      .poll(() => page.locator('.monaco-editor .view-lines').first().innerText().then((t) => t.replace(/\u00a0/g, ' ')))
      .toContain('df.head()');
  });

  it('moves a block by its handle beside another, then into a row of its own', async () => {
    const page = await openNotebook();
    await page.keyboard.press('Escape');
    for (let i = 0; i < 3; i++) {
      await page.getByRole('button', { name: 'Input' }).last().click();
      await page.getByRole('menuitem', { name: 'Toggle' }).click();
      await page.getByRole('group', { name: `Input block Toggle ${i + 1}` }).waitFor();
    }
    const [a, b, c] = (await shownRows(page)).map((r) => r[0]);
    const cell = (id: string | null) => page.locator(`[data-node-id="${id}"]`);

    // Drop the third block right of the first one's row.
    const firstRow = await page.locator('[data-row-id]').first().locator('.grid').boundingBox();
    await cell(c).hover();
    await cell(c).locator('.drag-handle').dragTo(page.locator('[data-row-id]').first(), {
      targetPosition: { x: firstRow!.width - 20, y: firstRow!.height / 2 }
    });
    await expect.poll(() => shownRows(page)).toEqual([[a, c], [b]]);
    await screenshot(page, 'notebook-dragged-beside');

    // Drop it below the last row: a row of its own again.
    const lastRow = await page.locator('[data-row-id]').last().boundingBox();
    await cell(c).hover();
    await cell(c).locator('.drag-handle').dragTo(page.locator('.layout'), {
      targetPosition: { x: 40, y: lastRow!.y + lastRow!.height + 8 - (await page.locator('.layout').boundingBox())!.y }
    });
    await expect.poll(() => shownRows(page)).toEqual([[a], [b], [c]]);
    await expect
      .poll(
        async () => {
          const d = await storedDoc(page);
          return d.layout.map((r) => r.cols.map((x) => x.nodeId));
        },
        { timeout: 5000 }
      )
      .toEqual([[a], [b], [c]]);
  });

  it('copies a block through its menu and pastes it with Ctrl+V as a new row, not while typing in an editor', async () => {
    const page = await openNotebook();
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: 'Input' }).last().click();
    await page.getByRole('menuitem', { name: 'Toggle' }).click();
    const first = page.getByRole('group', { name: 'Input block Toggle 1' });
    await first.waitFor();
    await first.hover();
    await page.getByRole('button', { name: 'Block actions' }).click();
    await page.getByRole('menuitem', { name: 'Copy block' }).click();
    await page.getByText('Copied block to clipboard').waitFor();

    await first.focus();
    await page.keyboard.press('Control+v');
    // A taken block name gets the prefix of a copy.
    await page.getByRole('group', { name: 'Input block Copy of Toggle 1' }).waitFor();
    expect(await shownRows(page).then((r) => r.length)).toBe(2);

    await page.getByRole('button', { name: 'Python' }).click();
    await page.waitForFunction(() => document.activeElement?.closest('.monaco-editor'));
    await page.keyboard.press('Control+v');
    await page.waitForTimeout(300);
    expect(await shownRows(page).then((r) => r.length)).toBe(3);
  });
});
