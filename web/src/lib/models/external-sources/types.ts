// Sources a chDB connection reads in place through table functions.
import type { Database } from '../db/db';

export interface FileSourceFields {
  path: string;
  format?: string;
  compression?: string;
  structure?: string;
}

export type ExternalSource =
  | ({ id: string; type: 'file' } & FileSourceFields)
  | ({ id: string; type: 's3'; alias: string; accessKeyId?: string; hasPassword: boolean } & FileSourceFields)
  | { id: string; type: 'postgresql'; conn: Database; alias: string }
  | { id: string; type: 'sqlite'; conn: Database };

export type ExternalSourceRecord =
  | ({ id: string; type: 'file' } & FileSourceFields)
  | ({ id: string; type: 's3'; alias: string; accessKeyId?: string; hasPassword: boolean } & FileSourceFields)
  | { id: string; type: 'postgresql'; connId: string; alias: string }
  | { id: string; type: 'sqlite'; connId: string };

export type AliasedSource = Extract<ExternalSource, { alias: string }>;
export const hasAlias = (s: ExternalSource): s is AliasedSource => s.type === 's3' || s.type === 'postgresql';
