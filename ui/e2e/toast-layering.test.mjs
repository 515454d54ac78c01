// Toasts in the page's layering, in Chromium on the fake core, in a window of 1280 by 800 and one
// of 800 by 600: lasting toasts (failed downloads) stand above the install dialog and the
// self-update prompt, wholly in sight and closable, and clear of the dialog's buttons and warnings;
// they never cover an open menu (the timeline's export menu, the game page's actions), whose entries
// take the press; nor the uninstall dialog's warning.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { gameRecord } from './fixtures.mjs';
import { expectEventually, screenshot, sharedBrowser } from './harness.mjs';

const e2e = sharedBrowser();

const SIZES = [
  { width: 1280, height: 800 },
  { width: 800, height: 600 },
];

// 2026-06-15 12:00:00 UTC.
const NOW = 1781524800;

function setUp(core) {
  core.settings.language = 'fr';
  core.settings.installPath = '/games';
  core.games = GAMES_JSON;
  const event = (id, eventType, ago, data = {}) => ({ id, eventType, timestamp: NOW_S - ago, data });
  // The timeline, last of the dashboard's widgets, lists them.
  core.activity.events = Array.from({ length: 12 }, (_, i) =>
    event(`e${i}`, 'game_launched', 120 + i * 86400, { gameUid: 'tide', gameName: 'Tide Runner', accountName: 'Ana' }),
  );
  // The launcher's own look for a newer release, a few seconds after start, is held: the test
  // offers one itself.
  core.hold('check_for_updates');
}

const GAMES = [gameRecord('tide', 1, 'Tide Runner', 'installed'), gameRecord('grove', 2, 'Grove Keepers', 'not-installed')];

async function open(size) {
  const init = {
    toString: () => `(core) => { const GAMES_JSON = ${JSON.stringify(GAMES)}; const NOW_S = ${NOW}; (${setUp})(core); }`,
  };
  const opened = await e2e.open('/?fake=1', init);
  await opened.page.setViewportSize(size);
  await opened.page.addScriptTag({ content: `window.__layering = (${layering})();` });
  await opened.page.getByTestId('splash-screen').waitFor({ state: 'detached' });
  return opened;
}

// What the checks read in the page.
function layering() {
  // Its centre and the middle of each side, just inside (a rounded corner shows what is under it).
  const points = (r) => [
    [r.left + r.width / 2, r.top + r.height / 2],
    [r.left + r.width / 2, r.top + 2],
    [r.left + r.width / 2, r.bottom - 2],
    [r.left + 2, r.top + r.height / 2],
    [r.right - 2, r.top + r.height / 2],
  ];
  const toastAt = (x, y) => document.elementFromPoint(x, y)?.closest('[data-testid="k-toast"]') ?? null;
  const name = (el) => el.dataset.testid ?? el.textContent.trim().slice(0, 40);
  return {
    // The elements of `selector` shown now that a toast covers anywhere.
    coveredByToasts: (selector) =>
      [...document.querySelectorAll(selector)]
        .filter((el) => el.getClientRects().length > 0)
        .filter((el) => points(el.getBoundingClientRect()).some(([x, y]) => toastAt(x, y) !== null))
        .map(name),
    // What keeps the newest toast from being wholly in sight, on top of everything, in the window.
    newestToastHidden: () => {
      const toast = [...document.querySelectorAll('[data-testid="k-toast"]')].at(-1);
      if (!toast) return ['no toast'];
      const r = toast.getBoundingClientRect();
      const problems = [];
      if (r.top < 0 || r.left < 0 || r.bottom > window.innerHeight || r.right > window.innerWidth) problems.push('outside the window');
      for (const [x, y] of points(r)) {
        const hit = document.elementFromPoint(x, y);
        if (!hit || !toast.contains(hit)) problems.push(`at ${Math.round(x)},${Math.round(y)}: ${hit ? name(hit) : 'nothing'}`);
      }
      return problems;
    },
  };
}

// Waits until `probe` of window.__layering answers `expected`; fails with what it last answered.
const until = (page, probe, arg, expected) =>
  expectEventually(() => page.evaluate(([p, a]) => window.__layering[p](a), [probe, arg]), expected, `${probe}(${arg ?? ''})`);

const toastCount = (page) => page.getByTestId('k-toast').count();

const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__KESTRO_FAKE__.emit(e, p), [event, payload]);

// Failed downloads: error toasts that stay until they are closed.
async function lastingToasts(page, uids) {
  const before = await toastCount(page);
  for (const uid of uids) await emit(page, 'download-complete', { gameUid: uid, installPath: '/x', success: false, error: 'disk full' });
  await expectEventually(() => toastCount(page), before + uids.length, 'the toasts shown');
}

// The newest toast is closed by its own button, the press reaching it through whatever is open.
async function closeNewestToast(page) {
  const before = await toastCount(page);
  await page.getByTestId('k-toast').last().getByTestId('k-toast-close').click();
  await expectEventually(() => toastCount(page), before - 1, 'the toasts shown once the newest is closed');
}

const DIALOG_PARTS = (dialog) => `[data-testid="${dialog}"] :is(button, [role="alert"], [data-keep-clear])`;

describe('toasts and what is open', () => {
  for (const size of SIZES) {
    const at = `${size.width}x${size.height}`;

    test(`toasts stand above the install dialog and the update prompt, clear of their buttons (${at})`, async () => {
      const { page, errors } = await open(size);
      await page.getByTestId('library-nav-button').click();
      await page.locator('[data-testid="library-card"][data-game-uid="grove"]').getByTestId('library-install-button').click();
      await page.getByTestId('install-modal').waitFor();
      await lastingToasts(page, ['a', 'b', 'c']);
      await until(page, 'newestToastHidden', null, []);
      await until(page, 'coveredByToasts', DIALOG_PARTS('install-modal'), []);
      await screenshot(page, `ui-toasts-install-dialog-${at}.png`);
      // The toast's own button takes the press; the dialog stays (a press on its backdrop would
      // have closed it), and its buttons take theirs.
      await closeNewestToast(page);
      assert.equal(await page.getByTestId('install-modal').count(), 1);
      await until(page, 'coveredByToasts', DIALOG_PARTS('install-modal'), []);
      await page.getByTestId('cancel-button').click();
      await page.getByTestId('install-modal').waitFor({ state: 'detached' });

      await page.evaluate(() => {
        const info = { version: '3.3.0', currentVersion: '3.2.3', notes: 'Téléchargements plus rapides', date: null, downloadSize: null };
        window.__KESTRO_FAKE__.updateState = { status: 'available', updateInfo: info, downloadProgress: null, lastError: null };
        window.__KESTRO_FAKE__.emit('update-available', info);
      });
      await page.getByTestId('update-modal').waitFor();
      await lastingToasts(page, ['d']);
      await until(page, 'newestToastHidden', null, []);
      await until(page, 'coveredByToasts', DIALOG_PARTS('update-modal'), []);
      await screenshot(page, `ui-toasts-update-prompt-${at}.png`);
      await closeNewestToast(page);
      assert.equal(await page.getByTestId('update-modal').count(), 1);
      await page.getByTestId('later-button').click();
      await page.getByTestId('update-modal').waitFor({ state: 'detached' });
      assert.deepEqual(errors, []);
    });

    test(`a lasting toast never covers an open menu, whose entries take the press (${at})`, async () => {
      const { page, errors } = await open(size);
      await page.getByTestId('event-card').first().waitFor();
      await lastingToasts(page, ['a']);
      // The timeline's export button just above the toast, in its column, as a scroll may bring it.
      const view = page.getByTestId('view-dashboard');
      await page.getByTestId('event-card').nth(11).waitFor();
      await page.getByTestId('timeline-section').scrollIntoViewIfNeeded();
      await view.evaluate((el) => {
        const button = document.querySelector('[data-testid="export-btn"]').getBoundingClientRect();
        const toast = document.querySelector('[data-testid="k-toast"]').getBoundingClientRect();
        el.scrollTop += button.bottom - (toast.top - 8);
      });
      // Where it came to rest: the menu it opens falls on the toast.
      await page.waitForFunction(() => {
        const button = document.querySelector('[data-testid="export-btn"]').getBoundingClientRect();
        const toast = document.querySelector('[data-testid="k-toast"]').getBoundingClientRect();
        return button.bottom <= toast.top && toast.top - button.bottom < 40 && button.right > toast.left;
      });
      await page.getByTestId('export-btn').click();
      await page.getByTestId('export-menu').waitFor();
      await until(page, 'coveredByToasts', '[data-testid="export-menu"] [role="menuitem"], [data-testid="export-btn"]', []);
      await until(page, 'newestToastHidden', null, []);
      await screenshot(page, `ui-toasts-export-menu-${at}.png`);
      const [download] = await Promise.all([page.waitForEvent('download'), page.getByTestId('export-csv-btn').click()]);
      assert.equal(download.suggestedFilename(), 'activity-history.csv');

      // The game page's actions menu, and the uninstall dialog it opens, under more toasts.
      await page.locator('[data-testid="game-item"][data-uid="tide"]').click();
      await page.getByTestId('game-play-button').waitFor();
      await lastingToasts(page, ['b', 'c']);
      await page.getByTestId('game-actions-menu-trigger').click();
      await page.getByTestId('dropdown-menu').waitFor();
      await until(page, 'coveredByToasts', '[data-testid="dropdown-menu"] [role="menuitem"], [data-testid="game-actions-menu-trigger"]', []);
      await page.getByRole('menuitem', { name: 'Désinstaller' }).click();
      await page.getByTestId('uninstall-confirm').waitFor();
      await until(page, 'coveredByToasts', DIALOG_PARTS('k-modal'), []);
      await until(page, 'newestToastHidden', null, []);
      await screenshot(page, `ui-toasts-uninstall-dialog-${at}.png`);
      await page.getByTestId('uninstall-confirm').click();
      await expectEventually(() => page.evaluate(() => window.__KESTRO_FAKE__.callsOf('uninstall_game_clean').length), 1, 'the clean uninstalls called');
      assert.deepEqual(errors.filter((e) => !e.includes('download')), []);
    });
  }
});
