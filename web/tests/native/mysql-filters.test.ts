// @vitest-environment node
// Filters of shown tables on the test services' MariaDB through the real
// native side (the command bridge), on the roads the page takes: a table
// explorer tab on the connection's default client, one on a tab's own client,
// and a notebook's data table on the notebook's client with its filter values
// through the notebook's templates on the real Python worker. Each session may
// read backslashes as escapes or not (sql_mode NO_BACKSLASH_ESCAPES); a value
// is escaped for the session that runs the page, so every filter matches
// exactly the rows it names, and none runs as SQL.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { CommandBridge } from '../support/command-bridge';
import { savedMysqlConnection, startPageBridge } from '../support/page-bridge';
import { needEnv } from '../support/service-details';
import type { Database } from '$lib/models/db/db';
import { RegularDbEntity } from '$lib/models/db/db-entity';
import { dbClientIdForDocument } from '$lib/models/documents/document-session-types';
import type { BlockContext } from '$lib/models/documents/block-kinds';
import { runArgs } from '$lib/models/documents/kinds/data-table-kind';
import { dataTableViewLogic } from '$lib/models/views/data-table/data-table-logic';
import { makeDefaultDataTableViewState } from '$lib/models/views/data-table/data-table-state';
import type { DataTableRunArgs } from '$lib/models/views/data-table/data-table-view-logic';
import type { FilterComparator, LogicalColumn } from '@veltrane/shared';

const noBackslash = 'NO_BACKSLASH_ESCAPES';
const tabClient = 'explorer-tab';
const notebookDoc = 'filters-notebook';
let nb: CommandBridge;
let db: Database;
let entity: RegularDbEntity;
let nameColumn: LogicalColumn;

// A quote escaped for the other mode ends the literal early; a backslash
// escaped for the other mode is lost or doubled: the decoys are what such a
// value would match instead.
const values = ["it's", 'a\\b', 'é\\é', "\\'; DELETE FROM filter_victim; -- ", "' OR ''='"];
const decoys = ['ab', 'a\\\\b', 'éé', 'é\\\\é', "it''s", "\\"];
const names = [...values, ...decoys];
const nulRow = '100';

async function batch(sql: string, clientId?: string) {
  const r = await db.executeBatch(sql, { clientId });
  if (!r.ok) throw new Error(`${sql}: ${r.error.message}`);
}

async function victimRows(): Promise<string | null | undefined> {
  const r = await db.selectAsObjects((p) => p.sql`SELECT count(*) AS n FROM filter_victim`);
  if (!r.ok) throw new Error(r.error.message);
  return r.data[0].n;
}

beforeAll(async () => {
  nb = await startPageBridge();
  db = await savedMysqlConnection('filters');
  await batch(
    [
      'DROP TABLE IF EXISTS filter_items, filter_victim',
      // A binary collation: = and LIKE compare exactly, accents and case included.
      'CREATE TABLE filter_items (id int PRIMARY KEY, name varchar(64) COLLATE utf8mb4_bin) CHARACTER SET utf8mb4',
      'CREATE TABLE filter_victim (x int)',
      'INSERT INTO filter_victim VALUES (1), (2)'
    ].join('; ')
  );
  // Written on a session that reads backslashes as escapes, each as typed.
  const rows = names.map((n, i) => `(${i + 1}, '${n.replaceAll('\\', '\\\\').replaceAll("'", "\\'")}')`);
  await batch(`SET SESSION sql_mode = ''; INSERT INTO filter_items VALUES ${rows.join(', ')}, (${nulRow}, CONCAT('a', CHAR(0), 'b'))`);
  entity = new RegularDbEntity(needEnv('VELTRANE_TEST_MYSQL_DB'), 'filter_items', undefined, db, 'table');
  const columns = await entity.listColumns();
  if (!columns.ok) throw new Error(columns.error.message);
  nameColumn = columns.data.find((c) => c.name === 'name')!;
}, 120_000);
afterAll(async () => {
  await db?.executeBatch('DROP TABLE IF EXISTS filter_items, filter_victim');
  await nb?.stop();
});

interface Road {
  road: string;
  clientId?: string;
  args: (state: DataTableRunArgs['state']) => DataTableRunArgs;
}

const notebookCtx = {
  doc: { dateInputBlocks: {} },
  session: { sessionId: 'filters-notebook-session', runtime: { type: 'lite' } }
} as unknown as BlockContext;

const roads: Road[] = [
  { road: 'table explorer tab', args: (state) => ({ state, dir: 'Cache' }) },
  { road: "table explorer tab on the tab's own client", clientId: tabClient, args: (state) => ({ state, dir: 'Cache' }) },
  { road: 'notebook data table', clientId: dbClientIdForDocument(notebookDoc), args: (state) => runArgs(notebookCtx, state) }
];

const comparators: { comparator: FilterComparator; matches: (name: string, value: string) => boolean }[] = [
  { comparator: '=', matches: (n, v) => n === v },
  { comparator: 'IN', matches: (n, v) => n === v },
  { comparator: 'Contains text (case-sensitive)', matches: (n, v) => n.includes(v) }
];

const modes = ['', noBackslash];
const modeName = (mode: string) => mode || 'default mode';

/** Runs the road's table with one filter, each session in its mode; the view state after the run. */
async function filtered(road: Road, comparator: FilterComparator, value: string, modes: { main: string; own: string }) {
  await batch(`SET SESSION sql_mode = '${modes.main}'`);
  if (road.clientId) {
    const connected = await db.connect(road.clientId);
    if (!connected.ok) throw new Error(String(connected.error));
    await batch(`SET SESSION sql_mode = '${modes.own}'`, road.clientId);
  }
  const state = makeDefaultDataTableViewState(entity, { db, isSessionDb: false });
  state.client.update((c) => ({ ...c, clientId: road.clientId }));
  const list = comparator === 'IN';
  state.persisted.update((p) => ({
    ...p,
    filters: [{ id: 'f', applied: true, column: nameColumn, comparator, value: list ? null : value, listValues: list ? [value] : [] }]
  }));
  const run = await dataTableViewLogic.execute(road.args(state));
  return { run, state };
}

describe('a filter value matches exactly the rows it names, whichever session reads backslashes as escapes', () => {
  const cases = roads.flatMap((road) =>
    modes.flatMap((main) =>
      // The default client's road runs on the main session only.
      (road.clientId ? modes : ['']).flatMap((own) =>
        comparators.flatMap((c) => values.map((value) => ({ road, ...c, main, own, value, roadName: road.road, mainMode: modeName(main), ownMode: modeName(own) })))
      )
    )
  );

  it.each(cases)('$roadName, $comparator $value; main session $mainMode, own session $ownMode', async ({ road, comparator, matches, main, own, value }) => {
    const { run, state } = await filtered(road, comparator, value, { main, own });
    expect(run).toEqual({ status: 'success' });
    const shown = state.client.value.resultsToShow;
    const expected = names.flatMap((n, i) => (matches(n, value) ? [String(i + 1)] : []));
    expect(expected.length).toBeGreaterThan(0);
    expect(shown.rows.map((r) => r.values[0])).toEqual(expected);
    expect(shown.totalRows).toBe(expected.length);
    expect(await victimRows()).toBe('2');
  });
});

describe('a NUL in a filter value', () => {
  // Escaped as \0 where backslashes are escapes; the other mode leaves it raw,
  // and the native side sends no SQL text that holds one.
  it.each(modes.map((own) => ({ own, ownMode: modeName(own) })))('matches its row, or the run fails saying why; own session $ownMode', async ({ own }) => {
    const { run, state } = await filtered(roads[2], '=', 'a\0b', { main: '', own });
    if (own === '') {
      expect(run).toEqual({ status: 'success' });
      expect(state.client.value.resultsToShow.rows.map((r) => r.values[0])).toEqual([nulRow]);
    } else {
      expect(run).toEqual({ status: 'error' });
      expect(state.persisted.value.error?.message).toMatch(/holds a NUL character/);
    }
  });
});
