// @vitest-environment node
// Table embeddings in a real SQLite with the bundle's vss0 and vector0, with
// the vectors of the web-service stand-in.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { createAppDb, type AppDb } from '$lib/models/app-db';
import { err, ok } from '$lib/models/result';
import type { backendFetchResult } from '$lib/models/service/backend-client';
import {
  deleteEntityEmbeddingTablesForDb,
  ensureEntityEmbeddings,
  filterTableInfosThroughEmbeddingSearch,
  searchEntityEmbeddings,
  type RankedConnection
} from '$lib/models/ai/entity-embeddings';
import type { TableInfo } from '$lib/models/ai/schema-infos';
import type { ConnectionData } from '$lib/components/connections/connections-store';
import { openSqlite, sqliteCommands, type SqliteHandle } from '../../support/sqlite-app-db';
import { standInEmbedding, startServiceStandIn, type ServiceStandIn } from '../../support/service-stand-in';

let service: ServiceStandIn;
let sqlite: SqliteHandle;
let appDb: AppDb;

beforeAll(async () => {
  service = await startServiceStandIn();
  service.tokens.set('t', 'ann@example.org');
});
afterAll(() => service.close());
beforeEach(() => {
  sqlite = openSqlite();
  appDb = createAppDb(sqliteCommands(sqlite));
  service.requests.length = 0;
});
afterEach(() => sqlite.close());

// The signed-in client, reduced to what these calls use.
const fetchResult = (async (path: string, opts: { body?: unknown } = {}) => {
  const res = await fetch(service.url + path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: 'Bearer t' },
    body: JSON.stringify(opts.body)
  });
  const body = await res.json();
  return res.ok ? ok(body) : err(body);
}) as unknown as typeof backendFetchResult;
const deps = () => ({ appDb, fetchResult });

const table = (name: string, columns = ['id']): TableInfo => ({
  catalog: '',
  schema: 'public',
  entity: name,
  identifier: `"${name}"`,
  rawIdentifier: name,
  columns: columns.map((c) => ({ name: `"${c}"`, rawName: c, dataType: 'integer', isNullable: false }))
});
const vectorOf = (t: TableInfo) => standInEmbedding(JSON.stringify([t.identifier, t.columns]));
const embedRequests = () =>
  service.requests
    .filter((r) => r.path === '/api/ai/embed-entities')
    .map((r) => (JSON.parse(r.body).tableInfos as { identifier: string }[]).map((t) => t.identifier).sort());
const conn = (connId: string, tables: TableInfo[]): RankedConnection => ({
  connId,
  dbType: 'postgresql',
  tables,
  relevant: { conn: { db: { connId } } as unknown as ConnectionData }
});

describe('entity embeddings', () => {
  it('stores every table once, finds the nearest, and re-embeds only a table whose columns changed', async () => {
    const tables = [table('orders', ['id', 'total']), table('customers', ['id', 'name']), table('items')];
    expect(await ensureEntityEmbeddings([conn('c-1', tables)], { openai: 'sk-1' }, deps())).toEqual(ok(null));
    expect(embedRequests()).toEqual([['"customers"', '"items"', '"orders"']]);
    const body = JSON.parse(service.requests[0].body);
    expect(body).toMatchObject({ dbType: 'postgresql', model: 'text-embedding-3-small', llmApiKey: 'sk-1', openai: 'sk-1' });

    const hits = await searchEntityEmbeddings(appDb, 'c-1', vectorOf(tables[1]));
    if (!hits.ok) throw new Error(hits.error.message);
    expect(hits.data.map((h) => h.identifier)[0]).toBe('"customers"');
    expect(hits.data[0].distance).toBeCloseTo(0, 4);
    expect(hits.data[0].columns).toEqual(tables[1].columns);
    expect(hits.data).toHaveLength(3);

    service.requests.length = 0;
    await ensureEntityEmbeddings([conn('c-1', tables)], {}, deps());
    expect(embedRequests()).toEqual([]);

    const changed = table('items', ['id', 'sku']);
    await ensureEntityEmbeddings([conn('c-1', [tables[0], tables[1], changed])], {}, deps());
    expect(embedRequests()).toEqual([['"items"']]);
    const again = await searchEntityEmbeddings(appDb, 'c-1', vectorOf(changed));
    expect(again.ok && again.data[0]).toMatchObject({ identifier: '"items"', distance: expect.closeTo(0, 4) });
  });

  it('embeds a second connection although the first is complete', async () => {
    await ensureEntityEmbeddings([conn('c-1', [table('a')])], {}, deps());
    service.requests.length = 0;
    await ensureEntityEmbeddings([conn('c-1', [table('a')]), conn('c-2', [table('b')])], {}, deps());
    expect(embedRequests()).toEqual([['"b"']]);
  });

  it('keeps at most 100 hits over all connections, plus every table named directly at distance 0', async () => {
    const many = (prefix: string) => Array.from({ length: 150 }, (_, i) => ({ ...table(`${prefix}${i}`), distanceFactor: 1 }));
    const first = many('a');
    const second = many('b');
    second[7].distanceFactor = 0;
    const r = await filterTableInfosThroughEmbeddingSearch(
      [conn('c-1', first), conn('c-2', second)],
      [{ role: 'user', content: 'top customers' }],
      {},
      deps()
    );
    if (!r.ok) throw new Error(r.error.message);
    const chosen = r.data.flatMap((c) => c.tables);
    expect(chosen.length).toBeLessThanOrEqual(101);
    expect(chosen.length).toBeGreaterThanOrEqual(100);
    expect(chosen.find((t) => t.entity === 'b7')?.distance).toBe(0);
    for (const c of r.data) {
      const d = c.tables.filter((t) => t.entity !== 'b7').map((t) => t.distance!);
      expect(d).toEqual([...d].sort((x, y) => x - y));
    }
    expect(new Set(r.data.map((c) => c.connId)).size).toBe(r.data.length);
  });

  it('drops the tables and triggers of a deleted connection', async () => {
    await ensureEntityEmbeddings([conn('c-1', [table('a')])], {}, deps());
    const names = () => sqlite.prepare("SELECT name FROM sqlite_master WHERE name LIKE '%c-1%' ORDER BY name").all();
    expect(names().length).toBeGreaterThanOrEqual(5);
    expect(await deleteEntityEmbeddingTablesForDb(appDb, 'c-1')).toEqual(ok(null));
    expect(names()).toEqual([]);
  });

  it('ends with the error of a failing statement', async () => {
    const broken: AppDb = { ...appDb, executeInTransaction: async () => err({ code: 'other', message: 'disk I/O error' }) };
    expect(await ensureEntityEmbeddings([conn('c-1', [table('a')])], {}, { appDb: broken, fetchResult })).toEqual(
      err({ message: 'disk I/O error' })
    );
  });
});
