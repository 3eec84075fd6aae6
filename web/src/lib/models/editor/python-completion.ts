// Python completion through the notebook's Jupyter kernel.

export interface PythonSessions {
  /** The notebook session of that id, with whether its runtime is running. */
  get(sessionId: string): { runtimeRunning: boolean; kernelSessionId: string } | undefined;
}

export type PythonSuggestionKind = 'variable' | 'class' | 'keyword' | 'file' | 'function' | 'text';

export interface PythonSuggestion {
  label: string;
  insertText: string;
  kind: PythonSuggestionKind;
  detail?: string;
  documentation?: string;
}

const kinds: Record<string, PythonSuggestionKind> = {
  instance: 'variable',
  class: 'class',
  keyword: 'keyword',
  path: 'file',
  magic: 'function',
  function: 'function'
};

interface CompleteReply {
  matches?: unknown;
  metadata?: { _jupyter_types_experimental?: { type?: string; signature?: string }[] };
}

export async function pythonSuggestions(args: {
  sessionId: string | undefined;
  sessions: PythonSessions;
  line: string;
  /** 0-based cursor column in the line. */
  column: number;
  complete: (a: { sessionId: string; code: string; cursorPos: number }) => Promise<{ ok: boolean; data?: unknown }>;
}): Promise<PythonSuggestion[]> {
  if (!args.sessionId) return [];
  const session = args.sessions.get(args.sessionId);
  if (!session?.runtimeRunning) return [];
  try {
    const r = await args.complete({ sessionId: session.kernelSessionId, code: args.line, cursorPos: args.column });
    if (!r.ok) return [];
    const reply = (r.data ?? {}) as CompleteReply;
    const matches: unknown[] = Array.isArray(reply.matches) ? reply.matches : [];
    const types = reply.metadata?._jupyter_types_experimental ?? [];
    // Types are matched by the position the kernel sent, before anything is skipped.
    return matches.flatMap((match, i) => {
      if (typeof match !== 'string') return [];
      const type = types[i]?.type;
      const kind = (type && kinds[type]) || 'text';
      return [{ label: match, insertText: type === 'function' ? `${match}()` : match, kind, detail: type, documentation: types[i]?.signature || undefined }];
    });
  } catch {
    return [];
  }
}
