import { describe, expect, it } from 'vitest';
import { sameValue } from './sameValue';

describe('sameValue', () => {
  it.each<[string, unknown, unknown, boolean]>([
    ['records in another key order', { a: 1, b: { c: [1, 2] } }, { b: { c: [1, 2] }, a: 1 }, true],
    ['a nested value differs', { a: 1, b: { c: [1, 2] } }, { a: 1, b: { c: [1, 3] } }, false],
    ['a key holding undefined is absent', { a: 1, b: undefined }, { a: 1, c: undefined }, true],
    ['undefined against null', { a: undefined }, { a: null }, false],
    ['one key more', { a: 1 }, { a: 1, b: 2 }, false],
    ['an array against a record with index keys', [1], { 0: 1 }, false],
    ['arrays of different length', [1, 2], [1, 2, 3], false],
    ['null against a record', null, {}, false],
    ['NaN against NaN', Number.NaN, Number.NaN, true],
    ['a number against its text', 1, '1', false],
  ])('%s', (_, a, b, same) => {
    expect(sameValue(a, b)).toBe(same);
    expect(sameValue(b, a)).toBe(same);
  });
});
