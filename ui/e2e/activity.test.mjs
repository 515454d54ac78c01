// The dashboard's look-back widgets in Chromium on the fake core: the activity timeline's date
// groups, type filter and export (and a save the window could not make, told as a toast), and
// "continue playing" with its history and relaunch.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { describe, test } from 'node:test';
import { expectEventually, pastSplash, screenshot, sharedBrowser, toastShown, toastsShown } from './harness.mjs';

const e2e = sharedBrowser();

// 2026-06-15 12:00:00 UTC, a Monday.
const NOW = 1781524800;

function activityScript(core) {
  const now = 1781524800;
  core.settings.language = 'en';
  core.games = [
    { uid: 'vizoz', gameId: 1, name: 'Vizoz', status: 'installed', settings: {}, assetsReady: true },
    { uid: 'river', gameId: 2, name: 'River', status: 'running', settings: {}, assetsReady: true },
  ];
  const event = (id, eventType, ago, data = {}) => ({ id, eventType, timestamp: now - ago, data });
  core.activity.events = [
    event('e1', 'game_launched', 120, { gameUid: 'vizoz', gameName: 'Vizoz', accountName: 'Ana' }),
    event('e2', 'game_session', 3 * 3600, { gameUid: 'vizoz', gameName: 'Vizoz', accountName: 'Ana', durationSecs: 5400 }),
    event('e3', 'download_completed', 86400 + 60, { gameUid: 'river', gameName: 'River', sizeBytes: 1536 }),
    event('e4', 'game_repaired', 3 * 86400, { gameUid: 'river', gameName: 'River', filesCount: 3 }),
    event('e5', 'launcher_started', 10 * 86400),
    event('e6', 'game_session', 40 * 86400, { gameUid: 'river', durationSecs: 7200 }),
    event('e7', 'mystery_kind', 90 * 86400, { message: 'Something odd happened' }),
  ];
  core.accounts.stored = [
    { id: 'a1', username: 'ana', nickname: 'Ana', gameUid: 'vizoz', isInUse: false, isSelected: false, isPinned: false, isShared: false },
    { id: 'a2', username: 'bo', gameUid: 'river', isInUse: true, isSelected: false, isPinned: false, isShared: false },
  ];
  const session = (id, gameUid, accountId, endedAgo, durationSecs) => ({
    id,
    gameUid,
    accountId,
    startedAt: now - endedAgo - durationSecs,
    endedAt: now - endedAgo,
    durationSecs,
  });
  core.playSessions.sessions = [
    session('s1', 'vizoz', 'a1', 600, 5400),
    session('s2', 'vizoz', 'gone', 2 * 3600, 600),
    session('s3', 'vizoz', 'a1', 2 * 86400, 60),
    session('s4', 'river', 'a2', 3 * 86400, 7200),
  ];
}

async function widgets(script) {
  const init = `(core) => { (${activityScript})(core); ${script ? `(${script})(core);` : ''} }`;
  const opened = await e2e.open('/gallery.html?panel=activity', init, { clock: { time: NOW * 1000 } });
  await opened.page.getByTestId('events-list').waitFor();
  return opened;
}

const fake = (page, fn, arg) => page.evaluate(fn, arg);
const calls = (page, cmd) => fake(page, (c) => window.__KESTRO_FAKE__.callsOf(c), cmd);
const cardTypes = (page) => page.getByTestId('event-card').evaluateAll((els) => els.map((e) => e.dataset.eventType));

describe('activity timeline', () => {
  test('lists the events in date groups with their descriptions and ages', async () => {
    const { page, errors } = await widgets();
    await expectEventually(async () => (await page.getByTestId('date-group').allInnerTexts()).map((t) => t.trim().toLowerCase()), ['today', 'yesterday', 'this week', 'last week', 'last month', 'earlier']);
    await expectEventually(() => page.getByTestId('event-description').allInnerTexts(), [
      'Launched as Ana',
      'Played as Ana for 1h 30m',
      'Download completed (1.5 KB)',
      'Repaired 3 files',
      'Launcher started',
      'Played for 2h',
      'Something odd happened',
    ]);
    await expectEventually(async () => (await page.getByTestId('event-time').allInnerTexts()).map((t) => t.trim()), [
      '2m ago',
      '3h ago',
      '1d ago',
      '3d ago',
      '1w ago',
      '1mo ago',
      '3mo ago',
    ]);
    await expectEventually(() => calls(page, 'get_recent_activity_events'), [{ limit: 20 }]);
    await screenshot(page, 'activity-timeline.png', { tall: true });
    assert.deepEqual(errors, []);
  });

  test('type chips load with a filter of the selected types; clearing them loads the recent events again', async () => {
    const { page, errors } = await widgets();
    await page.getByTestId('filter-btn').click();
    await page.getByTestId('filter-panel').waitFor();
    await page.getByTestId('filter-type-game_launched').click();
    await page.getByTestId('filter-type-game_session').click();
    await expectEventually(() => page.evaluate(() => window.__KESTRO_FAKE__.callsOf('get_activity_events_filtered').length), 2);
    await expectEventually(async () => (await calls(page, 'get_activity_events_filtered'))[1], {
      filter: { eventTypes: ['game_launched', 'game_session'] },
      limit: 20,
    });
    await expectEventually(() => page.evaluate(() => document.querySelectorAll('[data-testid="event-card"]').length), 3);
    await expectEventually(() => cardTypes(page), ['game_launched', 'game_session', 'game_session']);
    await expectEventually(async () => (await page.getByTestId('filter-btn').innerText()).trim(), '2');
    await expectEventually(() => page.getByTestId('filter-type-game_session').getAttribute('aria-pressed'), 'true');
    await screenshot(page, 'activity-timeline-filtered.png');

    // Deselecting one chip keeps the other.
    await page.getByTestId('filter-type-game_launched').click();
    await expectEventually(() => page.evaluate(() => document.querySelectorAll('[data-testid="event-card"]').length), 2);
    await expectEventually(async () => (await calls(page, 'get_activity_events_filtered'))[2].filter, { eventTypes: ['game_session'] });

    await page.getByTestId('clear-filters-btn').click();
    await expectEventually(() => page.evaluate(() => document.querySelectorAll('[data-testid="event-card"]').length), 7);
    await expectEventually(async () => (await calls(page, 'get_recent_activity_events')).length, 2);
    await expectEventually(() => page.getByTestId('clear-filters-btn').count(), 0);
    assert.deepEqual(errors, []);
  });

  test('exports the whole log as activity-history.json and .csv', async () => {
    const { page, errors } = await widgets();
    for (const [format, firstLine] of [
      ['json', '['],
      ['csv', 'id,eventType,timestamp,gameUid,gameName,accountId,accountName,durationSecs,version,filesCount,sizeBytes,message'],
    ]) {
      await page.getByTestId('export-btn').click();
      const [download] = await Promise.all([page.waitForEvent('download'), page.getByTestId(`export-${format}-btn`).click()]);
      assert.equal(download.suggestedFilename(), `activity-history.${format}`);
      const text = await readFile(await download.path(), 'utf8');
      assert.equal(text.split('\n')[0], firstLine);
      await expectEventually(() => page.getByTestId('export-menu').count(), 0);
    }
    await expectEventually(() => page.evaluate(() => document.querySelector('[data-testid="gallery-log"]').textContent), 'export:json export:csv');
    assert.deepEqual(errors, []);
  });

  test('a failed load shows the error with a retry; a failed export downloads nothing', async () => {
    const { page, errors } = await widgets();
    await fake(page, () => window.__KESTRO_FAKE__.fail('export_activity_events_csv', 'Failed to export events: disk full'));
    let downloaded = false;
    page.on('download', () => (downloaded = true));
    await page.getByTestId('export-btn').click();
    await page.getByTestId('export-csv-btn').click();
    await page.getByTestId('error-state').getByText('Failed to export events: disk full').waitFor();
    await expectEventually(() => page.evaluate(() => document.querySelector('[data-testid="gallery-log"]').textContent), 'export:csv');
    assert.equal(downloaded, false);

    await fake(page, () => window.__KESTRO_FAKE__.fail('get_recent_activity_events', 'Activity store unavailable'));
    await page.getByTestId('error-state').getByRole('button').click();
    await page.getByTestId('error-state').getByText('Activity store unavailable').waitFor();
    await fake(page, () => window.__KESTRO_FAKE__.restore('get_recent_activity_events'));
    await page.getByTestId('error-state').getByRole('button').click();
    await page.getByTestId('events-list').waitFor();
    await expectEventually(() => page.getByTestId('event-card').count(), 7);
    assert.deepEqual(errors.filter((e) => !e.includes('Failed to export') && !e.includes('unavailable')), []);
  });

  test('an empty log shows the empty state and a disabled export', async () => {
    const opened = await e2e.open('/gallery.html?panel=activity', `(core) => { core.settings.language = 'en'; }`);
    const { page } = opened;
    await page.getByTestId('empty-state').waitFor();
    await expectEventually(() => page.getByTestId('export-btn').isDisabled(), true);
    // With no finished session, "continue playing" renders nothing.
    await expectEventually(() => page.getByTestId('continue-playing-section').count(), 0);
    await expectEventually(() => page.getByTestId('loading-section').count(), 0);
  });
});

describe('the export saved by the window', () => {
  // The window writes the page's file once its save dialog has answered; when it cannot, it tells
  // the page with the export-refused event, as for a place it refuses: the system's English text,
  // with what it met and where beside it. Each reason is told whole in the player's language: a pipe
  // at the name, a folder missing, a file in place of the folder, a folder at the name.
  const failed = (message, variant, path) => ({ code: 'EXPORT_FAILED', message, params: { variant, path } });
  const FILE = '/home/ana/activity-history.csv';
  const FAILURES = [
    failed(`Failed to write file: Export target is not a regular file: ${FILE}`, 'exists', FILE),
    failed('Failed to write file: cannot create a file in /home/ana/gone: No such file or directory (os error 2)', 'missing', '/home/ana/gone/activity-history.csv'),
    failed('Failed to write file: cannot create a file in /home/ana/notes.txt: Not a directory (os error 20)', 'notFolder', '/home/ana/notes.txt/activity-history.csv'),
    failed(`Failed to write file: Export target is not a regular file: ${FILE}`, 'isFolder', FILE),
  ];
  const FRENCH = [
    `Le fichier ${FILE} n'a pas pu être écrit : un élément qui n'est pas un fichier ordinaire (un tube nommé, un périphérique…) porte déjà ce nom.`,
    "Le fichier /home/ana/gone/activity-history.csv n'a pas pu être écrit : son dossier n'existe pas, ou n'accepte pas de nouveau fichier.",
    "Le fichier /home/ana/notes.txt/activity-history.csv n'a pas pu être écrit : un élément de son chemin est un fichier, pas un dossier.",
    `Le fichier ${FILE} n'a pas pu être écrit : un dossier porte déjà ce nom.`,
  ];

  for (const [language, messages] of [
    ['fr', FRENCH.map((reason) => `Le fichier n'a pas été enregistré : ${reason}`)],
    ['en', FAILURES.map((f) => `The file was not saved: ${f.message}`)],
  ]) {
    test(`a save that failed after the dialog is an error toast with its reason in the player's language (${language})`, async () => {
      const layout = {
        layoutPreset: 'custom',
        editMode: false,
        widgets: [{ id: 'timeline', type: 'timeline', order: 0, visible: true, size: 'full', title: null, settings: null }],
      };
      const init = `(core) => { (${activityScript})(core); core.settings.language = '${language}';
        core.settings.dashboardWidgetPreferences = ${JSON.stringify(layout)}; }`;
      // On the page's clock, the toasts stay for their screenshot.
      const { page, errors } = await e2e.open('/?fake=1', init, { record: true, clock: { time: NOW * 1000 } });
      await pastSplash(page);
      await page.getByTestId('event-card').first().waitFor();
      await page.getByTestId('export-btn').click();
      const [download] = await Promise.all([page.waitForEvent('download'), page.getByTestId('export-csv-btn').click()]);
      assert.equal(download.suggestedFilename(), 'activity-history.csv');
      for (const [i, payload] of FAILURES.entries()) {
        await fake(page, (p) => window.__KESTRO_FAKE__.emit('export-refused', p), payload);
        const toast = await toastShown(page, messages[i]);
        assert.equal(toast.variant, 'error');
      }
      // The export itself confirms nothing: the failures are the only toasts.
      await expectEventually(async () => (await toastsShown(page)).map((t) => t.message), messages);
      await screenshot(page, `activity-export-failed-${language}.png`);
      assert.deepEqual(errors, []);
      await page.close();
    });
  }
});

describe('continue playing', () => {
  test('one card per game with its latest session; older sessions fold out; relaunch launches the account', async () => {
    const { page, errors } = await widgets();
    const cards = page.getByTestId('session-card');
    await cards.first().waitFor();
    await expectEventually(() => cards.count(), 2);
    await expectEventually(() => page.getByTestId('game-name').allInnerTexts(), ['Vizoz', 'River']);
    await expectEventually(() => page.getByTestId('account-display-name').allInnerTexts(), ['Ana', 'bo']);
    await expectEventually(async () => (await page.getByTestId('session-time').allInnerTexts()).map((t) => t.trim()), ['10m ago', '3d ago']);
    await expectEventually(async () => (await page.getByTestId('session-duration').allInnerTexts()).map((t) => t.trim()), ['1h 30m', '2h']);

    // Vizoz has two older sessions; River (running) has none and opens its page instead.
    const groups = page.getByTestId('session-group');
    await expectEventually(() => groups.nth(1).getByTestId('expand-history-btn').count(), 0);
    await expectEventually(() => groups.nth(1).getByTestId('view-game-btn').count(), 1);
    await groups.nth(0).getByTestId('expand-history-btn').click();
    const history = page.getByTestId('history-session-item');
    await expectEventually(() => history.count(), 2);
    await expectEventually(() => history.nth(0).innerText(), /Unknown/);
    await screenshot(page, 'continue-playing.png');

    // A session whose account is gone opens the game page instead of launching.
    await history.nth(0).click();
    await expectEventually(() => page.evaluate(() => document.querySelector('[data-testid="gallery-view"]').textContent), 'game');
    await expectEventually(() => page.getByTestId('gallery-selected').innerText(), 'vizoz');
    await expectEventually(() => calls(page, 'batch_launch_game'), []);

    await groups.nth(0).getByTestId('relaunch-btn').click();
    await expectEventually(() => page.evaluate(() => window.__KESTRO_FAKE__.callsOf('batch_launch_game').length), 1);
    await expectEventually(() => calls(page, 'batch_launch_game'), [{ gameUid: 'vizoz', accountIds: ['a1'] }]);
    await expectEventually(() => page.getByTestId('gallery-log').innerText(), /relaunch:vizoz relaunch:vizoz/);
    assert.deepEqual(errors, []);
  });
});
