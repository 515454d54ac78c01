// Play-session records as the core answers them (all durations in seconds, times in Unix seconds).

export interface PlayStats {
  totalSecs: number;
  todaySecs: number;
  weekSecs: number;
  monthSecs: number;
  sessionCount: number;
  sessionsToday: number;
  // Set only on the statistics of one game.
  gameUid?: string;
  lastPlayedAt?: number;
  lastSessionDurationSecs?: number;
}

export interface ExtendedPlayStats extends PlayStats {
  lastWeekSecs: number;
  sessionsLastWeek: number;
  // Left out while nothing was played.
  mostPlayedGameUid?: string | null;
  mostPlayedGameSecs: number;
  streakDays: number;
  longestStreakDays: number;
}

export interface ActivityGraphDay {
  // The local calendar date, "YYYY-MM-DD".
  date: string;
  totalSecs: number;
  sessionCount: number;
}

export interface ActivityGraphData {
  days: ActivityGraphDay[];
  maxDaySecs: number;
  totalDays: number;
}

export type { PlayBadge, PlaySession } from '@/bridge/native-commands';
