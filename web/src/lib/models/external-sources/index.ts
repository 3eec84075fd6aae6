// The list of external sources of each chDB connection: attach, detach, and
// its store file ".external-sources/<connection id>" (secrets never in it).
import { get } from 'svelte/store';
import { uuidv4, errorText } from '../helpers';
import { err, ok, type Result } from '../result';
import type { Database } from '../db/db';
import type { ConnectionData } from '../../components/connections/connections-store';
import { hasAlias, type AliasedSource, type ExternalSource, type ExternalSourceRecord } from './types';
import type { NamedCollectionManager } from '../chdb/named-collection-manager';

export * from './types';
export * from './table-functions';

export interface ExternalSourcesDeps {
  readStore(fileName: string): Promise<unknown>;
  writeStore(fileName: string, data: unknown): Promise<void>;
  setKeyringPassword(id: string, secret: string): Promise<Result<null>>;
  deleteKeyringPassword(id: string): Promise<Result<null>>;
  /** The password of an attached PostgreSQL connection (prompting when the keychain cannot give it). */
  connectionPassword(conn: Database): Promise<string | undefined>;
}

export interface ChdbSourceOwner {
  connId: string;
  externalSources: import('svelte/store').Writable<unknown[]>;
  attachedSourceNamedCollectionManager: NamedCollectionManager;
}

/**
 * The entity tree shown under a database source: the attached connection's
 * own (its `ConnectionData`, looked up by `find`), so a refresh of that
 * connection reloads the source's list too.
 */
export function getEntitiesStore(
  source: Extract<ExternalSource, { conn: Database }>,
  find: (connId: string) => ConnectionData | undefined
): ConnectionData | undefined {
  return find(source.conn.connId);
}

export const storeFileName = (chdbConnId: string) => `.external-sources/${chdbConnId}`;

export function toRecord(s: ExternalSource): ExternalSourceRecord {
  switch (s.type) {
    case 'postgresql':
      return { id: s.id, type: s.type, connId: s.conn.connId, alias: s.alias };
    case 'sqlite':
      return { id: s.id, type: s.type, connId: s.conn.connId };
    default: {
      const copy = { ...s } as Record<string, unknown>;
      for (const k of Object.keys(copy)) if (copy[k] === undefined) delete copy[k];
      delete copy.secretAccessKey;
      return copy as ExternalSourceRecord;
    }
  }
}

const sourcesOf = (db: ChdbSourceOwner) => get(db.externalSources) as ExternalSource[];

export async function persistExternalSources(db: ChdbSourceOwner, list: ExternalSource[], deps: ExternalSourcesDeps): Promise<void> {
  await deps.writeStore(storeFileName(db.connId), list.map(toRecord));
}

export async function loadExternalSources(
  db: ChdbSourceOwner,
  connections: Database[],
  deps: ExternalSourcesDeps
): Promise<ExternalSource[]> {
  const data = await deps.readStore(storeFileName(db.connId));
  if (!Array.isArray(data)) return [];
  const out: ExternalSource[] = [];
  for (const r of data as ExternalSourceRecord[]) {
    if (r.type === 'file' || r.type === 's3') out.push(r);
    else if (r.type === 'postgresql' || r.type === 'sqlite') {
      const conn = connections.find((c) => c.connId === r.connId && c.type === r.type);
      if (conn) out.push(r.type === 'postgresql' ? { id: r.id, type: r.type, conn, alias: r.alias } : { id: r.id, type: r.type, conn });
    }
  }
  return out;
}

export type NewExternalSource =
  | Omit<Extract<ExternalSource, { type: 'file' }>, 'id'>
  | (Omit<Extract<ExternalSource, { type: 's3' }>, 'id' | 'hasPassword'> & { secretAccessKey?: string })
  | Omit<Extract<ExternalSource, { type: 'postgresql' }>, 'id'>
  | Omit<Extract<ExternalSource, { type: 'sqlite' }>, 'id'>;

/**
 * Attaches a source. Unlike a fire-and-forget start, the engine's new
 * collections and the S3 secret are awaited: on a failure the source is
 * taken out again and the error returned.
 */
export async function attachExternalSource(
  db: ChdbSourceOwner,
  fresh: NewExternalSource,
  deps: ExternalSourcesDeps
): Promise<Result<ExternalSource>> {
  let secret: string | undefined;
  let source: ExternalSource;
  if (fresh.type === 's3') {
    const { secretAccessKey, ...rest } = fresh;
    secret = secretAccessKey !== undefined && secretAccessKey !== '' ? secretAccessKey : undefined;
    source = { ...rest, id: uuidv4(), hasPassword: secret !== undefined };
  } else {
    source = { ...fresh, id: uuidv4() } as ExternalSource;
  }
  const current = sourcesOf(db);
  if (hasAlias(source)) {
    const alias = source.alias;
    if (current.some((s) => hasAlias(s) && s.alias === alias)) return err(`Alias '${alias}' already exists. Please choose a different one.`);
  } else if ('path' in source) {
    const path = source.path;
    if (current.some((s) => s.type === source.type && 'path' in s && s.path === path)) return err(`'${path}' is already attached.`);
  }
  const next = [...current, source];
  db.externalSources.set(next);
  const undo = () => db.externalSources.set(sourcesOf(db).filter((s) => s.id !== source.id));
  if (hasAlias(source)) {
    const password = source.type === 's3' ? secret : await deps.connectionPassword(source.conn);
    try {
      await db.attachedSourceNamedCollectionManager.addNamedCollection(source, password);
    } catch (e) {
      // A failed send kept the collection out of the document.
      undo();
      return err(`The source could not be made known to the engine: ${errorText(e)}`);
    }
  }
  if (source.type === 's3' && secret !== undefined) {
    const stored = await deps.setKeyringPassword(source.id, secret);
    if (!stored.ok) {
      undo();
      await db.attachedSourceNamedCollectionManager.dropNamedCollection(source).catch(() => undefined);
      return err(`The secret access key could not be saved to the keychain: ${stored.error}`);
    }
  }
  await persistExternalSources(db, sourcesOf(db), deps);
  return ok(source);
}

/** Detaches a source (after the user confirmed); a failed drop of its collection keeps it attached. */
export async function detachExternalSource(
  db: ChdbSourceOwner,
  source: ExternalSource,
  deps: ExternalSourcesDeps,
  sameConnectionElsewhere: ChdbSourceOwner[] = []
): Promise<Result<null>> {
  if (hasAlias(source)) {
    try {
      await db.attachedSourceNamedCollectionManager.dropNamedCollection(source);
    } catch (e) {
      return err(errorText(e));
    }
  }
  for (const owner of [db, ...sameConnectionElsewhere]) {
    owner.externalSources.set(sourcesOf(owner).filter((s) => s.id !== source.id));
  }
  await persistExternalSources(db, sourcesOf(db), deps);
  if (source.type === 's3') await deps.deleteKeyringPassword(source.id);
  return ok(null);
}
