// SQL formatting through the Python worker, in the dialect of the engine.
import type { Commands } from '$lib/models/commands';

export async function formatQuery(
  commands: Pick<Commands, 'formatCode'>,
  query: string,
  dbType: string | undefined
): Promise<{ ok: true; data: string } | { ok: false; error: string }> {
  const dialect = !dbType ? 'ansi' : dbType === 'chdb' ? 'clickhouse' : dbType;
  const r = await commands.formatCode({ language: 'sql', code: query, dialect });
  return r.ok ? { ok: true, data: r.data } : { ok: false, error: r.error };
}
