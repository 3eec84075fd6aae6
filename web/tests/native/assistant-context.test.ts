// @vitest-environment node
// A notebook's named results as the assistant's context reads them: a
// DESCRIBE on the real embedded DuckDB over the result file, the columns
// named back from their positions; a file that is gone is left out.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { CommandBridge } from '../support/command-bridge';
import { startPageBridge } from '../support/page-bridge';
import { commands } from '$lib/models/platform';
import { getAppDb, newDuckdbInMemory, type Database } from '$lib/models/db/db';
import { uuidv4 } from '$lib/models/helpers';
import { describeQueryResultFile } from '$lib/models/ai/context-store';
import { workspacesStore } from '$lib/components/connections/connections-store';

let nb: CommandBridge;

beforeAll(async () => {
  nb = await startPageBridge();
  await workspacesStore.init();
}, 60_000);
afterAll(async () => {
  await nb?.stop();
});

/** A query's whole persistent result file. */
async function saved(db: Database, query: string) {
  let done!: () => void;
  const complete = new Promise<void>((r) => (done = r));
  const operationId = uuidv4();
  const r = await db.selectAsListsSqlsafe(query, [], { persist: 'persistent', onAllResultsAvailable: () => done(), operationId, noPreparedStatements: true });
  if (!r.ok) throw new Error(r.error.message);
  if (r.data.rows.length < r.data.total_rows) await complete;
  return { sourceDb: { connId: db.connId, isSessionDb: false }, operationId, columns: r.data.columns, allResultsAvailable: true };
}

describe("a notebook's named results for the assistant", () => {
  it('reads each result file by a DESCRIBE on the embedded DuckDB, as the engine that made it wrote it', async () => {
    const embedded = workspacesStore.getEmbeddedDuckdbConnection();
    const session = newDuckdbInMemory('Notebook session database', undefined, true);
    expect((await session.connect()).ok).toBe(true);
    const fromDuckdb = await saved(session, "SELECT 42::INTEGER AS answer, 'x' AS \"the label\", DATE '2024-05-06' AS day");
    expect(await describeQueryResultFile(embedded, fromDuckdb, 'duckdb')).toEqual([
      expect.objectContaining({ column_name: 'answer', column_type: 'INTEGER', null: 'YES' }),
      expect.objectContaining({ column_name: 'the label', column_type: 'VARCHAR', null: 'YES' }),
      expect.objectContaining({ column_name: 'day', column_type: 'DATE', null: 'YES' })
    ]);
    // SQLite's result files hold text; the names still come back.
    const fromSqlite = await saved(getAppDb(), 'SELECT 7 AS n, \'a\' AS s');
    expect((await describeQueryResultFile(embedded, fromSqlite, 'sqlite'))?.map((r) => r.column_name)).toEqual(['n', 's']);
    // A file that is gone reads as nothing.
    await commands.clearResultCache(fromDuckdb.operationId, 'Persistent');
    expect(await describeQueryResultFile(embedded, fromDuckdb, 'duckdb')).toBeUndefined();
  }, 60_000);
});
