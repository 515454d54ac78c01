import { beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '@/i18n';
import { newsDateLabel, widgetEta } from './dashboardFormat';

beforeEach(() => setLanguage('en'));

describe('download texts', () => {
  it.each([
    [45, '45s left'],
    [150, '2m left'],
    [3725, '1h 2m left'],
    [3600, '1h 0m left'],
    [0, ''],
    [undefined, ''],
  ])('an eta of %s reads "%s"', (eta, text) => expect(widgetEta(eta)).toBe(text));
});

describe('newsDateLabel', () => {
  // 2024-03-01 12:00 UTC.
  const NOW = Date.UTC(2024, 2, 1, 12);
  const hoursAgo = (h: number) => new Date(NOW - h * 3_600_000).toISOString();

  it.each([
    ['2 hours ago', hoursAgo(2), 'Today'],
    ['30 hours ago', hoursAgo(30), 'Yesterday'],
    ['3 days ago', hoursAgo(72), '3d ago'],
    ['ahead of the clock', hoursAgo(-48), 'Today'],
    ['unreadable', 'soon', ''],
    ['missing', '', ''],
  ])('a date %s reads %s', (_, date, label) => expect(newsDateLabel(date, NOW, 'en-US')).toBe(label));

  it('writes an older date as its short month and day', () => {
    expect(newsDateLabel(hoursAgo(240), NOW, 'en-US')).toBe(
      new Date(NOW - 240 * 3_600_000).toLocaleDateString('en-US', { month: 'short', day: 'numeric' }),
    );
    expect(newsDateLabel('2024-02-20T12:00:00Z', NOW, 'en-US')).toMatch(/^Feb 2\d$/);
  });
});
