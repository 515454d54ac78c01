// The launcher's frame in Chromium on the fake core: the splash over the loading game list, the
// sidebar's games, the error screen and its retry, download progress and the page's queue, the
// settings shortcut, the title bar's window controls and the stored sidebar state.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { expectEventually, newPage, screenshot, sharedBrowser } from './harness.mjs';

const e2e = sharedBrowser();

function catalogue() {
  const game = (uid, gameId, name, order, extra = {}) => ({
    uid,
    gameId,
    name,
    order,
    version: '1.0',
    accentColor: '#D4AF37',
    isNew: false,
    status: 'installed',
    news: [],
    settings: { installPath: `/games/${uid}`, platform: 'x64', language: 'fr', autoUpdate: true, autoConnectType: 1 },
    preRelease: false,
    assetsReady: true,
    servers: {},
    ...extra,
  });
  return [
    game('river', 2, 'River', 2),
    game('vizoz', 1, 'Vizoz', 1),
    game('aduri', 2, 'Vuviz Aduri', 1, { status: 'not-installed', isNew: true }),
  ];
}

// The frame: a page on the fake core.
const frame = (script, options) => e2e.open('/?fake=1', script, options);

async function settingsLoaded(page) {
  await expectEventually(
    () => page.evaluate(() => [window.__KESTRO_FAKE__?.callsOf('get_settings').length, window.__KESTRO_FAKE__?.listenerCount('games-error')]),
    [1, 1],
    'the settings asked for and the load errors listened to',
  );
}

const fake = (page, fn, arg) => page.evaluate(fn, arg);

describe('start-up', () => {
  test('an empty first list, then games-loaded: the splash holds 1200 ms and the sidebar groups the games', async () => {
    const { page, errors } = await frame((core) => core.hold('get_games'), { clock: true });
    await settingsLoaded(page);
    await expectEventually(() => page.evaluate(() => window.__KESTRO_FAKE__.callsOf('get_games').length), 1);
    await fake(page, () => window.__KESTRO_FAKE__.release('get_games'));
    await fake(page, (games) => {
      window.__KESTRO_FAKE__.games = games;
      window.__KESTRO_FAKE__.emit('games-loaded', games);
    }, catalogue());

    // The clock has not moved since the splash came: it stays its 1200 ms, then fades 300 ms.
    await page.clock.runFor(1199);
    await expectEventually(() => page.getByTestId('splash-screen').count(), 1);
    await page.clock.runFor(1 + 299);
    await expectEventually(() => page.getByTestId('splash-screen').count(), 1);
    await page.clock.runFor(1);
    await page.getByTestId('splash-screen').waitFor({ state: 'detached' });

    await expectEventually(async () => (await page.getByTestId('game-group-label').allTextContents()).map((l) => l.trim()), ['Rétro', '2.0']);
    const items = page.getByTestId('game-item');
    await expectEventually(() => items.evaluateAll((els) => els.map((e) => e.getAttribute('data-uid'))), ['vizoz', 'river', 'aduri']);
    await expectEventually(() => page.getByTestId('new-game-badge').count(), 1);
    await expectEventually(() => page.getByTestId('view-dashboard').count(), 1);
    await screenshot(page, 'ui-frame.png');

    await items.nth(1).click();
    // The page's transition runs on the clock too.
    await page.clock.runFor(1000);
    await page.getByTestId('view-game').waitFor();
    await expectEventually(() => items.nth(1).getAttribute('aria-selected'), 'true');
    await page.getByTestId('sidebar-tooltip').waitFor();
    await expectEventually(async () => (await page.getByTestId('sidebar-tooltip').textContent()).trim(), 'River');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a failed load shows the error screen after the splash; a double click on retry sends one request', async () => {
    const { page } = await frame((core) => core.fail('get_games', 'boom'));
    const screen = page.getByTestId('app-error-screen');
    await screen.waitFor();
    await page.getByTestId('splash-screen').waitFor({ state: 'detached' });
    await expectEventually(() => page.getByTestId('app-error-details').textContent(), /^Source: get_games Time: \S+ Details: boom$/);
    await expectEventually(() => page.getByTestId('app-error-title').textContent(), 'Bibliothèque indisponible');
    // The title bar and sidebar stay usable.
    await expectEventually(() => page.getByTestId('collapse-toggle').isEnabled(), true);
    await screenshot(page, 'ui-frame-error.png');

    await fake(page, (games) => {
      window.__KESTRO_FAKE__.hold('get_games');
      window.__KESTRO_FAKE__.answer('get_games', games);
    }, catalogue());
    await page.getByTestId('app-error-retry').dblclick();
    await expectEventually(() => page.evaluate(() => window.__KESTRO_FAKE__.callsOf('get_games').length), (value) => value >= 2);
    // No third: a short look, as a request that must not come cannot be late.
    await page.waitForTimeout(200);
    await expectEventually(() => fake(page, () => window.__KESTRO_FAKE__.callsOf('get_games').length), 2);
    await fake(page, () => window.__KESTRO_FAKE__.release('get_games'));
    await screen.waitFor({ state: 'detached' });
    await page.getByTestId('view-dashboard').waitFor();
    await expectEventually(() => page.getByTestId('game-item').count(), 3);
    await page.close();
  });
});

describe('a start-up that never strands the user', () => {
  test('offline at first start: the error the core kept shows with its retry, and a later list replaces it', async () => {
    const { page, pageErrors } = await frame((core) => {
      // The core's first load failed, and its event went out before the page listened.
      core.loadError = 'Offline mode enabled but no cached vaziza data available';
    });
    await page.getByTestId('app-error-screen').waitFor();
    await page.getByTestId('splash-screen').waitFor({ state: 'detached' });
    await expectEventually(() => page.getByTestId('app-error-details').textContent(), /Details: Offline mode enabled/);
    await expectEventually(() => page.getByTestId('app-error-retry').isEnabled(), true);
    await screenshot(page, 'ui-frame-offline.png');

    await fake(page, (games) => window.__KESTRO_FAKE__.storeList(games, 'games-updated'), catalogue());
    await page.getByTestId('app-error-screen').waitFor({ state: 'detached' });
    await page.getByTestId('game-item').nth(2).waitFor();
    await expectEventually(() => page.getByTestId('game-item').count(), 3);
    assert.deepEqual(pageErrors, []);
    await page.close();
  });

  test('a game whose assets are missing: the splash ends with the list and the game shows its letter', async () => {
    const { page, pageErrors } = await frame((core) => {
      core.games = [
        { uid: 'a', gameId: 2, name: 'Aster', status: 'not-installed', assetsReady: false },
        { uid: 'b', gameId: 2, name: 'Birch', status: 'not-installed', assetsReady: true },
      ];
    });
    await page.getByTestId('splash-screen').waitFor({ state: 'detached' });
    await expectEventually(() => page.getByTestId('game-fallback-letter').allTextContents(), ['A', 'B']);
    await screenshot(page, 'ui-frame-missing-assets.png');
    assert.deepEqual(pageErrors, []);
    await page.close();
  });

  test('each refused start-up step ends on the error screen, without an unhandled rejection', async () => {
    for (const [command, source] of [
      ['plugin:event|listen', 'listen'],
      ['get_games', 'get_games'],
    ]) {
      const { page, pageErrors } = await frame(
        new Function('core', `core.fail(${JSON.stringify(command)}, 'refused');`),
      );
      await page.getByTestId('app-error-screen').waitFor();
      await expectEventually(() => page.getByTestId('app-error-details').textContent(), new RegExp(`^Source: ${source} `));
      assert.deepEqual(pageErrors, [], command);
      await page.close();
    }
  });

  test('a pre-release check that never answers holds back neither the list nor the splash', async () => {
    const { page } = await frame((core) => {
      core.hold('get_pre_release_access');
      core.games = [{ uid: 'a', gameId: 2, name: 'Aster', status: 'installed', assetsReady: true }];
    });
    await page.getByTestId('splash-screen').waitFor({ state: 'detached' });
    // The list is drawn in the frame after the splash goes.
    await page.getByTestId('game-item').first().waitFor();
    await expectEventually(() => page.getByTestId('game-item').count(), 1);
    await page.close();
  });

  test('the system preference for reduced motion stops the animations, as the setting does', async () => {
    const page = await newPage(e2e.browser.context);
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await page.addInitScript(`window.__KESTRO_FAKE_SCRIPT__ = (core) => core.hold('get_games');`);
    await page.goto(`${e2e.server.url}/?fake=1`);
    const dot = page.getByTestId('loading-dot').first();
    await dot.waitFor();
    await expectEventually(() => dot.evaluate((el) => getComputedStyle(el).animationDuration), '1e-06s');
    // The page speaks French before its settings arrive, and says so.
    await expectEventually(() => page.evaluate(() => document.documentElement.lang), 'fr');
    await page.close();
  });
});

describe('transfers', () => {
  test('progress moves the strip; at 100 % the strip goes and the next queued game starts', async () => {
    const { page, errors } = await frame((core) => {
      core.settings.uiPreferences.downloads.queueOrder = ['aduri'];
      core.hold('get_games');
    });
    await settingsLoaded(page);
    const games = catalogue();
    games[2].status = 'paused';
    games[1].status = 'not-installed';
    await fake(page, (list) => {
      window.__KESTRO_FAKE__.games = list;
      window.__KESTRO_FAKE__.release('get_games');
    }, games);
    await page.getByTestId('splash-screen').waitFor({ state: 'detached' });

    await fake(page, () =>
      window.__KESTRO_FAKE__.emit('download-progress', {
        gameUid: 'vizoz',
        progress: { progress: 37.4, speed: 1000, downloaded: 374, total: 1000, eta: 1 },
      }),
    );
    const vizoz = page.locator('[data-testid="game-item"][data-uid="vizoz"]');
    const strip = vizoz.getByTestId('sidebar-download-progress');
    await strip.waitFor();
    // The bar grows to its width through a transition.
    await expectEventually(
      async () => ((await vizoz.getByTestId('sidebar-download-progress-bar').boundingBox()).width / (await strip.boundingBox()).width) * 100,
      (shown) => Math.abs(shown - 37.4) < 1.5,
      'the share of the strip filled, in %',
    );
    await expectEventually(() => vizoz.getAttribute('data-status'), 'downloading');

    await fake(page, () =>
      window.__KESTRO_FAKE__.emit('download-progress', {
        gameUid: 'vizoz',
        progress: { progress: 100, speed: 0, downloaded: 1000, total: 1000, eta: 0 },
      }),
    );
    await strip.waitFor({ state: 'detached' });
    await expectEventually(() => vizoz.getAttribute('data-status'), 'installed');
    await expectEventually(() => page.evaluate(() => window.__KESTRO_FAKE__.callsOf('download_game').length), 1);
    await expectEventually(() => fake(page, () => window.__KESTRO_FAKE__.callsOf('download_game')), [
      { gameUid: 'aduri', installPath: '/games/aduri' },
    ]);
    await page.locator('[data-testid="game-item"][data-uid="aduri"][data-status="downloading"]').waitFor();
    await expectEventually(() => page.evaluate(() => window.__KESTRO_FAKE__.settings.uiPreferences.downloads.queueOrder.length), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('keyboard, window and sidebar', () => {
  test('Ctrl+"," opens the settings dialog, but not from an input; Meta+"," does too', async () => {
    const { page } = await frame();
    await settingsLoaded(page);
    await page.getByTestId('splash-screen').waitFor({ state: 'detached' });
    await page.evaluate(() => {
      const input = document.createElement('input');
      input.id = 'typing';
      document.body.append(input);
    });
    await page.focus('#typing');
    await page.keyboard.press('Control+Comma');
    // A short look: a dialog that must not open cannot be late.
    await page.waitForTimeout(300);
    await expectEventually(() => page.getByTestId('settings-modal').count(), 0);

    await page.locator('body').click({ position: { x: 900, y: 500 } });
    await page.keyboard.press('Control+Comma');
    await page.getByTestId('settings-modal').waitFor();
    await page.getByTestId('settings-close-icon').click();
    await page.getByTestId('settings-modal').waitFor({ state: 'detached' });
    await page.keyboard.press('Meta+Comma');
    await page.getByTestId('settings-modal').waitFor();
    await page.close();
  });

  test('maximize twice asks the window each time: maximize, then unmaximize', async () => {
    const { page } = await frame();
    await page.getByTestId('splash-screen').waitFor({ state: 'detached' });
    await fake(page, () => window.__KESTRO_FAKE__.clearCalls());
    const button = page.getByTestId('titlebar-maximize');
    await button.click();
    await expectEventually(() => page.evaluate(() => window.__KESTRO_FAKE__.maximized), true);
    await expectEventually(() => button.getAttribute('data-maximized'), 'true');
    await button.click();
    await expectEventually(() => page.evaluate(() => window.__KESTRO_FAKE__.maximized), false);
    const calls = () =>
      fake(page, () => window.__KESTRO_FAKE__.calls.filter((c) => c.cmd.startsWith('plugin:window|')).map((c) => [c.cmd, c.args.label]));
    await expectEventually(calls, [
      ['plugin:window|is_maximized', 'main'],
      ['plugin:window|maximize', 'main'],
      ['plugin:window|is_maximized', 'main'],
      ['plugin:window|unmaximize', 'main'],
    ]);
    await expectEventually(() => button.getAttribute('data-maximized'), 'false');
    await page.close();
  });

  test('collapsing stores isCollapsed: true and keeps the other preference members', async () => {
    const { page } = await frame((core) => {
      core.settings.uiPreferences.library.searchQuery = 'river';
      core.settings.uiPreferences.downloads.queueOrder = ['x'];
    });
    await settingsLoaded(page);
    await page.getByTestId('splash-screen').waitFor({ state: 'detached' });
    const before = await fake(page, () => structuredClone(window.__KESTRO_FAKE__.settings.uiPreferences));
    await page.getByTestId('collapse-toggle').click();
    await expectEventually(() => page.evaluate(() => window.__KESTRO_FAKE__.settings.uiPreferences.sidebar.isCollapsed), true);
    await expectEventually(
      () => fake(page, () => window.__KESTRO_FAKE__.settings.uiPreferences),
      { ...before, sidebar: { ...before.sidebar, isCollapsed: true } },
      'the stored interface preferences',
    );
    await expectEventually(() => page.locator('aside.sidebar').getAttribute('data-collapsed'), 'true');
    await page.close();
  });
});

describe('the sidebar with 1,000 games', () => {
  // Half retro, half of the standard kind, interleaved: each group is one long column.
  const many = (core) => {
    core.settings.language = 'en';
    core.games = Array.from({ length: 1000 }, (_, i) => ({
      uid: `game-${i}`,
      gameId: (i % 2) + 1,
      name: `Game ${String(i).padStart(4, '0')}`,
      order: i,
      version: '1.0',
      isNew: false,
      status: 'installed',
      downloadInfo: null,
      news: [],
      serverStatus: null,
      settings: { installPath: `/games/game-${i}` },
      releaseInfo: null,
      preRelease: false,
      assetsReady: true,
      servers: {},
      lastUpdated: i,
    }));
  };
  // The focus brings a button into view as the browser scrolls to it, which may take a few frames;
  // the list's edge may fall between two pixels.
  const inView = (page, uid) =>
    expectEventually(
      () =>
        page.locator(`[data-testid="game-item"][data-uid="${uid}"]`).evaluate((el) => {
          const list = el.closest('nav').getBoundingClientRect();
          const box = el.getBoundingClientRect();
          return { top: box.top, bottom: box.bottom, list: [list.top, list.bottom] };
        }),
      ({ top, bottom, list }) => top >= list[0] - 1 && bottom <= list[1] + 1,
      `${uid} in view in the list`,
    );

  test('has buttons only near the view; keys reach every game, in order and wrapping, and bring it into view', async () => {
    const { page, errors } = await frame(many);
    await page.getByTestId('splash-screen').waitFor({ state: 'detached' });
    const buttons = page.getByTestId('game-item');
    await buttons.first().waitFor();
    await expectEventually(() => buttons.count(), (rendered) => rendered > 5 && rendered < 40, 'the buttons rendered');
    await expectEventually(() => page.getByTestId('game-group-label').allTextContents().then((l) => l.map((t) => t.trim())), ['Retro', '2.0']);
    // The list is as tall as all its games: the scroll bar tells where the view is.
    await expectEventually(() => page.locator('nav[role="listbox"]').evaluate((nav) => nav.scrollHeight), (height) => height > 1000 * 40, 'the list as tall as all its games');

    await buttons.first().focus();
    await expectEventually(() => buttons.first().getAttribute('aria-setsize'), '1000');
    await page.keyboard.press('End');
    // The last of the list: the last game of the standard group.
    const last = page.locator('[data-testid="game-item"][data-uid="game-999"]');
    await expectEventually(() => page.evaluate(() => document.activeElement?.dataset.uid), 'game-999');
    await inView(page, 'game-999');
    await expectEventually(() => last.getAttribute('aria-posinset'), '1000');
    await page.keyboard.press('ArrowDown');
    await expectEventually(() => page.evaluate(() => document.activeElement?.dataset.uid), 'game-0');
    await inView(page, 'game-0');
    await page.keyboard.press('ArrowUp');
    await expectEventually(() => page.evaluate(() => document.activeElement?.dataset.uid), 'game-999');
    // Across the groups: the last retro game, then the first of the standard group.
    for (let i = 0; i < 500; i++) await page.keyboard.press('ArrowUp');
    await expectEventually(() => page.evaluate(() => document.activeElement?.dataset.uid), 'game-998');
    await page.keyboard.press('ArrowDown');
    await expectEventually(() => page.evaluate(() => document.activeElement?.dataset.uid), 'game-1');
    await inView(page, 'game-1');

    // Scrolled far away, the focused game keeps its button (and the focus), the only one in the Tab order.
    await page.locator('nav[role="listbox"]').evaluate((nav) => (nav.scrollTop = 0));
    await page.locator('[data-testid="game-item"][data-uid="game-0"]').waitFor({ state: 'attached' });
    await expectEventually(() => page.evaluate(() => document.activeElement?.dataset.uid), 'game-1');
    await expectEventually(() => page.locator('[data-testid="game-item"][tabindex="0"]').evaluateAll((els) => els.map((e) => e.dataset.uid)), ['game-1']);

    // Enter opens the focused game.
    await page.keyboard.press('Enter');
    await page.getByTestId('view-game').waitFor();
    await expectEventually(() => page.locator('[data-testid="game-item"][data-uid="game-1"]').getAttribute('aria-selected'), 'true');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a game chosen elsewhere gets its button, the focus and a place in view', async () => {
    const { page, errors } = await frame(many);
    await page.getByTestId('splash-screen').waitFor({ state: 'detached' });
    await page.getByTestId('library-nav-button').click();
    // The last game of the sidebar, found by its name.
    await page.getByTestId('library-search').fill('Game 0999');
    const card = page.locator('[data-testid="library-card"][data-game-uid="game-999"]');
    await card.dblclick();
    await page.getByTestId('view-game').waitFor();
    const button = page.locator('[data-testid="game-item"][data-uid="game-999"]');
    await expectEventually(() => page.evaluate(() => document.activeElement?.dataset.uid), 'game-999');
    await expectEventually(() => button.getAttribute('aria-selected'), 'true');
    await inView(page, 'game-999');
    assert.deepEqual(errors, []);
    await page.close();
  });
});
