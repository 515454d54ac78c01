import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeCore } from '@/bridge/fake/fakeCore';
import { setLanguage } from '@/i18n';
import { useGamesStore } from '@/stores/games';
import { freshPinia, mountWithApp, settle, useFakeCore } from '@/test/helpers';
import type { Game, GameNews } from '@/types/game';
import type { ExtendedPlayStats, PlayBadge } from '@/types/playStats';
import ActivityGraph from './ActivityGraph.vue';
import BadgesDisplay from './BadgesDisplay.vue';
import DownloadsWidget from './DownloadsWidget.vue';
import NewsWidget from './NewsWidget.vue';
import StatsWidget from './StatsWidget.vue';

let core: FakeCore;

beforeEach(() => {
  core = useFakeCore();
  setLanguage('en');
  document.body.innerHTML = '';
});

function mountWith(component: Parameters<typeof mountWithApp>[0], games: Game[] = [], props: Record<string, unknown> = {}) {
  const pinia = freshPinia();
  useGamesStore(pinia).setGames(games);
  return mountWithApp(component, { props }, pinia);
}

const text = (wrapper: ReturnType<typeof mountWith>, id: string) => wrapper.find(`[data-testid="${id}"]`).text();

const EXTENDED: ExtendedPlayStats = {
  totalSecs: 90_061,
  todaySecs: 3660,
  weekSecs: 7200,
  monthSecs: 36_000,
  sessionCount: 42,
  sessionsToday: 2,
  lastWeekSecs: 3600,
  sessionsLastWeek: 1,
  mostPlayedGameUid: 'tide',
  mostPlayedGameSecs: 54_000,
  streakDays: 5,
  longestStreakDays: 9,
};

describe('StatsWidget', () => {
  it('shows the eight figures of the extended statistics', async () => {
    core.answer('get_extended_play_stats', EXTENDED);
    const wrapper = mountWith(StatsWidget, [{ uid: 'tide', name: 'Tide Runner', status: 'installed' }]);
    await settle();
    expect(core.callsOf('get_extended_play_stats')).toEqual([{}]);
    const figures = ['today-time', 'week-time', 'month-time', 'current-streak', 'sessions-today', 'sessions-total', 'total-time', 'most-played-game'];
    expect(figures.map((id) => text(wrapper, id))).toEqual(['1h 1m', '2h', '10h', '5', '2', '42', '1d 1h 1m', 'Tide Runner']);
    expect(text(wrapper, 'most-played-time')).toBe('(15h)');
    expect(text(wrapper, 'best-streak')).toContain('best: 9');
  });

  it.each([
    { name: '3600 s after 0 s', weekSecs: 3600, lastWeekSecs: 0, chip: '100%', trend: 'up' },
    { name: '1800 s after 3600 s', weekSecs: 1800, lastWeekSecs: 3600, chip: '50%', trend: 'down' },
    { name: 'equal weeks', weekSecs: 3600, lastWeekSecs: 3600, chip: null, trend: null },
  ])('shows the trend chip for $name', async ({ weekSecs, lastWeekSecs, chip, trend }) => {
    core.answer('get_extended_play_stats', { ...EXTENDED, weekSecs, lastWeekSecs });
    const wrapper = mountWith(StatsWidget);
    await settle();
    const found = wrapper.find('[data-testid="week-trend"]');
    expect(found.exists() ? [found.text(), found.attributes('data-trend')] : [null, null]).toEqual([chip, trend]);
  });

  it.each([
    { streakDays: 5, longestStreakDays: 5, best: false, colour: 'text-orange-400' },
    { streakDays: 0, longestStreakDays: 9, best: true, colour: 'text-gold' },
  ])('with a streak of $streakDays and a longest of $longestStreakDays shows best: $best', async ({ best, colour, ...streaks }) => {
    core.answer('get_extended_play_stats', { ...EXTENDED, ...streaks });
    const wrapper = mountWith(StatsWidget);
    await settle();
    expect(wrapper.find('[data-testid="best-streak"]').exists()).toBe(best);
    expect(wrapper.find('[data-testid="current-streak"]').classes()).toContain(colour);
  });

  it.each([
    { streakDays: 0, en: '0 days', fr: '0 jour' },
    { streakDays: 1, en: '1 day', fr: '1 jour' },
    { streakDays: 2, en: '2 days', fr: '2 jours' },
  ])('writes a streak of $streakDays with the day unit it calls for', async ({ streakDays, en, fr }) => {
    core.answer('get_extended_play_stats', { ...EXTENDED, streakDays });
    for (const [language, shown] of [['en', en], ['fr', fr]] as const) {
      setLanguage(language);
      const wrapper = mountWith(StatsWidget);
      await settle();
      const figure = wrapper.find('[data-testid="current-streak"]');
      expect(`${figure.text()} ${figure.element.nextElementSibling?.textContent?.trim()}`).toBe(shown);
      wrapper.unmount();
    }
  });

  it('shows no game when the most played one is not in the list, and zeros after a failure', async () => {
    core.answer('get_extended_play_stats', { ...EXTENDED, mostPlayedGameUid: 'gone' });
    const known = mountWith(StatsWidget);
    await settle();
    expect(text(known, 'most-played-game')).toBe('No game yet');
    expect(known.find('[data-testid="most-played-time"]').exists()).toBe(false);

    core.fail('get_extended_play_stats', 'Database is locked');
    const failed = mountWith(StatsWidget);
    await settle();
    expect(['today-time', 'current-streak', 'sessions-total', 'total-time'].map((id) => text(failed, id))).toEqual(['0m', '0', '0', '0m']);
  });
});

describe('ActivityGraph', () => {
  const DAYS = [
    { date: '2024-03-06', totalSecs: 0, sessionCount: 0 },
    { date: '2024-03-07', totalSecs: 900, sessionCount: 1 },
    { date: '2024-03-08', totalSecs: 3600, sessionCount: 3 },
  ];

  it('asks for its days and draws one cell per day at its level, the rest as padding', async () => {
    core.answer('get_activity_graph', { days: DAYS, maxDaySecs: 3600, totalDays: 3 });
    const wrapper = mountWith(ActivityGraph, [], { days: 3 });
    await settle();
    expect(core.callsOf('get_activity_graph')).toEqual([{ days: 3 }]);
    const levels = DAYS.map((d) => wrapper.find(`[data-testid="activity-cell-${d.date}"]`).attributes('data-level'));
    expect(levels).toEqual(['0', '2', '4']);
    expect(wrapper.findAll('[data-testid="activity-column"] rect')).toHaveLength(6);
    expect(text(wrapper, 'activity-summary')).toBe('2 of 3 days with play, 1h 15m in total');
  });

  it('shows the tooltip of a day while the pointer is on it', async () => {
    core.answer('get_activity_graph', { days: DAYS, maxDaySecs: 3600, totalDays: 3 });
    const wrapper = mountWith(ActivityGraph, [], { days: 3 });
    await settle();
    const cell = wrapper.find('[data-testid="activity-cell-2024-03-08"]');
    await cell.trigger('mouseenter');
    expect(document.querySelector('[data-testid="activity-tooltip"]')?.textContent).toContain('1h played (3 sessions)');
    await cell.trigger('mouseleave');
    expect(document.querySelector('[data-testid="activity-tooltip"]')).toBeNull();
  });

  it('keeps only its day labels and legend after a failure', async () => {
    core.fail('get_activity_graph', 'Database is locked');
    const wrapper = mountWith(ActivityGraph);
    await settle();
    expect(wrapper.findAll('[data-testid="activity-column"]')).toHaveLength(0);
    expect(wrapper.text()).toContain('Mon');
    expect(wrapper.findAll('[data-testid="activity-legend-swatch"]')).toHaveLength(5);
  });
});

describe('BadgesDisplay', () => {
  const badge = (id: string, progress: number, extra: Partial<PlayBadge> = {}): PlayBadge => ({
    id,
    name: id,
    description: `About ${id}`,
    icon: 'flame',
    earned: false,
    progress,
    currentValue: 0,
    targetValue: 1,
    ...extra,
  });

  it('shows the earned first, then the unearned by progress, up to the limit', async () => {
    core.answer('get_play_badges', [
      badge('hours_1', 0.5),
      badge('hours_10', 1, { earned: true }),
      badge('streak_7', 2 / 7, { currentValue: 2, targetValue: 7 }),
      badge('sessions_10', 0.9),
    ]);
    const wrapper = mountWith(BadgesDisplay, [], { limit: 3 });
    await settle();
    const ids = wrapper.findAll('li').map((li) => li.attributes('data-testid'));
    expect(ids).toEqual(['badge-hours_10', 'badge-sessions_10', 'badge-hours_1']);
    expect(wrapper.find('[data-testid="badge-hours_10"]').text()).toContain('Earned');

    const all = mountWith(BadgesDisplay);
    await settle();
    const streak = all.find('[data-testid="badge-streak_7"]');
    expect([streak.find('[data-testid="badge-progress-text"]').text(), streak.find('[data-testid="badge-percent"]').text()]).toEqual(['2/7 days', '29%']);
  });

  it('hides the progress when asked and says there is none when the list is empty', async () => {
    core.answer('get_play_badges', [badge('hours_1', 0.5)]);
    const quiet = mountWith(BadgesDisplay, [], { showProgress: false });
    await settle();
    expect(quiet.find('[data-testid="badge-progress"]').exists()).toBe(false);

    const earnedOnly = mountWith(BadgesDisplay, [], { earnedOnly: true });
    await settle();
    expect(earnedOnly.text()).toBe('No badges yet');
  });
});

describe('NewsWidget', () => {
  const item = (id: string, date: string): GameNews => ({ id, title: `Title ${id}`, summary: '', url: `https://news.example/${id}`, date, imageUrl: '' });
  const GAMES: Game[] = [
    { uid: 'tide', name: 'Tide Runner', status: 'installed', news: ['01', '03', '05'].map((d) => item(`t${d}`, `2024-02-${d}`)) },
    { uid: 'river', name: 'River', status: 'installed', news: ['02', '04', '06', ''].map((d, i) => item(`r${i}`, d && `2024-02-${d}`)) },
  ];

  it('shows the newest items of all games up to the limit, without asking for news the games hold', async () => {
    const wrapper = mountWith(NewsWidget, GAMES, { showTitle: true });
    await settle();
    expect(wrapper.findAll('[data-testid="news-title"]').map((t) => t.text())).toEqual(
      ['Title r2', 'Title t05', 'Title r1', 'Title t03', 'Title r0'],
    );
    expect(core.callsOf('get_game_news_with_cache')).toEqual([]);
    await wrapper.find('[data-testid="refresh-news-btn"]').trigger('click');
    await settle();
    expect(core.callsOf('get_game_news_with_cache')).toEqual([]);
    expect(wrapper.findAll('[data-testid="news-item"]')).toHaveLength(5);
  });

  it('fetches the news of games without any and opens an item in the browser', async () => {
    core.games = [{ uid: 'tide', name: 'Tide Runner', status: 'installed' }];
    const cache = { lastFetched: 1, isStale: false, ageSecs: 0, itemCount: 1 };
    core.answer('get_game_news_with_cache', { items: [item('n1', '2024-02-01')], cache, isFallback: false });
    const wrapper = mountWith(NewsWidget, core.games);
    await settle();
    expect(core.callsOf('get_game_news_with_cache')).toEqual([{ gameUid: 'tide', forceRefresh: false }]);
    expect(text(wrapper, 'news-game')).toBe('Tide Runner');
    await wrapper.find('[data-testid="news-item"]').trigger('click');
    expect(core.callsOf('plugin:shell|open')).toEqual([{ path: 'https://news.example/n1' }]);
  });

  it('shows three placeholders while the first fetch runs, with the refresh button held', async () => {
    core.games = [{ uid: 'tide', name: 'Tide Runner', status: 'installed' }];
    core.hold('get_game_news_with_cache');
    const wrapper = mountWith(NewsWidget, core.games, { showTitle: true });
    await settle();
    expect(wrapper.findAll('[data-testid="news-skeleton"]')).toHaveLength(3);
    const refresh = wrapper.find('[data-testid="refresh-news-btn"]');
    expect([refresh.attributes('disabled'), refresh.attributes('title')]).toEqual(['', 'Refreshing...']);
    core.release('get_game_news_with_cache');
    await settle();
    expect(wrapper.find('[data-testid="empty-state"]').exists()).toBe(true);
    expect(refresh.attributes('title')).toBe('Refresh news');
  });

  it('shows the empty state when no game has news', async () => {
    core.games = [{ uid: 'tide', name: 'Tide Runner', status: 'installed' }];
    vi.spyOn(console, 'error').mockImplementation(() => {});
    core.fail('get_game_news_with_cache', 'offline');
    const wrapper = mountWith(NewsWidget, core.games);
    await settle();
    expect(wrapper.find('[data-testid="empty-state"]').text()).toBe('No news');
  });
});

describe('DownloadsWidget', () => {
  const progress = (p: number, speed: number, eta: number) => ({ progress: p, speed, eta, downloaded: 1, total: 2 });
  const GAMES: Game[] = [
    { uid: 'tide', name: 'Tide Runner', status: 'downloading', downloadInfo: progress(41.6, 1_572_864, 150) },
    { uid: 'river', name: 'River', status: 'paused', downloadInfo: progress(10, 900, 0), settings: { installPath: '/games/River' } },
    { uid: 'vale', name: 'Vale', status: 'installed' },
    { uid: 'dune', name: 'Dune', status: 'updating', downloadInfo: progress(99.5, 0, 45) },
  ];

  it('lists the transfers in store order with their progress, speed and time left', () => {
    const wrapper = mountWith(DownloadsWidget, GAMES, { showTitle: true });
    const rows = wrapper.findAll('[data-testid="download-item"]');
    expect(rows.map((r) => r.attributes('data-uid'))).toEqual(['tide', 'river', 'dune']);
    expect(rows.map((r) => r.find('[data-testid="download-percent"]').text())).toEqual(['42%', '10%', '100%']);
    expect(rows[0]!.find('[data-testid="download-speed"]').text()).toBe('1.5 MB/s');
    expect(rows[0]!.find('[data-testid="download-eta"]').text()).toBe('2m left');
    expect(rows[1]!.find('[data-testid="download-paused"]').text()).toBe('Paused');
    expect(rows[1]!.find('[data-testid="download-speed"]').exists()).toBe(false);
    expect(rows[1]!.find('[data-testid="download-eta"]').exists()).toBe(false);
    expect(rows[2]!.find('[data-testid="download-eta"]').text()).toBe('45s left');
  });

  it('pauses, resumes and cancels through the games store, and follows it', async () => {
    const wrapper = mountWith(DownloadsWidget, GAMES);
    const row = (uid: string) => wrapper.find(`[data-uid="${uid}"]`);
    await row('tide').find('[data-testid="pause-btn"]').trigger('click');
    await row('river').find('[data-testid="resume-btn"]').trigger('click');
    await settle();
    expect(core.callsOf('pause_download')).toEqual([{ gameUid: 'tide' }]);
    expect(core.callsOf('resume_download')).toEqual([{ gameUid: 'river' }]);
    expect(row('tide').find('[data-testid="resume-btn"]').exists()).toBe(true);
    expect(row('river').find('[data-testid="download-speed"]').text()).toBe('900 B/s');

    await row('dune').find('[data-testid="cancel-btn"]').trigger('click');
    await settle();
    expect(core.callsOf('cancel_download')).toEqual([{ gameUid: 'dune' }]);
    expect(row('dune').exists()).toBe(false);
  });

  it('says so when nothing is transferring', () => {
    const wrapper = mountWith(DownloadsWidget, [{ uid: 'vale', name: 'Vale', status: 'installed' }]);
    expect(text(wrapper, 'empty-state')).toBe('No active downloads');
  });
});
