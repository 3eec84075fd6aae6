// The engines of the SQL tests with the front end's SQL builder: each test
// connection (from the shared package's test support, which holds the engine
// clients) gets its engine's builder and literal escaper, and runs composed
// queries with their bind values.
import {
  openRawEngine,
  type RawEngine,
  type Row
} from '../../packages/shared/tests/support/engines';
import { literalEscaper, makeSqlBuilderParams } from '$lib/models/db/clients/clients';
import { type DbResult, type DbType } from '@veltrane/shared';
import { type LiteralEscaper, type SafeSql, type SqlBuilderParams } from '$lib/models/sql-builder';

export { bundleDir, endKestrun, engineTypes, type Row } from '../../packages/shared/tests/support/engines';

export interface Engine extends RawEngine {
  builder: SqlBuilderParams;
  /** The connection's literal escaper, as the builder uses it. */
  literal: LiteralEscaper;
}

export async function openEngine(type: DbType): Promise<Engine> {
  const raw = await openRawEngine(type);
  const deps = raw.mysqlEscapeText ? { mysqlEscapeText: raw.mysqlEscapeText } : undefined;
  return { ...raw, builder: makeSqlBuilderParams(type, deps), literal: literalEscaper(type, deps) };
}

/** Runs a built query and throws the builder's error, if any. */
export async function runSql(engine: Engine, render: Promise<DbResult<SafeSql>>): Promise<Row[]> {
  const r = await render;
  if (!r.ok) throw new Error(r.error.message);
  try {
    return await engine.query(r.data);
  } catch (e) {
    throw new Error(`${engine.type} rejected:\n${r.data.query}\n-- ${JSON.stringify(r.data.bindValues)}\n${String(e)}`);
  }
}
