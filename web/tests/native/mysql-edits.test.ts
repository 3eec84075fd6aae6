// @vitest-environment node
// Table edits on the test services' MariaDB through the real native side (the
// command bridge), on the road the page takes: a connection's default client
// and a tab's own client, each session in either sql_mode, pending edits
// turned into one batch and committed on the tracker's client. Every value
// must land as the user typed it, whichever session reads backslashes as
// escapes; every binary value written back, the empty one included, must
// stay the same bytes; a failing batch is answered as failed and leaves the
// tables as they were.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { CommandBridge } from '../support/command-bridge';
import { savedMysqlConnection, startPageBridge } from '../support/page-bridge';
import type { Database } from '$lib/models/db/db';
import type { TableColumnData } from '$lib/models/db/db-change-tracker';
import type { TypeInfo } from '@veltrane/shared';

const tab = 'tab-client';
const noBackslash = 'NO_BACKSLASH_ESCAPES';
let nb: CommandBridge;
let db: Database;

async function batch(sql: string, clientId?: string) {
  const r = await db.executeBatch(sql, { clientId });
  if (!r.ok) throw new Error(`${sql}: ${r.error.message}`);
}

/** A page as the select command sends it: its columns' raw types and each row's cells. */
async function page(sql: string, clientId?: string) {
  const r = await db.selectAsLists((p) => p.sql`${p.raw(sql)}`, { clientId });
  if (!r.ok) throw new Error(`${sql}: ${r.error.message}`);
  const types: TypeInfo[] = r.data.columns.map((c) => ({ type: c.type, oid: c.oid, is_binary: c.is_binary }));
  const names = r.data.columns.map((c) => c.name);
  return r.data.rows.map((row) => Object.fromEntries(row.map((v, i): [string, TableColumnData] => [names[i], { value: v, typeInfo: types[i] }])));
}

async function count(table: string): Promise<string | null> {
  const rows = await page(`SELECT count(*) AS n FROM ${table}`);
  return rows[0].n.value ?? null;
}

beforeAll(async () => {
  nb = await startPageBridge();
  db = await savedMysqlConnection('edits');
  const connected = await db.connect(tab);
  if (!connected.ok) throw new Error(String(connected.error));
  await batch(
    [
      'DROP TABLE IF EXISTS edit_items, edit_victim, edit_bytes',
      'CREATE TABLE edit_items (id int PRIMARY KEY, name text)',
      'CREATE TABLE edit_victim (x int)',
      'CREATE TABLE edit_bytes (id int, vb varbinary(8), bl blob, note varchar(8))'
    ].join('; ')
  );
}, 120_000);
afterAll(async () => {
  await db?.executeBatch('DROP TABLE IF EXISTS edit_items, edit_victim, edit_bytes');
  await nb?.stop();
});

describe('an edited text lands as typed, whichever session reads backslashes as escapes', () => {
  // A quote escaped for the other mode ends the literal early; a backslash
  // escaped for the other mode is lost or doubled.
  const values = ["'; DELETE FROM edit_victim; -- ", 'é\\é', '\\', "x\\'; DELETE FROM edit_victim; -- ", '\\\\\'"\n\r\t\x1a'];
  const modes = ['', noBackslash];
  const name = (mode: string) => mode || 'default mode';
  const cases = ['default', 'tab'].flatMap((edited) =>
    modes.flatMap((main) => modes.flatMap((own) => values.map((value) => ({ edited, main, own, value, mainMode: name(main), ownMode: name(own) }))))
  );
  let nextId = 0;

  it.each(cases)('$value on the $edited client; main session $mainMode, tab session $ownMode', async ({ edited, main, own, value }) => {
    await batch(`SET SESSION sql_mode = '${main}'`);
    await batch(`SET SESSION sql_mode = '${own}'`, tab);
    await batch('DELETE FROM edit_victim; INSERT INTO edit_victim VALUES (1), (2)');
    const clientId = edited === 'tab' ? tab : undefined;
    const tracker = db.changeTracker(clientId);
    const entity = { identifier: '`edit_items`' };
    const changed = { id: { value: String(++nextId), typeInfo: { oid: 3 } } };
    const added = { id: { value: String(++nextId), typeInfo: { oid: 3 } } };
    await batch(`INSERT INTO edit_items VALUES (${changed.id.value}, 'before')`);
    // The value by an update of a row, then in a new row.
    tracker.updateCell({ rowIdentifier: changed, columnToUpdate: 'name', newValue: { value, typeInfo: { oid: 252 } } }, entity, { rowIdentifierIsPrimaryKey: true });
    expect(await tracker.commit()).toEqual({ ok: true, data: null });
    const row = tracker.addNewRow(entity, ['id', 'name']);
    tracker.updateNewRowCell({ newRow: { ...row, values: { ...added, name: { value, typeInfo: { oid: 252 } } } } }, entity);
    expect(await tracker.commit()).toEqual({ ok: true, data: null });
    const rows = await page(`SELECT name FROM edit_items WHERE id IN (${changed.id.value}, ${added.id.value}) ORDER BY id`, clientId);
    expect(rows.map((r) => r.name.value)).toEqual([value, value]);
    expect(await count('edit_victim')).toBe('2');
  });
});

describe('binary values written back by an edit', () => {
  // Shown as 0x and the hex of their bytes: empty, NUL and 0xff, text.
  const bytes = ["''", '0x00ff', "'abc'"];

  beforeAll(async () => {
    await batch(`SET SESSION sql_mode = ''`);
    await batch(`INSERT INTO edit_bytes VALUES ${bytes.map((b, i) => `(${i + 1}, ${b}, ${b}, 'n${i + 1}')`).join(', ')}`);
  });

  it('round-trip exactly, the empty one included, in the WHERE of a row without primary key and as new values', async () => {
    const before = await page('SELECT id, HEX(vb) AS vb, HEX(bl) AS bl FROM edit_bytes ORDER BY id');
    const shown = await page('SELECT * FROM edit_bytes ORDER BY id');
    expect(shown.map((r) => [r.vb.value, r.bl.value])).toEqual([
      ['0x', '0x'],
      ['0x00ff', '0x00ff'],
      ['0x616263', '0x616263']
    ]);
    const tracker = db.changeTracker();
    const entity = { identifier: '`edit_bytes`' };
    // No primary key: every shown cell identifies its row, the binary ones included.
    for (const row of shown) {
      tracker.updateCell({ rowIdentifier: row, columnToUpdate: 'note', newValue: { value: `${row.note.value}+`, typeInfo: row.note.typeInfo } }, entity, { rowIdentifierIsPrimaryKey: false });
    }
    // Each row's binary cells set to the next row's shown values.
    const next = (i: number) => shown[(i + 1) % shown.length];
    for (const [i, row] of shown.entries()) {
      const id = { id: { ...row.id, value: String(i + 11) } };
      const added = tracker.addNewRow(entity, ['id', 'vb', 'bl', 'note']);
      tracker.updateNewRowCell({ newRow: { ...added, values: { ...id, vb: next(i).vb, bl: next(i).bl } } }, entity);
    }
    expect(await tracker.commit()).toEqual({ ok: true, data: null });
    const after = await page('SELECT id, HEX(vb) AS vb, HEX(bl) AS bl, note FROM edit_bytes ORDER BY id');
    expect(after.map((r) => r.note.value).slice(0, 3)).toEqual(['n1+', 'n2+', 'n3+']);
    const hex = (r: Record<string, TableColumnData>) => [r.vb.value, r.bl.value];
    expect(after.slice(0, 3).map(hex)).toEqual(before.map(hex));
    expect(after.slice(3).map(hex)).toEqual([1, 2, 0].map((i) => hex(before[i])));
  });
});

describe('a batch that fails midway', () => {
  it('is answered as failed, rolled back whole, and keeps the pending edits', async () => {
    await batch('INSERT INTO edit_items VALUES (900, 900), (901, 901)');
    const tracker = db.changeTracker(tab);
    const entity = { identifier: '`edit_items`' };
    const id = (v: string) => ({ id: { value: v, typeInfo: { oid: 3 } } });
    tracker.updateCell({ rowIdentifier: id('900'), columnToUpdate: 'name', newValue: { value: 'changed', typeInfo: { oid: 252 } } }, entity, { rowIdentifierIsPrimaryKey: true });
    tracker.deleteRow({ rowIdentifier: id('901') }, entity, { rowIdentifierIsPrimaryKey: true });
    // Its key is taken: the insert after the update and the delete fails.
    const dup = tracker.addNewRow(entity, ['id', 'name']);
    tracker.updateNewRowCell({ newRow: { ...dup, values: id('900') } }, entity);
    const r = await tracker.commit();
    expect(r.ok).toBe(false);
    expect(tracker.hasUncommittedChanges()).toBe(true);
    const rows = await page('SELECT id, name FROM edit_items WHERE id >= 900 ORDER BY id', tab);
    expect(rows.map((x) => [x.id.value, x.name.value])).toEqual([
      ['900', '900'],
      ['901', '901']
    ]);
    tracker.reset();
  });
});
