// The page's client refuses what the bridge cannot carry before posting it:
// the web view never answers a call holding a function, and nesting tens of
// thousands deep crashes its process.
import { beforeEach, describe, expect, it } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../../fake_bridge';
import { emit, invoke } from '$lib/platform';
import { maxSendableDepth } from '$lib/platform/sendable';

let fake: FakeBridge;
beforeEach(() => {
  fake = installFakeBridge(window, { handlers: { clickhouse_escape_literal: (a) => `'${String(a.value)}'` } });
});

const nested = (depth: number): unknown => {
  let v: unknown = 1;
  for (let i = 0; i < depth; i++) v = [v];
  return v;
};
const cyclic = () => {
  const o: Record<string, unknown> = { a: 1 };
  o.self = o;
  return o;
};

describe('arguments the bridge cannot carry', () => {
  it.each([
    ['a function', { value: () => 1 }, 'value is a function, which cannot be sent'],
    ['a symbol deep inside', { rows: [{ cell: Symbol('x') }] }, 'rows[0].cell is a symbol, which cannot be sent'],
    ['a BigInt', { value: 10n }, 'value is a BigInt, which cannot be sent'],
    ['a cycle', { value: cyclic() }, 'value.self refers to itself, which cannot be sent'],
    ['nesting 30,000 deep', { value: nested(30000) }, `the arguments are nested more than ${maxSendableDepth} deep`],
    ['nesting one level too deep', { value: nested(maxSendableDepth) }, `the arguments are nested more than ${maxSendableDepth} deep`]
  ])('refuses %s with a clear error and posts nothing', async (_name, args, reason) => {
    await expect(invoke('clickhouse_escape_literal', args)).rejects.toBe(
      `Cannot send the arguments of clickhouse_escape_literal: ${reason}`
    );
    await expect(emit('document_stop_runtime:s', args)).rejects.toBe(`Cannot send the event document_stop_runtime:s: ${reason}`);
    expect(fake.calls).toEqual([]);
  });

  it.each([
    ['plain values, nulls and absent members', { value: 'x', none: null, absent: undefined, list: [undefined, 1] }],
    ['the deepest nesting allowed', { value: nested(maxSendableDepth - 1) }],
    ['one object twice, without a cycle', (() => { const shared = { a: 1 }; return { value: [shared, shared] }; })()],
    ['a date', { value: new Date(0) }]
  ])('sends %s', async (_name, args) => {
    await expect(invoke('clickhouse_escape_literal', args)).resolves.toBeTypeOf('string');
    expect(fake.calls.filter((c) => c.kind === 'invoke')).toHaveLength(1);
  });
});
