// The play-statistics commands, with state of its own for each caller. Failures are kept in
// `error` and answered as "nothing"; telling the user is left to the caller.
import { computed, ref } from 'vue';
import { errorText, invoke } from '@/bridge';
import type { CommandName } from '@/bridge/commands';
import type {
  ActivityGraphData,
  ExtendedPlayStats,
  PlayBadge,
  PlaySession,
  PlayStats,
} from '@/types/playStats';

export type { ActivityGraphData, ActivityGraphDay, ExtendedPlayStats, PlayBadge, PlaySession, PlayStats } from '@/types/playStats';

export type WeekTrend = 'up' | 'down' | 'same';

// This week's play time against last week's, in whole percent.
export function weekOverWeekChange(stats: Pick<ExtendedPlayStats, 'weekSecs' | 'lastWeekSecs'> | null): number {
  if (!stats) return 0;
  if (stats.lastWeekSecs === 0) return stats.weekSecs > 0 ? 100 : 0;
  // `|| 0`: a change that rounds to zero from below is 0, not -0.
  return Math.round(((stats.weekSecs - stats.lastWeekSecs) / stats.lastWeekSecs) * 100) || 0;
}

export function trendOf(change: number): WeekTrend {
  if (change > 0) return 'up';
  if (change < 0) return 'down';
  return 'same';
}

export function usePlayStats() {
  // The calls under way: the flag stays up until the last of them has answered, and a call that
  // answers after `clearStats` does not take it down for a later one.
  const running = ref(new Set<symbol>());
  const error = ref<string | null>(null);
  const gameStats = ref<PlayStats | null>(null);
  const totalStats = ref<PlayStats | null>(null);
  const recentSessions = ref<PlaySession[]>([]);
  const extendedStats = ref<ExtendedPlayStats | null>(null);
  const activityGraph = ref<ActivityGraphData | null>(null);
  const badges = ref<PlayBadge[]>([]);

  async function run<T, F>(cmd: CommandName, args: Record<string, unknown>, onFailure: F): Promise<T | F> {
    const call = Symbol(cmd);
    running.value.add(call);
    error.value = null;
    try {
      return (await invoke(cmd, args as never)) as T;
    } catch (e) {
      error.value = errorText(e);
      return onFailure;
    } finally {
      running.value.delete(call);
    }
  }

  async function getStatsForGame(gameUid: string): Promise<PlayStats | null> {
    const stats = await run<PlayStats, null>('get_play_stats_for_game', { gameUid }, null);
    if (stats) gameStats.value = stats;
    return stats;
  }

  async function getTotalStats(): Promise<PlayStats | null> {
    const stats = await run<PlayStats, null>('get_total_play_stats', {}, null);
    if (stats) totalStats.value = stats;
    return stats;
  }

  async function getRecentSessions(limit = 10): Promise<PlaySession[]> {
    const sessions = await run<PlaySession[], null>('get_recent_play_sessions', { limit }, null);
    if (!sessions) return [];
    recentSessions.value = sessions;
    return sessions;
  }

  async function getSessionsForGame(gameUid: string): Promise<PlaySession[]> {
    return run<PlaySession[], PlaySession[]>('get_play_sessions_for_game', { gameUid }, []);
  }

  async function getExtendedStats(): Promise<ExtendedPlayStats | null> {
    const stats = await run<ExtendedPlayStats, null>('get_extended_play_stats', {}, null);
    if (stats) extendedStats.value = stats;
    return stats;
  }

  async function getActivityGraph(days = 90): Promise<ActivityGraphData | null> {
    const graph = await run<ActivityGraphData, null>('get_activity_graph', { days }, null);
    if (graph) activityGraph.value = graph;
    return graph;
  }

  async function getBadges(): Promise<PlayBadge[]> {
    const list = await run<PlayBadge[], null>('get_play_badges', {}, null);
    if (!list) return [];
    badges.value = list;
    return list;
  }

  function clearStats(): void {
    running.value = new Set();
    error.value = null;
    gameStats.value = null;
    totalStats.value = null;
    recentSessions.value = [];
    extendedStats.value = null;
    activityGraph.value = null;
    badges.value = [];
  }

  const weekChange = computed(() => weekOverWeekChange(extendedStats.value));

  return {
    isLoading: computed(() => running.value.size > 0),
    error,
    gameStats,
    totalStats,
    recentSessions,
    extendedStats,
    activityGraph,
    badges,
    hasTotalPlayTime: computed(() => (totalStats.value?.totalSecs ?? 0) > 0),
    hasGamePlayTime: computed(() => (gameStats.value?.totalSecs ?? 0) > 0),
    hasRecentSessions: computed(() => recentSessions.value.length > 0),
    hasExtendedStats: computed(() => extendedStats.value !== null),
    hasActivityData: computed(() => (activityGraph.value?.days.length ?? 0) > 0),
    hasBadges: computed(() => badges.value.length > 0),
    earnedBadges: computed(() => badges.value.filter((b) => b.earned)),
    unearnedBadges: computed(() => badges.value.filter((b) => !b.earned)),
    weekOverWeekChange: weekChange,
    weekOverWeekTrend: computed(() => trendOf(weekChange.value)),
    getStatsForGame,
    getTotalStats,
    getRecentSessions,
    getSessionsForGame,
    getExtendedStats,
    getActivityGraph,
    getBadges,
    clearStats,
  };
}
