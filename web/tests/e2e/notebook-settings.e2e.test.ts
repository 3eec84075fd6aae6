// The notebook settings over the built app and the fake bridge: environment
// variables added with their value in the keychain only, and a Python
// interpreter registered after its version check.
import { describe, expect, it } from 'vitest';
import { screenshot, useBuiltApp } from './harness';
import { baseSettings, pageFake, serviceSetup } from './service-setup';

const app = useBuiltApp();

// Rows of notebook_environment_variables kept in the page; statements are told apart by their text.
const envRows = `
  fake.envRows = [];
  var plainSelect = fake.handlers['select_internal'];
  fake.handlers['select_internal'] = function (a) {
    if (/^INSERT INTO notebook_environment_variables \\(id, name\\)/.test(a.query)) {
      fake.envRows.push({ id: a.bindValues[0], name: a.bindValues[1], workspace_id: null });
      return { columns: [], rows: [] };
    }
    if (/^INSERT INTO notebook_environment_variables \\(id, workspace_id, name\\)/.test(a.query)) {
      fake.envRows.push({ id: a.bindValues[0], workspace_id: a.bindValues[1], name: a.bindValues[2] });
      return { columns: [], rows: [] };
    }
    if (/^SELECT id AS id, name AS name, workspace_id AS workspace_id FROM notebook_environment_variables/.test(a.query)) {
      return { columns: [], rows: fake.envRows.slice().sort(function (x, y) { return x.name < y.name ? -1 : 1; }) };
    }
    return plainSelect(a);
  };
`;

describe('notebook settings', () => {
  it('adds a workspace variable whose value goes to the keychain only', async () => {
    const page = await app.open(serviceSetup(baseSettings) + envRows);
    await page.getByRole('button', { name: 'Sales' }).click();
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Environment Variables' }).click();
    const workspace = page.locator('section.env-section', { has: page.getByRole('heading', { name: 'Workspace', exact: true }) });
    await workspace.getByPlaceholder('Add new...').fill('API_TOKEN');
    await workspace.getByPlaceholder('Value').fill('tok-123');
    await workspace.getByRole('button', { name: 'Save' }).click();
    await workspace.getByText('API_TOKEN').waitFor();
    await expect.poll(async () => Object.values((await pageFake(page)).keychain)).toContain('tok-123');
    const rows = await page.evaluate(() => (window as unknown as { __VELTRANE__: { envRows: unknown[] } }).__VELTRANE__.envRows);
    expect(JSON.stringify(rows)).not.toContain('tok-123');
    expect(await workspace.getByPlaceholder('Add new...').inputValue()).toBe('');
    await screenshot(page, 'notebook-environment-variables');
  });

  it('refuses Python 3.9 and registers Python 3.12 with its path', async () => {
    const versions = `fake.pyVersion = '[3, 9, 18]'; fake.handlers['run_python_script'] = function () { return ['banner', fake.pyVersion]; };`;
    const page = await app.open(serviceSetup(baseSettings) + versions);
    await page.getByRole('button', { name: 'Sales' }).click();
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Python Interpreters' }).click();
    await page.getByPlaceholder('Add new...').fill('/opt/python3.9/bin/python');
    await page.getByRole('button', { name: 'Save' }).click();
    await page.getByText('Unsupported Python version. Please use Python 3.10.0 or newer.').waitFor();
    await page.keyboard.press('Escape');
    await page.evaluate(() => ((window as unknown as { __VELTRANE__: { pyVersion: string } }).__VELTRANE__.pyVersion = '[3, 12, 1]'));
    await page.getByPlaceholder('Add new...').fill('/opt/python3.12/bin/python');
    await page.getByRole('button', { name: 'Save' }).click();
    await page.getByText('Python 3.12.1').waitFor();
    await expect.poll(async () => (await pageFake(page)).settings.customPythonInterpreters).toEqual([
      { path: '/opt/python3.12/bin/python', version: '3.12.1' }
    ]);
    await screenshot(page, 'notebook-python-interpreters');
  });
});
