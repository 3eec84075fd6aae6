// Small conversions between the result records.
import type { BackendResult, DbResult, Result, VeltraneError, VeltraneResult } from './result';

/** A failure with a text error as a failure with a `VeltraneError`. */
export function toVeltraneError(result: { ok: false; error: string }): { ok: false; error: VeltraneError } {
  return { ok: false, error: { message: result.error } };
}

export function toVeltraneResult<T>(result: Result<T>): VeltraneResult<T> {
  return result.ok ? result : toVeltraneError(result);
}

/** Resolves with the result's data, rejects with its error. */
export async function resultAsPromise<T, E>(result: Promise<Result<T, E>>): Promise<T> {
  const r = await result;
  if (r.ok) return r.data;
  throw r.error;
}

/** The rows of a successful select. */
export function unwrapDbResultData<Row>(result: DbResult<{ rows: Row[] }>): DbResult<Row[]> {
  return result.ok ? { ok: true, data: result.data.rows } : result;
}

/** Empty or blank text as absent. */
export const emptyStringToUndefined = (v: string | undefined): string | undefined => (v === undefined || v.trim() === '' ? undefined : v);

export function backendResultToResult<T>(result: BackendResult<T>): VeltraneResult<T> {
  if ('Ok' in result) return { ok: true, data: result.Ok };
  return { ok: false, error: { message: result.Err } };
}

function moveBy<T extends { id: unknown }>(list: T[], id: T['id'], by: -1 | 1): T[] {
  const from = list.findIndex((e) => e.id === id);
  const to = from + by;
  if (from < 0 || to < 0 || to >= list.length) return list;
  const copy = [...list];
  [copy[from], copy[to]] = [copy[to], copy[from]];
  return copy;
}

export const arrayElemMoveUp = <T extends { id: unknown }>(list: T[], id: T['id']) => moveBy(list, id, -1);
export const arrayElemMoveDown = <T extends { id: unknown }>(list: T[], id: T['id']) => moveBy(list, id, 1);

/** A random version-4 UUID in hyphenated text. */
export function uuidv4(): string {
  return crypto.randomUUID();
}

/** A JSON object: not null, not an array. */
export const isPlainObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

/** Whether two values have the same JSON text (undefined reads as null). */
export const sameJson = (a: unknown, b: unknown) => JSON.stringify(a ?? null) === JSON.stringify(b ?? null);

/** The message of a thrown value or rejection, whatever was thrown. */
export const errorText = (e: unknown) =>
  e instanceof Error
    ? e.message
    : typeof e === 'string'
      ? e
      : typeof (e as { message?: unknown })?.message === 'string'
        ? (e as { message: string }).message
        : JSON.stringify(e);
