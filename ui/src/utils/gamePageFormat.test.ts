import { beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '@/i18n';
import { newsAge, shortenPath, statusAge } from './gamePageFormat';

beforeEach(() => setLanguage('en'));

describe('game page texts', () => {
  it('cuts a path longer than 40 characters from the front', () => {
    const forty = 'a'.repeat(40);
    expect(shortenPath(forty)).toBe(forty);
    expect(shortenPath(`x${'b'.repeat(40)}`)).toBe(`...${'b'.repeat(37)}`);
  });

  it.each([
    [statusAge, 30, 'just now'],
    [statusAge, 119, '1m ago'],
    [statusAge, 7199, '1h ago'],
    [statusAge, 90000, '25h ago'],
    [newsAge, 3599, '59m ago'],
    [newsAge, 90000, '1d ago'],
  ] as const)('%o of %d s reads %s', (age, secs, text) => {
    expect(age(secs)).toBe(text);
  });
});
