// Export of a query result to a file or the clipboard. The query never runs
// again: the result file is read through the embedded DuckDB connection,
// which writes CSV and JSON itself (COPY); Markdown is assembled here in
// batches.
import { columnToLogicalColumn, queryCacheCastType } from '$lib/models/db/clients/clients';
import { duckdbLiteral } from '$lib/models/db/clients/escapers';
import { mysqlBinaryTextSql } from '$lib/models/sql/mysql-binary';
import { logicalColumnToColumn, type Column, type DbType } from '@veltrane/shared';
import type { CachedColumn, Commands } from '$lib/models/commands';
import type { QueryResultDir } from '$lib/models/native-types';
import type { VeltraneResult } from '$lib/models/result';
import type { ExportRequest } from '$lib/models/views/query';
import { uuidv4 } from '$lib/models/helpers';
import { queryCacheClientEscaped } from '$lib/models/db/db';
import { getBridge } from '$lib/platform/bridge';
import { pluginInvoke } from '$lib/platform';
import { writeClipboardText } from '$lib/platform/clipboard';

export const clipboardRowLimit = 20000;
export const markdownRowMaximum = 20000;
export const markdownBatchRows = 10000;
const embeddedDuckdb = 'embedded_duckdb';

export type ExportFormat = 'csv' | 'json' | 'ndjson' | 'md';
export type ExportResultsOptions = { limit?: number } & ({ format: 'csv'; header: boolean } | { format: 'ndjson' | 'json' | 'md' });

/** Why a limit asked for in the export dialog cannot be used, if it cannot. */
export function exportLimitProblem(format: ExportFormat, limit: number | null | undefined): string | undefined {
  if (limit === null || limit === undefined || Number.isNaN(limit)) return 'Please specify a limit.';
  if (format === 'md' && limit > markdownRowMaximum) return `Limit cannot be greater than ${markdownRowMaximum} for this format.`;
  return undefined;
}

export interface ExportableResult {
  operationId: string;
  /** The result's columns in file order; the file names them by position. */
  columns: Column[];
  totalRows?: number;
}

type ExportCommands = Pick<Commands, 'selectAsObjects' | 'removeFile' | 'writeLocalFile' | 'formatQueryCacheColumns'>;

export type ExportDeps = ExportCommands & {
  readTextFile(path: string): Promise<string>;
  writeClipboard(text: string): Promise<void>;
  dirs(): { cacheDir?: string; dataDir?: string; tempDir?: string };
};

/** The export's native calls: the command client, the file plug-in, the clipboard, the app's directories. */
export const defaultExportDeps = (commands: ExportCommands): ExportDeps => ({
  selectAsObjects: (a) => commands.selectAsObjects(a),
  removeFile: (p) => commands.removeFile(p),
  writeLocalFile: (a) => commands.writeLocalFile(a),
  formatQueryCacheColumns: (a) => commands.formatQueryCacheColumns(a),
  readTextFile: (path) => pluginInvoke<string>('fs', 'read_text_file', { path }),
  writeClipboard: writeClipboardText,
  dirs: () => {
    const app = getBridge().app ?? {};
    return { cacheDir: app.cacheDir, dataDir: app.dataDir, tempDir: app.tempDir };
  }
});

const fail = (message: string): VeltraneResult<never> => ({ ok: false, error: { message } });

/** The result file of an operation as a DuckDB table expression. */
function resultFileSource(dirs: ReturnType<ExportDeps['dirs']>, operationId: string, dir: QueryResultDir): VeltraneResult<string> {
  const { dataDir, cacheDir } = dirs;
  if (!dataDir || !cacheDir) return fail('The application directories are not known');
  try {
    return { ok: true, data: queryCacheClientEscaped(operationId, dir, { dirs: { dataDir, cacheDir } }) };
  } catch (e) {
    return fail((e as Error).message);
  }
}

/**
 * Repeated column names (a join of two "id" columns) get "_1", "_2", ...:
 * a JSON object cannot hold one key twice, and DuckDB refuses such a COPY.
 */
export function uniqueNames(names: string[]): string[] {
  const taken = new Set(names);
  const seen = new Set<string>();
  return names.map((name) => {
    if (!seen.has(name)) {
      seen.add(name);
      return name;
    }
    let i = 1;
    while (taken.has(`${name}_${i}`) || seen.has(`${name}_${i}`)) i++;
    seen.add(`${name}_${i}`);
    return `${name}_${i}`;
  });
}

// DuckDB's own double types, as a DuckDB result names them.
const DUCKDB_DOUBLES = new Set(['DOUBLE', 'FLOAT', 'REAL', 'FLOAT4', 'FLOAT8']);

/** JSON has no NaN or infinity: such a double is written as its text, in a JSON string. */
const jsonSafeDouble = (expr: string, text: string) =>
  `CASE WHEN isfinite(${expr}) THEN CAST(${expr} AS JSON) ELSE to_json(CAST(${text} AS VARCHAR)) END`;

/**
 * The select list that reads the file's positional columns back under their
 * names. CSV and JSON get numbers and booleans typed again; a Markdown table
 * is text, so its cells keep the engine's own text.
 */
async function exportColumns(deps: ExportDeps, result: ExportableResult, dbType: DbType, format: ExportFormat) {
  const quote = (n: string) => `"${n.replaceAll('"', '""')}"`;
  const names = uniqueNames(result.columns.map((c) => c.name));
  const columns: CachedColumn[] = result.columns.map((c, i) => ({ name: names[i], mappedName: String(i), type: c.type ?? null }));
  const json = format === 'json' || format === 'ndjson';
  const casts = new Map<string, string>();
  if (dbType !== 'duckdb' && format !== 'md') {
    for (const [i, c] of result.columns.entries()) {
      const type = queryCacheCastType(columnToLogicalColumn(c, dbType), dbType, 'export');
      const text = quote(String(i));
      const cast = type ? `CAST(${text} AS ${type})` : text;
      casts.set(String(i), json && type === 'DOUBLE' ? jsonSafeDouble(cast, text) : cast);
    }
  }
  // Binary values in their hex form in every format, as the grid shows them.
  if (dbType === 'mysql') {
    for (const [i, c] of result.columns.entries()) if (c.is_binary) casts.set(String(i), mysqlBinaryTextSql(quote(String(i))));
  }
  const r =
    dbType === 'duckdb' && format === 'md'
      ? { ok: true as const, data: columns.map((c) => `CAST(${quote(c.mappedName)} AS VARCHAR)`) }
      : await deps.formatQueryCacheColumns({
          dbType,
          columns,
          builder: { quoteIdentifier: quote },
          cacheTypeCast: (expr, c) => casts.get(c.mappedName) ?? expr,
          noAlias: true
        });
  if (!r.ok) return r;
  const exprs = r.data.map((e, i) =>
    dbType === 'duckdb' && json && DUCKDB_DOUBLES.has((columns[i].type ?? '').toUpperCase()) ? jsonSafeDouble(e, e) : e
  );
  return { ok: true as const, data: exprs.map((e, i) => `${e} AS ${quote(format === 'md' ? `c${i}` : columns[i].name)}`) };
}

function markdownCell(value: string | null | undefined): string {
  if (value === null || value === undefined) return 'NULL';
  // A line break inside a cell would end the table row.
  return value.replaceAll('|', '\\|').replace(/\r\n|\r|\n/g, '<br>');
}

const markdownRow = (cells: string[]) => `| ${cells.join(' | ')} |\n`;

async function select(deps: ExportDeps, query: string) {
  return deps.selectAsObjects({ connId: embeddedDuckdb, dbType: 'duckdb', query, bindValues: [], operationId: uuidv4() });
}

async function exportMarkdown(
  deps: ExportDeps,
  result: ExportableResult,
  dbType: DbType,
  source: string,
  target: { mode: 'file'; path: string } | { mode: 'clipboard' }
): Promise<VeltraneResult<string | null>> {
  const cols = await exportColumns(deps, result, dbType, 'md');
  if (!cols.ok) return fail(cols.error.message);
  const list = cols.data.join(', ');
  const counted = await select(deps, `SELECT count(*) AS "n" from (SELECT ${list} FROM ${source})`);
  if (!counted.ok) return fail(counted.error.message);
  const total = Number(counted.data.rows[0]?.n ?? 0);
  const texts: string[] = [];
  for (let batch = 0; batch * markdownBatchRows < total; batch++) {
    const limit = duckdbLiteral(markdownBatchRows);
    const offset = duckdbLiteral(markdownBatchRows * batch);
    const read = await select(deps, `SELECT ${list} FROM ${source} LIMIT ${limit} OFFSET ${offset}`);
    if (!read.ok) return fail(read.error.message);
    let text = '';
    if (batch === 0) {
      text += markdownRow(result.columns.map((c) => markdownCell(c.name)));
      text += markdownRow(result.columns.map(() => '---'));
    }
    for (const row of read.data.rows) text += markdownRow(result.columns.map((_, i) => markdownCell(row[`c${i}`])));
    if (target.mode === 'file') {
      const w = await deps.writeLocalFile({ path: target.path, contents: text, append: batch > 0 });
      if (!w.ok) return fail(w.error);
    } else {
      texts.push(text);
    }
  }
  return { ok: true, data: target.mode === 'clipboard' ? texts.join('') : null };
}

export const clipboardNulError = 'The result holds a NUL character, which the clipboard cannot hold. Please export it to a file instead.';

/** A clipboard text ends at its first NUL: such a text is refused rather than copied in part. */
async function toClipboard(deps: ExportDeps, text: () => Promise<string>): Promise<VeltraneResult<null>> {
  try {
    const t = await text();
    if (t.includes('\0')) return fail(clipboardNulError);
    await deps.writeClipboard(t);
    return { ok: true, data: null };
  } catch {
    return fail('Failed to write to clipboard.');
  }
}

export async function exportQueryResults(
  args: {
    queryResult: ExportableResult;
    dbType: DbType;
    filePath?: string;
    mode: 'file' | 'clipboard';
    options: ExportResultsOptions;
    dir: QueryResultDir;
  },
  deps: ExportDeps
): Promise<VeltraneResult<null>> {
  const { queryResult, options, mode } = args;
  if (mode === 'clipboard' && ((queryResult.totalRows ?? 0) > clipboardRowLimit || (options.limit ?? 0) > clipboardRowLimit)) {
    return fail(`Can only export up to ${clipboardRowLimit} rows to clipboard.`);
  }
  if (mode === 'file' && !args.filePath) return fail('File path must be defined.');
  const dirs = deps.dirs();
  const source = resultFileSource(dirs, queryResult.operationId, args.dir);
  if (!source.ok) return source;

  if (options.format === 'md') {
    if (mode === 'file') {
      const cleared = await clearTarget(deps, args.filePath!);
      if (!cleared.ok) return cleared;
    }
    const r = await exportMarkdown(deps, queryResult, args.dbType, source.data, mode === 'file' ? { mode, path: args.filePath! } : { mode });
    if (!r.ok) return r;
    return mode === 'clipboard' && r.data ? toClipboard(deps, () => Promise.resolve(r.data!)) : { ok: true, data: null };
  }

  // The clipboard's file is a new name in the app's private temporary directory.
  let target = args.filePath;
  if (mode === 'clipboard') {
    if (!dirs.tempDir) return fail('Failed to write to clipboard.');
    target = `${dirs.tempDir.replace(/\/+$/, '')}/export-${uuidv4()}.${options.format}`;
  }
  const path = target!;
  try {
    const cleared = await clearTarget(deps, path);
    if (!cleared.ok) return cleared;
    const cols = await exportColumns(deps, queryResult, args.dbType, options.format);
    if (!cols.ok) return fail(cols.error.message);
    const format =
      options.format === 'csv'
        ? `CSV, HEADER ${options.header ? 1 : 0}, DELIMITER ','`
        : options.format === 'ndjson'
          ? 'JSON'
          : 'JSON, ARRAY true';
    const copy = `COPY (SELECT ${cols.data.join(', ')}\nFROM ${source.data})\nTO ${duckdbLiteral(path)}\n(FORMAT ${format})`;
    const r = await select(deps, copy);
    if (!r.ok) return fail(r.error.message);
    return mode === 'clipboard' ? await toClipboard(deps, () => deps.readTextFile(path)) : { ok: true, data: null };
  } finally {
    if (mode === 'clipboard') {
      const removed = await deps.removeFile(path);
      if (!removed.ok) console.warn(`Could not remove ${path}: ${removed.error}`);
    }
  }
}

/**
 * Removes an earlier file at the export's target. A target the native side
 * refuses to remove (a FIFO or a device) stops the export: COPY would wait
 * on the FIFO for ever or pour the rows into the device.
 */
async function clearTarget(deps: ExportDeps, path: string): Promise<VeltraneResult<null>> {
  const removed = await deps.removeFile(path);
  if (removed.ok || isMissingFileError(removed.error)) return { ok: true, data: null };
  return fail(`Cannot export to ${path}: ${removed.error}`);
}

/** The native text of ENOENT: nothing was there to remove. */
const isMissingFileError = (error: string) => error.endsWith('(os error 2)');

/** A result file handed over by a query view or a data table, its columns named by position. */
export async function exportResultFile(request: ExportRequest, deps: ExportDeps): Promise<VeltraneResult<null>> {
  return exportQueryResults(
    {
      queryResult: { operationId: request.operationId, columns: request.columns.map(logicalColumnToColumn), totalRows: request.totalRows },
      dbType: request.dbType,
      filePath: request.filePath,
      mode: request.mode,
      options: request.options as ExportResultsOptions,
      dir: request.dir
    },
    deps
  );
}
