import { describe, expect, it, vi } from 'vitest';
import { makeSqlBuilderParams } from '$lib/models/db/clients/clients';
import { mysqlEscapeString, mysqlEscapeTextFor } from '$lib/models/sql/mysql-escape';

describe('MySQL literals through the command client', () => {
  const commands = {
    mysqlRealEscapeString: vi.fn(async ({ rawString }: { rawString: string; connId: string }) => ({
      ok: true as const,
      data: rawString.replaceAll("'", "\\'")
    }))
  };

  it('escapes text on the native side of the connection and quotes it here', async () => {
    expect(await mysqlEscapeString(commands, "it's", 'c1', { type: 'varchar' })).toEqual({ ok: true, data: "'it\\'s'" });
    expect(commands.mysqlRealEscapeString).toHaveBeenCalledWith({ rawString: "it's", connId: 'c1' });
  });

  it('feeds the connection builder and passes a native failure on', async () => {
    const failing = { mysqlRealEscapeString: async () => ({ ok: false as const, error: { code: 'connection_lost' as const, message: 'connection lost' } }) };
    const p = makeSqlBuilderParams('mysql', { mysqlEscapeText: mysqlEscapeTextFor(failing, 'c1') });
    expect(await p.sql`SELECT ${p.bind('x')}`).toEqual({ ok: false, error: { code: 'connection_lost', message: 'connection lost' } });
  });
});
