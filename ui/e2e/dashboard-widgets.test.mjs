// The dashboard's statistics, activity graph, badges, news and downloads widgets in Chromium on
// the fake core (the gallery's page of them): the graph's levels, week columns and tooltip for a
// known year, the trend and streak figures, the badges' order and limit, the news list and the
// download rows' buttons.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { expectEventually, screenshot, sharedBrowser } from './harness.mjs';

const e2e = sharedBrowser();

// 2024-03-01 12:00:00 UTC.
const NOW = 1709294400;

async function widgets(script, options = {}) {
  const opened = await e2e.open(
    '/gallery.html?panel=dashboard-widgets',
    `(core) => { core.settings.language = 'en'; (${script ?? '() => {}'})(core); }`,
    options,
  );
  await opened.page.locator('[data-testid="widgets-gallery"]').waitFor();
  await expectEventually(() => opened.page.evaluate(() => document.documentElement.lang), 'en');
  return opened;
}

const calls = (page, cmd) => page.evaluate((c) => window.__KESTRO_FAKE__.callsOf(c), cmd);
const testId = (page, id) => page.locator(`[data-testid="${id}"]`);

// 365 days from Sunday 2023-01-01, played on four of them; the busiest has 3600 s.
function knownYear(core) {
  const played = { 3: [3600, 2], 10: [900, 1], 20: [899, 1], 364: [2700, 3] };
  const days = [];
  for (let i = 0; i < 365; i++) {
    const date = new Date(Date.UTC(2023, 0, 1 + i)).toISOString().slice(0, 10);
    const [totalSecs, sessionCount] = played[i] ?? [0, 0];
    days.push({ date, totalSecs, sessionCount });
  }
  core.answer('get_activity_graph', { days, maxDaySecs: 3600, totalDays: 365 });
}

describe('activity graph', () => {
  test('draws a known year as 53 Sunday-first week columns with levels, labels and a tooltip', async () => {
    const { page, errors } = await widgets(knownYear.toString());
    const columns = testId(page, 'activity-column');
    await testId(page, 'activity-cell-2023-12-31').waitFor();
    await expectEventually(() => calls(page, 'get_activity_graph'), [{ days: 365 }]);
    await expectEventually(() => columns.count(), 53);
    await expectEventually(() => columns.last().locator('rect').count(), 1);

    // Column and row of a day: Wednesday 4 January is the fourth cell of the first column.
    const place = (date) =>
      testId(page, `activity-cell-${date}`).evaluate((cell) => [cell.parentElement.getAttribute('transform'), cell.getAttribute('y')]);
    await expectEventually(() => place('2023-01-01'), ['translate(0 0)', '0']);
    await expectEventually(() => place('2023-01-04'), ['translate(0 0)', '36']);
    await expectEventually(() => place('2023-12-31'), ['translate(624 0)', '0']);

    const levels = async () => {
      const levels = {};
      for (const date of ['2023-01-02', '2023-01-04', '2023-01-11', '2023-01-21', '2023-12-31']) {
        levels[date] = await testId(page, `activity-cell-${date}`).getAttribute('data-level');
      }
      return levels;
    };
    await expectEventually(levels, { '2023-01-02': '0', '2023-01-04': '4', '2023-01-11': '2', '2023-01-21': '1', '2023-12-31': '4' });
    const fill = (date) => testId(page, `activity-cell-${date}`).evaluate((cell) => getComputedStyle(cell).fill);
    await expectEventually(() => fill('2023-01-04'), 'rgb(212, 175, 55)');
    await expectEventually(async () => [await fill('2023-01-11'), await fill('2023-01-04')], ([light, dark]) => light !== dark, 'a lighter fill for less play');

    const expected = await page.evaluate(() =>
      Array.from({ length: 12 }, (_, m) => new Date(2023, m, 15).toLocaleDateString(undefined, { month: 'short' })),
    );
    await expectEventually(() => testId(page, 'activity-month').allTextContents(), expected);
    await expectEventually(() => testId(page, 'activity-summary').textContent(), /^4 of 365 days with play, 2h 14m in total$/);

    const cell = testId(page, 'activity-cell-2023-01-04');
    await cell.hover();
    const tooltip = testId(page, 'activity-tooltip');
    await tooltip.waitFor();
    const day = await page.evaluate(() =>
      new Date(2023, 0, 4).toLocaleDateString(undefined, { weekday: 'short', month: 'short', day: 'numeric', year: 'numeric' }),
    );
    await expectEventually(() => tooltip.innerText(), `${day}\n1h played (2 sessions)`);
    await expectEventually(
      async () => [await cell.boundingBox(), await tooltip.boundingBox()],
      ([cellBox, tipBox]) => {
        assert.ok(Math.abs(tipBox.y + tipBox.height - (cellBox.y - 8)) <= 1, 'the tooltip ends 8 px above the cell');
        assert.ok(Math.abs(tipBox.x + tipBox.width / 2 - (cellBox.x + cellBox.width / 2)) <= 1, 'the tooltip is centred on the cell');
      },
      'where the tooltip stands',
    );
    await screenshot(page, 'ui-dashboard-graph-known-year.png');
    await page.mouse.move(0, 0);
    await tooltip.waitFor({ state: 'detached' });
    assert.deepEqual(errors, []);
  });
});

describe('statistics and badges', () => {
  test('show the trend, the streaks, and the earned badges first up to the limit', async () => {
    const script = (core) => {
      core.games = [{ uid: 'tide', name: 'Tide Runner', status: 'installed' }];
      core.answer('get_extended_play_stats', {
        totalSecs: 90061, todaySecs: 3660, weekSecs: 3600, monthSecs: 36000, sessionCount: 42, sessionsToday: 2,
        lastWeekSecs: 0, sessionsLastWeek: 0, mostPlayedGameUid: 'tide', mostPlayedGameSecs: 54000, streakDays: 5, longestStreakDays: 9,
      });
      const progress = [0.9, 0.1, 1, 0.3, 0.3, 0.6, 0.05, 0.2, 0, 1, 2 / 7, 0.35, 0.1];
      const ids = ['hours_1', 'hours_10', 'hours_50', 'hours_100', 'hours_500', 'sessions_10', 'sessions_50', 'sessions_100', 'sessions_500', 'streak_3', 'streak_7', 'streak_14', 'streak_30'];
      core.answer('get_play_badges', ids.map((id, i) => ({
        id, name: id, description: `About ${id}`, icon: id.startsWith('streak') ? 'flame' : 'clock', earned: progress[i] === 1,
        progress: progress[i], currentValue: id === 'streak_7' ? 2 : 0, targetValue: id === 'streak_7' ? 7 : 1,
      })));
    };
    const { page, errors } = await widgets(script.toString());
    await testId(page, 'badge-hours_50').waitFor();
    await expectEventually(() => testId(page, 'week-trend').innerText(), '100%');
    await expectEventually(() => testId(page, 'week-trend').getAttribute('data-trend'), 'up');
    await expectEventually(() => testId(page, 'current-streak').innerText(), '5');
    await expectEventually(() => testId(page, 'best-streak').innerText(), /best: 9/);
    await expectEventually(() => testId(page, 'most-played-game').innerText(), 'Tide Runner');

    await expectEventually(() => page.locator('[data-testid="badges-display"] li').evaluateAll((items) => items.map((li) => li.dataset.testid)), [
      'badge-hours_50', 'badge-streak_3', 'badge-hours_1', 'badge-sessions_10', 'badge-streak_14', 'badge-hours_100', 'badge-hours_500', 'badge-streak_7',
    ]);
    const streak = testId(page, 'badge-streak_7');
    await expectEventually(() => streak.locator('[data-testid="badge-progress-text"]').innerText(), '2/7 days');
    await expectEventually(() => streak.locator('[data-testid="badge-percent"]').innerText(), '29%');
    assert.deepEqual(errors, []);
  });
});

describe('news and downloads', () => {
  const catalogue = (core) => {
    const item = (id, date, title) => ({ id, title, summary: '', url: `https://news.example/${id}`, date, imageUrl: '' });
    core.games = [
      {
        uid: 'tide', name: 'Tide Runner', status: 'downloading',
        downloadInfo: { progress: 41.6, speed: 1572864, eta: 3725, downloaded: 1, total: 2 },
        news: [item('t1', '2024-02-29', 'Season two is here'), item('t2', '2024-02-10', 'Patch notes'), item('t3', '2024-01-05', 'Winter event')],
      },
      {
        uid: 'river', name: 'River', status: 'paused', settings: { installPath: '/games/River' },
        downloadInfo: { progress: 12, speed: 0, eta: 0, downloaded: 1, total: 8 },
        news: [item('r1', '2024-03-01', 'Servers moved'), item('r2', '2024-02-25', 'New maps'), item('r3', '', 'Undated'), item('r4', '2023-12-24', 'Holidays')],
      },
      { uid: 'vale', name: 'Vale', status: 'installed' },
    ];
  };

  test('list the five newest items of all games and the transfers with their buttons', async () => {
    const { page, errors } = await widgets(catalogue.toString(), { clock: { time: NOW * 1000 } });
    await testId(page, 'news-item').first().waitFor();
    await expectEventually(() => testId(page, 'news-title').allInnerTexts(), ['Servers moved', 'Season two is here', 'New maps', 'Patch notes', 'Winter event']);
    await expectEventually(async () => (await testId(page, 'news-date').allInnerTexts()).slice(0, 2), ['Today', 'Yesterday']);
    await expectEventually(() => calls(page, 'get_game_news_with_cache'), [{ gameUid: 'vale', forceRefresh: false }]);

    const rows = testId(page, 'download-item');
    await expectEventually(() => rows.evaluateAll((items) => items.map((r) => r.dataset.uid)), ['tide', 'river']);
    const tide = page.locator('[data-uid="tide"]');
    await expectEventually(() => tide.locator('[data-testid="download-speed"]').innerText(), '1.5 MB/s');
    await expectEventually(() => tide.locator('[data-testid="download-eta"]').innerText(), '1h 2m left');
    await expectEventually(() => page.locator('[data-uid="river"] [data-testid="download-paused"]').innerText(), 'Paused');
    await screenshot(page, 'ui-dashboard-news-downloads.png');

    await testId(page, 'news-item').first().click();
    await expectEventually(() => calls(page, 'plugin:shell|open'), [{ path: 'https://news.example/r1' }]);
    await tide.locator('[data-testid="pause-btn"]').click();
    await tide.locator('[data-testid="resume-btn"]').waitFor();
    await page.locator('[data-uid="river"] [data-testid="cancel-btn"]').click();
    await page.locator('[data-uid="river"]').waitFor({ state: 'detached' });
    await expectEventually(() => calls(page, 'pause_download'), [{ gameUid: 'tide' }]);
    await expectEventually(() => calls(page, 'cancel_download'), [{ gameUid: 'river' }]);
    assert.deepEqual(errors, []);
  });
});

describe('a year of play from the fake core', () => {
  test('fills every widget from the same sessions', async () => {
    const script = (core) => {
      core.games = [
        { uid: 'tide', name: 'Tide Runner', status: 'installed' },
        { uid: 'river', name: 'River', status: 'installed' },
      ];
      core.playSessions.seedDemo(['tide', 'river'], Date.now());
    };
    const { page, errors } = await widgets(script.toString(), { clock: { time: NOW * 1000 } });
    await testId(page, 'activity-cell-2024-03-01').waitFor();
    await page.locator('[data-testid="badges-display"] li').first().waitFor();
    await expectEventually(() => testId(page, 'total-time').innerText(), (text) => text !== '0m', 'the total play time');
    await expectEventually(() => testId(page, 'most-played-game').innerText(), (text) => text !== 'No game yet', 'the most played game');
    await expectEventually(() => testId(page, 'current-streak').innerText(), (text) => Number(text) >= 7, 'the last week was played every day');
    await expectEventually(
      () => page.locator('[data-level]').evaluateAll((cells) => new Set(cells.map((c) => c.dataset.level)).size),
      5,
      'every level shows somewhere in the year',
    );
    await screenshot(page, 'ui-dashboard-widgets.png', { tall: true });
    assert.deepEqual(errors, []);
  });
});
