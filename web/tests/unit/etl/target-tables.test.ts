import { describe, expect, it } from 'vitest';
import { airbyteType } from '$lib/models/etl/airbyte';
import {
  checkForConflictingEntities,
  makePrepareTableStatement,
  mapViewColumns,
  prepareTablesSql,
  publishStagingSql,
  rawTableIdentifier
} from '$lib/models/etl/target-tables';
import { makeSqlBuilderParams } from '$lib/models/db/clients/clients';
import { ok } from '$lib/models/result';
import type { ConfiguredStream, EtlStream } from '$lib/models/etl/types';

const configured = (stream: EtlStream, mode: ConfiguredStream['destination_sync_mode'], primary_key?: string[][]): ConfiguredStream => ({
  stream,
  sync_mode: mode === 'overwrite' ? 'full_refresh' : 'incremental',
  destination_sync_mode: mode,
  ...(primary_key ? { primary_key } : {})
});

const raw = (name: string) =>
  `CREATE TABLE IF NOT EXISTS ${name} (_raw_id UUID, _data String, _extracted_at\tDateTime64(3, 'UTC') DEFAULT now()) ENGINE = MergeTree PRIMARY KEY _raw_id ORDER BY _raw_id SETTINGS index_granularity = 8192 COMMENT 'veltrane_etl_conn_id=7';`;

describe('airbyte types', () => {
  it.each<[unknown, string]>([
    [{ type: 'object' }, 'STRUCT'],
    [{ type: ['null', 'array'] }, 'ARRAY'],
    [{ type: ['string', 'null'], format: 'date-time' }, 'TIMESTAMP_WITH_TIMEZONE'],
    [{ type: 'string', format: 'date-time', airbyte_type: 'timestamp_without_timezone' }, 'TIMESTAMP_WITHOUT_TIMEZONE'],
    [{ type: 'string', format: 'date-time', airbyte_type: 'other' }, 'UNKNOWN'],
    [{ type: 'string', format: 'time' }, 'UNKNOWN'],
    [{ type: 'string', format: 'time', airbyte_type: 'time_with_timezone' }, 'TIME_WITH_TIMEZONE'],
    [{ type: 'string', format: 'date' }, 'DATE'],
    [{ type: 'string', format: 'email' }, 'STRING'],
    [{ type: ['integer', 'string'] }, 'UNION'],
    [{ type: ['null', 'null'] }, 'UNION'],
    [{ type: ['integer', 'integer', 'null'] }, 'INTEGER'],
    [{ type: 'number', airbyte_type: 'integer' }, 'INTEGER'],
    [{ type: 'number' }, 'NUMBER'],
    [{ type: 'boolean' }, 'BOOLEAN'],
    [{ oneOf: [{ type: 'string' }] }, 'UNSUPPORTED_ONE_OF'],
    [{ properties: {} }, 'STRUCT'],
    [{}, 'UNKNOWN'],
    ['date', 'DATE'],
    ['nonsense', 'UNKNOWN'],
    [null, 'UNKNOWN']
  ])('%j is %s', (node, expected) => {
    expect(airbyteType(node)).toBe(expected);
  });
});

describe('target tables', () => {
  const orderItems: EtlStream = {
    name: 'Order Items',
    json_schema: {
      required: ['id'],
      properties: { id: { type: 'integer' }, when: { type: ['string', 'null'], format: 'date-time' }, meta: { type: 'object' }, Zed: { type: 'string' } }
    }
  };

  it('builds the raw table and the typed, deduplicated view', () => {
    const s = makePrepareTableStatement('7', 'shop', configured(orderItems, 'append_dedup', [['id']]));
    const e = (key: string, t = 'Nullable(String)') => `JSONExtract(_data, '${key}', '${t}')`;
    const error = (term: string, extract: string, column: string) =>
      `CASE WHEN (${extract} IS NOT NULL AND ${term} IS NULL) THEN 'Could not convert column ${column} to expected type.' ELSE NULL END`;
    const id = `toInt64OrNull(${e('id', 'String')})`;
    const when = `parseDateTime64BestEffortOrNull(${e('when')}, 3, 'UTC')`;
    expect(s).toEqual(
      ok(
        raw('shop._raw_order_items') +
          ` CREATE OR REPLACE VIEW shop.order_items AS (SELECT ${e('Zed')} as "Zed", ${id} as id, ${e('meta')} as meta, ${when} as "when", _raw_id as _raw_id, _extracted_at as _extracted_at, ` +
          `nullif(trim(arrayStringConcat([${error(id, e('id', 'String'), 'id')},${error(when, e('when'), '"when"')}], ' ')), '') as _conversion_errors` +
          ` FROM shop._raw_order_items ORDER BY _extracted_at DESC, _raw_id LIMIT 1 BY id,if(id IS NULL, _raw_id, NULL)) COMMENT 'veltrane_etl_conn_id=7';`
      )
    );
  });

  it('loads an overwrite stream into a staging table that replaces the raw table after success', () => {
    const s = configured({ name: 'x' }, 'overwrite');
    expect(prepareTablesSql('7', 'my db', { streams: [s] })).toEqual(
      ok(
        `CREATE DATABASE IF NOT EXISTS "my db"; ${raw('"my db"._raw_x')} ${raw('"my db"._raw__staging_x')} TRUNCATE "my db"._raw__staging_x;` +
          ` CREATE OR REPLACE VIEW "my db".x AS (SELECT _raw_id as _raw_id, _extracted_at as _extracted_at, nullif(trim(arrayStringConcat([], ' ')), '') as _conversion_errors FROM "my db"._raw_x) COMMENT 'veltrane_etl_conn_id=7';`
      )
    );
    expect(publishStagingSql('my db', { streams: [s] })).toBe(
      'EXCHANGE TABLES "my db"._raw__staging_x AND "my db"._raw_x; TRUNCATE "my db"._raw__staging_x;'
    );
    expect(publishStagingSql('d', { streams: [configured({ name: 'x' }, 'append')] })).toBeUndefined();
    expect(rawTableIdentifier('d', s)).toBe('d._raw_x');
  });

  it('orders columns by "order" only when every property has one', () => {
    const names = (properties: Record<string, object>) => mapViewColumns({ properties }).map((t) => t.slice(t.lastIndexOf(' as ') + 4));
    expect(names({ b: { order: 0 }, a: { order: 1 } }).slice(0, 2)).toEqual(['b', 'a']);
    expect(names({ b: { order: 0 }, a: {}, C: { order: 1 } }).slice(0, 3)).toEqual(['"C"', 'a', 'b']);
  });

  it.each<[string, string[][] | undefined, string]>([
    ['no key', undefined, "Must define a primary key when using Dedup sync mode. Please choose a different sync mode for 's'."],
    ['a nested key', [['a', 'b']], "Unsupported primary key: Only top-level fields are supported as primary key elements. Please choose a different sync mode for 's'."],
    ['an empty key', [['']], "Unsupported primary key: Each primary key element must be non-empty. Please choose a different sync mode for 's'."]
  ])('refuses dedup with %s', (_name, key, message) => {
    expect(makePrepareTableStatement('1', 'd', configured({ name: 's' }, 'append_dedup', key))).toEqual({ ok: false, error: message });
  });

  it('checks the names against the destination, allowing the sync its own', async () => {
    const queries: { query: string; bindValues: unknown[] }[] = [];
    const db = {
      selectAsObjects: async (t: (p: ReturnType<typeof makeSqlBuilderParams>) => unknown) => {
        const built = (await t(makeSqlBuilderParams('sqlite'))) as { ok: true; data: { query: string; bindValues: unknown[] } };
        queries.push(built.data);
        return ok([{ name: '_raw_users' }, { name: 'users' }]);
      },
      executeBatch: async () => ok(null)
    };
    const catalog = { streams: [configured({ name: 'Users' }, 'append')] };
    expect(await checkForConflictingEntities('d', db, catalog, '3')).toEqual({
      ok: false,
      error:
        "Destination database 'd' has conflicting tables/views. Please either drop those tables/views, or choose a different destination database for this sync.\n\nAffected tables/views:\n_raw_users\nusers"
    });
    expect(queries[0]).toEqual({
      query: 'SELECT name as name FROM system.tables WHERE database = $1 AND name in ($2, $3) AND comment != $4',
      bindValues: ['d', '_raw_users', 'users', 'veltrane_etl_conn_id=3']
    });
  });

  it.each([
    [['Order Items', 'order-items'], "The streams 'Order Items' and 'order-items' would both import into 'order_items'. Please enable only one of them."],
    [['!!'], "The stream name '!!' holds no letter or digit, so it cannot name a table."]
  ])('refuses streams %j before asking the database', async (names, message) => {
    const db = { selectAsObjects: async () => Promise.reject(new Error('not asked')), executeBatch: async () => ok(null) };
    const catalog = { streams: names.map((name) => configured({ name }, 'append')) };
    expect(await checkForConflictingEntities('d', db, catalog)).toEqual({ ok: false, error: message });
  });
});
