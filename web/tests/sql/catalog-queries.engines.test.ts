// The catalog queries of every engine, run on the real engines against a small
// fixture: a table with a NOT NULL column and a two-column primary key, and a view.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  makeDbQueries,
  type CatalogExecutor,
  type DbQueries
} from '$lib/models/db/clients/catalog-queries';
import { type DbType } from '@veltrane/shared';
import { engineTypes, openEngine, runSql, type Engine } from '../support/engines';

function executor(engine: Engine): CatalogExecutor {
  return {
    async selectAsObjects(build) {
      try {
        return { ok: true, data: await runSql(engine, build(engine.builder)) };
      } catch (e) {
        return { ok: false, error: { code: 'other', message: String(e) } };
      }
    }
  };
}

const fixture: Record<DbType, (t: string, v: string) => string[]> = {
  postgresql: (t, v) => [`CREATE TABLE ${t} (a int4, b text, note text NOT NULL, PRIMARY KEY (a, b))`, `CREATE VIEW ${v} AS SELECT a FROM ${t}`],
  mysql: (t, v) => [`CREATE TABLE ${t} (a int, b varchar(20), note varchar(20) NOT NULL, PRIMARY KEY (a, b))`, `CREATE VIEW ${v} AS SELECT a FROM ${t}`],
  sqlite: (t, v) => [`CREATE TABLE ${t} (a INTEGER, b TEXT, note TEXT NOT NULL, PRIMARY KEY (a, b))`, `CREATE VIEW ${v} AS SELECT a FROM ${t}`],
  duckdb: (t, v) => [`CREATE TABLE ${t} (a INTEGER, b VARCHAR, note VARCHAR NOT NULL, PRIMARY KEY (a, b))`, `CREATE VIEW ${v} AS SELECT a FROM ${t}`],
  chdb: (t, v) => [`CREATE TABLE ${t} (a Int32, b Nullable(String), note String) ENGINE = MergeTree ORDER BY a`, `CREATE VIEW ${v} AS SELECT a FROM ${t}`]
};

describe.each(engineTypes)('%s', (type: DbType) => {
  let engine: Engine;
  let q: DbQueries;
  let schema: string;
  const catalog = type === 'duckdb' ? 'memory' : '';

  beforeAll(async () => {
    engine = await openEngine(type);
    schema = engine.table('x').split('.')[0].replaceAll('`', '');
    await engine.exec(fixture[type](engine.table('cq_items'), engine.table('cq_view')));
    q = makeDbQueries(type, executor(engine), { database: schema });
  });
  afterAll(async () => {
    if (type === 'chdb') await engine.exec(['DROP VIEW IF EXISTS default.cq_view', 'DROP TABLE IF EXISTS default.cq_items']);
    await engine?.close();
  });

  it('lists the tree with kinds, columns in order and nullability', async () => {
    const r = await q.listAllEntities();
    if (!r.ok) throw new Error(r.error.message);
    const s = r.data[catalog].schemas[schema];
    expect(s.entities.cq_items.type).toBe('table');
    expect(s.entities.cq_view.type).toBe('view');
    expect(Object.keys(s.entities.cq_items.columns)).toEqual(['a', 'b', 'note']);
    expect(s.entities.cq_items.columns.note.isNullable).toBe(false);
    // Key columns are NOT NULL, except in SQLite (which allows NULL in a key) and chDB (no key).
    expect(s.entities.cq_items.columns.b.isNullable).toBe(type === 'chdb' || type === 'sqlite');
  });

  it('answers the per-table queries and reports a missing table', async () => {
    const t = { schemaName: schema, tableName: 'cq_items' };
    const cols = await q.listColumnsForTable(t);
    expect(cols.ok && cols.data.map((c) => c.name)).toEqual(['a', 'b', 'note']);
    expect(await q.getEntityType({ schemaName: schema, tableName: 'cq_view' })).toEqual({ ok: true, data: 'view' });
    expect(await q.getEntityType(t)).toEqual({ ok: true, data: 'table' });
    expect(await q.loadPrimaryKeyColumnsForTable(t)).toEqual({ ok: true, data: type === 'chdb' ? [] : ['a', 'b'] });
    const missing = { schemaName: schema, tableName: 'nosuch' };
    for (const r of [await q.listColumnsForTable(missing), await q.getEntityType(missing)]) {
      expect(r).toEqual({ ok: false, error: { code: 'table_not_found', message: `Table ${schema}.nosuch does not exist` } });
    }
  });

  it('gives schema information for listed schemas and for all', async () => {
    const listed = await q.getSchemaInfos({ catalogs: [{ name: catalog, schemas: [schema] }] });
    if (!listed.ok) throw new Error(listed.error.message);
    const note = listed.data.find((r) => r.table_name === 'cq_items' && r.column_name === 'note');
    expect(note).toMatchObject({ catalog_name: catalog, schema_name: schema, is_nullable: false });
    expect(listed.data.every((r) => r.schema_name === schema)).toBe(true);
    const all = await q.getSchemaInfos({ catalogs: [] });
    expect(all.ok && all.data.some((r) => r.table_name === 'cq_items' && r.column_name === 'a')).toBe(true);
    // SQLite has one schema and ignores the list.
    if (type !== 'sqlite') expect(await q.getSchemaInfos({ catalogs: [{ name: catalog, schemas: [] }] })).toEqual({ ok: true, data: [] });
  });

  it('lists schemas, keywords and functions', async () => {
    const schemas = await q.listSchemas();
    expect(schemas.ok && schemas.data).toContain(schema);
    expect(schemas.ok && schemas.data.some((s) => ['information_schema', 'pg_catalog', 'system'].includes(s))).toBe(false);
    const keywords = await q.getKeywords();
    expect(keywords.ok && keywords.data.some((k) => k.name.toUpperCase() === 'SELECT')).toBe(true);
    const functions = await q.getFunctions();
    if (!functions.ok) throw new Error(functions.error.message);
    expect(functions.data.some((f) => f.name.toLowerCase() === 'lower')).toBe(true);
    // The engines whose catalogs hold internal helpers leave out names that begin with "_".
    if (type === 'duckdb' || type === 'chdb') expect(functions.data.some((f) => f.name.startsWith('_'))).toBe(false);
  });
});

describe('engine specifics', () => {
  it('PostgreSQL: an empty schema is in the tree; same-named keys of two schemas stay apart', async () => {
    const engine = await openEngine('postgresql');
    const schema = engine.table('x').split('.')[0];
    const other = `${schema}_b`;
    try {
      await engine.exec([
        `CREATE SCHEMA ${schema}_empty`,
        `CREATE SCHEMA ${other}`,
        `CREATE TABLE ${schema}.dup (id int4, CONSTRAINT dup_pk PRIMARY KEY (id))`,
        `CREATE TABLE ${other}.dup (x int4, y int4, CONSTRAINT dup_pk PRIMARY KEY (y, x))`
      ]);
      const q = makeDbQueries('postgresql', executor(engine));
      const tree = await q.listAllEntities();
      expect(tree.ok && tree.data[''].schemas[`${schema}_empty`]).toEqual({ name: `${schema}_empty`, entities: {} });
      expect(await q.loadPrimaryKeyColumnsForTable({ schemaName: schema, tableName: 'dup' })).toEqual({ ok: true, data: ['id'] });
      expect(await q.loadPrimaryKeyColumnsForTable({ schemaName: other, tableName: 'dup' })).toEqual({ ok: true, data: ['y', 'x'] });
      const cols = await q.listColumnsForTable({ schemaName: schema, tableName: 'dup' });
      expect(cols.ok && cols.data).toEqual([{ name: 'id', type: 'int4' }]);
    } finally {
      await engine.exec([`DROP SCHEMA ${schema}_empty CASCADE`, `DROP SCHEMA ${other} CASCADE`]);
      await engine.close();
    }
  });

  it('MySQL: only the connection database; built-in functions stand alone without mysql.func', async () => {
    const engine = await openEngine('mysql');
    const db = engine.table('x').split('.')[0].replaceAll('`', '');
    try {
      await engine.exec([`CREATE TABLE ${engine.table('only_here')} (id int)`]);
      const q = makeDbQueries('mysql', executor(engine), { database: db });
      const tree = await q.listAllEntities();
      if (!tree.ok) throw new Error(tree.error.message);
      expect(Object.keys(tree.data[''].schemas)).toEqual([db]);
      const refusing: CatalogExecutor = {
        selectAsObjects: async (build) => {
          const sql = await build(engine.builder);
          if (sql.ok && sql.data.query.includes('mysql.func')) return { ok: false, error: { code: 'other', message: 'SELECT command denied' } };
          return executor(engine).selectAsObjects(build);
        }
      };
      const fns = await makeDbQueries('mysql', refusing, { database: db }).getFunctions();
      const names = fns.ok ? fns.data.map((f) => f.name) : [];
      expect([names.length, names[0], names.at(-1), names.includes('CONCAT')]).toEqual([507, '%', '~', true]);
      const keywords = await q.getKeywords();
      const words = keywords.ok ? keywords.data.map((k) => k.name) : [];
      expect([words.length, words[0], words.at(-1)]).toEqual([492, 'ACCOUNT', 'ZEROFILL']);
    } finally {
      await engine.close();
    }
  });

  it('DuckDB: keys of an attached catalog, with and without the catalog name; examples as SQL blocks', async () => {
    const engine = await openEngine('duckdb');
    try {
      await engine.exec(["ATTACH ':memory:' AS mydb", 'CREATE TABLE mydb.main.t (a INTEGER, b INTEGER, PRIMARY KEY (a, b))']);
      const q = makeDbQueries('duckdb', executor(engine));
      const t = { schemaName: 'main', tableName: 't' };
      expect(await q.loadPrimaryKeyColumnsForTable({ ...t, catalogName: 'mydb' })).toEqual({ ok: true, data: ['a', 'b'] });
      expect(await q.loadPrimaryKeyColumnsForTable(t)).toEqual({ ok: true, data: ['a', 'b'] });
      expect(await q.listColumnsForTable({ ...t, catalogName: 'nosuch' })).toEqual({
        ok: false,
        error: { code: 'table_not_found', message: 'Table nosuch.main.t does not exist' }
      });
      const tree = await q.listAllEntities();
      expect(tree.ok && Object.keys(tree.data).sort()).toEqual(['memory', 'mydb']);
      const fns = await q.getFunctions();
      if (!fns.ok) throw new Error(fns.error.message);
      const documented = fns.data.find((f) => f.documentation);
      expect(documented?.documentation).toMatch(/^```sql\n[\s\S]+\n```$/);
      expect(fns.data.some((f) => f.name.startsWith('_'))).toBe(false);
    } finally {
      await engine.close();
    }
  });

  it('SQLite: schema information flags NOT NULL columns', async () => {
    const engine = await openEngine('sqlite');
    try {
      await engine.exec(['CREATE TABLE nn (a TEXT NOT NULL, b TEXT)']);
      const infos = await makeDbQueries('sqlite', executor(engine)).getSchemaInfos({ catalogs: [{ name: 'x', schemas: ['ignored'] }] });
      expect(infos.ok && infos.data.map((r) => [r.column_name, r.is_nullable])).toEqual([['a', false], ['b', true]]);
    } finally {
      await engine.close();
    }
  });
});
