// Where a code block of an answer belongs: the fence's info text names a
// language and, after a colon, a resource (a connection, console, notebook
// or block). A doubled colon inside a name stands for one colon.
import type { ConnectionData } from '$lib/components/connections/connections-store';
import type { QueryTabQuery } from '$lib/components/connections/queries-store';

export interface ResourceNames {
  resultName?: string;
  blockName?: string;
}

export type Resource = ResourceNames &
  (
    | { kind: 'sqlConsole'; tabId: string; tabName: string; conn?: ConnectionData }
    | { kind: 'connection'; conn: ConnectionData }
    | { kind: 'notebookSqlBlock'; notebookId: string; blockId: string; conn?: ConnectionData }
    | { kind: 'notebookSessionConn'; notebookId: string }
    | { kind: 'notebookSessionConnSqlBlock'; notebookId: string; blockId: string }
    | { kind: 'notebookCodeBlock'; notebookId: string; blockId: string }
    | { kind: 'notebookRichTextBlock'; notebookId: string; blockId: string }
  );

/** What resolving looks at in the workspace. */
export interface ResourceWorkspace {
  connections: ConnectionData[];
  consoles: QueryTabQuery[];
  notebookExists(id: string): boolean;
}

/** Splits at the first colon that is not part of a doubled colon; each side with "::" made ":" and trimmed. */
export function splitAtSingleColon(text: string): [string, string | undefined] {
  for (let i = 0; i < text.length; i++) {
    if (text[i] !== ':') continue;
    if (text[i + 1] === ':') {
      i++;
      continue;
    }
    const un = (s: string) => s.replaceAll('::', ':').trim();
    return [un(text.slice(0, i)), un(text.slice(i + 1))];
  }
  return [text.replaceAll('::', ':').trim(), undefined];
}

/** Language and reference of a fence's info text, with backslash-escaped punctuation unescaped. */
export function splitFenceInfo(info: string): { language: string; reference?: string } {
  const unescape = (s: string) => s.replace(/\\([!-/:-@[-`{-~])/g, '$1');
  const text = info.trim();
  for (let i = 0; i < text.length; i++) {
    if (text[i] !== ':') continue;
    if (text[i + 1] === ':') {
      i++;
      continue;
    }
    return { language: unescape(text.slice(0, i).trim()), reference: unescape(text.slice(i + 1).trim()) || undefined };
  }
  return { language: unescape(text) };
}

const strip = (s: string, prefix: string) => (s.startsWith(prefix) ? s.slice(prefix.length) : s);

function notebookAndBlock(text: string): { notebookId: string; blockId?: string } {
  const [nb, block] = splitAtSingleColon(text);
  return { notebookId: strip(nb, 'nb_'), blockId: block ? strip(block, 'block_') : undefined };
}

function parseNames(suffix: string | undefined): ResourceNames {
  if (suffix === undefined) return {};
  try {
    const v = JSON.parse(suffix);
    if (typeof v !== 'object' || v === null) return {};
    return {
      ...(typeof v.resultName === 'string' ? { resultName: v.resultName } : {}),
      ...(typeof v.blockName === 'string' ? { blockName: v.blockName } : {})
    };
  } catch {
    return {};
  }
}

export function tryFindResource(language: string, reference: string | undefined, ws: ResourceWorkspace): Resource | undefined {
  if (!reference) return undefined;
  const brace = reference.indexOf(' {');
  const names = parseNames(brace >= 0 ? reference.slice(brace + 1) : undefined);
  const rest = brace >= 0 ? reference.slice(0, brace) : reference;
  const [first, second] = splitAtSingleColon(rest);

  if (language === 'python' || language === 'markdown') {
    const { notebookId, blockId } = notebookAndBlock(rest.trim());
    if (!ws.notebookExists(notebookId) || !blockId) return undefined;
    return { kind: language === 'python' ? 'notebookCodeBlock' : 'notebookRichTextBlock', notebookId, blockId, ...names };
  }
  if (language !== 'sql') return undefined;

  const findConn = (s: string) =>
    ws.connections.find((c) => c.db.connId === s || c.db.name.trim() === s) ??
    (s.startsWith('db_') ? ws.connections.find((c) => c.db.connId === s.slice(3) || c.db.name.trim() === s.slice(3)) : undefined);
  const findConsole = (id: string) => ws.consoles.find((t) => t.id === id);

  const conn = findConn(first);
  let sessionNotebookId: string | undefined;
  if (!conn) {
    for (const part of [first, second]) {
      if (part === undefined || !part.startsWith('sessiondb_')) continue;
      const id = strip(part.slice('sessiondb_'.length), 'nb_');
      if (ws.notebookExists(id)) {
        sessionNotebookId = id;
        break;
      }
    }
  }

  if ((conn || sessionNotebookId !== undefined) && second !== undefined) {
    const tab = conn ? findConsole(strip(second, 'tab_')) : undefined;
    if (conn && tab) return { kind: 'sqlConsole', tabId: tab.id, tabName: tab.tabName, conn, ...names };
    // The rest of the reference after the connection names a notebook block (ids hold no colon).
    const { notebookId, blockId } = notebookAndBlock(second);
    if (ws.notebookExists(notebookId) && blockId) {
      if (sessionNotebookId !== undefined) return { kind: 'notebookSessionConnSqlBlock', notebookId, blockId, ...names };
      return { kind: 'notebookSqlBlock', notebookId, blockId, conn, ...names };
    }
  }
  if (conn) return { kind: 'connection', conn, ...names };
  if (sessionNotebookId === undefined) {
    const tab = findConsole(strip(first, 'tab_'));
    if (tab) return { kind: 'sqlConsole', tabId: tab.id, tabName: tab.tabName, ...names };
    if (first === 'null' && second !== undefined) {
      const { notebookId, blockId } = notebookAndBlock(second);
      if (ws.notebookExists(notebookId) && blockId) return { kind: 'notebookSqlBlock', notebookId, blockId, ...names };
    }
    const nb = strip(first, 'nb_');
    if (ws.notebookExists(nb) && second !== undefined) {
      return { kind: 'notebookSqlBlock', notebookId: nb, blockId: strip(second, 'block_'), ...names };
    }
    return undefined;
  }
  return { kind: 'notebookSessionConn', notebookId: sessionNotebookId, ...names };
}
