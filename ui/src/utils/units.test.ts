import { beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '@/i18n';
import { locationLabel } from './installPath';
import { formatCoreSize, formatPercent, formatRate, formatSize, formatTimeLeft, type RateForm, type SizeForm, type TimeLeftForm } from './units';

// The English page's texts (times follow the UI's language; the French ones are in frenchTexts).
beforeEach(() => setLanguage('en'));

// Each view writes the same quantity its own way; the rows marked "quoted" are the forms the
// views are specified with.
describe('sizes', () => {
  it.each<[SizeForm, unknown, string]>([
    // Downloads view: KB whole, MB one decimal, GB two.
    ['downloads', 0, '0 B'],
    ['downloads', null, '0 B'],
    ['downloads', 512, '512 B'],
    ['downloads', 1536, '2 KB'],
    ['downloads', 1048575, '1024 KB'],
    ['downloads', 1048576 * 1.25, '1.3 MB'],
    ['downloads', 1073741823, '1024.0 MB'],
    ['downloads', 1073741824, '1.00 GB'],
    ['downloads', 5.5 * 1073741824, '5.50 GB'],
    // Game page: nothing below KB; KB and MB with one decimal, GB with two.
    ['gamePage', 0, '0.0 KB'],
    ['gamePage', 512, '0.5 KB'],
    ['gamePage', 1048575, '1024.0 KB'],
    ['gamePage', 1024 * 1024, '1.0 MB'],
    ['gamePage', 3 * 1024 ** 3, '3.00 GB'],
    // Library panel's folder size: two decimals in every unit.
    ['folder', 1610612736, '1.50 GB'], // quoted
    ['folder', 0, '0 B'],
    ['folder', 512, '512.00 B'],
    ['folder', 1024, '1.00 KB'],
    ['folder', 1048575, '1024.00 KB'],
    ['folder', 2 * 1024 ** 4, '2.00 TB'],
    // Activity log: one decimal, a trailing ".0" dropped.
    ['activity', 1536, '1.5 KB'], // quoted
    ['activity', 1048576, '1 MB'], // quoted
    ['activity', 0, '0 B'],
    ['activity', 1023, '1023 B'],
    ['activity', 1024 * 1023.99, '1024 KB'],
    ['activity', 1.25 * 1024 ** 4, '1.3 TB'],
    ['activity', 3 * 1024 ** 5, '3072 TB'],
    // Install dialog: KB rounded up, MB and GB one decimal; anything but a number above 0 is 0 B.
    ['install', 5 * 1024 ** 3, '5.0 GB'], // quoted
    ['install', 4294967296, '4.0 GB'], // quoted
    ['install', 0, '0 B'],
    ['install', Number.NaN, '0 B'],
    ['install', '5', '0 B'],
    ['install', -3, '0 B'],
    ['install', 1, '1 KB'],
    ['install', 1025, '2 KB'],
    ['install', 1024 ** 2, '1.0 MB'],
  ])('%s: %s bytes read %s', (form, value, text) => expect(formatSize(value, form)).toBe(text));
});

describe('rates', () => {
  it.each<[RateForm, unknown, string]>([
    // Downloads view: KB/s whole, MB/s one decimal.
    ['downloads', 0, '0 B/s'], // quoted
    ['downloads', 1023, '1023 B/s'], // quoted
    ['downloads', 1024, '1 KB/s'], // quoted
    ['downloads', 1048575, '1024 KB/s'], // quoted
    ['downloads', 1048576, '1.0 MB/s'], // quoted
    ['downloads', undefined, '0 B/s'],
    ['downloads', -5, '0 B/s'],
    ['downloads', 25.5 * 1048576, '25.5 MB/s'],
    // Dashboard: the same, but nothing while there is no speed.
    ['dashboard', 1_572_864, '1.5 MB/s'], // quoted
    ['dashboard', 524_288, '512 KB/s'], // quoted
    ['dashboard', 900, '900 B/s'], // quoted
    ['dashboard', 0, ''], // quoted
    ['dashboard', undefined, ''],
    ['dashboard', 1_048_576, '1.0 MB/s'],
    ['dashboard', 1024, '1 KB/s'],
    // Game page: KB/s with one decimal.
    ['gamePage', 1023, '1023 B/s'], // quoted
    ['gamePage', 1024, '1.0 KB/s'], // quoted
    ['gamePage', 0, '0 B/s'],
    ['gamePage', 5 * 1024 * 1024, '5.0 MB/s'],
  ])('%s: %s bytes per second read %s', (form, value, text) => expect(formatRate(value, form)).toBe(text));
});

describe('percentages and location names', () => {
  it('keep the English forms in the English page', () => {
    expect(formatPercent(30.84)).toBe('30.8%');
    expect(formatCoreSize(1023, '1023 bytes')).toBe('1023 bytes');
    expect(formatPercent(undefined)).toBe('0.0%');
    expect(locationLabel({ id: 'default', name: 'Default' })).toBe('Default');
  });
});

describe('times left', () => {
  it.each<[TimeLeftForm, unknown, string]>([
    ['downloads', 59, '59s'], // quoted
    ['downloads', 60, '1m'], // quoted
    ['downloads', 3660, '1h 1m'], // quoted
    ['downloads', undefined, '…'], // quoted
    ['downloads', 0, '…'],
    ['downloads', -3, '…'],
    ['downloads', 3599, '59m'],
    ['downloads', 90_000, '25h 0m'],
    ['dashboard', 45, '45s'], // quoted
    ['dashboard', 150, '2m'], // quoted
    ['dashboard', 3725, '1h 2m'], // quoted
    ['dashboard', 0, ''],
    ['gamePage', 59, '59s'],
    ['gamePage', 3599, '59m 59s'], // quoted
    ['gamePage', 3600, '1h 0m'], // quoted
    ['gamePage', 0, '0s'],
  ])('%s: %s seconds read %s', (form, value, text) => expect(formatTimeLeft(value, form)).toBe(text));
});
