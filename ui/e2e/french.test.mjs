// The French page in Chromium on the fake core: every view, with a year of play, every kind of
// activity event, running instances, transfers and the usual toasts, shows no English word
// outside names. An English word is one that the English catalogue uses and the French one does
// not; names (games, accounts, characters, news) are taken out of the text first.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { gameRecord } from './fixtures.mjs';
import { expectEventually, pastSplash, screenshot, sharedBrowser } from './harness.mjs';

const e2e = sharedBrowser();

// 2024-03-01 12:00:00 UTC.
const NOW = 1709294400;
const MiB = 1024 ** 2;

const GAMES = [
  gameRecord('tide', 1, 'Tide Runner', 'installed', {
    installedVersion: '5.0.12',
    lastUpdated: NOW * 1000 - 3 * 86_400_000,
    releaseInfo: {
      type: 'Retro',
      version: '12',
      website: 'https://tide.example',
      graphicsOptions: { presets: [], resolutions: ['1920x1080'], allowFullscreen: true, allowVsync: true },
    },
    serverStatus: { online: true, players: 1234 },
    news: [{ id: 'n1', title: 'Harbour Update', summary: 'Boats and more boats.', url: 'https://tide.example/n1', date: '2024-02-28', imageUrl: '' }],
  }),
  gameRecord('ember', 2, 'Ember Tales', 'downloading', {
    downloadInfo: {
      progress: 40,
      speed: 1.5 * MiB,
      downloaded: 400 * MiB,
      total: 1000 * MiB,
      eta: 400,
      retryCount: 2,
      lastError: 'Retry 2/5: HTTP error: Request failed: error sending request for url (http://127.0.0.1/x): operation timed out',
      lastErrorCode: 'DOWNLOAD_NETWORK',
    },
  }),
  gameRecord('grove', 1, 'Grove Keepers', 'update-available', { installedVersion: '1.0', latestVersion: '1.1' }),
  gameRecord('moss', 2, 'Moss Hollow', 'not-installed'),
];

const EVENT_TYPES = [
  ['game_session', { accountName: 'Aster', durationSecs: 5400 }],
  ['game_launched', { accountName: 'Aster' }],
  ['game_installed', { newVersion: '5.0.12', sizeBytes: 1536 * MiB }],
  ['game_updated', { oldVersion: '5.0.11', newVersion: '5.0.12' }],
  ['game_repaired', { filesCount: 3 }],
  ['game_verified', { filesCount: 1 }],
  ['game_uninstalled', { sizeBytes: 2 * MiB }],
  ['account_added', { accountName: 'Bramble' }],
  ['account_removed', { accountName: 'Cinder' }],
  ['download_started', { sizeBytes: 4 * MiB }],
  ['download_completed', {}],
  ['launcher_started', {}],
];

function setUp(core) {
  core.settings.language = 'fr';
  core.settings.installPath = '/games';
  core.games = GAMES_JSON;
  core.playSessions.seedDemo(['tide', 'grove'], NOW_MS);
  core.activity.events = EVENTS_JSON;
  core.accounts.signedIn = true;
  core.accounts.backend.tide = [
    { gameAccountId: 'b1', username: 'Aster', lastCharacterName: 'Ryn', lastCharacterLevel: 42 },
    { gameAccountId: 'b2', username: 'Bramble' },
  ];
  core.instances = [{ instanceId: 'i1', gameUid: 'tide', accountId: 'x', startedAt: NOW_MS / 1000 - 60, connectionStatus: 'connected' }];
}

async function open() {
  const events = EVENT_TYPES.map(([eventType, data], i) => ({
    id: `e${i}`,
    eventType,
    timestamp: NOW - i * 5 * 86_400 - 600,
    data: { gameUid: 'tide', gameName: 'Tide Runner', ...data },
  }));
  const init = {
    toString: () =>
      `(core) => { const GAMES_JSON = ${JSON.stringify(GAMES)}; const EVENTS_JSON = ${JSON.stringify(events)};` +
      ` const NOW_MS = ${NOW * 1000}; (${setUp})(core); }`,
  };
  const opened = await e2e.open('/?fake=1', init, { clock: { time: NOW * 1000 } });
  await pastSplash(opened.page);
  await expectEventually(() => opened.page.evaluate(() => document.documentElement.lang), 'fr');
  return opened;
}

// The English words the page shows, names taken out first.
async function englishWords(page, names) {
  return page.evaluate((data) => {
    const words = (text) => text.toLowerCase().match(/[\p{L}']+/gu) ?? [];
    const texts = (tree) => Object.values(tree).flatMap((v) => (typeof v === 'string' ? [v.replace(/\{\w+\}/g, ' ')] : texts(v)));
    const { en, fr } = window.__KESTRO_CATALOGUES__;
    const french = new Set(texts(fr).flatMap(words));
    const english = new Set(texts(en).flatMap(words).filter((w) => !french.has(w)));
    let shown = document.body.innerText;
    for (const name of [...data.names].sort((a, b) => b.length - a.length)) shown = shown.split(name).join(' ');
    // A letter alone is a name's initial (the avatar of a game or an account without a picture).
    return [...new Set(words(shown).filter((w) => w.length > 1 && english.has(w)))];
  }, { names });
}

const NAMES = [
  ...GAMES.map((g) => g.name),
  'Harbour Update',
  'Boats and more boats.',
  'Aster',
  'Bramble',
  'Cinder',
  'Ryn',
  'Kestro Portal',
  'player@example.test',
  // The release type the network publishes for a game.
  'Retro',
  'RETRO',
  // Folders.
  '/home/player',
  '/games',
];

describe('the French page', () => {
  test('shows no English word outside names, view by view', async () => {
    const { page, errors } = await open();
    const check = (where) => expectEventually(() => englishWords(page, NAMES), [], `English words shown: ${where}`);

    await page.getByTestId('timeline-section').waitFor();
    await page.getByTestId('badges-section').locator('[data-earned]').first().waitFor();
    await page.locator('[data-testid="event-card"]').first().waitFor();
    await check('dashboard');
    await screenshot(page, 'ui-french-dashboard.png', { tall: true });
    await page.getByTestId('edit-mode-toggle').click();
    await page.getByTestId('widget-palette').waitFor();
    await check('dashboard in edit mode');
    await page.getByTestId('edit-mode-toggle').click();

    // Each view comes with a transition on the page's clock.
    await page.getByTestId('library-nav-button').click();
    await page.clock.runFor(1000);
    await page.getByTestId('library-card').first().waitFor();
    await page.locator('[data-testid="library-card"][data-game-uid="tide"]').click();
    await page.getByTestId('library-details-panel').waitFor();
    await check('library');
    // The install dialog: the sizes and the built-in location (whose stored name is English).
    await page.locator('[data-testid="library-card"][data-game-uid="moss"]').getByTestId('library-install-button').click();
    await page.getByTestId('install-modal').waitFor();
    await page.getByTestId('available-space').filter({ hasText: 'Go' }).waitFor();
    await check('install dialog');
    await page.getByTestId('cancel-button').click();

    await page.locator('[data-testid="game-item"][data-uid="tide"]').click();
    await page.clock.runFor(1000);
    await page.getByTestId('game-view-content').waitFor();
    await page.getByTestId('game-tab-accounts').click();
    await page.getByTestId('accounts-grid').waitFor();
    await page.getByTestId('running-instance').first().waitFor();
    await check('game page');
    await page.getByTestId('account-options').first().click();
    await page.getByTestId('context-menu-submenu-trigger').hover();
    await page.getByTestId('context-menu-submenu').waitFor();
    await check('account menu');
    await page.keyboard.press('Escape');

    // The usual toasts: a finished and a failed download, a verification, a batch launch, an
    // uninstall.
    await page.evaluate(() => {
      const core = window.__KESTRO_FAKE__;
      core.emit('download-complete', { gameUid: 'tide', installPath: '/games/Tide Runner', success: true });
      core.emit('download-complete', {
        gameUid: 'moss',
        installPath: '/games/Moss Hollow',
        success: false,
        error: 'HTTP error: Invalid response: Status: 500 Internal Server Error',
        errorCode: 'DOWNLOAD_HTTP_STATUS',
        httpStatus: 500,
      });
    });
    await page.getByTestId('verify-button').click();
    await page.getByTestId('dropdown-menu').getByRole('menuitem').first().click();
    await page.getByTestId('k-toast').nth(2).waitFor();
    await check('toasts');
    await screenshot(page, 'ui-french-game-page.png');

    await page.locator('[data-testid="game-item"][data-uid="ember"]').click();
    await page.clock.runFor(1000);
    await page.locator('[data-testid="game-view-content"][data-game="ember"]').waitFor();
    await check('game page while downloading');

    await page.getByTestId('downloads-nav-button').click();
    await page.clock.runFor(1000);
    await page.getByTestId('downloads-view').waitFor();
    await check('downloads');

    await page.getByTestId('settings-nav-button').click();
    for (const tab of ['general', 'download', 'launch', 'interface', 'notifications', 'network', 'advanced']) {
      await page.locator(`[data-testid="settings-tab"][data-tab="${tab}"]`).click();
      await page.getByTestId(`settings-panel-${tab}`).waitFor();
      await check(`settings ${tab}`);
    }
    assert.deepEqual(errors, []);
  });
});
