// What the bridge can carry: JSON values. The web view serialises a call's
// arguments itself; a function, symbol or bigint there makes the call fail
// without an answer, and very deep nesting crashes the web process, so both
// are refused here, before anything is posted. The walk uses its own stack:
// the check itself must not overflow on the nesting it refuses.

/** Deepest nesting of arrays and objects sent; the native JSON reader stops at 128. */
export const maxSendableDepth = 128;

type Frame = { value: unknown; depth: number; path: string } | { leave: object };

/** Why `value` cannot be sent, or undefined when it can. */
export function unsendableReason(value: unknown): string | undefined {
  const onPath = new Set<object>();
  const stack: Frame[] = [{ value, depth: 0, path: '' }];
  while (stack.length > 0) {
    const frame = stack.pop()!;
    if ('leave' in frame) {
      onPath.delete(frame.leave);
      continue;
    }
    const { value: v, depth, path } = frame;
    const where = path || 'the arguments';
    switch (typeof v) {
      case 'function':
        return `${where} is a function, which cannot be sent`;
      case 'symbol':
        return `${where} is a symbol, which cannot be sent`;
      case 'bigint':
        return `${where} is a BigInt, which cannot be sent`;
      case 'object':
        break;
      default:
        continue;
    }
    if (v === null || ArrayBuffer.isView(v) || v instanceof ArrayBuffer) continue;
    // Dates and the like send their JSON form.
    if (typeof (v as { toJSON?: unknown }).toJSON === 'function') continue;
    if (depth >= maxSendableDepth) return `the arguments are nested more than ${maxSendableDepth} deep`;
    if (onPath.has(v)) return `${where} refers to itself, which cannot be sent`;
    onPath.add(v);
    stack.push({ leave: v });
    const entries: [string, unknown][] = Array.isArray(v)
      ? v.map((item, i) => [`${path}[${i}]`, item])
      : Object.entries(v).map(([key, item]) => [path ? `${path}.${key}` : key, item]);
    for (const [childPath, item] of entries) {
      // Absent object members are dropped in JSON, as the client drops them.
      if (item === undefined && !Array.isArray(v)) continue;
      stack.push({ value: item, depth: depth + 1, path: childPath });
    }
  }
  return undefined;
}
