// Reading a connector's standard-output lines after a check or a discovery.
// Lines that are not JSON are skipped; only the message types asked for count.
import type { EtlCatalog } from './types';

function parse(line: string): Record<string, unknown> | undefined {
  try {
    const v: unknown = JSON.parse(line);
    return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : undefined;
  } catch {
    return undefined;
  }
}

const member = (v: unknown, key: string): unknown =>
  v !== null && typeof v === 'object' ? (v as Record<string, unknown>)[key] : undefined;

function logMessage(msg: Record<string, unknown>): string | undefined {
  const text = member(msg.log, 'message');
  return typeof text === 'string' && text !== '' ? text : undefined;
}

export type CheckScan = { status: 'success' } | { status: 'check_failed'; error?: string; logLines: string[] };

/** A succeeded connection status wins, even after a failed one; else the last failure's message. */
export function scanCheckOutput(lines: string[]): CheckScan {
  const logLines: string[] = [];
  let error: string | undefined;
  for (const line of lines) {
    const msg = parse(line);
    if (!msg) continue;
    if (msg.type === 'CONNECTION_STATUS') {
      if (member(msg.connectionStatus, 'status') === 'SUCCEEDED') return { status: 'success' };
      const message = member(msg.connectionStatus, 'message');
      error = typeof message === 'string' ? message : undefined;
    } else if (msg.type === 'LOG') {
      const text = logMessage(msg);
      if (text !== undefined) logLines.push(text);
    }
  }
  return { status: 'check_failed', error, logLines };
}

export type DiscoverScan = { status: 'success'; catalog: EtlCatalog } | { status: 'discover_failed'; logLines: string[] };

/** The first catalog ends the scan. */
export function scanDiscoverOutput(lines: string[]): DiscoverScan {
  const logLines: string[] = [];
  for (const line of lines) {
    const msg = parse(line);
    if (!msg) continue;
    if (msg.type === 'CATALOG') return { status: 'success', catalog: msg.catalog as EtlCatalog };
    if (msg.type === 'LOG') {
      const text = logMessage(msg);
      if (text !== undefined) logLines.push(text);
    }
  }
  return { status: 'discover_failed', logLines };
}
