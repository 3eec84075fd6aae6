// @vitest-environment node
// SQL text a hostile or unlucky user sends, through the real native side (the
// command bridge, the test services' PostgreSQL and MariaDB, SQLite, DuckDB
// through the Python worker, chDB through kestrun), on every engine and
// every command that takes SQL, with the arguments the page sends:
// - a failing statement with a long error text is answered, the app lives
//   on, and the log file holds no part of the statement;
// - SQL holding a NUL character is refused before it runs (SQLite and DuckDB
//   read their text up to it: a WHERE cut short deleted a row);
// - a select with an operation id that names no event runs nothing;
// - DuckDB: a FIFO as a COPY target or a read's source is refused at once,
//   since a statement waiting on it gives way to no cancel, and a reconnect
//   while a select runs ends it with the app's own code;
// - a page message nested far deeper than the reader's limit is refused.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startCommandBridge, type CommandBridge } from '../support/command-bridge';

function need(name: string): string {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: source the test services' environment first`);
  return value;
}

type Answer = { ok: boolean; value: unknown };

let nb: CommandBridge;
let dir: string;

async function invoke(name: string, args: Record<string, unknown>): Promise<Answer> {
  return nb.bridge.invoke(name, args).then(
    (value) => ({ ok: true, value }),
    (value) => ({ ok: false, value })
  );
}

const engines = ['postgresql', 'mysql', 'sqlite', 'duckdb', 'chdb'] as const;
type Engine = (typeof engines)[number];

function details(type: Engine): Record<string, unknown> {
  switch (type) {
    case 'postgresql':
      return {
        type,
        name: type,
        host: need('VELTRANE_TEST_PG_HOST'),
        port: Number(need('VELTRANE_TEST_PG_PORT')),
        user: need('VELTRANE_TEST_PG_USER'),
        database: need('VELTRANE_TEST_PG_DB'),
        has_password: false
      };
    case 'mysql':
      return {
        type,
        name: type,
        host: need('VELTRANE_TEST_MYSQL_HOST'),
        port: Number(need('VELTRANE_TEST_MYSQL_PORT')),
        user: need('VELTRANE_TEST_MYSQL_USER'),
        database: need('VELTRANE_TEST_MYSQL_DB'),
        has_password: true
      };
    default:
      return { type, name: type, path: join(dir, `hostile-${type}`), has_password: false };
  }
}

const commands = ['select', 'select_internal', 'execute_batch'] as const;
type Command = (typeof commands)[number];

let nextOp = 0;
function run(command: Command, connId: string, query: string, operationId = `hostile-${++nextOp}`): Promise<Answer> {
  const common = { connId, query, operationId, clientId: null };
  switch (command) {
    case 'select':
      return invoke('select', { ...common, bindValues: [], persist: false, dir: 'Cache', noPreparedStatements: true });
    case 'select_internal':
      return invoke('select_internal', { ...common, bindValues: [] });
    case 'execute_batch':
      return invoke('execute_batch', common);
  }
}

async function count(connId: string, table: string): Promise<unknown> {
  const rows = await run('select_internal', connId, `SELECT count(*) AS n FROM ${table}`);
  expect(rows.ok, JSON.stringify(rows.value)).toBe(true);
  return (rows.value as { rows: { n: string }[] }).rows[0].n;
}

const logText = () => readFileSync(join(nb.dataDir, '..', '..', 'state', 'io.veltrane', 'Veltrane.log'), 'utf8');

beforeAll(async () => {
  nb = await startCommandBridge();
  dir = mkdtempSync(join(tmpdir(), 'veltrane-hostile-'));
  for (const engine of engines) {
    const password = engine === 'mysql' ? need('VELTRANE_TEST_MYSQL_PASSWORD') : undefined;
    const connected = await invoke('connect_with_password', {
      connId: engine,
      details: details(engine),
      password,
      operationId: `connect-${engine}`
    });
    expect(connected, engine).toEqual({ ok: true, value: null });
  }
}, 120_000);
afterAll(async () => {
  await nb?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

describe('a long error text', () => {
  // The statement's text comes back in each engine's error: a run of x's as
  // one token, and an unterminated string literal.
  const shapes = {
    token: (n: number) => 'x'.repeat(n),
    'unterminated literal': (n: number) => `SELECT 1 WHERE 'a' = '${'x'.repeat(n)}`
  };
  const lengths = [1_000, 27_500, 100_000];
  const cases = engines.flatMap((engine) =>
    commands.flatMap((command) =>
      Object.entries(shapes).flatMap(([shape, sql]) => lengths.map((n) => ({ engine, command, shape, n, sql: sql(n) })))
    )
  );

  it.each(cases)('$engine $command, $shape of $n: answered, and the app lives on', async ({ engine, command, sql }) => {
    const failed = await run(command, engine, sql);
    expect(failed.ok).toBe(false);
    expect(typeof failed.value).toBe('string');
    const after = await run('select_internal', engine, 'SELECT 1 AS one');
    expect(after.ok, JSON.stringify(after.value)).toBe(true);
  }, 60_000);

  it('leaves no part of any statement in the log', () => {
    expect(logText()).toContain('command select failed');
    expect(logText()).not.toMatch(/x{16}/);
  });
});

describe('SQL holding a NUL character', () => {
  const create: Record<Engine, string> = {
    postgresql: 'DROP TABLE IF EXISTS nul_t; CREATE TABLE nul_t (x int); INSERT INTO nul_t VALUES (1), (2)',
    mysql: 'DROP TABLE IF EXISTS nul_t; CREATE TABLE nul_t (x int); INSERT INTO nul_t VALUES (1), (2)',
    sqlite: 'DROP TABLE IF EXISTS nul_t; CREATE TABLE nul_t (x int); INSERT INTO nul_t VALUES (1), (2)',
    duckdb: 'CREATE OR REPLACE TABLE nul_t (x int); INSERT INTO nul_t VALUES (1), (2)',
    chdb: 'DROP TABLE IF EXISTS nul_t; CREATE TABLE nul_t (x Int32) ENGINE = MergeTree ORDER BY x; INSERT INTO nul_t VALUES (1), (2)'
  };
  const connections = [...engines, 'embedded_duckdb'] as const;
  const cases = connections.flatMap((connId) => commands.map((command) => ({ connId, command })));

  beforeAll(async () => {
    for (const connId of connections) {
      const script = connId === 'embedded_duckdb' ? create.duckdb : create[connId];
      for (const statement of connId === 'mysql' || connId === 'chdb' ? script.split('; ') : [script]) {
        const made = await run('execute_batch', connId, statement);
        expect(made, `${connId}: ${statement}`).toEqual({ ok: true, value: null });
      }
    }
  }, 60_000);

  it.each(cases)('$connId $command: refused, and nothing ran', async ({ connId, command }) => {
    for (const sql of ['SELECT 1 AS a\u0000 UNION ALL SELECT 2', 'DELETE FROM nul_t WHERE x = 1\u0000 AND 1 = 0']) {
      const refused = await run(command, connId, sql);
      expect(refused.ok, sql).toBe(false);
      expect(refused.value).toMatch(/^The SQL text holds a NUL character \(at byte \d+\)/);
    }
    expect(String(await count(connId, 'nul_t'))).toBe('2');
  });

  it("the worker's query requests refuse it too", async () => {
    const query = 'DELETE FROM nul_t WHERE x = 1\u0000 AND 1 = 0';
    const refused = await invoke('python_lib_command', {
      maybeJupyterSessionId: null,
      requestData: { type: 'QueryReturn', conn_id: 'embedded_duckdb', client_id: null, query, bind_values: [] }
    });
    expect(refused.ok).toBe(false);
    expect(JSON.stringify(refused.value)).toMatch(/The SQL text holds a NUL character \(at byte 29\)/);
    expect(String(await count('embedded_duckdb', 'nul_t'))).toBe('2');
  });
});

describe('a select whose operation id names no event', () => {
  const create: Record<Engine, string> = {
    postgresql: 'DROP TABLE IF EXISTS op_t; CREATE TABLE op_t (x int)',
    mysql: 'DROP TABLE IF EXISTS op_t; CREATE TABLE op_t (x int)',
    sqlite: 'DROP TABLE IF EXISTS op_t; CREATE TABLE op_t (x int)',
    duckdb: 'CREATE OR REPLACE TABLE op_t (x int)',
    chdb: 'DROP TABLE IF EXISTS op_t; CREATE TABLE op_t (x Int32) ENGINE = MergeTree ORDER BY x'
  };
  const cases = engines.flatMap((engine) => ['../op', 'a b', ''].map((operationId) => ({ engine, operationId })));

  beforeAll(async () => {
    for (const engine of engines) {
      for (const statement of engine === 'mysql' || engine === 'chdb' ? create[engine].split('; ') : [create[engine]]) {
        expect(await run('execute_batch', engine, statement), `${engine}: ${statement}`).toEqual({ ok: true, value: null });
      }
    }
  }, 60_000);

  it.each(cases)('$engine, id "$operationId": refused before the statement ran', async ({ engine, operationId }) => {
    const refused = await run('select', engine, 'INSERT INTO op_t VALUES (1)', operationId);
    expect(refused).toEqual({ ok: false, value: `Invalid operation id: ${operationId}` });
    expect(String(await count(engine, 'op_t'))).toBe('0');
  });
});

it('refuses a page message nested 100,000 deep and answers the next one', async () => {
  const deep = `${'['.repeat(100_000)}${']'.repeat(100_000)}`;
  nb.sendLine(`{"id":1000000,"invoke":"select_internal","args":{"deep":${deep}}}`);
  const answer = await run('select_internal', 'sqlite', 'SELECT 1 AS one');
  expect(answer.ok, JSON.stringify(answer.value)).toBe(true);
  expect(nb.refusals).toEqual([expect.stringMatching(/^recursion limit exceeded/)]);
});

describe('DuckDB statements that wait on a FIFO', () => {
  let fifo: string;
  beforeAll(() => {
    fifo = join(dir, 'no-reader.fifo');
    execFileSync('mkfifo', [fifo]);
  });

  const statements = [
    { what: 'a COPY to it', sql: (path: string) => `COPY (SELECT 1 AS a) TO '${path}' (FORMAT csv)` },
    { what: 'a read of it', sql: (path: string) => `SELECT * FROM read_csv('${path}')` }
  ];
  it.each(
    ['embedded_duckdb', 'duckdb'].flatMap((connId) =>
      commands.flatMap((command) => statements.map((statement) => ({ connId, command, ...statement })))
    )
  )(
    '$connId $command: $what is refused at once and the connection goes on',
    async ({ connId, command, sql }) => {
      const refused = await run(command, connId, sql(fifo));
      expect(refused).toEqual({
        ok: false,
        value: `Cannot open ${fifo}: it is not a regular file or a folder (a FIFO, a device or a socket), which DuckDB could wait on beyond any cancel; it was not opened`
      });
      expect((await run('select_internal', connId, 'SELECT 1 AS one')).ok).toBe(true);
    },
    30_000
  );
});

it.each(['select', 'select_internal', 'execute_batch'] as const)(
  'a DuckDB %s running while its connection is opened again ends with "connection lost", and the connection goes on',
  async (command) => {
    const running = run(command, 'duckdb', 'SELECT sum(hash(i)) AS s FROM range(100000000000) t(i)');
    await new Promise((r) => setTimeout(r, 1_000));
    const reconnected = await invoke('connect_with_password', {
      connId: 'duckdb',
      details: details('duckdb'),
      operationId: `reconnect-${command}`
    });
    expect(reconnected).toEqual({ ok: true, value: null });
    expect(await running).toEqual({ ok: false, value: 'connection lost' });
    const after = await run('select_internal', 'duckdb', 'SELECT 1 AS one');
    expect(after.ok, JSON.stringify(after.value)).toBe(true);
  },
  60_000
);
