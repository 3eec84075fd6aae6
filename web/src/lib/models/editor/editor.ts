// Which editor the user typed in last (completion asks its connection or
// notebook session), the SQL and Python completion providers and the theme.
import { get } from 'svelte/store';
import { commands } from '$lib/models/platform';
import { showErrorModal } from '$lib/models/global-modals';
import { crashReporter } from '$lib/models/crash-reporting';
import { connectDb, type Database } from '$lib/models/db/db';
import { activeEditorConn, activeEditorConnAllEntitiesLowercase, loadDbEntities } from '$lib/components/connections/entities-store';
import type { ConnectionData } from '$lib/components/connections/connections-store';
import type { DbType } from '@veltrane/shared';
import { dialectForDbType, sqlSuggestions, type SqlSuggestion, type SuggestionKind } from './sql-completion';
import { pythonSuggestions, type PythonSessions } from './python-completion';
import type { Monaco } from './monaco';

export type EditorType = { type: 'sql'; dbType: DbType } | { type: 'python' | 'markdown'; sessionId?: string };

let activeEditorType: EditorType | undefined;

export async function setActiveEditorType(
  args: { type: 'sql'; conn?: ConnectionData } | { type: 'python' | 'markdown'; sessionId?: string }
) {
  if (args.type !== 'sql') {
    activeEditorType = args;
    return;
  }
  const conn = args.conn;
  if (!conn) {
    activeEditorType = undefined;
    activeEditorConn.set(undefined);
    return;
  }
  const { db } = conn;
  if (!db.isConnected()) {
    const r = await connectDb(db);
    if (r?.type === 'error') showErrorModal(r.message);
  }
  const needsLoad =
    conn.allEntitiesStore.value.internal === undefined ||
    db.entitiesStore.initializationState === 'uninitialized' ||
    (db.isChdb && get(db.externalSources).length === 0);
  if (needsLoad && db.isConnected()) void loadDbEntities(db).catch((e) => console.error(e));
  activeEditorConn.set({ db, allEntities: conn.allEntitiesStore });
  activeEditorType = { type: 'sql', dbType: db.type };
}

/** The type of the editor that last got the focus; completion asks its connection or session. */
export function getActiveEditorType(): EditorType | undefined {
  return activeEditorType;
}

export function isDiffEditor(editor: unknown): editor is import('./monaco').IStandaloneDiffEditor {
  return typeof (editor as { getModifiedEditor?: unknown })?.getModifiedEditor === 'function';
}

export function isCodeEditor(editor: unknown): editor is import('./monaco').IStandaloneCodeEditor {
  return !isDiffEditor(editor) && typeof (editor as { getModel?: unknown })?.getModel === 'function';
}

function kindOf(m: Monaco, kind: SuggestionKind) {
  const k = m.languages.CompletionItemKind;
  const table: Record<SuggestionKind, number> = {
    column: k.Field,
    table: k.Struct,
    view: k.Interface,
    schema: k.Module,
    star: k.Operator,
    keyword: k.Keyword,
    function: k.Function
  };
  return table[kind];
}

let pythonSessions: PythonSessions = { get: () => undefined };

/** Python completion asks the kernels of these notebook sessions. */
export function setPythonSessions(sessions: PythonSessions) {
  pythonSessions = sessions;
}

/** Registers the completion providers and the theme; returns their disposal. */
export function initEditorExtensions(m: Monaco): { dispose(): void } {
  m.editor.defineTheme('vs-bg', {
    base: 'vs',
    inherit: true,
    rules: [],
    colors: { 'editor.background': '#fdfdfd', focusBorder: '#fdfdfd' }
  });
  // Ctrl+Shift+[ and ] switch tabs in this app, also from inside an editor.
  const { KeyMod, KeyCode } = m;
  m.editor.addKeybindingRules([
    { keybinding: KeyMod.CtrlCmd | KeyMod.Shift | KeyCode.BracketLeft, command: '-editor.fold' },
    { keybinding: KeyMod.CtrlCmd | KeyMod.Shift | KeyCode.BracketRight, command: '-editor.unfold' }
  ]);
  const sql = m.languages.registerCompletionItemProvider('sql', sqlCompletionProvider(m));
  const python = m.languages.registerCompletionItemProvider('python', pythonCompletionProvider(m));
  return {
    dispose() {
      sql.dispose();
      python.dispose();
    }
  };
}

type CompletionProvider = Parameters<Monaco['languages']['registerCompletionItemProvider']>[1];

/** Completes SQL from the active editor's connection: its tables, columns, keywords and functions. */
export function sqlCompletionProvider(m: Monaco): CompletionProvider {
  return {
    triggerCharacters: ['.', ' '],
    async provideCompletionItems(model, position) {
      const word = model.getWordUntilPosition(position);
      const range = new m.Range(position.lineNumber, word.startColumn, position.lineNumber, word.endColumn);
      try {
        const items = await sqlSuggestionsAt(model.getValue(), position.lineNumber, position.column);
        return {
          suggestions: items.map((s: SqlSuggestion) => ({
            label: s.label,
            insertText: s.insertText,
            kind: kindOf(m, s.kind),
            detail: s.detail,
            documentation: s.documentation ? { value: s.documentation } : undefined,
            sortText: s.sortText,
            filterText: s.filterText,
            range
          }))
        };
      } catch (e) {
        crashReporter.captureException(e);
        return { suggestions: [] };
      }
    }
  };
}

/** Completes Python from the kernel of the active editor's notebook session. */
export function pythonCompletionProvider(m: Monaco): CompletionProvider {
  return {
    async provideCompletionItems(model, position) {
      const t = getActiveEditorType();
      const sessionId = t && t.type === 'python' ? t.sessionId : undefined;
      const word = model.getWordUntilPosition(position);
      const range = new m.Range(position.lineNumber, word.startColumn, position.lineNumber, word.endColumn);
      const k = m.languages.CompletionItemKind;
      const kinds = { variable: k.Variable, class: k.Class, keyword: k.Keyword, file: k.File, function: k.Function, text: k.Text };
      const items = await pythonSuggestions({
        sessionId,
        sessions: pythonSessions,
        line: model.getLineContent(position.lineNumber),
        column: position.column - 1,
        complete: (a) => commands.jupyterCompletion(a)
      });
      return { suggestions: items.map((s) => ({ ...s, kind: kinds[s.kind], range })) };
    }
  };
}

/** The SQL suggestions for a text and a 1-based cursor position, for the active editor's connection. */
export async function sqlSuggestionsAt(text: string, line: number, column: number): Promise<SqlSuggestion[]> {
  const t = getActiveEditorType();
  const active = get(activeEditorConn);
  if (!t || t.type !== 'sql' || !active) return [];
  const info = await commands.getSqlCompletionInfo({
    query: text,
    cursorLine: line,
    cursorColumn: column,
    dialect: dialectForDbType(t.dbType)
  });
  const entities = active.allEntities.value.internal;
  const lowercase = get(activeEditorConnAllEntitiesLowercase)?.internal;
  if (!entities || !lowercase) return [];
  const db = active.db as Database;
  return sqlSuggestions(info, { entities, lowercase, quote: (n) => db.escapeIdentifier(n) });
}
