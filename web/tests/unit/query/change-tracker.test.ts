import { describe, expect, it, vi } from 'vitest';
import { DbChangeTracker, type IdentifierValues } from '$lib/models/db/db-change-tracker';
import { identifierEscaper, literalEscaper } from '$lib/models/db/clients/clients';
import { type DbType } from '@veltrane/shared';
import { ok, type DbResult } from '$lib/models/result';

const t = { identifier: 'public.items' };
const int4 = { type: 'int4' };
const text = { type: 'text' };
const id = (v: string | null): IdentifierValues => ({ id: { value: v, typeInfo: int4 } });

// MySQL's text escape is the native client library's; a stand-in for it
// that keeps the client each text was escaped on.
const escapedOn: (string | undefined)[] = [];
const mysqlEscapeText = async (s: string, clientId?: string) => (escapedOn.push(clientId), ok(s.replaceAll("'", "\\'")));

function tracker(type: DbType, executeBatch = vi.fn(async (): Promise<DbResult<null>> => ok(null)), clientId?: string) {
  const literal = literalEscaper(type, { mysqlEscapeText });
  const db = {
    connId: 'c1',
    type,
    escapeIdentifier: identifierEscaper(type),
    escapeLiteral: async (v: Parameters<typeof literal>[0], c?: Parameters<typeof literal>[1], opts?: { clientId?: string }) =>
      literal(v, c, opts?.clientId),
    executeBatch
  };
  return { tracker: new DbChangeTracker(db, clientId), executeBatch };
}

/** Two columns of one row changed, another row deleted, a new row with one cell and one with none. */
async function edits(type: DbType) {
  const { tracker: tr } = tracker(type);
  const pk = { rowIdentifierIsPrimaryKey: true };
  tr.updateCell({ rowIdentifier: id('1'), columnToUpdate: 'name', newValue: { value: "it's", typeInfo: text } }, t, pk);
  tr.updateCell({ rowIdentifier: id('1'), columnToUpdate: 'qty', newValue: { value: '5', typeInfo: int4 } }, t, pk);
  tr.deleteRow({ rowIdentifier: id('2') }, t, pk);
  const filled = tr.addNewRow(t, ['id', 'name', 'qty']);
  tr.updateNewRowCell({ newRow: { ...filled, values: { name: { value: null, typeInfo: text } } } }, t);
  tr.addNewRow(t, ['id', 'name', 'qty']);
  const lines = await tr.tableChangesSqlLines();
  if (!lines.ok) throw new Error(lines.error.message);
  return lines.data;
}

describe('tableChangesSqlLines', () => {
  it.each<[DbType, string[]]>([
    [
      'postgresql',
      [
        'BEGIN;',
        "UPDATE public.items SET name = 'it''s'::text, qty = '5'::int4 WHERE id = '1'::int4;",
        "DELETE FROM public.items WHERE id = '2'::int4;",
        'INSERT INTO public.items (name) VALUES (NULL::text);',
        'INSERT INTO public.items DEFAULT VALUES;',
        'COMMIT;'
      ]
    ],
    [
      'mysql',
      [
        'BEGIN;',
        "UPDATE public.items SET `name` = 'it\\'s', `qty` = '5' WHERE `id` = '1';",
        "DELETE FROM public.items WHERE `id` = '2';",
        'INSERT INTO public.items (`name`) VALUES (NULL);',
        'INSERT INTO public.items (`id`, `name`, `qty`) VALUES (DEFAULT, DEFAULT, DEFAULT);',
        'COMMIT;'
      ]
    ],
    [
      'sqlite',
      [
        'BEGIN;',
        "UPDATE public.items SET name = 'it''s', qty = '5' WHERE id = '1';",
        "DELETE FROM public.items WHERE id = '2';",
        'INSERT INTO public.items (name) VALUES (NULL);',
        'INSERT INTO public.items DEFAULT VALUES;',
        'COMMIT;'
      ]
    ],
    [
      'duckdb',
      [
        'BEGIN;',
        "UPDATE public.items SET name = 'it''s'::text, qty = '5'::int4 WHERE id = '1'::int4;",
        "DELETE FROM public.items WHERE id = '2'::int4;",
        'INSERT INTO public.items (name) VALUES (NULL);',
        'INSERT INTO public.items DEFAULT VALUES;',
        'COMMIT;'
      ]
    ],
    [
      'chdb',
      [
        "ALTER TABLE public.items UPDATE name = 'it''s'::text, qty = '5'::int4 WHERE id = '1'::int4;",
        "ALTER TABLE public.items DELETE WHERE id = '2'::int4;",
        'INSERT INTO public.items (name) VALUES (NULL);',
        'INSERT INTO public.items (id, name, qty) VALUES (DEFAULT, DEFAULT, DEFAULT);'
      ]
    ]
  ])('%s', async (type, expected) => {
    expect(await edits(type)).toEqual(expected);
  });

  it('identifies a row without primary key by every column, NULL as IS NULL, and marks its table dangerous', async () => {
    const { tracker: tr } = tracker('postgresql');
    const row = { id: { value: '1', typeInfo: int4 }, note: { value: null, typeInfo: text } };
    tr.updateCell({ rowIdentifier: row, columnToUpdate: 'note', newValue: { value: 'x', typeInfo: text } }, t, { rowIdentifierIsPrimaryKey: false });
    expect(await tr.tableChangesSqlLines()).toEqual(
      ok(['BEGIN;', "UPDATE public.items SET note = 'x'::text WHERE id = '1'::int4 AND note IS NULL;", 'COMMIT;'])
    );
    expect(tr.tablesWithDangerousChangesToExistingRows).toEqual(['public.items']);
  });

  it.each(['blob', 'BLOB', 'Blob'])('writes a blob literal for a SQLite %s column unquoted, any other text quoted', async (type) => {
    const { tracker: tr } = tracker('sqlite');
    const pk = { rowIdentifierIsPrimaryKey: true };
    tr.updateCell({ rowIdentifier: id('1'), columnToUpdate: 'b', newValue: { value: "X'0A1B'", typeInfo: { type } } }, t, pk);
    tr.updateCell({ rowIdentifier: id('2'), columnToUpdate: 'b', newValue: { value: "X'0G'", typeInfo: { type } } }, t, pk);
    expect(await tr.tableChangesSqlLines()).toEqual(
      ok(['BEGIN;', "UPDATE public.items SET b = X'0A1B' WHERE id = '1';", "UPDATE public.items SET b = 'X''0G''' WHERE id = '2';", 'COMMIT;'])
    );
  });

  it('writes only the DELETE for a row changed and then deleted', async () => {
    const { tracker: tr } = tracker('sqlite');
    const pk = { rowIdentifierIsPrimaryKey: true };
    tr.updateCell({ rowIdentifier: id('1'), columnToUpdate: 'name', newValue: { value: 'a' } }, t, pk);
    tr.deleteRow({ rowIdentifier: id('1') }, t, pk);
    expect(await tr.tableChangesSqlLines()).toEqual(ok(['BEGIN;', "DELETE FROM public.items WHERE id = '1';", 'COMMIT;']));
  });

  it("escapes every value of a client's edits on that client, whose session runs the batch", async () => {
    escapedOn.length = 0;
    const { tracker: tr, executeBatch } = tracker('mysql', undefined, 'tab');
    const pk = { rowIdentifierIsPrimaryKey: true };
    tr.updateCell({ rowIdentifier: id('1'), columnToUpdate: 'name', newValue: { value: "it's", typeInfo: text } }, t, pk);
    const added = tr.addNewRow(t, ['id', 'name']);
    tr.updateNewRowCell({ newRow: { ...added, values: { name: { value: 'new', typeInfo: text } } } }, t);
    expect(await tr.commit()).toEqual(ok(null));
    expect(escapedOn).toEqual(['tab', 'tab', 'tab']);
    expect(executeBatch.mock.calls.map((c) => (c as unknown[])[1])).toEqual([{ clientId: 'tab' }]);
  });

  it('passes an escaping failure on and runs nothing', async () => {
    const failing = { ...tracker('mysql') };
    const tr = new DbChangeTracker({
      connId: 'c1',
      type: 'mysql',
      escapeIdentifier: identifierEscaper('mysql'),
      escapeLiteral: async () => ({ ok: false, error: { code: 'connection_lost', message: 'connection lost' } }),
      executeBatch: failing.executeBatch
    });
    tr.deleteRow({ rowIdentifier: id('1') }, t, { rowIdentifierIsPrimaryKey: true });
    expect(await tr.commit()).toEqual({ ok: false, error: { code: 'connection_lost', message: 'connection lost' } });
    expect(failing.executeBatch).not.toHaveBeenCalled();
    expect(tr.hasUncommittedChanges()).toBe(true);
  });
});

describe('commit', () => {
  it('runs one batch joined by blanks and clears everything on success', async () => {
    const { tracker: tr, executeBatch } = tracker('postgresql');
    tr.deleteRow({ rowIdentifier: id('7') }, t, { rowIdentifierIsPrimaryKey: false });
    expect(await tr.commit()).toEqual(ok(null));
    expect(executeBatch.mock.calls).toEqual([["BEGIN; DELETE FROM public.items WHERE id = '7'::int4; COMMIT;", { clientId: undefined }]]);
    expect([tr.hasUncommittedChanges(), tr.hasDangerousChangesToExistingRows]).toEqual([false, false]);
  });

  it.each<[DbType, string[]]>([
    ['postgresql', ['BEGIN; DELETE FROM public.items WHERE id = \'7\'::int4; COMMIT;', 'ROLLBACK;']],
    ['chdb', ["ALTER TABLE public.items DELETE WHERE id = '7'::int4;"]]
  ])('on %s a failure keeps every change and rolls back only where there are transactions', async (type, sent) => {
    const { tracker: tr, executeBatch } = tracker(type, vi.fn(async () => ({ ok: false as const, error: { code: 'other' as const, message: 'denied' } })));
    tr.deleteRow({ rowIdentifier: id('7') }, t, { rowIdentifierIsPrimaryKey: true });
    expect(await tr.commit()).toEqual({ ok: false, error: { code: 'other', message: 'denied' } });
    expect(executeBatch.mock.calls.map((c) => (c as unknown[])[0])).toEqual(sent);
    expect(tr.getRowChanges(id('7'), t)?.delete).toBe(true);
  });

  // A new row added and removed leaves nothing to write but is pending until committed.
  it.each<[DbType, string[]]>([
    ['postgresql', ['BEGIN; COMMIT;']],
    ['mysql', ['BEGIN; COMMIT;']],
    ['sqlite', ['BEGIN; COMMIT;']],
    ['duckdb', ['BEGIN; COMMIT;']],
    ['chdb', []]
  ])('on %s, with only BEGIN and COMMIT left, runs them joined by a blank and ends the pending state', async (type, sent) => {
    const { tracker: tr, executeBatch } = tracker(type);
    const row = tr.addNewRow(t, ['id']);
    tr.deleteNewRow({ newRowInternalId: row.internalId }, t);
    expect(tr.hasUncommittedChanges()).toBe(true);
    expect(await tr.commit()).toEqual(ok(null));
    expect(executeBatch.mock.calls.map((c) => (c as unknown[])[0])).toEqual(sent);
    expect(tr.hasUncommittedChanges()).toBe(false);
  });

  it('runs commits of one connection one after the other; the second finds nothing left', async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const executeBatch = vi.fn(async (): Promise<DbResult<null>> => (await gate, ok(null)));
    const { tracker: a } = tracker('postgresql', executeBatch);
    a.deleteRow({ rowIdentifier: id('1') }, t, { rowIdentifierIsPrimaryKey: true });
    const first = a.commit();
    const second = a.commit();
    await new Promise((r) => setTimeout(r, 0));
    expect(executeBatch).toHaveBeenCalledTimes(1);
    release();
    expect(await Promise.all([first, second])).toEqual([ok(null), ok(null)]);
    expect(executeBatch).toHaveBeenCalledTimes(1);
  });
});
