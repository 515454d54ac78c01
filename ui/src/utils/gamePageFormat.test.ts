import { beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '@/i18n';
import { formatEta, formatSize, formatSpeed, newsAge, shortenPath, statusAge } from './gamePageFormat';

beforeEach(() => setLanguage('en'));

describe('game page numbers', () => {
  it.each([
    [formatSpeed, 1023, '1023 B/s'],
    [formatSpeed, 1024, '1.0 KB/s'],
    [formatSpeed, 5 * 1024 * 1024, '5.0 MB/s'],
    [formatSize, 512, '0.5 KB'],
    [formatSize, 1024 * 1024, '1.0 MB'],
    [formatSize, 3 * 1024 ** 3, '3.00 GB'],
    [formatEta, 59, '59s'],
    [formatEta, 3599, '59m 59s'],
    [formatEta, 3600, '1h 0m'],
  ] as const)('%o of %d reads %s', (format, value, text) => {
    expect(format(value)).toBe(text);
  });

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
