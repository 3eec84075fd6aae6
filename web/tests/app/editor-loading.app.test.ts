// What the real application loads before the user needs it: the intro screen
// has no code editor, so the editor's code and styles (the largest part of the
// app) load with the first workspace view, whose SQL console then edits.
import { afterAll, beforeAll, expect, it } from 'vitest';
import { AppSession, button, inDialog, sleep, sqlEditor } from './app-session';

let app: AppSession | undefined;

beforeAll(async () => {
  app = await AppSession.start('editor-loading');
});

afterAll(async () => {
  await app?.end();
});

/** What the page has fetched, and whether the editor's style rules are in its style sheets. */
const loaded = () =>
  app!.run(`const rules = (sheet) => { try { return [...sheet.cssRules]; } catch { return []; } };
    return { files: performance.getEntriesByType('resource').map((e) => e.name).sort(),
      editorStyles: [...document.styleSheets].some((s) => rules(s).some((r) => (r.selectorText ?? '').includes('.monaco-editor'))) }`) as Promise<{
    files: string[];
    editorStyles: boolean;
  }>;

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
