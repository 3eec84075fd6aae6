// Structural equality of plain data (objects, arrays, primitives), as the
// stored and compared configurations, filters and entity trees are.

/**
 * Equal values, arrays of equal items in order, or objects with equal values
 * under the same keys. Key order does not count, and a key holding
 * `undefined` counts as absent, as it does once the value is stored as JSON.
 */
export function deepEqual(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const ra = a as Record<string, unknown>;
  const rb = b as Record<string, unknown>;
  const ka = Object.keys(ra).filter((k) => ra[k] !== undefined);
  const kb = Object.keys(rb).filter((k) => rb[k] !== undefined);
  return ka.length === kb.length && ka.every((k) => deepEqual(ra[k], rb[k]));
}
