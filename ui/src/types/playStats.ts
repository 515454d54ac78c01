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
  mostPlayedGameUid: string | null;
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

export interface PlayBadge {
  id: string;
  name: string;
  description: string;
  icon: string;
  earned: boolean;
  progress: number;
  currentValue: number;
  targetValue: number;
  earnedAt?: number;
}

export interface PlaySession {
  id: string;
  gameUid: string;
  accountId: string | null;
  startedAt: number;
  endedAt?: number;
  durationSecs: number;
}
