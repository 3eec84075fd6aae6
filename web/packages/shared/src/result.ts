// Result and database-error records of the shared package. Same shape as the
// app's own records, so values pass between them unchanged.

export type Result<T, E = string> = { ok: true; data: T } | { ok: false; error: E };

export type DbErrorCode = 'connection_lost' | 'other' | 'table_not_found';
export interface DbError {
  code: DbErrorCode;
  message: string;
}
export type DbResult<T> = Result<T, DbError>;

export const ok = <T>(data: T): { ok: true; data: T } => ({ ok: true, data });
export const err = <E>(error: E): { ok: false; error: E } => ({ ok: false, error });
export const otherError = (message: string): { ok: false; error: DbError } => err({ code: 'other', message });

/** A state that callers must never produce; raised, not returned. */
export function unexpected(message: string): never {
  throw new Error(message);
}
