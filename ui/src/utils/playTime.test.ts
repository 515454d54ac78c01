import { beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '@/i18n';
import { formatPlayTime } from './playTime';

// The texts as the English page shows them (the units and words follow the UI's language).
beforeEach(() => setLanguage('en'));

// The library's card tests hold the Part's main examples (90061, 7200, 59, 0, -5, 86400, 3660);
// these are the boundaries and the values that are not numbers.
describe('formatPlayTime', () => {
  it.each([
    [60, '1m'],
    [3600, '1h'],
    [3599, '59m'],
    [86_399, '23h 59m'],
    [90_000, '1d 1h'],
    [86_460, '1d 1m'],
    [10 * 86_400 + 59, '10d'],
    [null, '0m'],
    [undefined, '0m'],
    [Number.NaN, '0m'],
  ])('%s seconds read %s', (secs, text) => expect(formatPlayTime(secs)).toBe(text));
});
