import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage, t } from '@/i18n';
import {
  DATE_GROUP_LABEL_KEYS,
  describeEvent,
  eventAge,
  eventTypeInfo,
  groupEventsByDate,
  sessionAge,
  shortDuration,
  type ActivityEventData,
} from './activityFormat';

beforeEach(() => setLanguage('en'));

const NOW = Date.UTC(2026, 5, 15, 12, 0, 0);
const NOW_SECS = NOW / 1000;

describe('event descriptions', () => {
  it.each<[string, ActivityEventData, string]>([
    ['game_session', { accountName: 'Ana', durationSecs: 5400 }, 'Played as Ana for 1h 30m'],
    ['game_session', { durationSecs: 7200 }, 'Played for 2h'],
    ['game_session', { accountName: 'Ana', durationSecs: 0 }, 'Game session ended'],
    ['game_launched', { accountName: 'Ana' }, 'Launched as Ana'],
    ['game_launched', { accountName: '' }, 'Game launched'],
    ['game_installed', { newVersion: '1.2', sizeBytes: 1536 }, 'Installed version 1.2 (1.5 KB)'],
    ['game_installed', { newVersion: '1.2' }, 'Installed version 1.2'],
    ['game_installed', { sizeBytes: 10 }, 'Game installed'],
    ['game_updated', { oldVersion: '1.0', newVersion: '1.1' }, 'Updated from 1.0 to 1.1'],
    ['game_updated', { newVersion: '1.1' }, 'Game updated'],
    ['game_repaired', { filesCount: 1 }, 'Repaired 1 file'],
    ['game_repaired', { filesCount: 3 }, 'Repaired 3 files'],
    ['game_repaired', { filesCount: 0 }, 'Game repaired'],
    ['game_verified', { filesCount: 2 }, 'Verified 2 files'],
    ['game_uninstalled', { sizeBytes: 1048576 }, 'Uninstalled, freed 1 MB'],
    ['game_uninstalled', {}, 'Game uninstalled'],
    ['account_added', { accountName: 'Bo' }, 'Added account Bo'],
    ['account_removed', {}, 'Account removed'],
    ['download_started', { sizeBytes: 3 * 1024 ** 3 }, 'Started downloading (3 GB)'],
    ['download_completed', { sizeBytes: 0 }, 'Download completed'],
    ['launcher_started', { message: 'ignored' }, 'Launcher started'],
    ['mystery', { message: 'Something else' }, 'Something else'],
    ['mystery', {}, 'Activity recorded'],
  ])('%s with %o reads "%s"', (eventType, data, text) => {
    expect(describeEvent({ id: 'e', eventType, timestamp: 0, data })).toBe(text);
  });

  it('labels an unknown type by its id, in grey', () => {
    expect(eventTypeInfo('mystery')).toMatchObject({ label: 'mystery', color: 'text-gray-400' });
    expect(eventTypeInfo('game_updated')).toMatchObject({ label: 'Game Updated', color: 'text-gold-400' });
  });

  it.each([
    [shortDuration, -5, '0m'],
    [shortDuration, 59, '0m'],
    [shortDuration, 60, '1m'],
    [shortDuration, 90_000, '25h'],
  ] as const)('%o of %d reads %s', (format, value, text) => {
    expect(format(value)).toBe(text);
  });
});

describe('ages', () => {
  it.each([
    [0, 'Just now'],
    [-30, 'Just now'],
    [59, 'Just now'],
    [60, '1m ago'],
    [3599, '59m ago'],
    [3600, '1h ago'],
    [86_400 * 6, '6d ago'],
    [604_800, '1w ago'],
    [86_400 * 30, '1mo ago'],
    [86_400 * 365, '12mo ago'],
  ])('an event %d seconds old reads %s', (age, text) => {
    expect(eventAge(NOW_SECS - age, NOW)).toBe(text);
  });

  it.each([
    [59, 'just now'],
    [61, '1m ago'],
    [3600 * 2 + 5, '2h ago'],
    [3600 * 25, '1d ago'],
    [-100, 'just now'],
  ])('a session that ended %d seconds ago reads %s', (age, text) => {
    expect(sessionAge(NOW_SECS - age, NOW)).toBe(text);
  });

  it('reads a session without an end as never', () => {
    expect(sessionAge(undefined, NOW)).toBe('Never');
  });
});

describe('date groups', () => {
  afterEach(() => vi.unstubAllEnvs());

  const localSecs = (y: number, m: number, d: number, h = 12) => new Date(y, m, d, h).getTime() / 1000;
  const at = (y: number, m: number, d: number, h = 12) => new Date(y, m, d, h).getTime();

  it('groups by calendar days before today, in the order of the first event', () => {
    const now = at(2026, 5, 15, 9);
    const days = [0, 1, 6, 7, 13, 14, 29, 30, 59, 60, 400];
    const events = days.map((d) => ({ id: `d${d}`, eventType: 'launcher_started', timestamp: localSecs(2026, 5, 15 - d, 23), data: {} }));
    const groups = groupEventsByDate(events, now);
    expect(groups.map((g) => [t(DATE_GROUP_LABEL_KEYS[g.group]!), g.events.map((e) => e.id)])).toEqual([
      ['Today', ['d0']],
      ['Yesterday', ['d1']],
      ['This Week', ['d6']],
      ['Last Week', ['d7', 'd13']],
      ['This Month', ['d14', 'd29']],
      ['Last Month', ['d30', 'd59']],
      ['Earlier', ['d60', 'd400']],
    ]);
  });

  it('counts yesterday as yesterday across a 23-hour day', () => {
    // The clock goes forward on the night to 29 March, so that day has 23 hours.
    vi.stubEnv('TZ', 'Europe/Paris');
    const now = at(2026, 2, 30, 0) + 1000;
    expect(now / 1000 - localSecs(2026, 2, 29, 0)).toBeLessThan(86_400);
    const yesterday = localSecs(2026, 2, 29, 0) + 1;
    expect(groupEventsByDate([{ id: 'a', eventType: 'x', timestamp: yesterday, data: {} }], now)[0]!.group).toBe(1);
  });
});
