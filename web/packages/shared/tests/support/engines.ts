// Real engines for the SQL tests: PostgreSQL and MariaDB from the test services,
// SQLite and DuckDB in-process, chDB through the project's kestrun worker. Each
// runs a composed query with its bind values as texts, as the native select
// command does. A missing service fails.

import { DuckDBInstance } from '@duckdb/node-api';
import Database from 'better-sqlite3';
import { spawn, type ChildProcess, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import mysql from 'mysql2/promise';
import pg from 'pg';
import type { DbType } from '../../src/db-type';
import { ok } from '../../src/result';

export type Row = Record<string, string | null>;

/** A composed query as the front end's SQL builder makes it. */
export interface BuiltQuery {
  query: string;
  bindValues: string[];
}

/** One engine's test connection; the front end's tests add its SQL builder. */
export interface RawEngine {
  type: DbType;
  /** MySQL only: the client library's text escape, as the native escape command applies it (quotes stripped). */
  mysqlEscapeText?: (text: string) => Promise<{ ok: true; data: string }>;
  /** Runs a script of several statements in one call, as a batch command does. */
  batch(script: string): Promise<void>;
  /** Schema-qualified, escaped name of a fixture table. */
  table(name: string): string;
  /** Runs fixture statements (engine-specific text). */
  exec(statements: string[]): Promise<void>;
  query(q: BuiltQuery): Promise<Row[]>;
  close(): Promise<void>;
}

const need = (name: string): string => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set: source the test services' environment first`);
  return v;
};

const text = (v: unknown): string | null => {
  if (v === null || v === undefined) return null;
  if (typeof v === 'object') return JSON.stringify(v);
  return String(v);
};
const rowText = (r: Record<string, unknown>): Row => Object.fromEntries(Object.entries(r).map(([k, v]) => [k, text(v)]));
const runId = () => `veltrane_sqltest_${process.pid}_${Math.floor(Math.random() * 1e6)}`;

async function postgres(): Promise<RawEngine> {
  const client = new pg.Client({
    host: need('VELTRANE_TEST_PG_HOST'),
    port: Number(need('VELTRANE_TEST_PG_PORT')),
    user: need('VELTRANE_TEST_PG_USER'),
    database: need('VELTRANE_TEST_PG_DB'),
    password: process.env.VELTRANE_TEST_PG_PASSWORD,
    // Values as the server's text, the way the native side reads them.
    types: { getTypeParser: () => (v: string) => v }
  });
  await client.connect();
  const schema = runId();
  await client.query(`CREATE SCHEMA ${schema}`);
  await client.query(`SET search_path TO ${schema}`);
  return {
    type: 'postgresql',
    batch: async (script) => {
      await client.query(script);
    },
    table: (name) => `${schema}.${name}`,
    exec: async (statements) => {
      for (const s of statements) await client.query(s);
    },
    query: async (q) => (await client.query(q.query, q.bindValues)).rows.map(rowText),
    close: async () => {
      await client.query(`DROP SCHEMA ${schema} CASCADE`);
      await client.end();
    }
  };
}

async function mariadb(): Promise<RawEngine> {
  const conn = await mysql.createConnection({
    host: need('VELTRANE_TEST_MYSQL_HOST'),
    port: Number(need('VELTRANE_TEST_MYSQL_PORT')),
    user: need('VELTRANE_TEST_MYSQL_USER'),
    password: need('VELTRANE_TEST_MYSQL_PASSWORD'),
    dateStrings: true,
    multipleStatements: true,
    supportBigNumbers: true,
    bigNumberStrings: true,
    decimalNumbers: false
  });
  const db = runId();
  await conn.query(`CREATE DATABASE ${db}`);
  await conn.query(`USE ${db}`);
  // The client library's escape, as the native escape command applies it (quotes stripped).
  const mysqlEscapeText = async (t: string) => ok(conn.escape(t).slice(1, -1)) as { ok: true; data: string };
  return {
    type: 'mysql',
    mysqlEscapeText,
    batch: async (script) => {
      await conn.query(script);
    },
    table: (name) => `\`${db}\`.\`${name}\``,
    exec: async (statements) => {
      for (const s of statements) await conn.query(s);
    },
    query: async (q) => {
      if (q.bindValues.length) throw new Error('MySQL queries carry no bind values');
      const [rows] = await conn.query(q.query);
      return (rows as Record<string, unknown>[]).map(rowText);
    },
    close: async () => {
      await conn.query(`DROP DATABASE ${db}`);
      await conn.end();
    }
  };
}

async function sqlite(): Promise<RawEngine> {
  const db = new Database(':memory:');
  db.defaultSafeIntegers(true);
  return {
    type: 'sqlite',
    batch: async (script) => {
      db.exec(script);
    },
    table: (name) => `main.${name}`,
    exec: async (statements) => {
      for (const s of statements) db.exec(s);
    },
    // "$n" parameters are numbered by first appearance, so they bind by number.
    query: async (q) => {
      const params = Object.fromEntries(q.bindValues.map((v, i) => [String(i + 1), v]));
      return (db.prepare(q.query).all(params) as Record<string, unknown>[]).map(rowText);
    },
    close: async () => {
      db.close();
    }
  };
}

async function duckdb(): Promise<RawEngine> {
  const instance = await DuckDBInstance.create(':memory:');
  const conn = await instance.connect();
  return {
    type: 'duckdb',
    batch: async (script) => {
      await conn.run(script);
    },
    table: (name) => `main.${name}`,
    exec: async (statements) => {
      for (const s of statements) await conn.run(s);
    },
    query: async (q) => {
      if (q.bindValues.length) throw new Error('DuckDB queries carry no bind values');
      const reader = await conn.runAndReadAll(q.query);
      return (reader.getRowObjectsJson() as Record<string, unknown>[]).map(rowText);
    },
    close: async () => conn.closeSync()
  };
}

export function bundleDir(): string {
  const here = path.dirname(fileURLToPath(import.meta.url));
  return process.env.VELTRANE_BUNDLE_DIR ?? path.resolve(here, '../../../../../build/bundle');
}

/** A kestrun worker on an in-memory engine, spoken to over its line protocol. */
class Kestrun {
  private pending = new Map<string, (data: unknown) => void>();
  private started: Promise<unknown>;
  private child: ChildProcessWithoutNullStreams;

  constructor(exe: string) {
    this.child = spawn(exe, [], {
      env: { ...process.env, in_memory: 'true', named_collections: '<clickhouse><named_collections></named_collections></clickhouse>' }
    });
    let onStart: (d: unknown) => void = () => {};
    this.started = new Promise((resolve) => (onStart = resolve));
    const lines = createInterface({ input: this.child.stdout });
    lines.on('line', (line) => {
      if (!line.trim()) return;
      const msg = JSON.parse(line) as { id: string; data: Record<string, unknown> };
      const okData = msg.data.Ok as Record<string, unknown> | undefined;
      if (okData && 'WorkerStarted' in okData) return onStart(okData.WorkerStarted);
      this.pending.get(msg.id)?.(msg.data);
      this.pending.delete(msg.id);
    });
    this.child.stderr.resume();
  }

  async ready(): Promise<void> {
    const r = (await this.started) as { Ok?: null; Err?: unknown };
    if (!('Ok' in r)) throw new Error(`kestrun did not start its engine: ${JSON.stringify(r)}`);
  }

  async run(query: string, format: string): Promise<string> {
    const id = randomUUID();
    const reply = new Promise<unknown>((resolve) => this.pending.set(id, resolve));
    this.child.stdin.write(JSON.stringify({ id, data: { QueryReturn: { query, format, multiquery: true } } }) + '\n');
    const data = (await reply) as { Ok?: { QueryReturn: number[] | null }; Err?: { GenericError: string } };
    if (data.Err) throw new Error(data.Err.GenericError);
    return Buffer.from(data.Ok?.QueryReturn ?? []).toString('utf8');
  }

  close(): Promise<void> {
    return endKestrun(this.child);
  }
}

/**
 * Ends a kestrun worker's input, so that it closes its engine (which removes
 * the scratch directory an in-memory engine keeps in the temporary directory),
 * and waits for it to exit; one still running after a few seconds is killed.
 */
export function endKestrun(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const kill = setTimeout(() => child.kill('SIGKILL'), 5000);
    child.once('exit', () => {
      clearTimeout(kill);
      resolve();
    });
    child.stdin?.end();
  });
}

async function chdb(): Promise<RawEngine> {
  const exe = path.join(bundleDir(), 'kestrun');
  if (!existsSync(exe)) throw new Error(`kestrun not found at ${exe}: build the bundle or set VELTRANE_BUNDLE_DIR`);
  const worker = new Kestrun(exe);
  await worker.ready();
  return {
    type: 'chdb',
    batch: async (script) => {
      await worker.run(script, 'Native');
    },
    table: (name) => `default.${name}`,
    exec: async (statements) => {
      for (const s of statements) await worker.run(s, 'Native');
    },
    query: async (q) => {
      if (q.bindValues.length) throw new Error('chDB queries carry no bind values');
      // Every value as text, NULL written as the engine's null sign.
      const out = JSON.parse(await worker.run(q.query, 'JSONCompactStrings')) as { meta: { name: string }[]; data: string[][] };
      return out.data.map((row) =>
        Object.fromEntries(out.meta.map((m, i) => [m.name, row[i] === '\u1d3a\u1d41\u1d38\u1d38' ? null : row[i]]))
      );
    },
    close: async () => worker.close()
  };
}

export const engineTypes: DbType[] = ['postgresql', 'mysql', 'sqlite', 'duckdb', 'chdb'];

export function openRawEngine(type: DbType): Promise<RawEngine> {
  return { postgresql: postgres, mysql: mariadb, sqlite, duckdb, chdb }[type]();
}
