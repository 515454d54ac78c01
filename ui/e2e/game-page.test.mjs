// The game page in Chromium on the fake core: play as one batch of the selected accounts, the
// running instances and their connection, verification, uninstall, move, and the launch failure
// panel.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { expectEventually, pastSplash, runTo, screenshot, sharedBrowser, toastShown, toastsShown } from './harness.mjs';

const e2e = sharedBrowser();

// 2024-03-01 12:00:00 UTC.
const NOW = 1709294400;

function catalogue() {
  return [
    {
      uid: 'tide',
      gameId: 1,
      name: 'Tide Runner',
      order: 1,
      version: '5.0.12',
      installedVersion: '5.0.12',
      status: 'installed',
      news: [
        { id: 'n1', title: 'Season two is here', summary: 'New islands and boats.', url: 'https://news.example/1', date: '2024-02-28', imageUrl: '' },
        { id: 'n2', title: 'Patch notes', summary: 'Fixes.', url: 'https://news.example/2', date: '2024-02-20', imageUrl: '' },
      ],
      serverStatus: null,
      settings: { installPath: '/games/Tide Runner', language: 'en' },
      releaseInfo: {
        type: 'Standard',
        version: '12',
        website: 'https://tide.example',
        graphicsOptions: { presets: [], resolutions: ['1920x1080', '2560x1440'], allowFullscreen: true, allowVsync: false },
      },
      preRelease: false,
      assetsReady: true,
      servers: {},
    },
  ];
}

function accountsOf(selected) {
  return ['a1', 'a2', 'a3'].map((id, i) => ({
    id,
    username: `player${i + 1}`,
    gameUid: 'tide',
    gameAccountId: `b${i + 1}`,
    isInUse: false,
    isSelected: selected.includes(id),
    isPinned: false,
    isShared: false,
  }));
}

// The game page of "Tide Runner", `script(core)` run on the fake before the page's first call.
async function gamePage({ script, selected = ['a1', 'a2'] } = {}) {
  const games = JSON.stringify(catalogue());
  const accounts = JSON.stringify(accountsOf(selected));
  const init = {
    toString: () =>
      `(core) => { core.settings.language = 'en'; core.settings.installPath = '/games'; core.games = ${games}; ` +
      `core.accounts.signedIn = true; core.accounts.stored = ${accounts}; ${script ? `(${script})(core);` : ''} }`,
  };
  const opened = await e2e.open('/?fake=1', init, { clock: { time: NOW * 1000 } });
  const { page } = opened;
  await pastSplash(page);
  await page.locator('[data-testid="game-item"][data-uid="tide"]').click();
  // The view changes with a transition on the page's clock.
  await page.clock.runFor(1000);
  await page.getByTestId('game-view-content').waitFor();
  return opened;
}

const fake = (page, fn, arg) => page.evaluate(fn, arg);
const calls = (page, cmd) => fake(page, (c) => window.__KESTRO_FAKE__.callsOf(c), cmd);
const emit = (page, event, payload) => fake(page, ([e, p]) => window.__KESTRO_FAKE__.emit(e, p), [event, payload]);
const toast = (page, text) => page.locator('[data-testid="k-toast"]', { hasText: text });
// The toasts the page has shown so far whose message holds `text`.
const toastsWith = async (page, text) => (await toastsShown(page)).filter((t) => t.message.includes(text));

describe('play and running instances', () => {
  test('play with two selected accounts starts one batch and follows the instances until stopped', async () => {
    const { page, errors } = await gamePage();
    await screenshot(page, 'game-page.png');
    await page.getByTestId('game-play-button').click();
    await toastShown(page, 'Batch launch completed (2 accounts).');
    await expectEventually(() => calls(page, 'batch_launch_game'), [{ gameUid: 'tide', accountIds: ['a1', 'a2'] }]);
    await expectEventually(() => calls(page, 'launch_game'), []);

    const rows = page.getByTestId('running-instance');
    await rows.nth(1).waitFor();
    await expectEventually(() => rows.evaluateAll((els) => els.map((e) => e.dataset.connection)), ['connecting', 'connecting']);

    // The first instance connects before the next poll: one toast, the row follows.
    await fake(page, () => (window.__KESTRO_FAKE__.instances[0].connectionStatus = 'connected'));
    await page.clock.runFor(5000);
    await toastShown(page, 'Instance connected (tide).');
    await expectEventually(async () => (await toastsWith(page, 'Instance connected')).length, 1);
    await page.locator('[data-testid="running-instance"][data-connection="connected"]').waitFor();
    await screenshot(page, 'game-page-running.png');

    // A stop ends the instance; the second press of a held stop sends nothing more.
    await fake(page, () => window.__KESTRO_FAKE__.hold('stop_instance'));
    const stop = rows.first().getByTestId('running-instance-stop');
    await stop.click();
    await expectEventually(() => stop.isDisabled(), true);
    await fake(page, () => window.__KESTRO_FAKE__.release('stop_instance'));
    await expectEventually(() => page.evaluate(() => document.querySelectorAll('[data-testid="running-instance"]').length), 1);
    await expectEventually(async () => (await calls(page, 'stop_instance')).length, 1);
    assert.deepEqual(errors, []);
  });

  test('without a selected account play starts one instance for the core to choose', async () => {
    const { page } = await gamePage({ selected: [] });
    await page.getByTestId('game-play-button').click();
    // The next poll of the running instances lists it.
    await page.clock.runFor(5000);
    await page.getByTestId('running-instance').waitFor();
    await expectEventually(() => calls(page, 'launch_game'), [{ gameUid: 'tide' }]);
    await expectEventually(() => calls(page, 'batch_launch_game'), []);
  });

  test('an instance that did not connect in time is a warning for 8 s', async () => {
    const { page } = await gamePage();
    await expectEventually(() => page.evaluate(() => window.__KESTRO_FAKE__.listenerCount('instance-timeout')), (value) => value > 0);
    await emit(page, 'instance-timeout', { gameUid: 'tide', accountId: 'a2', instanceId: 'x' });
    const text = 'Game tide (a2) did not connect in time.';
    const { shownAt, variant } = await toastShown(page, text);
    assert.equal(variant, 'warning');
    await runTo(page, shownAt + 7999);
    await expectEventually(async () => (await toastsWith(page, text)).map((t) => t.goneAt), [null]);
    await page.clock.runFor(1);
    await expectEventually(async () => (await toastsWith(page, text)).map((t) => t.goneAt), [shownAt + 8000]);
    await page.clock.runFor(1000);
    await toast(page, text).waitFor({ state: 'detached' });
  });
});

describe('games running across a restart of the launcher', () => {
  // The page loads while the core already follows games an earlier run started: it knows none of
  // their accounts, and the core reports each connection as it stands (one that went with the
  // earlier run is "disconnected"). Play with those same accounts is refused by the core with a
  // code, which the page words in French.
  test('the rows name the accounts and show the core status; a refused Play is told in French', async () => {
    const { page, errors } = await gamePage({
      script: `(core) => {
        core.settings.language = 'fr';
        core.accounts.stored[0].nickname = 'Aster';
        for (const a of core.accounts.stored.slice(0, 2)) a.isInUse = true;
        const row = (id, accountId, connectionStatus) =>
          ({ instanceId: id, gameUid: 'tide', accountId, pid: 4100, thriftPort: 0, startedAt: ${NOW - 600}, connectionStatus });
        core.instances = [row('i1', 'a1', 'disconnected'), row('i2', 'a2', 'timedOut')];
      }`,
    });
    const rows = page.getByTestId('running-instance');
    await rows.nth(1).waitFor();
    const shown = () => rows.evaluateAll((els) => els.map((e) => [e.dataset.connection, e.querySelector('span').textContent.trim(), e.querySelector('[data-testid="running-instance-status"]').textContent.trim()]));
    await expectEventually(() => page.evaluate(() => document.querySelector('[data-testid="running-instance"] span').textContent.trim()), 'Aster');
    await expectEventually(() => shown(), [
      ['disconnected', 'Aster', 'Non connecté'],
      ['timedOut', 'player2', 'Connexion non établie à temps'],
    ]);
    await screenshot(page, 'game-page-running-after-restart.png');

    await page.getByTestId('game-play-button').click();
    const refused = await toastShown(page, 'Échec du lancement groupé');
    assert.equal(refused.message, 'Échec du lancement groupé : Aucun des comptes choisis ne peut être lancé : ils sont déjà en jeu, ou ne sont plus ceux de ce jeu.');
    await expectEventually(() => calls(page, 'batch_launch_game'), [{ gameUid: 'tide', accountIds: ['a1', 'a2'] }]);
    assert.deepEqual(errors, []);
  });
});

describe('launch failures', () => {
  const issue = (code) =>
    JSON.stringify({ code, message: `Message of ${code}`, tip: 'Check the firewall.', suggestedAction: null });

  test('an RPC handshake time-out opens the failure panel; a missing install does not', async () => {
    const { page } = await gamePage({
      selected: [],
      script: `(core) => core.fail('launch_game', ${JSON.stringify(issue('RPC_HANDSHAKE_TIMEOUT'))})`,
    });
    await page.getByTestId('game-play-button').click();
    const panel = page.getByTestId('rpc-failure-panel');
    await panel.waitFor();
    // The message keeps the core's words (it names the instance); the tip is the code's own text.
    await expectEventually(() => panel.innerText(), /Message of RPC_HANDSHAKE_TIMEOUT[\s\S]*The game did not complete its local RPC handshake\.[\s\S]*RPC_HANDSHAKE_TIMEOUT/);
    await toastShown(page, 'Message of RPC_HANDSHAKE_TIMEOUT');
    await screenshot(page, 'game-page-rpc-failure.png');

    await fake(page, (text) => window.__KESTRO_FAKE__.fail('launch_game', text), issue('GAME_NOT_INSTALLED'));
    await page.getByTestId('game-play-button').click();
    // A code whose words are fixed reads in the page's language.
    await toastShown(page, 'Game is not installed');
    await expectEventually(() => panel.count(), 0);
  });
});

describe('downloading from the page', () => {
  // A first install paused and resumed, then failing for good: the page shows the error where the
  // progress stopped, with a retry that goes on from the core's queue entry.
  test('a paused download stays where it stopped; a failed one shows its error and retries', async () => {
    const { page, errors } = await gamePage({
      script: `(core) => { const g = core.games[0]; g.status = 'not-installed'; delete g.installedVersion; }`,
    });
    await page.getByTestId('game-install-button').click();
    await expectEventually(() => page.evaluate(() => window.__KESTRO_FAKE__.callsOf('download_game').length), 1);
    const progress = (value) => ({ progress: value, speed: 2 * 1024 * 1024, downloaded: value * 65536, total: 6553600, eta: 4 });
    await emit(page, 'download-progress', { gameUid: 'tide', progress: progress(37.4) });
    const card = page.getByTestId('download-card');
    await page.getByTestId('download-card-percent').filter({ hasText: '37.4%' }).waitFor();

    await page.getByTestId('download-pause').click();
    await page.getByTestId('download-card-title').filter({ hasText: 'Download paused' }).waitFor();
    await expectEventually(() => page.getByTestId('download-card-percent').innerText(), '37.4%');
    await expectEventually(() => page.getByTestId('download-card-speed').count(), 0);
    await screenshot(page, 'game-page-download-paused.png');
    await page.getByTestId('download-resume').click();
    await page.getByTestId('download-card-title').filter({ hasText: 'Downloading...' }).waitFor();
    await expectEventually(() => calls(page, 'pause_download'), [{ gameUid: 'tide' }]);
    await expectEventually(() => calls(page, 'resume_download'), [{ gameUid: 'tide' }]);

    await emit(page, 'download-progress', { gameUid: 'tide', progress: progress(52.5) });
    // Progress is drawn at most five times a second of the page's time.
    await page.clock.runFor(1000);
    await page.getByTestId('download-card-percent').filter({ hasText: '52.5%' }).waitFor();
    const error = 'HTTP error: Invalid response: Status: 500 Internal Server Error';
    await emit(page, 'download-complete', { gameUid: 'tide', installPath: '/games/Tide Runner', success: false, error });
    await page.getByTestId('download-card-title').filter({ hasText: 'Download failed' }).waitFor();
    await expectEventually(() => card.innerText(), new RegExp(`52\\.5%[\\s\\S]*Download Error[\\s\\S]*${error}`));
    await expectEventually(() => page.getByTestId('download-pause').count(), 0);
    await toast(page, 'Download Failed').waitFor();
    await screenshot(page, 'game-page-download-failed.png');
    // The failure's toast stays until it is closed.
    await page.clock.runFor(60_000);
    await toast(page, 'Download Failed').getByTestId('k-toast-close').click();
    await page.clock.runFor(1000);
    await toast(page, 'Download Failed').waitFor({ state: 'detached' });

    await fake(page, () => {
      const core = window.__KESTRO_FAKE__;
      // The failed download has no worker any more; its queue entry goes on.
      core.fail('resume_download', 'Download not found for game: tide');
      core.answer('resume_persisted_download', null);
    });
    await page.getByTestId('download-retry').click();
    await page.getByTestId('download-card-title').filter({ hasText: 'Downloading...' }).waitFor();
    await expectEventually(() => calls(page, 'resume_persisted_download'), [{ gameUid: 'tide' }]);
    assert.deepEqual(errors, []);
  });
});

describe('file actions', () => {
  test('quick and deep verification show their progress and result', async () => {
    const { page } = await gamePage();
    for (const [round, [mode, entry, title]] of [
      ['quick', 'Quick verify', 'Quick verification'],
      ['deep', 'Deep verify', 'Deep verification'],
    ].entries()) {
      await fake(page, () => window.__KESTRO_FAKE__.hold('verify_game'));
      await page.getByTestId('verify-button').click();
      await page.getByRole('menuitem', { name: entry }).click();
      const progress = { mode, progress: 40, filesVerified: 4, totalFiles: 10, bytesVerified: 0, totalBytes: 0, eta: 75, currentFile: 'data/maps/harbour.pak', issuesFound: 0 };
      await emit(page, 'verify-progress', { gameUid: 'tide', progress });
      const card = page.getByTestId('verify-card');
      await card.waitFor();
      await expectEventually(() => card.innerText(), new RegExp(`${title}[\\s\\S]*4 / 10 files[\\s\\S]*40\\.0%[\\s\\S]*1m 15s remaining`));
      if (mode === 'deep') await screenshot(page, 'game-page-verifying.png');
      await fake(page, () => window.__KESTRO_FAKE__.release('verify_game'));
      await card.waitFor({ state: 'detached' });
      await expectEventually(
        async () => (await toastsWith(page, 'Verification complete: 1 files verified')).length,
        round + 1,
        'the toasts of the verifications done',
      );
    }
    await expectEventually(async () => (await calls(page, 'verify_game')).map((c) => c.mode), ['quick', 'deep']);
  });

  test('uninstall shows what it frees, then the freed size', async () => {
    const { page } = await gamePage({ script: `(core) => (core.uninstallFreed = '3.2 GB')` });
    await page.getByTestId('game-actions-menu-trigger').click();
    await page.getByRole('menuitem', { name: 'Uninstall' }).click();
    await page.getByTestId('uninstall-estimate').waitFor();
    await expectEventually(() => page.getByTestId('uninstall-estimate').innerText(), 'Estimated freed space: 3.2 GB');
    await screenshot(page, 'game-page-uninstall.png');
    await page.getByTestId('uninstall-confirm').click();
    await toastShown(page, 'Uninstalled successfully - 3.2 GB freed');
    await page.getByTestId('game-install-button').waitFor();
    await expectEventually(() => calls(page, 'uninstall_game_clean'), [{ gameUid: 'tide', installPath: '/games/Tide Runner' }]);
  });

  test('move asks for a folder, shows the move while it runs and then where the game went', async () => {
    const { page } = await gamePage({ script: `(core) => { core.pickedFolder = '/mnt/big'; core.hold('move_game'); }` });
    await page.getByTestId('game-actions-menu-trigger').click();
    await page.getByRole('menuitem', { name: 'Move' }).click();
    // The picked folder becomes an install location first, so that the core lets the game go there.
    await page.getByTestId('game-move-progress').waitFor();
    await expectEventually(() => page.getByTestId('game-move-progress').innerText(), 'Moving Tide Runner to /mnt/big/Tide Runner…');
    await expectEventually(() => calls(page, 'add_install_location'), [{ name: 'big', path: '/mnt/big' }]);
    await screenshot(page, 'game-page-moving.png');
    await fake(page, () => window.__KESTRO_FAKE__.release('move_game'));
    await toastShown(page, 'Tide Runner moved to /mnt/big/Tide Runner');
    await page.getByTestId('game-move-progress').waitFor({ state: 'detached' });
    await expectEventually(() => calls(page, 'move_game'), [
      { gameUid: 'tide', fromPath: '/games/Tide Runner', toPath: '/mnt/big/Tide Runner' },
    ]);
    await expectEventually(() => page.evaluate(() => window.__KESTRO_FAKE__.settings.installPath), '/mnt/big');
    await screenshot(page, 'game-page-moved.png');

    // A failing move says why.
    await fake(page, () =>
      window.__KESTRO_FAKE__.fail('move_game', { code: 'MOVE_DESTINATION_EXISTS', message: 'Destination already exists' }),
    );
    await page.getByTestId('game-actions-menu-trigger').click();
    await page.getByRole('menuitem', { name: 'Move' }).click();
    await toastShown(page, 'Failed to move game: Destination already exists');

    // A folder no game may go in is refused by the core with its reason.
    await fake(page, () => {
      window.__KESTRO_FAKE__.pickedFolder = '/etc/games';
    });
    await page.getByTestId('game-actions-menu-trigger').click();
    await page.getByRole('menuitem', { name: 'Move' }).click();
    await toastShown(page, 'Failed to move game: Path must not be inside a system folder');
  });

  // What a move left at the old folder, with a folder and names of ordinary length: the whole
  // notice shows in its card, down to how many more there are, in either language.
  const kept = ['saves/slot-01.sav', 'saves/slot-02.sav', 'data/maps/ridge-custom.map', 'data/maps/harbour-custom.map', 'config/keys.cfg'];
  const keptNames = kept.join(', ');
  for (const [language, label, notice] of [
    ['en', 'Move', `Left 7 items written during the move in /home/player/.local/share/Kestro/Tide Runner: ${keptNames} and 2 more`],
    ['fr', 'Déplacer', `7 éléments écrits pendant le déplacement restent dans /home/player/.local/share/Kestro/Tide Runner : ${keptNames} et 2 autres`],
  ]) {
    test(`a move that left things at the old folder shows the whole notice (${language})`, async () => {
      const { page } = await gamePage({
        script: `(core) => {
          core.settings.language = '${language}';
          core.games[0].settings.installPath = '/home/player/.local/share/Kestro/Tide Runner';
          core.pickedFolder = '/mnt/big';
          core.answer('move_game', { itemsKept: 7, keptExamples: ${JSON.stringify(kept)}, keptIn: '/home/player/.local/share/Kestro/Tide Runner' });
        }`,
      });
      await page.getByTestId('game-actions-menu-trigger').click();
      await page.getByRole('menuitem', { name: label }).click();
      await toastShown(page, notice);
      const message = toast(page, notice.slice(0, 20)).getByTestId('k-toast-message');
      await screenshot(page, `game-page-move-kept-${language}.png`);
      await expectEventually(
        () => message.evaluate((m) => ({ text: m.textContent.trim(), hidden: m.scrollHeight - m.clientHeight })),
        { text: notice, hidden: 0 },
        'the notice shown whole',
      );
    });
  }
});
