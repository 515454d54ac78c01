// The play-statistics commands, with state of its own for each caller.
import { computed, ref } from 'vue';
import { errorText, invoke } from '@/bridge';

export interface PlayStats {
  totalSecs: number;
  todaySecs: number;
  weekSecs: number;
  monthSecs: number;
  sessionCount: number;
  sessionsToday: number;
  gameUid?: string;
  lastPlayedAt?: number;
  lastSessionDurationSecs?: number;
}

export function usePlayStats() {
  const isLoading = ref(false);
  const error = ref<string | null>(null);
  const gameStats = ref<PlayStats | null>(null);

  async function getStatsForGame(gameUid: string): Promise<PlayStats | null> {
    isLoading.value = true;
    error.value = null;
    try {
      const stats = (await invoke('get_play_stats_for_game', { gameUid })) as PlayStats;
      gameStats.value = stats;
      return stats;
    } catch (e) {
      error.value = errorText(e);
      return null;
    } finally {
      isLoading.value = false;
    }
  }

  function clearStats(): void {
    isLoading.value = false;
    error.value = null;
    gameStats.value = null;
  }

  return {
    isLoading,
    error,
    gameStats,
    hasGamePlayTime: computed(() => (gameStats.value?.totalSecs ?? 0) > 0),
    getStatsForGame,
    clearStats,
  };
}
