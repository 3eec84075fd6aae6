// Names that break a naive quoting rule, run on every engine: each must come
// back as exactly the one column it names, whether it stands as an alias, a
// column in a table's definition, an insert list, a filter or a sort.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { clients, columnToLogicalColumn, identifierEscaper } from '$lib/models/db/clients/clients';
import { defaultPreprocessSelectConfig } from '$lib/models/select-config';
import { getQuery, tableSqlEntity } from '$lib/models/db/select-config-sql';
import { type DbType } from '@veltrane/shared';
import { engineTypes, openEngine, runSql, type Engine } from '../support/engines';
import { filter } from '../../packages/shared/tests/support/fixtures';

const names = [
  'a\\',
  ' , 42 AS injected --',
  'q"uote',
  '\\"',
  'tick`s',
  "it's",
  'back\\slash'
];
const textType: Record<DbType, string> = { postgresql: 'text', mysql: 'varchar(20)', sqlite: 'TEXT', duckdb: 'VARCHAR', chdb: 'String' };

describe.each(engineTypes)('%s', (type: DbType) => {
  let engine: Engine;
  const q = identifierEscaper(type);
  // MariaDB drops a name's leading spaces itself.
  const hostile = type === 'mysql' ? names.map((n) => n.trimStart()) : names;

  beforeAll(async () => {
    engine = await openEngine(type);
  }, 60000);
  afterAll(async () => {
    if (type === 'chdb') await engine?.exec(['DROP TABLE IF EXISTS default.quoting_items']);
    await engine?.close();
  });

  it('reads each quoted alias back as its own name', async () => {
    const p = engine.builder;
    const list = hostile.map((name, i) => p.fragment`${p.raw(String(i))} AS ${p.ident(name)}`);
    const rows = await runSql(engine, p.sql`SELECT ${list.reduce((a, b) => p.fragment`${a}, ${b}`)}`);
    expect(rows).toHaveLength(1);
    expect(Object.keys(rows[0]).sort()).toEqual([...hostile].sort());
    hostile.forEach((name, i) => expect(rows[0][name]).toBe(String(i)));
  });

  it('creates, fills, filters and sorts a table whose columns have such names', async () => {
    const table = engine.table('quoting_items');
    const cols = ['id', ...hostile];
    const defs = cols.map((c) => `${q(c)} ${c === 'id' ? (type === 'chdb' ? 'Int32' : 'int') : textType[type]}`).join(', ');
    const rowsIn = [1, 2, 3].map((id) => [String(id), ...hostile.map((_, i) => `v${id}_${i}`)]);
    const values = rowsIn.map((r) => `(${r.map((v, i) => (i === 0 ? v : `'${v}'`)).join(', ')})`).join(', ');
    await engine.exec([
      `CREATE TABLE ${table} (${defs})${type === 'chdb' ? ' ENGINE = MergeTree ORDER BY id' : ''}`,
      `INSERT INTO ${table} (${cols.map(q).join(', ')}) VALUES ${values}`
    ]);

    const logical = cols.map((name) => columnToLogicalColumn({ name, type: name === 'id' ? 'int4' : textType[type] }, type));
    const config = defaultPreprocessSelectConfig(
      { visualization: { type: 'table' }, metrics: [], dimensions: [], dateRange: { type: 'none', compareTo: { type: 'none' } } },
      new Date()
    );
    if (!config.ok) throw new Error(config.error);
    const last = hostile.length;
    const built = getQuery(engine.builder, {
      entity: tableSqlEntity(table, type, clients[type].supportsFullJoin),
      primaryKeys: ['id'],
      config: config.data,
      filters: [filter(logical[1], '!=', 'v2_0')],
      sort: { columnIdx: last, columnName: cols[last], direction: 'desc' },
      limit: 10,
      offset: 0,
      allColumns: logical
    });
    if (!built.ok) throw new Error(built.error.message);
    const rows = await runSql(engine, engine.builder.sql`${built.data}`);
    expect(rows.map((r) => r.id)).toEqual(['3', '1']);
    expect(Object.keys(rows[0])).toEqual(cols);
    expect(rows[1]).toEqual(Object.fromEntries(cols.map((c, i) => [c, i === 0 ? '1' : `v1_${i - 1}`])));
  });
});
