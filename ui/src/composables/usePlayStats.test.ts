import { beforeEach, describe, expect, it } from 'vitest';
import type { FakeCore } from '@/bridge/fake/fakeCore';
import { useFakeCore } from '@/test/helpers';
import { trendOf, usePlayStats, weekOverWeekChange } from './usePlayStats';

let core: FakeCore;

beforeEach(() => {
  core = useFakeCore();
});

describe('week over week', () => {
  it.each([
    { weekSecs: 3600, lastWeekSecs: 0, change: 100, trend: 'up' },
    { weekSecs: 0, lastWeekSecs: 0, change: 0, trend: 'same' },
    { weekSecs: 1800, lastWeekSecs: 3600, change: -50, trend: 'down' },
    { weekSecs: 3600, lastWeekSecs: 3600, change: 0, trend: 'same' },
    { weekSecs: 0, lastWeekSecs: 3600, change: -100, trend: 'down' },
    { weekSecs: 10_000, lastWeekSecs: 3000, change: 233, trend: 'up' },
    // Halves round up: +0.5 % to 1, -0.5 % to 0.
    { weekSecs: 201, lastWeekSecs: 200, change: 1, trend: 'up' },
    { weekSecs: 199, lastWeekSecs: 200, change: 0, trend: 'same' },
  ])('$weekSecs s after $lastWeekSecs s is $change % ($trend)', ({ weekSecs, lastWeekSecs, change, trend }) => {
    expect(weekOverWeekChange({ weekSecs, lastWeekSecs })).toBe(change);
    expect(trendOf(change)).toBe(trend);
  });

  it('is 0 without extended statistics', () => expect(weekOverWeekChange(null)).toBe(0));
});

describe('usePlayStats', () => {
  type Stats = ReturnType<typeof usePlayStats>;
  const ACTIONS: { name: string; cmd: string; call: (s: Stats) => Promise<unknown>; args: unknown; failed: unknown }[] = [
    { name: 'getStatsForGame', cmd: 'get_play_stats_for_game', call: (s) => s.getStatsForGame('tide'), args: { gameUid: 'tide' }, failed: null },
    { name: 'getTotalStats', cmd: 'get_total_play_stats', call: (s) => s.getTotalStats(), args: {}, failed: null },
    { name: 'getRecentSessions', cmd: 'get_recent_play_sessions', call: (s) => s.getRecentSessions(), args: { limit: 10 }, failed: [] },
    { name: 'getSessionsForGame', cmd: 'get_play_sessions_for_game', call: (s) => s.getSessionsForGame('tide'), args: { gameUid: 'tide' }, failed: [] },
    { name: 'getExtendedStats', cmd: 'get_extended_play_stats', call: (s) => s.getExtendedStats(), args: {}, failed: null },
    { name: 'getActivityGraph', cmd: 'get_activity_graph', call: (s) => s.getActivityGraph(), args: { days: 90 }, failed: null },
    { name: 'getBadges', cmd: 'get_play_badges', call: (s) => s.getBadges(), args: {}, failed: [] },
  ];

  it.each(ACTIONS)('$name sends $cmd with its arguments and answers what the core answered', async ({ cmd, call, args }) => {
    const stats = usePlayStats();
    const answer = await call(stats);
    expect(core.callsOf(cmd)).toEqual([args]);
    expect(answer).toEqual(await core.invoke(cmd, args));
    expect(stats.error.value).toBeNull();
  });

  it.each(ACTIONS)('$name absorbs a failure into `error` and answers $failed', async ({ cmd, call, failed }) => {
    const stats = usePlayStats();
    core.fail(cmd, 'Database is locked');
    expect(await call(stats)).toEqual(failed);
    expect(stats.error.value).toBe('Database is locked');
    expect(stats.isLoading.value).toBe(false);
  });

  it('stores what it fetched, derives from it, and clears everything back', async () => {
    core.playSessions.sessions = [
      { id: 's1', gameUid: 'tide', accountId: null, startedAt: 1000, endedAt: 4600, durationSecs: 3600 },
    ];
    const stats = usePlayStats();
    await Promise.all([stats.getTotalStats(), stats.getRecentSessions(5), stats.getBadges(), stats.getActivityGraph(7)]);
    expect(stats.hasTotalPlayTime.value).toBe(true);
    expect(stats.recentSessions.value.map((s) => s.id)).toEqual(['s1']);
    expect(stats.earnedBadges.value.map((b) => b.id)).toEqual(['hours_1']);
    expect(stats.unearnedBadges.value).toHaveLength(12);
    expect(stats.hasActivityData.value).toBe(true);
    // Sessions of a game are answered, not kept.
    expect(await stats.getSessionsForGame('tide')).toHaveLength(1);
    stats.clearStats();
    expect([stats.totalStats.value, stats.activityGraph.value, stats.badges.value, stats.recentSessions.value]).toEqual([null, null, [], []]);
  });

  it('keeps `isLoading` up until the last of two calls has answered', async () => {
    core.hold('get_play_badges');
    const stats = usePlayStats();
    const badges = stats.getBadges();
    await stats.getTotalStats();
    expect(stats.isLoading.value).toBe(true);
    core.release('get_play_badges');
    await badges;
    expect(stats.isLoading.value).toBe(false);
  });

  it('is not loading after clearStats, nor for a later call when an earlier one answers', async () => {
    core.hold('get_play_badges');
    const stats = usePlayStats();
    const early = stats.getBadges();
    stats.clearStats();
    expect(stats.isLoading.value).toBe(false);
    core.hold('get_total_play_stats');
    const late = stats.getTotalStats();
    core.release('get_play_badges');
    await early;
    expect(stats.isLoading.value).toBe(true);
    core.release('get_total_play_stats');
    await late;
    expect(stats.isLoading.value).toBe(false);
  });

  it('gives each caller state of its own', async () => {
    const first = usePlayStats();
    const second = usePlayStats();
    core.fail('get_total_play_stats', 'gone');
    await first.getTotalStats();
    expect(second.error.value).toBeNull();
  });
});
