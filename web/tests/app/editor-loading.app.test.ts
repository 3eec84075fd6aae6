// What the real application loads before the user needs it: the intro screen
// has no code editor, so the editor's code and styles (the largest part of the
// app) load with the first workspace view, whose SQL console then edits; nor
// does the intro's own code pull in the workspace's stores.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { AppSession, button, inDialog, sleep, sqlEditor, webDir } from './app-session';

let app: AppSession | undefined;

beforeAll(async () => {
  app = await AppSession.start('editor-loading');
});

afterAll(async () => {
  await app?.end();
});

/**
 * What the page has fetched (the web view keeps no resource timing for the
 * app's own scheme: the preload links the loader adds for every chunk and
 * style sheet stand for it), and whether the editor's style rules are in its
 * style sheets.
 */
const loaded = () =>
  app!.run(`const rules = (sheet) => { try { return [...sheet.cssRules]; } catch { return []; } };
    const links = [...document.querySelectorAll('link[href], script[src]')].map((e) => e.href || e.src);
    return { files: [...new Set([...performance.getEntriesByType('resource').map((e) => e.name), ...links])].sort(),
      editorStyles: [...document.styleSheets].some((s) => rules(s).some((r) => (r.selectorText ?? '').includes('.monaco-editor'))) }`) as Promise<{
    files: string[];
    editorStyles: boolean;
  }>;

type Manifest = Record<string, { file: string; name?: string; isEntry?: boolean; imports?: string[] }>;

/** The chunks the page loads before it can draw its first screen: the static imports of the entries and the route. */
function firstScreenChunks(m: Manifest): Manifest[string][] {
  const seen = new Set<string>();
  const next = Object.keys(m).filter((k) => m[k].isEntry);
  for (let k = next.pop(); k !== undefined; k = next.pop()) {
    if (seen.has(k)) continue;
    seen.add(k);
    next.push(...(m[k].imports ?? []));
  }
  return [...seen].map((k) => m[k]);
}

// Modules of the workspace view that the intro screen has no use for, each
// by a text of its own that minifying keeps (chunk names follow the bundler's
// grouping, the texts do not).
const workspaceOnly = {
  'documents-store': 'FROM documents ORDER BY lower(name)',
  'environment-variables': 'document_id IS NULL AND workspace_id IS NULL ORDER BY name',
  'apply-in-workspace': 'Notebooks are not available in this build.',
  'data-table-view-logic': 'Please select an entity first',
  'query-favorites-store': 'No favorite has been started'
};

it('loads the editor with the first workspace view, not with the intro screen', async () => {
  const a = app!;
  await a.waitForText('Welcome to Veltrane');
  // Start-up goes on after the intro is drawn: wait until nothing more is fetched for 3 s.
  let last = '';
  let still = 0;
  await a.waitFor('start-up to stop fetching', async () => {
    const now = JSON.stringify(await loaded());
    still = now === last ? still + 1 : 0;
    last = now;
    await sleep(500);
    return still >= 6;
  }, 60_000);
  const intro = await loaded();
  await a.screenshot('editor-loading-intro');
  expect(intro.editorStyles, 'the editor\'s styles on the intro screen').toBe(false);
  expect(intro.files.filter((f) => /\/assets\/(monaco|editor)\./.test(f))).toEqual([]);

  // The build's manifest is the bundle's: the page fetched each chunk it names as static.
  const client = join(webDir, '.svelte-kit/output/client');
  const manifest = JSON.parse(readFileSync(join(client, '.vite/manifest.json'), 'utf8')) as Manifest;
  const first = firstScreenChunks(manifest).map((c) => c.file);
  expect(first.filter((file) => !intro.files.some((f) => f.endsWith(`/${file}`)))).toEqual([]);
  const text = (files: string[]) => files.map((f) => readFileSync(join(client, f), 'utf8')).join('\n');
  const all = text([...new Set(Object.values(manifest).map((c) => c.file))].filter((f) => f.endsWith('.js')));
  const before = text(first);
  for (const [module, marker] of Object.entries(workspaceOnly)) {
    expect(all.includes(marker), `${module} in the build`).toBe(true);
    expect(before.includes(marker), `${module} before the intro screen`).toBe(false);
  }

  await a.click(button('Add workspace'));
  await a.type(inDialog('//input'), 'Editor');
  await a.click(inDialog(button('Create workspace')));
  const newConsole = "//*[@role='menuitem'][starts-with(normalize-space(), 'New SQL console')]";
  await a.clickUntil(button('New'), newConsole);
  await a.click(newConsole);
  await a.click(sqlEditor);
  await a.keys('SELECT 42');
  await a.waitFor('the typed text in the editor', async () =>
    String(await a.run("return document.querySelector('.monaco-editor .view-lines').innerText")).replace(/\u00a0/g, ' ').includes('SELECT 42')
  );
  await a.screenshot('editor-loading-console');
  expect((await loaded()).editorStyles).toBe(true);
});
