// The log file after a new user's ordinary session against the test
// PostgreSQL (first start, a connection, a failing query, a cancelled one, a
// file export): what went as expected is no warning, the one real failure
// is, and no statement's text is written at the default level.
import { expect, it } from 'vitest';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Key, runButton, useAppWithPgSchema } from './app-session';

const schema = `app_log_${process.pid}`;
// Held by every statement the test runs: it must never reach the log.
const marker = `log_marker_${process.pid}`;

const { app, pg } = useAppWithPgSchema('app-log', schema, [`CREATE TABLE ${schema}.fruits (name text)`]);

it('logs the real failure as one and ordinary outcomes, the cancel included, below warning, without statement text', async () => {
  const a = app();
  await a.addTestPostgres('Log', 'Test PostgreSQL');
  await a.waitForSchema(schema);
  await a.keys(Key.control + 't');
  await a.waitFor('the SQL editor focus', () => a.run("return !!document.activeElement?.closest('.monaco-editor')"));

  // The one real failure.
  await a.replaceStatement(`SELECT '${marker}' AS secret FROM ${schema}.no_such_table`);
  await a.click(runButton);
  await a.waitForText('does not exist');

  // A user's cancel.
  await a.replaceStatement(`SELECT pg_sleep(60), '${marker}'`);
  await a.click(runButton);
  const sleeping = async () =>
    (await pg().query("SELECT count(*)::int AS n FROM pg_stat_activity WHERE state = 'active' AND pid <> pg_backend_pid() AND query LIKE '%pg_sleep(60)%'")).rows[0].n as number;
  await a.cancelRunningStatement(sleeping);

  // A file export: its target is cleared before it is written.
  await a.replaceStatement(`SELECT '${marker}' AS fruit`);
  await a.click(runButton);
  await a.waitForText('1 of 1 row');
  const file = join(a.home, 'fruits.csv');
  await a.exportResultsToCsvFile(file);
  expect(existsSync(file)).toBe(true);

  const log = readFileSync(join(a.home, 'state', 'io.veltrane', 'Veltrane.log'), 'utf8');
  const faults = log.split('\n').filter((line) => /\]\[(WARN|ERROR)\] /.test(line));
  // PostgreSQL's select answers with the error's primary message, which quotes no statement.
  expect(faults).toEqual([
    expect.stringMatching(new RegExp(`\\[WARN\\] command select failed: relation "${schema}\\.no_such_table" does not exist$`))
  ]);
  expect(log).toMatch(/\[INFO\] command select failed: operation_cancelled_by_user\n/);
  expect(log).not.toContain(marker);
});
