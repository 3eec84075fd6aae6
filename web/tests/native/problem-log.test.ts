// @vitest-environment node
// What a user needs to report a problem reaches the app's log file at its
// default level, through the real native side (the command bridge, the test
// services' MariaDB, the real Python worker): a refused log-in, a query
// error, a worker that ended and was started again. No password given to a
// command is ever written.
import { afterAll, beforeAll, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startCommandBridge, type CommandBridge } from '../support/command-bridge';
import { descendantsRunning } from '../support/processes';
import { declareSecret } from '../support/session-record';

function need(name: string): string {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: source the test services' environment first`);
  return value;
}

let nb: CommandBridge;
beforeAll(async () => {
  nb = await startCommandBridge();
}, 60_000);
afterAll(async () => {
  await nb?.stop();
});

async function invoke(name: string, args: Record<string, unknown>): Promise<{ ok: boolean; value: unknown }> {
  return nb.bridge.invoke(name, args).then(
    (value) => ({ ok: true, value }),
    (value) => ({ ok: false, value })
  );
}

async function waitFor(check: () => boolean) {
  for (let i = 0; i < 100 && !check(); i++) await new Promise((r) => setTimeout(r, 100));
}

const logText = () => readFileSync(join(nb.dataDir, '..', '..', 'state', 'io.veltrane', 'Veltrane.log'), 'utf8');

it('records refused log-ins, query errors and worker restarts, never a password', async () => {
  const details = {
    type: 'mysql',
    name: 'my',
    host: need('VELTRANE_TEST_MYSQL_HOST'),
    port: Number(need('VELTRANE_TEST_MYSQL_PORT')),
    user: need('VELTRANE_TEST_MYSQL_USER'),
    database: need('VELTRANE_TEST_MYSQL_DB'),
    has_password: true
  };
  const wrong = `not-the-password-${process.pid}`;
  declareSecret(wrong);
  const refused = await invoke('connect_with_password', { connId: 'logged', details, password: wrong, operationId: 'l1' });
  expect(refused.ok).toBe(false);
  const password = need('VELTRANE_TEST_MYSQL_PASSWORD');
  expect(await invoke('connect_with_password', { connId: 'logged', details, password, operationId: 'l2' })).toEqual({
    ok: true,
    value: null
  });
  const failed = await invoke('select', {
    connId: 'logged',
    query: 'SELECT * FROM no_such_table_for_the_log',
    bindValues: [],
    operationId: 'l3',
    persist: false,
    dir: 'Cache',
    noPreparedStatements: true
  });
  expect(failed.ok).toBe(false);

  // The worker's "nothing to change" is an empty error: no failure to log.
  const format = { maybeJupyterSessionId: null, requestData: { type: 'FormatCode', language: 'sql', code: 'SELECT 1' } };
  expect(await invoke('python_lib_command', format)).toEqual({ ok: false, value: '' });
  const [worker] = descendantsRunning(nb.pid, 'veltrane_python_bin/main');
  expect(worker).toBeDefined();
  process.kill(worker, 'SIGKILL');
  await waitFor(() => logText().includes('The Python worker ended'));
  expect(await invoke('python_lib_command', format)).toEqual({ ok: false, value: '' });

  const log = logText();
  const lines = log.split('\n');
  expect(lines).toContainEqual(
    expect.stringMatching(/\[veltrane::commands\]\[WARN\] command connect_with_password failed: .*Access denied/)
  );
  expect(log).toContain(`[veltrane::commands][WARN] command select failed: ${String(failed.value)}`);
  expect(log).toContain('no_such_table_for_the_log');
  expect(log).toContain('[veltrane::python_manager][INFO] Starting the Python worker');
  expect(log).toContain('[veltrane::python_manager][INFO] An unexected error occurred: the Python worker stopped');
  expect(log).toContain('[veltrane::python_manager][INFO] Restarting the Python worker: the previous one ended');
  expect(log).not.toContain('command python_lib_command failed');
  expect(log).not.toContain(wrong);
  expect(log).not.toContain(password);
}, 90_000);
