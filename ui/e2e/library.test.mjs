// The games library in Chromium on the fake core: filters, orders and search, the side panel and
// the game page, the install dialog and its queueing, playing from the panel, and the arrow keys.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { gameRecord } from './fixtures.mjs';
import { expectEventually, screenshot, sharedBrowser, toastShown, typeInto } from './harness.mjs';

const e2e = sharedBrowser();

const GiB = 1024 ** 3;

function catalogue() {
  const game = gameRecord;
  return [
    game('vizoz', 1, 'Vizoz', 'installed', { lastUpdated: 3000 }),
    game('river', 2, 'River', 'update-available', { lastUpdated: 5000, installedVersion: '5.0.12', latestVersion: '5.0.13' }),
    game('aduri', 2, 'Vuviz Aduri', 'not-installed', { isNew: true }),
    game('vizgo', 2, 'Vizgo', 'running', { lastUpdated: 1000 }),
    game('broken', 2, 'Broken', 'error'),
    game('waiting', 1, 'Waiting', 'paused'),
    game('odd', 2, 'Odd: "Edition"? <Deluxe> | *', 'not-installed'),
    game('pulling', 2, 'Pulling', 'updating'),
  ];
}

// The fake core of every library page: English texts, the install folder, play statistics and
// one known download size.
function baseScript(core) {
  core.settings.language = 'en';
  core.settings.installPath = '/games';
  core.settings.installLocations = [{ id: 'default', name: 'Default', path: '/games', isDefault: true }];
  core.playStats = { vizgo: { totalSecs: 7200, lastPlayedAt: 900 }, river: { totalSecs: 60, lastPlayedAt: 1000 } };
  core.installSizes = { aduri: 2 * 1024 ** 3 };
}

// A library page: the catalogue in the fake core (less the uids in `without`), `script(core)`
// run on the fake before the page's first call, then a visit to the library (with `freshCalls`,
// the calls the dashboard made before it are forgotten).
async function library({ script, without = [], freshCalls = false } = {}) {
  const games = JSON.stringify(catalogue().filter((g) => !without.includes(g.uid)));
  const init = {
    toString: () => `(core) => { core.games = ${games}; (${baseScript})(core); ${script ? `(${script})(core);` : ''} }`,
  };
  const { page, errors } = await e2e.open('/?fake=1', init);
  await page.getByTestId('splash-screen').waitFor({ state: 'detached' });
  if (freshCalls) await page.evaluate(() => window.__KESTRO_FAKE__.clearCalls());
  await page.getByTestId('library-nav-button').click();
  await page.getByTestId('view-library').waitFor();
  await page.getByTestId('library-card').first().waitFor();
  return { page, errors };
}

const cardUids = (page) => page.getByTestId('library-card').evaluateAll((els) => els.map((e) => e.dataset.gameUid));
const fake = (page, fn, arg) => page.evaluate(fn, arg);
const stored = (page) => fake(page, () => window.__KESTRO_FAKE__.settings);
// The stored install folder, and the `fields` of each install location.
const storedLocations = async (page, fields) => {
  const settings = await stored(page);
  return [settings.installPath, settings.installLocations.map((l) => fields.map((f) => l[f]))];
};
// Waits until `read` (a function run in the page) gives `expected` from the stored settings.
const waitStored = (page, read, expected) => expectEventually(() => page.evaluate(read), expected, `the stored ${read.toString().replace(/^.*settings\./, '')}`);

describe('finding a game', () => {
  test('filter, order and search tables give the expected lists, and every choice is stored', async () => {
    const { page, errors } = await library();
    // A new settings file orders by name, ascending.
    await expectEventually(() => cardUids(page), ['broken', 'odd', 'pulling', 'river', 'vizgo', 'vizoz', 'aduri', 'waiting']);
    await screenshot(page, 'ui-library-grid.png');

    const chips = [
      [['installed', 'paused'], ['river', 'vizgo', 'vizoz', 'waiting']],
      [['downloading'], ['pulling']],
      [['not-installed'], ['odd', 'aduri']],
    ];
    for (const [filters, expected] of chips) {
      for (const f of filters) await page.getByTestId(`library-status-filter-${f}`).click();
      await expectEventually(() => cardUids(page), expected, `filters ${filters}`);
      for (const f of filters) await page.getByTestId(`library-status-filter-${f}`).click();
    }
    await expectEventually(() => page.getByTestId('library-filter-count').allTextContents(), ['3', '2', '1', '1']);

    await page.getByTestId('library-filter-retro').click();
    await expectEventually(() => cardUids(page), ['vizoz', 'waiting']);
    await waitStored(page, () => window.__KESTRO_FAKE__.settings.uiPreferences.library.categoryFilter, 'retro');
    await page.getByTestId('library-filter-all').click();

    const orders = [
      ['library.sort.lastPlayed', 'Last played', ['river', 'vizgo']],
      ['library.sort.mostPlayed', 'Most played', ['vizgo', 'river']],
      ['library.sort.lastUpdated', 'Last updated', ['river', 'vizoz', 'vizgo']],
    ];
    await page.evaluate(() => window.__KESTRO_FAKE__.clearCalls());
    for (const [, label, head] of orders) {
      await page.getByTestId('library-sort-select').getByRole('button').first().click();
      await page.getByRole('menuitem', { name: label }).click();
      await expectEventually(async () => (await cardUids(page)).slice(0, head.length), head, label);
      await expectEventually(() => page.getByTestId('library-sort-direction').isDisabled(), true);
    }
    await waitStored(page, () => window.__KESTRO_FAKE__.settings.libraryPreferences.sortBy, 'lastUpdated');
    await expectEventually(async () => (await stored(page)).libraryPreferences.sortAscending, false);

    await page.getByTestId('library-sort-select').getByRole('button').first().click();
    await page.getByRole('menuitem', { name: 'Name' }).click();
    // The order by name keeps the descending direction the other orders left.
    await expectEventually(async () => (await cardUids(page)).slice(0, 3), ['waiting', 'aduri', 'vizoz']);
    await page.getByTestId('library-sort-direction').click();
    await expectEventually(async () => (await cardUids(page)).slice(0, 3), ['broken', 'odd', 'pulling']);

    const search = page.getByTestId('library-search');
    await typeInto(search, 'viz');
    await expectEventually(() => page.getByTestId('library-search-suggestion').allTextContents(), ['Vizoz', 'Vuviz Aduri', 'Vizgo']);
    await expectEventually(() => cardUids(page), ['vizgo', 'vizoz', 'aduri']);
    await search.press('Enter');
    await waitStored(page, () => window.__KESTRO_FAKE__.settings.uiPreferences.library.searchQuery, 'viz');
    await expectEventually(async () => (await stored(page)).uiPreferences.library.recentSearches, ['viz']);
    await typeInto(search, '');
    await expectEventually(() => page.getByTestId('library-search-recent').allTextContents(), ['viz']);
    await typeInto(search, 'nothing like it');
    await page.getByTestId('empty-library-state').waitFor();
    await expectEventually(() => page.getByTestId('empty-title').textContent(), 'No results');
    await page.getByTestId('clear-filters-btn').click();
    await expectEventually(async () => (await cardUids(page)).length, 8);

    await page.getByTestId('library-view-mode-list').click();
    await page.locator('[data-view-mode="list"]').first().waitFor();
    await waitStored(page, () => window.__KESTRO_FAKE__.settings.libraryPreferences.viewMode, 'list');
    await expectEventually(() => page.getByTestId('library-playtime').allTextContents(), ['1m', '2h']);
    await screenshot(page, 'ui-library-list.png');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a large catalogue asks play statistics for the cards in view, and for every game once the order is by play', async () => {
    const { page, errors } = await library({
      freshCalls: true,
      script: (core) => {
        const first = core.games[0];
        core.games = Array.from({ length: 300 }, (_, i) => ({ ...first, uid: `g${String(i).padStart(3, '0')}`, name: `G ${String(i).padStart(3, '0')}` }));
        core.playStats = { g000: { totalSecs: 3600 }, g150: { totalSecs: 60, lastPlayedAt: 4000 }, g299: { totalSecs: 7200, lastPlayedAt: 5000 } };
      },
    });
    const asked = () => page.evaluate(() => window.__KESTRO_FAKE__.callsOf('get_play_stats_for_game').map((c) => c.gameUid));
    // The first card's figure arrives with the first screen's answers.
    await page.locator('[data-game-uid="g000"] [data-testid="library-playtime"]').filter({ hasText: '1h' }).waitFor();
    await expectEventually(
      asked,
      (inView) => {
        assert.ok(inView.includes('g000'));
        assert.ok(inView.length < 100, `asked ${inView.length} games for the first screen`);
        assert.equal(new Set(inView).size, inView.length, 'no game asked twice');
        assert.ok(!inView.includes('g299'));
      },
      'the games asked for the first screen',
    );

    await page.getByTestId('library-sort-select').getByRole('button').first().click();
    await page.getByRole('menuitem', { name: 'Last played' }).click();
    await expectEventually(() => page.evaluate(() => document.querySelector('[data-testid="library-card"]')?.dataset.gameUid), 'g299');
    await expectEventually(async () => (await cardUids(page)).slice(0, 2), ['g299', 'g150']);
    await expectEventually(
      asked,
      (all) => {
        assert.equal(new Set(all).size, 300);
        assert.equal(all.length, 300, 'the games of the first screen are not asked again');
      },
      'the games asked once the order is by play',
    );
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a click opens the panel, a double click the game page; arrow keys move through the grid', async () => {
    const { page, errors } = await library();
    const card = (uid) => page.locator(`[data-testid="library-card"][data-game-uid="${uid}"]`);
    await card('river').click();
    const panel = page.getByTestId('library-details-panel');
    await panel.waitFor();
    await expectEventually(() => page.getByTestId('details-panel-name').textContent(), 'River');
    await expectEventually(async () => (await page.getByTestId('details-panel-version').textContent()).replace(/\s/g, ''), 'Versionv12→v13');
    await waitStored(page, () => window.__KESTRO_FAKE__.settings.uiPreferences.library.selectedPanelGameUid, 'river');
    await page.getByTestId('details-panel-close').click();
    await panel.waitFor({ state: 'detached' });

    // The grid's columns, read from the cards' places once they follow the width the closed panel
    // left to the grid.
    const { placed: columns } = await expectEventually(
      () =>
        page.evaluate(() => {
          const grid = document.querySelector('[data-testid="virtual-grid-container"]');
          const cells = [...document.querySelectorAll('[data-testid="virtual-grid-spacer"] > div')];
          return { placed: new Set(cells.map((e) => e.style.left)).size, fit: Math.min(cells.length, Math.floor((grid.clientWidth + 16) / 336)) };
        }),
      ({ placed, fit }) => placed === fit && placed >= 2,
      'the columns the cards are placed in, as many as the grid fits, and at least two',
    );
    const focused = () => page.evaluate(() => document.activeElement?.dataset?.gameUid ?? null);
    const order = await cardUids(page);
    await card(order[0]).focus();
    const keys = [
      ['ArrowRight', 1],
      ['ArrowLeft', 0],
      ['ArrowLeft', 0],
      ['ArrowDown', Math.min(columns, 7) === columns ? columns : 0],
      ['ArrowUp', 0],
      ['End', 7],
      ['ArrowDown', 7],
      ['Home', 0],
    ];
    for (const [key, index] of keys) {
      await page.keyboard.press(key);
      await expectEventually(() => focused(), order[index], `${key} -> ${index} in ${columns} columns`);
    }
    await expectEventually(() => page.locator('[data-testid="library-card"][tabindex="0"]').count(), 1);
    await page.keyboard.press('Enter');
    await panel.waitFor();

    await card('vizoz').dblclick();
    await page.getByTestId('view-game').waitFor();
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('installing', () => {
  test('the dialog shows the cleaned folder, refuses a short drive and queues behind a running transfer', async () => {
    const { page, errors } = await library();
    const card = (uid) => page.locator(`[data-testid="library-card"][data-game-uid="${uid}"]`);

    // Unknown size: 5 GiB assumed; 4 GiB free is short. While the size is being asked (a slow
    // content server), the free space is shown beside "Calculating..." and nothing is short yet.
    await fake(page, (free) => (window.__KESTRO_FAKE__.freeSpace = free), 4 * GiB);
    await fake(page, () => window.__KESTRO_FAKE__.hold('get_install_size'));
    await card('odd').getByTestId('library-install-button').click();
    await page.getByTestId('install-modal').waitFor();
    await expectEventually(() => page.getByTestId('install-path').textContent(), '/games/Odd Edition Deluxe');
    await page.getByTestId('available-space').filter({ hasText: '4.0 GB' }).waitFor();
    await expectEventually(async () => (await page.getByTestId('required-space').textContent()).trim(), 'Calculating...');
    await expectEventually(() => page.getByTestId('space-warning').count(), 0);
    await expectEventually(() => page.getByTestId('confirm-button').isDisabled(), false);
    await screenshot(page, 'ui-library-install-calculating.png');
    await fake(page, () => window.__KESTRO_FAKE__.release('get_install_size'));
    await page.getByTestId('required-space').filter({ hasText: '5.0 GB' }).waitFor();
    await page.getByTestId('available-space').filter({ hasText: '4.0 GB' }).waitFor();
    await page.getByTestId('space-warning').waitFor();
    await expectEventually(() => page.getByTestId('confirm-button').isDisabled(), true);
    await expectEventually(() => page.getByTestId('library-details-panel').count(), 0, 'the install press did not open the card');
    await screenshot(page, 'ui-library-install-dialog.png');
    // A press inside the box keeps the dialog; the overlay closes it.
    await page.getByTestId('install-path').click();
    await expectEventually(() => page.getByTestId('install-modal').count(), 1);
    await page.getByTestId('install-modal').click({ position: { x: 5, y: 5 } });
    await page.getByTestId('install-modal').waitFor({ state: 'detached' });

    // Another game is updating ("Pulling"): the install waits in the queue, paused.
    await fake(page, (free) => (window.__KESTRO_FAKE__.freeSpace = free), 100 * GiB);
    await fake(page, () => window.__KESTRO_FAKE__.clearCalls());
    await card('aduri').getByTestId('library-install-button').click();
    await page.getByTestId('required-space').filter({ hasText: '2.0 GB' }).waitFor();
    await page.getByTestId('confirm-button').click();
    await page.getByTestId('install-modal').waitFor({ state: 'detached' });
    await card('aduri').getByTestId('library-status-badge').filter({ hasText: 'Paused' }).waitFor();
    await toastShown(page, 'Vuviz Aduri added to the download queue.');
    await expectEventually(() => fake(page, () => window.__KESTRO_FAKE__.callsOf('download_game')), []);
    await waitStored(page, () => window.__KESTRO_FAKE__.settings.uiPreferences.downloads.queueOrder.includes('aduri'), true);
    assert.deepEqual(errors, []);
    await page.close();
  });

  // The core could not measure a folder's free space (its statvfs failed): the dialog says so and
  // never that the drive is full; the install waits, as the download itself would refuse to start
  // without a measure. A folder measured again is installed into.
  test('free space that could not be measured is said so, not shown as a full drive', async () => {
    const { page, errors } = await library({
      without: ['pulling'],
      script: (core) => {
        core.settings.language = 'fr';
        core.settings.installLocations.push({ id: 'b', name: 'Second', path: '/mnt/b', isDefault: false });
        core.fail('get_disk_space', 'Failed to get disk space for /games');
      },
    });
    await page.locator('[data-game-uid="aduri"]').getByTestId('library-install-button').click();
    const unmeasured = page.getByTestId('space-unmeasured');
    await unmeasured.waitFor();
    await expectEventually(async () => (await page.getByTestId('available-space').textContent()).trim(), 'Inconnu');
    await expectEventually(async () => (await unmeasured.innerText()).replace(/\s+/g, ' '), "L'espace libre n'a pas pu être mesuré L'espace libre de /games n'a pas pu être mesuré : choisissez un autre emplacement, ou réessayez quand le disque sera accessible.");
    await expectEventually(() => page.getByTestId('space-warning').count(), 0);
    await expectEventually(() => page.getByTestId('confirm-button').isDisabled(), true);
    await expectEventually(() => page.getByTestId('install-modal').innerText(), (text) => assert.doesNotMatch(text, /0 o|insuffisant|Libérez/));
    await screenshot(page, 'ui-library-install-unmeasured.png');

    // Another location, whose space the core measures: the dialog shows it, and the install goes.
    await fake(page, () => window.__KESTRO_FAKE__.restore('get_disk_space'));
    await page.getByTestId('location-selector').getByRole('button').first().click();
    await page.getByRole('menuitem', { name: 'Second' }).click();
    await page.getByTestId('available-space').filter({ hasText: '500,0 Go' }).waitFor();
    await expectEventually(() => unmeasured.count(), 0);
    await page.getByTestId('confirm-button').click();
    await expectEventually(() => page.evaluate(() => window.__KESTRO_FAKE__.callsOf('download_game').length), 1);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('with nothing else running, confirming starts the download into the chosen folder', async () => {
    const { page, errors } = await library({
      without: ['pulling'],
      script: (core) => core.settings.installLocations.push({ id: 'b', name: 'Second', path: '/mnt/b', isDefault: false }),
    });
    await page.locator('[data-game-uid="aduri"]').getByTestId('library-install-button').click();
    await page.getByTestId('location-selector').getByRole('button').first().click();
    await page.getByRole('menuitem', { name: 'Second' }).click();
    await page.getByTestId('install-path').filter({ hasText: '/mnt/b/Vuviz Aduri' }).waitFor();
    await page.getByTestId('confirm-button').click();
    await expectEventually(() => page.evaluate(() => window.__KESTRO_FAKE__.callsOf('download_game').length), 1);
    await expectEventually(() => fake(page, () => window.__KESTRO_FAKE__.callsOf('download_game')), [
      { gameUid: 'aduri', installPath: '/mnt/b/Vuviz Aduri' },
    ]);
    await expectEventually(() => storedLocations(page, ['id', 'path', 'isDefault']), [
      '/mnt/b',
      [
        ['default', '/games', false],
        ['b', '/mnt/b', true],
      ],
    ]);
    await page.locator('[data-game-uid="aduri"]').getByTestId('library-download-progress').waitFor();
    assert.deepEqual(errors, []);
    await page.close();
  });

  // The core judges a folder browsed to before anything is saved. One that can never hold games
  // (the home folder, a system folder) is refused in the dialog with its reason in the page's
  // language; another becomes a location of its own, so the folder of the default location, where
  // games may be installed already, stays one.
  test('a folder browsed to is put to the core: refused with its reason, else added beside the others', async () => {
    const { page, errors } = await library({
      without: ['pulling'],
      script: (core) => {
        core.settings.language = 'fr';
        core.pickedFolder = '/home/player';
      },
    });
    const dialog = page.getByTestId('install-modal');
    const settingsBefore = await stored(page);
    await fake(page, () => window.__KESTRO_FAKE__.clearCalls());
    await page.locator('[data-game-uid="aduri"]').getByTestId('library-install-button').click();
    await page.getByTestId('install-path').filter({ hasText: '/games/Vuviz Aduri' }).waitFor();
    for (const [folder, reason] of [
      ['/home/player', 'Le chemin ne doit ni être ni contenir le dossier personnel'],
      ['/proc', 'Le chemin ne doit ni être ni contenir un dossier système'],
    ]) {
      await fake(page, (picked) => (window.__KESTRO_FAKE__.pickedFolder = picked), folder);
      await page.getByTestId('browse-button').click();
      await page.getByTestId('location-refused-reason').filter({ hasText: reason }).waitFor();
      await expectEventually(async () => (await page.getByTestId('location-refused-folder').textContent()).trim(), folder);
      // The choice stays what it was, with its room: no "not enough space" for the refused folder.
      await expectEventually(() => page.getByTestId('install-path').textContent(), '/games/Vuviz Aduri');
      await expectEventually(() => page.getByTestId('space-warning').count(), 0);
      await expectEventually(async () => (await page.getByTestId('available-space').textContent()).trim(), '500,0 Go');
    }
    await screenshot(page, 'ui-library-install-refused.png');
    await expectEventually(() => stored(page), settingsBefore);
    for (const command of ['update_settings', 'add_install_location', 'set_default_install_location']) {
      await expectEventually(() => fake(page, (c) => window.__KESTRO_FAKE__.callsOf(c), command), [], command);
    }

    // A folder the core accepts: the refusal goes, the folder is chosen beside the default location.
    await fake(page, () => (window.__KESTRO_FAKE__.pickedFolder = '/home/player/Jeux'));
    await page.getByTestId('browse-button').click();
    await page.getByTestId('install-path').filter({ hasText: '/home/player/Jeux/Vuviz Aduri' }).waitFor();
    await expectEventually(() => page.getByTestId('location-refused').count(), 0);
    await expectEventually(async () => (await page.getByTestId('location-selected').textContent()).trim(), 'Jeux');
    await page.getByTestId('location-selector').getByRole('button').first().click();
    await page.getByRole('menuitem', { name: 'Emplacement par défaut' }).waitFor();
    await page.keyboard.press('Escape');
    await dialog.getByTestId('confirm-button').click();
    await expectEventually(() => page.evaluate(() => window.__KESTRO_FAKE__.callsOf('download_game').length), 1);
    await expectEventually(() => fake(page, () => window.__KESTRO_FAKE__.callsOf('download_game')), [
      { gameUid: 'aduri', installPath: '/home/player/Jeux/Vuviz Aduri' },
    ]);
    await expectEventually(() => storedLocations(page, ['name', 'path', 'isDefault']), [
      '/home/player/Jeux',
      [
        ['Default', '/games', false],
        ['Jeux', '/home/player/Jeux', true],
      ],
    ]);
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('playing from the panel', () => {
  test('an update required stops the launch; an RPC handshake failure opens the failure panel; another failure is a toast', async () => {
    const { page, errors } = await library({
      script: (core) => (core.games.find((g) => g.uid === 'vizgo').status = 'installed'),
    });
    await fake(page, () => window.__KESTRO_FAKE__.clearCalls());
    // "Vizoz" is installed, but the core knows of a newer version.
    await fake(page, () => {
      const core = window.__KESTRO_FAKE__;
      const vizoz = core.games.find((g) => g.uid === 'vizoz');
      Object.assign(vizoz, { installedVersion: '5.0.1', latestVersion: '5.0.2' });
    });
    await page.locator('[data-testid="library-card"][data-game-uid="vizoz"]').click();
    await page.getByTestId('details-panel-play').click();
    await toastShown(page, 'Update required: Vizoz must be updated before launching.');
    await expectEventually(() => fake(page, () => window.__KESTRO_FAKE__.callsOf('launch_game')), []);
    await page.getByTestId('details-panel-update').waitFor();

    await fake(page, () => {
      const core = window.__KESTRO_FAKE__;
      core.fail('launch_game', JSON.stringify({ code: 'RPC_HANDSHAKE_TIMEOUT', message: 'The game did not answer', tip: 'Restart it', suggestedAction: null }));
    });
    await page.locator('[data-testid="library-card"][data-game-uid="vizgo"]').click();
    await page.getByTestId('details-panel-play').click();
    await page.getByTestId('rpc-failure-panel').waitFor();
    // The message keeps the core's words; the tip is the code's own text.
    await expectEventually(() => page.getByTestId('rpc-failure-panel').textContent(), /The game did not answer.*The game did not complete its local RPC handshake\..*RPC_HANDSHAKE_TIMEOUT/);
    await toastShown(page, 'The game did not answer');

    // Choosing another game clears the failure panel.
    await page.locator('[data-testid="library-card"][data-game-uid="broken"]').click();
    await page.getByTestId('rpc-failure-panel').waitFor({ state: 'detached' });

    await fake(page, () => window.__KESTRO_FAKE__.fail('launch_game', 'Game executable not found'));
    await page.locator('[data-testid="library-card"][data-game-uid="vizgo"]').click();
    await page.getByTestId('details-panel-play').click();
    await toastShown(page, 'Game executable not found');
    await expectEventually(() => page.getByTestId('rpc-failure-panel').count(), 0);

    // A game with no account yet: the player is sent to its accounts tab.
    await fake(page, () =>
      window.__KESTRO_FAKE__.fail('launch_game', JSON.stringify({ code: 'NO_ACCOUNTS', message: 'No accounts available', tip: 'None', suggestedAction: null })),
    );
    await page.getByTestId('details-panel-play').click();
    await page.locator('[data-testid="game-view-content"][data-game="vizgo"]').waitFor();
    await expectEventually(() => page.getByTestId('game-tab-accounts').getAttribute('aria-selected'), 'true');
    await toastShown(page, 'The Accounts tab is open: sign in or sync the accounts of Vizgo');
    assert.deepEqual(errors.filter((e) => !e.startsWith('Failed to launch game:')), []);
    await page.close();
  });
});
