// Small conversions between the result records.
import type { BackendResult, VeltraneResult } from './result';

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
export const errorText = (e: unknown) => (e instanceof Error ? e.message : typeof e === 'string' ? e : JSON.stringify(e));
