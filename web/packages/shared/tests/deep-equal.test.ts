import { describe, expect, it } from 'vitest';
import { deepEqual } from '../src/deep-equal';

describe('deepEqual', () => {
  it.each([
    ['the same keys in another order', { a: 1, b: { c: [1, 2], d: 'x' } }, { b: { d: 'x', c: [1, 2] }, a: 1 }, true],
    ['a key holding undefined and an absent key', { a: 1, b: undefined }, { a: 1 }, true],
    ['equal primitives and nulls', [null, 'x', 0], [null, 'x', 0], true],
    ['a nested difference', { a: { b: [1, 2] } }, { a: { b: [1, 3] } }, false],
    ['arrays in another order', [1, 2], [2, 1], false],
    ['a longer array', [1, 2], [1, 2, 3], false],
    ['an array and an object with its indexes as keys', [1], { 0: 1 }, false],
    ['null and an empty object', null, {}, false],
    ['a number and its text', { a: 1 }, { a: '1' }, false],
    ['an absent key and one holding null', { a: null }, {}, false]
  ])('%s', (_name, a, b, equal) => {
    expect(deepEqual(a, b)).toBe(equal);
    expect(deepEqual(b, a)).toBe(equal);
  });
});
