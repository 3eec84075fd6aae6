import { describe, expect, it } from 'vitest';
import { writable } from 'svelte/store';
import { NamedCollectionManager, escapeXml } from '$lib/models/chdb/named-collection-manager';
import {
  attachExternalSource,
  detachExternalSource,
  loadExternalSources,
  makeIdentifierForExternalNonDbSource,
  makeTableIdentifierForExternalDbSource,
  validateAlias,
  validateFileForm,
  validateS3Keys,
  type ExternalSource,
  type ExternalSourcesDeps
} from '$lib/models/external-sources';
import { err, ok } from '$lib/models/result';
import type { Database } from '$lib/models/db/db';

const pgConn = { connId: 'pg1', type: 'postgresql', name: 'Shop', defaultSchema: 'public', info: { details: { user: 'u', host: 'h', port: 5432, database: 'd' } } } as unknown as Database;
const sqliteConn = { connId: 'lite', type: 'sqlite', name: 'Lite', info: { details: { path: "/tmp/it's.db" } } } as unknown as Database;

describe('table functions', () => {
  it.each<[ExternalSource, string]>([
    [{ id: '1', type: 'file', path: '/d/a.csv' }, "file('/d/a.csv')"],
    [{ id: '1', type: 'file', path: '/d/a.csv', format: 'CSV', structure: 'a Int32', compression: 'gz' }, "file('/d/a.csv', 'CSV', 'a Int32', 'gz')"],
    [{ id: '1', type: 'file', path: "/d/o'k\\.csv", format: 'CSV' }, "file('/d/o''k\\\\.csv', 'CSV')"],
    [{ id: '1', type: 's3', alias: 'My Files', path: 's3://b/k', hasPassword: false }, 's3("My Files")'],
    [{ id: '1', type: 's3', alias: 'files', path: 's3://b/k', hasPassword: false }, 's3(files)']
  ])('%j', (source, text) => {
    expect(makeIdentifierForExternalNonDbSource(source as never)).toBe(text);
  });

  it('names the schema of a PostgreSQL table only outside the default schema; SQLite by path', () => {
    const pg = { id: '1', type: 'postgresql', conn: pgConn, alias: 'shop' } as const;
    expect(makeTableIdentifierForExternalDbSource(pg, { schema: 'public', table: 'orders' })).toBe("postgresql(shop, table = 'orders')");
    expect(makeTableIdentifierForExternalDbSource(pg, { schema: 'sales', table: 'o' })).toBe("postgresql(shop, schema = 'sales', table = 'o')");
    expect(makeTableIdentifierForExternalDbSource({ id: '2', type: 'sqlite', conn: sqliteConn }, { schema: 'main', table: 't' })).toBe(
      "sqlite(\n  '/tmp/it''s.db',\n  't'\n)"
    );
  });

  it.each([
    ['My Files', ok('my_files')],
    ['_x.y-z', ok('x_y_z')],
    ['9lives', err('Alias may only contain letters, numbers, and underscores, and must start with a letter or underscore.')],
    ['XmlData', err('Alias may only contain letters, numbers, and underscores, and must start with a letter or underscore.')],
    ['!!', err('Alias may only contain letters, numbers, and underscores, and must start with a letter or underscore.')]
  ])('alias %j', (text, expected) => {
    expect(validateAlias(text)).toEqual(expected);
  });

  it.each([
    [{ compression: 'gz', format: 'CSV' }, 'You must also specify format and structure when specifying compression.'],
    [{ structure: 'a Int32' }, 'You must also specify a format when specifying a structure.'],
    [{ format: 'CSV', structure: 'a Int32', compression: 'gz' }, undefined]
  ])('file form %j', (form, message) => {
    expect(validateFileForm(form)).toEqual(message ? err(message) : ok(null));
  });

  it('S3 keys come both or neither', () => {
    expect(validateS3Keys({ accessKeyId: 'a' }).ok).toBe(false);
    expect(validateS3Keys({ secretAccessKey: 's' }).ok).toBe(false);
    expect(validateS3Keys({}).ok && validateS3Keys({ accessKeyId: 'a', secretAccessKey: 's' }).ok).toBe(true);
  });
});

describe('named collections', () => {
  it('escapes names and values, keeps insertion order and puts a re-added alias at the end', async () => {
    const sent: string[] = [];
    const m = new NamedCollectionManager({ loadPassword: async (s) => (s.type === 'postgresql' ? `p&<>'"` : undefined), send: async (x) => void sent.push(x) });
    expect(m.toXml()).toBe('<clickhouse><named_collections></named_collections></clickhouse>');
    const pg = { id: '1', type: 'postgresql', conn: pgConn, alias: 'shop' } as const;
    const s3 = { id: '2', type: 's3', alias: 'files', path: 's3://b/k?a=1&b=2', hasPassword: false, format: '' } as const;
    expect(await m.buildAll([s3, pg, { id: '3', type: 'file', path: '/x' }])).toBe(
      '<clickhouse><named_collections><files><url>s3://b/k?a=1&amp;b=2</url></files>' +
        '<shop><user>u</user><host>h</host><port>5432</port><database>d</database><password>p&amp;&lt;&gt;&apos;&quot;</password></shop></named_collections></clickhouse>'
    );
    await m.dropNamedCollection(s3);
    await m.addNamedCollection({ ...s3, accessKeyId: 'AK' }, 'SK');
    expect(sent.at(-1)).toBe(
      '<clickhouse><named_collections><shop><user>u</user><host>h</host><port>5432</port><database>d</database><password>p&amp;&lt;&gt;&apos;&quot;</password></shop>' +
        '<files><url>s3://b/k?a=1&amp;b=2</url><access_key_id>AK</access_key_id><secret_access_key>SK</secret_access_key></files></named_collections></clickhouse>'
    );
    expect(escapeXml('&amp;')).toBe('&amp;amp;');
  });
});

describe('attaching and detaching', () => {
  function owner() {
    const stored: Record<string, unknown> = {};
    const keychain = new Map<string, string>();
    const sent: string[] = [];
    let failSend = false;
    const deps: ExternalSourcesDeps = {
      readStore: async (f) => stored[f],
      writeStore: async (f, d) => void (stored[f] = d),
      setKeyringPassword: async (id, s) => (keychain.set(id, s), ok(null)),
      deleteKeyringPassword: async (id) => (keychain.delete(id), ok(null)),
      connectionPassword: async () => 'pgpass'
    };
    const db = {
      connId: 'ch',
      externalSources: writable<unknown[]>([]),
      attachedSourceNamedCollectionManager: new NamedCollectionManager({
        loadPassword: async () => undefined,
        send: async (x) => {
          if (failSend) throw new Error('Did not receive response from chdb');
          sent.push(x);
        }
      })
    };
    return { db, deps, stored, keychain, sent, failSend: (fail = true) => (failSend = fail) };
  }

  it('refuses a taken alias and a path attached twice, allows the path once per kind', async () => {
    const o = owner();
    expect((await attachExternalSource(o.db, { type: 'file', path: '/a.csv' }, o.deps)).ok).toBe(true);
    expect(await attachExternalSource(o.db, { type: 'file', path: '/a.csv' }, o.deps)).toEqual(err("'/a.csv' is already attached."));
    expect((await attachExternalSource(o.db, { type: 's3', alias: 'a', path: '/a.csv' }, o.deps)).ok).toBe(true);
    expect(await attachExternalSource(o.db, { type: 'postgresql', alias: 'a', conn: pgConn }, o.deps)).toEqual(
      err("Alias 'a' already exists. Please choose a different one.")
    );
    expect(o.stored['.external-sources/ch']).toEqual([
      { id: expect.any(String), type: 'file', path: '/a.csv' },
      { id: expect.any(String), type: 's3', alias: 'a', path: '/a.csv', hasPassword: false }
    ]);
  });

  it('keeps the S3 secret in the keychain only, and detaching the only aliased source sends the empty document', async () => {
    const o = owner();
    const r = await attachExternalSource(o.db, { type: 's3', alias: 'b', path: 's3://x', accessKeyId: 'AK', secretAccessKey: 'SK' }, o.deps);
    if (!r.ok) throw new Error(r.error);
    expect(JSON.stringify(o.stored)).not.toContain('SK');
    expect(o.keychain.get(r.data.id)).toBe('SK');
    expect(o.sent.at(-1)).toContain('<secret_access_key>SK</secret_access_key>');
    expect(await detachExternalSource(o.db, r.data, o.deps)).toEqual(ok(null));
    expect(o.sent.at(-1)).toBe('<clickhouse><named_collections></named_collections></clickhouse>');
    expect(o.keychain.size).toBe(0);
    expect(o.stored['.external-sources/ch']).toEqual([]);
  });

  it('takes the source back when the engine refuses its collection, and keeps it when the drop fails; later documents say so', async () => {
    const o = owner();
    const kept = await attachExternalSource(o.db, { type: 'postgresql', alias: 'shop', conn: pgConn }, o.deps);
    expect(kept.ok).toBe(true);
    o.failSend();
    const r = await attachExternalSource(o.db, { type: 's3', alias: 'late', path: 's3://x' }, o.deps);
    expect(r).toEqual(err('The source could not be made known to the engine: Did not receive response from chdb'));
    expect((await detachExternalSource(o.db, (kept as { data: ExternalSource }).data, o.deps)).ok).toBe(false);
    expect(o.stored['.external-sources/ch']).toHaveLength(1);
    o.failSend(false);
    expect((await attachExternalSource(o.db, { type: 's3', alias: 'next', path: 's3://y' }, o.deps)).ok).toBe(true);
    expect(o.sent.at(-1)).toMatch(/^<clickhouse><named_collections><shop>.*<\/shop><next>.*<\/next><\/named_collections><\/clickhouse>$/);
  });

  it('drops stored database sources whose connection is gone', async () => {
    const o = owner();
    o.stored['.external-sources/ch'] = [
      { id: '1', type: 'postgresql', connId: 'pg1', alias: 'shop' },
      { id: '2', type: 'sqlite', connId: 'gone' },
      { id: '3', type: 'sqlite', connId: 'pg1' },
      { id: '4', type: 'file', path: '/x' }
    ];
    const list = await loadExternalSources(o.db, [pgConn, sqliteConn], o.deps);
    expect(list.map((s) => s.id)).toEqual(['1', '4']);
  });
});
