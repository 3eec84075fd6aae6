// Export through a real DuckDB reading a Parquet result file, as the embedded
// connection does in the app.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync, appendFileSync, statSync, lstatSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { DuckDBInstance, type DuckDBConnection } from '@duckdb/node-api';
import { NativeCommands } from '$lib/models/commands';
import { clipboardNulError, exportLimitProblem, exportQueryResults, type ExportDeps } from '$lib/models/workspace/export-results';
import type { ColumnInfo } from '$lib/models/native-types';

let root: string;
// Result files are named by their operation's UUID.
const results = {
  small: '00000000-0000-4000-8000-000000000001',
  large: '00000000-0000-4000-8000-000000000002',
  money: '00000000-0000-4000-8000-000000000003',
  gone: '00000000-0000-4000-8000-000000000004',
  binary: '00000000-0000-4000-8000-000000000005'
};
let conn: DuckDBConnection;
const col = (name: string, type: string): ColumnInfo => ({ name, type, oid: null, is_binary: false });
// A PostgreSQL result as the native side writes it: text cells, columns named by position.
const columns = [col('id', 'int4'), col('name', 'text'), col('name', 'text'), col('ok', 'bool')];

async function writeResult(operationId: string, rows: number) {
  await conn.run(`COPY (SELECT i::VARCHAR AS "0", CASE WHEN i = 2 THEN NULL ELSE 'n|' || i || chr(10) || 'x' END AS "1",
    'b' || i AS "2", (i % 2 = 0)::VARCHAR AS "3" FROM range(1, ${rows + 1}) t(i))
    TO '${join(root, 'cache', 'results', operationId)}' (FORMAT parquet)`);
}

function deps(overrides: Partial<ExportDeps> = {}): ExportDeps & { clipboard: string[]; statements: string[] } {
  const clipboard: string[] = [];
  const statements: string[] = [];
  const commands = new NativeCommands();
  return {
    clipboard,
    statements,
    async selectAsObjects({ query }) {
      statements.push(query);
      try {
        const reader = await conn.runAndReadAll(query);
        const names = reader.columnNames();
        const rows = reader.getRows().map((r) => Object.fromEntries(r.map((v, i) => [names[i], v === null ? null : String(v)])));
        return { ok: true, data: { columns: [], rows } };
      } catch (e) {
        return { ok: false, error: { code: 'other', message: (e as Error).message } };
      }
    },
    // As the native command answers: the system's text, and a refusal of
    // anything but a regular file or a link.
    async removeFile(path) {
      let st;
      try {
        st = lstatSync(path);
      } catch {
        return { ok: false, error: 'No such file or directory (os error 2)' };
      }
      if (!st.isFile() && !st.isSymbolicLink()) return { ok: false, error: `${path} is not a regular file; it is not removed` };
      rmSync(path);
      return { ok: true, data: null };
    },
    async writeLocalFile({ path, contents, append }) {
      (append ? appendFileSync : writeFileSync)(path, contents);
      return { ok: true, data: null };
    },
    formatQueryCacheColumns: (a) => commands.formatQueryCacheColumns(a),
    readTextFile: async (path) => readFileSync(path, 'utf8'),
    writeClipboard: async (text) => void clipboard.push(text),
    dirs: () => ({ cacheDir: join(root, 'cache'), dataDir: join(root, 'data'), tempDir: join(root, 'private') }),
    ...overrides
  };
}

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), 'veltrane-export-'));
  for (const d of ['cache/results', 'data/results', 'private']) mkdirSync(join(root, d), { recursive: true });
  conn = await (await DuckDBInstance.create(':memory:')).connect();
  await writeResult(results.small, 3);
  await writeResult(results.large, 15000);
});
afterAll(() => rmSync(root, { recursive: true, force: true }));

const run = (d: ExportDeps, a: Partial<Parameters<typeof exportQueryResults>[0]>) =>
  exportQueryResults(
    {
      queryResult: { operationId: results.small, columns, totalRows: 3 },
      dbType: 'postgresql',
      mode: 'file',
      options: { format: 'csv', header: true },
      dir: 'Cache',
      ...a
    },
    d
  );

describe('result export', () => {
  it('writes CSV with and without the header, under the source names and types', async () => {
    const file = join(root, 'out.csv');
    expect(await run(deps(), { filePath: file })).toEqual({ ok: true, data: null });
    const lines = readFileSync(file, 'utf8').split('\n');
    expect(lines[0]).toBe('id,name,name_1,ok');
    expect(lines[1]).toBe('1,"n|1');
    expect(await run(deps(), { filePath: file, options: { format: 'csv', header: false } })).toMatchObject({ ok: true });
    expect(readFileSync(file, 'utf8').startsWith('1,"n|1')).toBe(true);
  });

  it('writes a JSON array and newline-delimited JSON with typed values', async () => {
    const array = join(root, 'out.json');
    await run(deps(), { filePath: array, options: { format: 'json' } });
    const parsed = JSON.parse(readFileSync(array, 'utf8'));
    expect(parsed[1]).toEqual({ id: 2, name: null, name_1: 'b2', ok: true });
    const nd = join(root, 'out.ndjson');
    await run(deps(), { filePath: nd, options: { format: 'ndjson' } });
    expect(readFileSync(nd, 'utf8').trim().split('\n')).toHaveLength(3);
  });

  // Money columns: every digit and trailing zero the source wrote stays in the file.
  it.each([
    ['postgresql', [col('amount', 'numeric'), col('price', 'numeric(5,2)'), col('big', 'int8'), col('ratio', 'float8')]],
    ['mysql', [{ name: 'amount', type: null, oid: 246, is_binary: false }, col('price', 'decimal(5,2)'), col('big', 'bigint'), col('ratio', 'double')]],
    ['chdb', [col('amount', 'Nullable(Decimal(38, 2))'), col('price', 'Decimal(5, 2)'), col('big', 'Int64'), col('ratio', 'Float64')]]
  ] as const)('exports %s decimals exactly', async (dbType, decimalColumns) => {
    await conn.run(`COPY (SELECT '12345678901234567.89' AS "0", '66.80' AS "1", '9007199254740993' AS "2", '0.5' AS "3")
      TO '${join(root, 'cache', 'results', results.money)}' (FORMAT parquet)`);
    const queryResult = { operationId: results.money, columns: [...decimalColumns], totalRows: 1 };
    const csv = join(root, 'money.csv');
    expect(await run(deps(), { dbType, filePath: csv, queryResult })).toMatchObject({ ok: true });
    expect(readFileSync(csv, 'utf8').split('\n')[1]).toBe('12345678901234567.89,66.80,9007199254740993,0.5');
    const json = join(root, 'money.json');
    expect(await run(deps(), { dbType, filePath: json, queryResult, options: { format: 'json' } })).toMatchObject({ ok: true });
    const text = readFileSync(json, 'utf8');
    expect(text).toContain('12345678901234567.89');
    // A JSON number may drop the trailing zero; its digits stay.
    expect(text).toMatch(/"price":\s*"?66\.80?"?[,}]/);
    expect(text).toContain('9007199254740993');
  });

  // A MariaDB BLOB as the native side writes it: hex for bytes that are not
  // UTF-8, the bytes themselves for the rest (a lone NUL, a text).
  describe('of a MySQL binary column', () => {
    const binaryResult = {
      operationId: results.binary,
      columns: [col('id', 'int'), { name: 'data', type: null, oid: 252, is_binary: true }, { name: 'note', type: null, oid: 252, is_binary: false }],
      totalRows: 4
    };
    beforeAll(() =>
      conn.run(`COPY (SELECT * FROM (VALUES ('1', '0xdeadbeef00ff', 'a'), ('2', chr(0), 'b'), ('3', 'hello', 'c'), ('4', NULL, 'd')) t("0", "1", "2"))
        TO '${join(root, 'cache', 'results', results.binary)}' (FORMAT parquet)`)
    );
    const hex = ['0xdeadbeef00ff', '0x00', '0x68656c6c6f'];

    it.each([
      ['csv', (t: string) => t.split('\n').slice(1, 5).map((l) => l.split(',')[1])],
      ['json', (t: string) => (JSON.parse(t) as { data: string | null }[]).map((r) => r.data)],
      ['md', (t: string) => t.trimEnd().split('\n').slice(2).map((l) => l.split(' | ')[1])]
    ] as const)('writes every value in its hex form to a %s file', async (format, dataColumn) => {
      const file = join(root, `binary.${format}`);
      const options = format === 'csv' ? { format, header: true } : { format };
      expect(await run(deps(), { dbType: 'mysql', filePath: file, queryResult: binaryResult, options })).toMatchObject({ ok: true });
      const text = readFileSync(file, 'utf8');
      expect(text).not.toContain('\0');
      expect(dataColumn(text)).toEqual([...hex, format === 'csv' ? '' : format === 'md' ? 'NULL' : null]);
    });

    it('copies all rows to the clipboard, and refuses a text that holds a NUL rather than cutting it short', async () => {
      const d = deps();
      expect(await run(d, { dbType: 'mysql', mode: 'clipboard', queryResult: binaryResult, options: { format: 'md' } })).toMatchObject({ ok: true });
      expect(d.clipboard[0].trimEnd().split('\n')).toHaveLength(6);
      await conn.run(`COPY (SELECT '1' AS "0", '0x00' AS "1", 'a' || chr(0) || 'b' AS "2")
        TO '${join(root, 'cache', 'results', results.binary)}' (FORMAT parquet)`);
      for (const options of [{ format: 'md' as const }, { format: 'csv' as const, header: true }]) {
        const refused = deps();
        expect(await run(refused, { dbType: 'mysql', mode: 'clipboard', queryResult: binaryResult, options })).toEqual({
          ok: false,
          error: { message: clipboardNulError }
        });
        expect(refused.clipboard).toEqual([]);
      }
    });
  });

  it('copies CSV to the clipboard through a new file of the private directory, removed afterwards', async () => {
    const d = deps();
    expect(await run(d, { mode: 'clipboard' })).toMatchObject({ ok: true });
    expect(d.clipboard[0].split('\n')[0]).toBe('id,name,name_1,ok');
    const copy = d.statements.find((s) => s.startsWith('COPY'))!;
    expect(copy).toMatch(new RegExp(`TO '${join(root, 'private')}/export-[0-9a-f-]{36}\\.csv'`));
    expect(statSync(join(root, 'private')).isDirectory()).toBe(true);
    expect(readdirSync(join(root, 'private'))).toEqual([]);
  });

  it('writes Markdown with escaped bars, NULL and <br> for line breaks', async () => {
    const d = deps();
    expect(await run(d, { mode: 'clipboard', options: { format: 'md' } })).toMatchObject({ ok: true });
    expect(d.clipboard[0]).toBe(
      '| id | name | name | ok |\n| --- | --- | --- | --- |\n| 1 | n\\|1<br>x | b1 | false |\n| 2 | NULL | b2 | true |\n| 3 | n\\|3<br>x | b3 | false |\n'
    );
  });

  it('puts all 15000 rows of a Markdown clipboard export on the clipboard, read in two batches', async () => {
    const d = deps();
    const r = await run(d, { mode: 'clipboard', options: { format: 'md' }, queryResult: { operationId: results.large, columns, totalRows: 15000 } });
    expect(r).toMatchObject({ ok: true });
    expect(d.clipboard[0].trimEnd().split('\n')).toHaveLength(15002);
    expect(d.statements.filter((s) => / LIMIT 10000 OFFSET /.test(s))).toHaveLength(2);
  });

  it('writes a Markdown file batch by batch, the first replacing an existing file', async () => {
    const file = join(root, 'out.md');
    writeFileSync(file, 'old');
    await run(deps(), { filePath: file, options: { format: 'md' }, queryResult: { operationId: results.large, columns, totalRows: 15000 } });
    const text = readFileSync(file, 'utf8');
    expect(text.startsWith('| id |')).toBe(true);
    expect(text.trimEnd().split('\n')).toHaveLength(15002);
  });

  it.each([
    ['a clipboard export of more than 20000 rows', { mode: 'clipboard' as const, queryResult: { operationId: results.small, columns, totalRows: 20001 } }, 'Can only export up to 20000 rows to clipboard.'],
    ['a file export without a path', { mode: 'file' as const }, 'File path must be defined.'],
    ['a result whose file is gone', { filePath: 'x.csv', queryResult: { operationId: results.gone, columns } }, 'No files found'],
    ['an operation id that is no UUID', { filePath: 'x.csv', queryResult: { operationId: '../results/x', columns } }, 'Invalid operation id']
  ])('refuses %s', async (_name, args, message) => {
    const d = deps();
    const r = await run(d, args);
    expect(r.ok).toBe(false);
    if (!r.ok) expect(r.error.message).toContain(message);
    if (!message.startsWith('No files')) expect(d.statements).toEqual([]);
  });

  // COPY into a FIFO waits for a reader for ever; into a device it fakes success.
  it.each(['csv', 'md'] as const)('refuses a %s export to a FIFO before anything is written', async (format) => {
    const fifo = join(root, `target-${format}.fifo`);
    execFileSync('mkfifo', [fifo]);
    const d = deps();
    const r = await run(d, { filePath: fifo, options: format === 'md' ? { format } : { format, header: true } });
    expect(r).toEqual({ ok: false, error: { message: `Cannot export to ${fifo}: ${fifo} is not a regular file; it is not removed` } });
    expect(d.statements).toEqual([]);
    expect(lstatSync(fifo).isFIFO()).toBe(true);
  });

  it('reports a clipboard that cannot be written', async () => {
    const d = deps({ writeClipboard: vi.fn().mockRejectedValue(new Error('no clipboard')) });
    expect(await run(d, { mode: 'clipboard', options: { format: 'json' } })).toEqual({
      ok: false,
      error: { message: 'Failed to write to clipboard.' }
    });
    expect(readdirSync(join(root, 'private'))).toEqual([]);
  });

  it.each([
    ['csv', null, 'Please specify a limit.'],
    ['json', Number.NaN, 'Please specify a limit.'],
    ['md', 20001, 'Limit cannot be greater than 20000 for this format.'],
    ['md', 20000, undefined],
    ['csv', 50000, undefined],
    ['json', 0, undefined]
  ] as const)('checks the dialog limit of a %s export (%s)', (format, limit, problem) => {
    expect(exportLimitProblem(format, limit)).toBe(problem);
  });
});
