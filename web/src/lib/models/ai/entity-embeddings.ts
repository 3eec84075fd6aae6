// Embeddings of every table of a connection, kept in app.db beside a vss0
// index (one pair of tables per connection: a vector search cannot be
// filtered by another column), and the search that picks the tables closest
// to the conversation when the whole schema would be too long to send.
import type { AppDb } from '$lib/models/app-db';
import { crashReporter } from '$lib/models/crash-reporting';
import { err, ok, type VeltraneError, type VeltraneResult } from '$lib/models/result';
import type { UserAiApiKeys } from '$lib/models/service/ai-keys';
import { backendFetchResult, generalError } from '$lib/models/service/backend-client';
import { ident } from '$lib/models/pg-format';
import { aiPaths } from './ai-request';
import type { AiDbType, ColumnInfo, RelevantConnection, TableInfo } from './schema-infos';

export const EMBEDDING_MODEL = 'text-embedding-3-small';
const CHUNK = 100;
const NEAREST_PER_CONNECTION = 100;
const KEPT_OVERALL = 100;

export function embeddingTableNames(connId: string) {
  return {
    entities: ident(`entities_${connId}`),
    vss: ident(`vss_entities_${connId}`),
    insertTrigger: ident(`vss_entities_insert_${connId}`),
    updateTrigger: ident(`vss_entities_update_${connId}`),
    deleteTrigger: ident(`vss_entities_delete_${connId}`)
  };
}

function createStatements(connId: string): string[] {
  const n = embeddingTableNames(connId);
  return [
    `CREATE TABLE IF NOT EXISTS ${n.entities} (identifier TEXT PRIMARY KEY, rawIdentifier TEXT, columns TEXT, embedding BLOB)`,
    `CREATE VIRTUAL TABLE IF NOT EXISTS ${n.vss} USING vss0(entity_embedding(1536))`,
    `CREATE TRIGGER IF NOT EXISTS ${n.insertTrigger} AFTER INSERT ON ${n.entities} WHEN new.embedding IS NOT NULL BEGIN ` +
      `INSERT INTO ${n.vss}(rowid, entity_embedding) VALUES (new.rowid, new.embedding); END`,
    `CREATE TRIGGER IF NOT EXISTS ${n.updateTrigger} AFTER UPDATE OF embedding ON ${n.entities} WHEN new.embedding IS NOT NULL BEGIN ` +
      `DELETE FROM ${n.vss} WHERE rowid = new.rowid; ` +
      `INSERT INTO ${n.vss}(rowid, entity_embedding) VALUES (new.rowid, new.embedding); END`,
    `CREATE TRIGGER IF NOT EXISTS ${n.deleteTrigger} AFTER DELETE ON ${n.entities} BEGIN ` +
      `DELETE FROM ${n.vss} WHERE rowid = old.rowid; END`
  ];
}

export async function deleteEntityEmbeddingTablesForDb(appDb: AppDb, connId: string): Promise<VeltraneResult<null>> {
  const n = embeddingTableNames(connId);
  const r = await appDb.executeInTransaction([
    `DROP TRIGGER IF EXISTS ${n.insertTrigger}`,
    `DROP TRIGGER IF EXISTS ${n.updateTrigger}`,
    `DROP TRIGGER IF EXISTS ${n.deleteTrigger}`,
    `DROP TABLE IF EXISTS ${n.vss}`,
    `DROP TABLE IF EXISTS ${n.entities}`
  ]);
  return r.ok ? ok(null) : err({ message: r.error.message });
}

function reported(error: { message: string }, what: string): { ok: false; error: VeltraneError } {
  crashReporter.withScope((scope, reporter) => {
    scope.setContext('statement', { what });
    reporter.captureMessage(`Entity embedding statement failed: ${error.message}`);
  });
  return err({ message: error.message });
}

const chunks = <T>(list: T[]): T[][] => Array.from({ length: Math.ceil(list.length / CHUNK) }, (_, i) => list.slice(i * CHUNK, (i + 1) * CHUNK));

/** The key record as the embedding endpoints take it. */
function keyBody(keys: UserAiApiKeys) {
  return { llmApiKey: keys.openai, openai: keys.openai, anthropic: keys.anthropic, googleAi: keys.googleAi, xai: keys.xai };
}

export interface EmbeddingDeps {
  appDb: AppDb;
  fetchResult: typeof backendFetchResult;
}

export interface ConnectionTables {
  connId: string;
  dbType: AiDbType;
  tables: TableInfo[];
}

/** Upserts the connection's tables and embeds those without a vector (new, or whose columns changed). */
export async function ensureEntityEmbeddings(
  conns: ConnectionTables[],
  keys: UserAiApiKeys,
  deps: EmbeddingDeps
): Promise<VeltraneResult<null>> {
  for (const c of conns) {
    const n = embeddingTableNames(c.connId);
    const created = await deps.appDb.executeInTransaction(createStatements(c.connId));
    if (!created.ok) return reported(created.error, 'create');
    for (const part of chunks(c.tables)) {
      const sql =
        `INSERT INTO ${n.entities} (identifier, rawIdentifier, columns) VALUES ${part.map(() => '(?, ?, ?)').join(', ')} ` +
        `ON CONFLICT(identifier) DO UPDATE SET embedding = NULL, columns = excluded.columns WHERE columns != excluded.columns`;
      const r = await deps.appDb.selectAsObjects(
        sql,
        part.flatMap((t) => [t.identifier, t.rawIdentifier, JSON.stringify(t.columns)])
      );
      if (!r.ok) return reported(r.error, 'upsert');
    }
    const missing = await deps.appDb.selectAsObjects(
      `SELECT identifier, columns FROM ${n.entities} WHERE embedding IS NULL AND identifier IN (SELECT value FROM json_each(?))`,
      [JSON.stringify(c.tables.map((t) => t.identifier))]
    );
    if (!missing.ok) return reported(missing.error, 'select');
    if (missing.data.rows.length === 0) continue;
    const reply = await deps.fetchResult<{ identifier: string; embedding: number[] }[]>(aiPaths.embedEntities, {
      method: 'POST',
      parseOkAsJson: true,
      body: {
        dbType: c.dbType,
        tableInfos: missing.data.rows.map((r) => ({ identifier: r.identifier, columns: JSON.parse(r.columns ?? '[]') as ColumnInfo[] })),
        model: EMBEDDING_MODEL,
        ...keyBody(keys)
      }
    });
    if (!reply.ok) return reply;
    if (!Array.isArray(reply.data)) return err(generalError());
    for (const part of chunks(reply.data)) {
      const sql =
        `WITH updated(identifier, embedding) AS (VALUES ${part.map(() => '(?, ?)').join(', ')}) ` +
        `UPDATE ${n.entities} SET embedding = updated.embedding FROM updated WHERE ${n.entities}.identifier = updated.identifier`;
      const r = await deps.appDb.selectAsObjects(
        sql,
        part.flatMap((e) => [e.identifier, JSON.stringify(e.embedding)])
      );
      if (!r.ok) return reported(r.error, 'store');
    }
  }
  return ok(null);
}

export async function embedChat(
  messages: { role: string; content: string }[],
  keys: UserAiApiKeys,
  deps: Pick<EmbeddingDeps, 'fetchResult'>
): Promise<VeltraneResult<number[]>> {
  const r = await deps.fetchResult<{ embedding?: unknown }>(aiPaths.embedChat, {
    method: 'POST',
    parseOkAsJson: true,
    body: { messages, model: EMBEDDING_MODEL, ...keyBody(keys) }
  });
  if (!r.ok) return r;
  const v = r.data?.embedding;
  return Array.isArray(v) ? ok(v as number[]) : err(generalError());
}

export interface EmbeddingHit {
  identifier: string;
  rawIdentifier: string;
  columns: ColumnInfo[];
  distance: number;
}

export async function searchEntityEmbeddings(appDb: AppDb, connId: string, vector: number[]): Promise<VeltraneResult<EmbeddingHit[]>> {
  const n = embeddingTableNames(connId);
  const r = await appDb.selectAsObjects(
    `WITH distances AS (SELECT rowid, distance FROM ${n.vss} WHERE vss_search(entity_embedding, ?) ` +
      `ORDER BY distance ASC LIMIT ${NEAREST_PER_CONNECTION}) ` +
      `SELECT e.identifier AS identifier, e.rawIdentifier AS rawIdentifier, e.columns AS columns, d.distance AS distance ` +
      `FROM distances d JOIN ${n.entities} e ON e.rowid = d.rowid ORDER BY d.distance ASC`,
    [JSON.stringify(vector)]
  );
  if (!r.ok) return reported(r.error, 'search');
  return ok(
    r.data.rows.map((row) => ({
      identifier: row.identifier ?? '',
      rawIdentifier: row.rawIdentifier ?? '',
      columns: JSON.parse(row.columns ?? '[]') as ColumnInfo[],
      distance: Number(row.distance)
    }))
  );
}

export interface RankedConnection extends ConnectionTables {
  relevant: RelevantConnection;
}

/**
 * The tables closest to the conversation over all connections (distance
 * times the table's factor), at most 100, plus every table named directly.
 */
export async function filterTableInfosThroughEmbeddingSearch(
  conns: RankedConnection[],
  messages: { role: string; content: string }[],
  keys: UserAiApiKeys,
  deps: EmbeddingDeps & { setAnalysing?: (on: boolean) => void }
): Promise<VeltraneResult<RankedConnection[]>> {
  const timer = setTimeout(() => deps.setAnalysing?.(true), 200);
  let ensured: VeltraneResult<null>;
  try {
    ensured = await ensureEntityEmbeddings(conns, keys, deps);
  } catch (e) {
    ensured = err(e instanceof Error && e.message ? { message: e.message } : generalError());
  } finally {
    clearTimeout(timer);
    deps.setAnalysing?.(false);
  }
  if (!ensured.ok) return ensured;
  const vector = await embedChat(messages, keys, deps);
  if (!vector.ok) return vector;

  const hits: { conn: RankedConnection; table: TableInfo }[] = [];
  for (const c of conns) {
    const found = await searchEntityEmbeddings(deps.appDb, c.connId, vector.data);
    if (!found.ok) return found;
    const byId = new Map(c.tables.map((t) => [t.identifier, t]));
    for (const h of found.data) {
      const t = byId.get(h.identifier);
      if (t) hits.push({ conn: c, table: { ...t, distance: h.distance * (t.distanceFactor ?? 1) } });
    }
  }
  hits.sort((a, b) => a.table.distance! - b.table.distance!);
  const kept = hits.slice(0, KEPT_OVERALL);
  for (const c of conns) {
    for (const t of c.tables) {
      if (t.distanceFactor === 0 && !kept.some((k) => k.conn === c && k.table.identifier === t.identifier)) {
        kept.push({ conn: c, table: { ...t, distance: 0 } });
      }
    }
  }
  const grouped = new Map<RankedConnection, TableInfo[]>();
  for (const k of kept) {
    const list = grouped.get(k.conn) ?? [];
    list.push(k.table);
    grouped.set(k.conn, list);
  }
  return ok([...grouped.entries()].map(([c, tables]) => ({ ...c, tables })));
}
