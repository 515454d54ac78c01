// The fake core's play sessions, answering the play-statistics commands from them the way the
// native handlers do (local calendar days, weeks from Monday). Tests fill `sessions` or call
// `seedDemo` for a plausible year of play.
import type { ActivityGraphDay, PlayBadge, PlaySession } from '@/types/playStats';
import type { FakeHandlers } from './handlers';


const DAY_SECS = 86_400;

const BADGES: [prefix: 'hours_' | 'sessions_' | 'streak_', target: number, name: string, description: string, icon: string][] = [
  ['hours_', 1, 'First Hour', 'Play for 1 hour total', 'clock'],
  ['hours_', 10, 'Dedicated Player', 'Play for 10 hours total', 'clock'],
  ['hours_', 50, 'Veteran', 'Play for 50 hours total', 'medal'],
  ['hours_', 100, 'Centurion', 'Play for 100 hours total', 'trophy'],
  ['hours_', 500, 'Legend', 'Play for 500 hours total', 'crown'],
  ['sessions_', 10, 'Getting Started', 'Complete 10 gaming sessions', 'play'],
  ['sessions_', 50, 'Regular', 'Complete 50 gaming sessions', 'play'],
  ['sessions_', 100, 'Frequent Flyer', 'Complete 100 gaming sessions', 'zap'],
  ['sessions_', 500, 'Session Master', 'Complete 500 gaming sessions', 'star'],
  ['streak_', 3, 'Warming Up', 'Play for 3 consecutive days', 'flame'],
  ['streak_', 7, 'Week Warrior', 'Play for 7 consecutive days', 'flame'],
  ['streak_', 14, 'Fortnight', 'Play for 14 consecutive days', 'fire'],
  ['streak_', 30, 'Monthly Master', 'Play for 30 consecutive days', 'fire'],
];

const pad = (n: number) => String(n).padStart(2, '0');
const dateKey = (d: Date) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
const secondsOf = (d: Date) => Math.floor(d.getTime() / 1000);

// Local midnight `offset` days after the day of `from`.
function midnight(from: Date, offset = 0): Date {
  return new Date(from.getFullYear(), from.getMonth(), from.getDate() + offset);
}

function sumOf(sessions: PlaySession[]): number {
  return sessions.reduce((sum, s) => sum + s.durationSecs, 0);
}

export class FakePlaySessions {
  sessions: PlaySession[] = [];

  private finished(): PlaySession[] {
    return this.sessions.filter((s) => s.endedAt !== undefined);
  }

  private totals(sessions: PlaySession[], now: Date) {
    const today = secondsOf(midnight(now));
    const week = secondsOf(midnight(now, -((now.getDay() + 6) % 7)));
    const month = secondsOf(new Date(now.getFullYear(), now.getMonth(), 1));
    const since = (start: number) => sessions.filter((s) => s.startedAt >= start);
    return {
      totalSecs: sumOf(sessions),
      todaySecs: sumOf(since(today)),
      weekSecs: sumOf(since(week)),
      monthSecs: sumOf(since(month)),
      sessionCount: sessions.length,
      sessionsToday: since(today).length,
    };
  }

  private streaks(sessions: PlaySession[], now: Date): { streakDays: number; longestStreakDays: number } {
    const days = [...new Set(sessions.map((s) => dateKey(new Date(s.startedAt * 1000))))].sort();
    let longest = 0;
    let run = 0;
    let previous: string | null = null;
    for (const day of days) {
      const [y, m, d] = day.split('-').map(Number);
      run = previous === dateKey(midnight(new Date(y!, m! - 1, d!), -1)) ? run + 1 : 1;
      longest = Math.max(longest, run);
      previous = day;
    }
    const current = previous === dateKey(now) || previous === dateKey(midnight(now, -1)) ? run : 0;
    return { streakDays: current, longestStreakDays: longest };
  }

  private extended(now: Date) {
    const sessions = this.finished();
    const week = secondsOf(midnight(now, -((now.getDay() + 6) % 7)));
    const lastWeek = sessions.filter((s) => s.startedAt >= week - 7 * DAY_SECS && s.startedAt < week);
    const perGame = new Map<string, number>();
    for (const s of sessions) perGame.set(s.gameUid, (perGame.get(s.gameUid) ?? 0) + s.durationSecs);
    let most: [string, number] | null = null;
    for (const entry of perGame) if (!most || entry[1] > most[1]) most = entry;
    return {
      ...this.totals(sessions, now),
      lastWeekSecs: sumOf(lastWeek),
      sessionsLastWeek: lastWeek.length,
      ...(most ? { mostPlayedGameUid: most[0] } : {}),
      mostPlayedGameSecs: most?.[1] ?? 0,
      ...this.streaks(sessions, now),
    };
  }

  private graph(count: number, now: Date) {
    const first = midnight(now, -(count - 1));
    const byDay = new Map<string, ActivityGraphDay>();
    for (let i = 0; i < count; i++) {
      const date = dateKey(midnight(first, i));
      byDay.set(date, { date, totalSecs: 0, sessionCount: 0 });
    }
    for (const s of this.finished()) {
      if (s.startedAt < secondsOf(first)) continue;
      const day = byDay.get(dateKey(new Date(s.startedAt * 1000)));
      if (!day) continue;
      day.totalSecs += s.durationSecs;
      day.sessionCount++;
    }
    const days = [...byDay.values()];
    return { days, maxDaySecs: Math.max(0, ...days.map((d) => d.totalSecs)), totalDays: count };
  }

  private badges(now: Date): PlayBadge[] {
    const sessions = this.finished();
    const total = sumOf(sessions);
    const { longestStreakDays } = this.streaks(sessions, now);
    return BADGES.map(([prefix, target, name, description, icon]) => {
      const goal = prefix === 'hours_' ? target * 3600 : target;
      const reached = prefix === 'hours_' ? total : prefix === 'sessions_' ? sessions.length : longestStreakDays;
      const current = prefix === 'hours_' ? Math.floor(total / 3600) : reached;
      return {
        id: `${prefix}${target}`,
        name,
        description,
        icon,
        earned: reached >= goal,
        progress: Math.min(1, reached / goal),
        currentValue: current,
        targetValue: target,
      };
    });
  }

  // About a year of sessions on most days for the given games, the same every time for the same
  // `now`: streaks, gaps, a most played game and badges part-way.
  seedDemo(gameUids: string[], now = Date.now()): void {
    let seed = 7;
    const next = () => (seed = (seed * 48_271) % 2_147_483_647) / 2_147_483_647;
    const today = midnight(new Date(now));
    this.sessions = [];
    for (let back = 364; back >= 0; back--) {
      // The last week is played every day, so that a streak is under way.
      if (next() < 0.45 && back > 6) continue;
      const day = secondsOf(midnight(today, -back));
      const count = 1 + Math.floor(next() * 3);
      for (let i = 0; i < count; i++) {
        const startedAt = day + 8 * 3600 + i * 4 * 3600 + Math.floor(next() * 1800);
        const durationSecs = 600 + Math.floor(next() * next() * 6000);
        if ((startedAt + durationSecs) * 1000 > now) continue;
        const gameUid = gameUids[Math.floor(next() * next() * gameUids.length)] ?? 'game';
        this.sessions.push({
          id: `session-${this.sessions.length + 1}`,
          gameUid,
          accountId: null,
          startedAt,
          endedAt: startedAt + durationSecs,
          durationSecs,
        });
      }
    }
  }

  handlers(): FakeHandlers {
    const now = () => new Date();
    const newestFirst = () => [...this.finished()].sort((a, b) => b.startedAt - a.startedAt);
    return {
      get_total_play_stats: () => this.totals(this.finished(), now()),
      get_extended_play_stats: () => this.extended(now()),
      get_recent_play_sessions: (args) => newestFirst().slice(0, Number(args.limit ?? 10)),
      get_play_sessions_for_game: (args) => this.sessions.filter((s) => s.gameUid === args.gameUid),
      get_activity_graph: (args) => this.graph(Number(args.days ?? 90), now()),
      get_play_badges: () => this.badges(now()),
    };
  }
}
