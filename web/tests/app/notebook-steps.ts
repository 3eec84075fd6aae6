// The steps the real-app notebook tests share: a new notebook, its blocks,
// their editors and result grids, and the notebook's row in app.db.
import { Key, requireFromTests, sleep, type AppSession } from './app-session';

/** The `nth` block of a kind ("SQL", "Python", "Table & Chart", "Input"). */
export const block = (kind: string, nth = 1) => `(//div[@role='group'][starts-with(@aria-label, ${JSON.stringify(`${kind} block `)})])[${nth}]`;

/** Opens a new notebook of the current workspace titled `title`. */
export async function newNotebook(a: AppSession, title: string) {
  const titleInput = "//input[@aria-label='Notebook title']";
  const renameButton = "//h1//button[@title='Rename']";
  const newButton = "//button[.//span[normalize-space()='New notebook']]";
  // Clicked again only while the button stays: a click during a closing dialog's animation can miss.
  await a.waitFor('the new notebook', async () => {
    if ((await a.exists(titleInput)) || (await a.exists(renameButton))) return true;
    if (await a.exists(newButton)) await a.click(newButton);
    await sleep(1000);
    return false;
  });
  // The new title's editing ends when something takes the focus first; the title is renamed then.
  if (!(await a.exists(titleInput))) await a.clickUntil(renameButton, titleInput);
  await a.click(titleInput);
  await a.keys(title);
  await a.keys(Key.enter);
  await a.element(`//h1[normalize-space()=${JSON.stringify(title)}]`);
}

/** Types into the editor of the block `blockXpath` once it has the focus. */
export async function typeInEditor(a: AppSession, blockXpath: string, text: string) {
  const focused = `const b = document.evaluate(${JSON.stringify(blockXpath)}, document, null, 9, null).singleNodeValue;
    return !!b && !!document.activeElement?.closest('.monaco-editor') && b.contains(document.activeElement);`;
  await a.waitFor(
    'the editor focus',
    async () => {
      if (!(await a.run(focused))) await a.click(`${blockXpath}//div[contains(@class,'monaco-editor')]//div[contains(@class,'view-lines')]`);
      return a.run(focused);
    },
    20_000
  );
  await a.keys(text);
}

/** Types into the block's editor and runs the block with its run button (an open completion list would take Ctrl+Enter). */
export async function runInEditor(a: AppSession, blockXpath: string, text: string) {
  await typeInEditor(a, blockXpath, text);
  await a.click(`${blockXpath}//button[@aria-label='Run block']`);
}

/** The result grid's cells of the block `blockXpath`. */
export const gridCells = (a: AppSession, blockXpath: string) =>
  a.run(
    `const b = document.evaluate(${JSON.stringify(blockXpath)}, document, null, 9, null).singleNodeValue;
    return b ? [...b.querySelectorAll('[role=grid] tr[data-kind=row] td[data-col]')].map((td) => td.innerText) : [];`
  ) as Promise<string[]>;

/** Picks an option of the last select labelled `selectLabel` the way a user does: the option is clicked. */
export async function pick(a: AppSession, selectLabel: string, optionText: string) {
  const select = `(//select[@aria-label=${JSON.stringify(selectLabel)}])[last()]`;
  await a.click(select);
  await a.click(`${select}/option[starts-with(normalize-space(), ${JSON.stringify(optionText)})]`);
}

/** The notebooks' rows as app.db holds them. */
export function storedNotebooks(a: AppSession): { runtime: string | null; document: string }[] {
  const Database = requireFromTests('better-sqlite3');
  const db = new Database(a.appDbPath, { readonly: true });
  try {
    return db.prepare('SELECT runtime, document FROM documents').all() as { runtime: string | null; document: string }[];
  } finally {
    db.close();
  }
}
