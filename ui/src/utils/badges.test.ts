import { beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '@/i18n';
import type { PlayBadge } from '@/types/playStats';
import { badgePercent, badgeProgressText, badgesToShow } from './badges';

// The texts as the English page shows them (the units and words follow the UI's language).
beforeEach(() => setLanguage('en'));

function badge(id: string, progress: number, earned = progress >= 1): PlayBadge {
  return { id, name: id, description: '', icon: 'clock', earned, progress, currentValue: 0, targetValue: 1 };
}

// Thirteen badges in the core's order, two of them earned (the 3rd and the 10th).
const THIRTEEN = [
  badge('hours_1', 0.9),
  badge('hours_10', 0.1),
  badge('hours_50', 1),
  badge('hours_100', 0.3),
  badge('hours_500', 0.3),
  badge('sessions_10', 0.6),
  badge('sessions_50', 0.05),
  badge('sessions_100', 0.2),
  badge('sessions_500', 0),
  badge('streak_3', 1),
  badge('streak_7', 0.7),
  badge('streak_14', 0.35),
  badge('streak_30', 0.1),
];

describe('badgesToShow', () => {
  it('puts the earned first, then the unearned by progress, and cuts to the limit', () => {
    expect(badgesToShow(THIRTEEN, false, 8).map((b) => b.id)).toEqual([
      'hours_50',
      'streak_3',
      'hours_1',
      'streak_7',
      'sessions_10',
      'streak_14',
      'hours_100',
      'hours_500',
    ]);
  });

  it.each([
    { name: 'everything without a limit', earnedOnly: false, limit: 0, count: 13 },
    { name: 'only the earned ones', earnedOnly: true, limit: 0, count: 2 },
    { name: 'the earned ones up to the limit', earnedOnly: true, limit: 1, count: 1 },
  ])('shows $name', ({ earnedOnly, limit, count }) => {
    const shown = badgesToShow(THIRTEEN, earnedOnly, limit);
    expect(shown).toHaveLength(count);
    expect(shown[0]!.id).toBe('hours_50');
  });

  it('leaves the list it was given in its order', () => {
    badgesToShow(THIRTEEN, false, 3);
    expect(THIRTEEN[0]!.id).toBe('hours_1');
  });
});

describe('badge progress', () => {
  it.each([
    ['streak_7', 2, 7, '2/7 days'],
    ['hours_10', 3, 10, '3/10h'],
    ['sessions_50', 12, 50, '12/50'],
    ['other', 1, 4, '1/4'],
  ])('%s at %i of %i reads %s', (id, currentValue, targetValue, text) => {
    expect(badgeProgressText({ id, currentValue, targetValue })).toBe(text);
  });

  it.each([
    [2 / 7, '29%'],
    [0.005, '1%'],
    [0, '0%'],
    [1, '100%'],
  ])('progress %d is %s', (progress, text) => expect(badgePercent(progress)).toBe(text));
});
