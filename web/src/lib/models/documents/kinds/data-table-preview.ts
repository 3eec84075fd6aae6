// The rows a table block last showed, kept in a small file so a notebook that
// opens again shows them before it runs. A file is written only when its rows
// differ from the rows last written; identical rows keep their file id.
import type { LogicalColumn } from '@veltrane/shared';
import { isPlainObject, uuidv4, sameJson } from '../../helpers';
import type { VeltraneResult } from '../../result';
import type { DataTableViewClientState } from '../../views/data-table/data-table-state';

export interface DataPreviewInfo {
  fileId: string;
  columns: LogicalColumn[];
  rowsFrom: number;
  rowsTo: number;
  /** Rows of the whole table, not of the preview. */
  totalRows: number;
  rowsPerPage: number;
}

export type PreviewRow = (string | null)[];

export interface PreviewFiles {
  save(fileId: string, rows: PreviewRow[]): Promise<VeltraneResult<null>>;
  remove(fileId: string): Promise<VeltraneResult<null>>;
}

export interface PreviewTarget {
  /** The block's stored preview. */
  current(): DataPreviewInfo | undefined;
  /** Stores the block's new preview (none removes it). */
  store(info: DataPreviewInfo | undefined): Promise<void>;
  warn(message: string): void;
}

export const PREVIEW_WRITE_DELAY_MS = 1000;

const isCount = (v: unknown) => typeof v === 'number' && Number.isInteger(v) && v >= 0;

/** A stored preview record, or undefined when it has the wrong shape. */
export function readPreviewInfo(v: unknown): DataPreviewInfo | undefined {
  if (!isPlainObject(v) || typeof v.fileId !== 'string' || !Array.isArray(v.columns)) return undefined;
  if (!v.columns.every((c) => isPlainObject(c) && typeof c.name === 'string' && isPlainObject(c.rawType))) return undefined;
  if (![v.rowsFrom, v.rowsTo, v.totalRows, v.rowsPerPage].every(isCount)) return undefined;
  return v as unknown as DataPreviewInfo;
}

/** What a preview is made of: the shown rows and their range, or nothing when no data is shown. */
export function shownPreview(client: DataTableViewClientState): { rows: PreviewRow[]; info: Omit<DataPreviewInfo, 'fileId'> } | undefined {
  const r = client.resultsToShow;
  if (r.columns.length === 0 || r.rows.length === 0) return undefined;
  return {
    rows: r.rows.map((row) => row.values.map((v) => v ?? null)),
    info: { columns: r.columns, rowsFrom: r.showingRowsFrom, rowsTo: r.showingRowsTo, totalRows: r.totalRows, rowsPerPage: client.rowsPerPage }
  };
}


/**
 * Follows a block's shown rows: every change is written 1000 ms after the
 * last one; `flush` writes a pending change at once (the view goes away).
 */
export class PreviewWriter {
  private timer: ReturnType<typeof setTimeout> | undefined;
  private pending: DataTableViewClientState | undefined;
  private writing: Promise<void> = Promise.resolve();

  /** `lastWrittenRows`: the rows of the stored preview file, when it was read. */
  constructor(
    private readonly files: PreviewFiles,
    private readonly target: PreviewTarget,
    private lastWrittenRows?: PreviewRow[]
  ) {}

  changed(client: DataTableViewClientState): void {
    this.pending = client;
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = setTimeout(() => void this.flush(), PREVIEW_WRITE_DELAY_MS);
  }

  /** Writes what is pending; later calls wait for earlier writes. */
  flush(): Promise<void> {
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
    const client = this.pending;
    this.pending = undefined;
    if (client) this.writing = this.writing.then(() => this.write(client));
    return this.writing;
  }

  private async write(client: DataTableViewClientState): Promise<void> {
    const current = this.target.current();
    const shown = shownPreview(client);
    if (!shown) {
      if (!current) return;
      this.lastWrittenRows = undefined;
      await this.target.store(undefined);
      await this.removeFile(current.fileId);
      return;
    }
    let fileId = current?.fileId;
    if (!fileId || !sameJson(shown.rows, this.lastWrittenRows)) {
      const next = uuidv4();
      const saved = await this.files.save(next, shown.rows);
      if (!saved.ok) {
        this.target.warn(`Failed to save data preview: ${[saved.error.message, ...(saved.error.detail ?? [])].join('\n')}`);
        return;
      }
      this.lastWrittenRows = shown.rows;
      if (fileId) await this.removeFile(fileId);
      fileId = next;
    }
    const info: DataPreviewInfo = { fileId, ...shown.info };
    if (!sameJson(info, current)) await this.target.store(info);
  }

  private async removeFile(fileId: string) {
    const r = await this.files.remove(fileId);
    if (!r.ok) console.error('Removing a data preview failed', r.error);
  }
}
