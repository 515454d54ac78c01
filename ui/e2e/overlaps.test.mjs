// What lies over what, in Chromium on the fake core: toasts never cover the game page's action bar
// or the entries of an open menu, menus end inside the window (the tags submenu of the lowest
// account of a short window included), and the dashboard's customise button covers no widget.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { gameRecord } from './fixtures.mjs';
import { expectEventually, layoutSettled, pastSplash, screenshot, sharedBrowser, typeInto } from './harness.mjs';

const e2e = sharedBrowser();

const MiB = 1024 ** 2;

function catalogue() {
  return [
    gameRecord('tide', 1, 'Tide Runner', 'installed'),
    gameRecord('ember', 2, 'Ember Tales', 'downloading', {
      downloadInfo: { progress: 40, speed: 1.5 * MiB, downloaded: 400 * MiB, total: 1000 * MiB, eta: 400, retryCount: 0 },
    }),
    gameRecord('grove', 2, 'Grove Keepers', 'not-installed'),
  ];
}

const ACCOUNTS = Array.from({ length: 12 }, (_, i) => ({
  gameAccountId: `b${i}`,
  username: `player${String(i).padStart(2, '0')}`,
  lastCharacterName: `Hero${i}`,
  lastCharacterLevel: i + 1,
}));

// The player's own tags on the stored accounts: the tags submenu lists them all.
const TAGS = ['alt', 'farm', 'main', 'pvp', 'raid', 'trade'];
const STORED = ACCOUNTS.map((a, i) => ({
  id: `acc-${i}`,
  username: a.username,
  gameUid: 'tide',
  gameAccountId: a.gameAccountId,
  tags: [TAGS[i % TAGS.length]],
  isInUse: false,
  isSelected: false,
  isPinned: false,
  isShared: false,
}));

async function open({ width = 1400, height = 800 } = {}) {
  const init = {
    toString: () =>
      `(core) => { core.settings.language = 'en'; core.settings.installPath = '/games'; core.games = ${JSON.stringify(catalogue())};` +
      ` core.accounts.signedIn = true; core.accounts.backend.tide = ${JSON.stringify(ACCOUNTS)};` +
      ` core.accounts.stored = ${JSON.stringify(STORED)}; }`,
  };
  const opened = await e2e.open('/?fake=1', init);
  await opened.page.setViewportSize({ width, height });
  await opened.page.getByTestId('splash-screen').waitFor({ state: 'detached' });
  return opened;
}

// The elements of `selector` whose centre is covered by something that is not part of them.
const covered = (page, selector) =>
  page.evaluate((sel) => {
    return [...document.querySelectorAll(sel)]
      .filter((el) => el.getClientRects().length > 0)
      .filter((el) => {
        const r = el.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return !hit || !el.contains(hit);
      })
      .map((el) => el.dataset.testid ?? el.textContent.trim());
  }, selector);

// The elements of `selector` covered anywhere by something that is not part of them (their centre
// and four points just inside their corners looked at). A rounded element's corner shows what holds
// it, which covers nothing.
const coveredAnywhere = (page, selector) =>
  page.evaluate((sel) => {
    return [...document.querySelectorAll(sel)]
      .filter((el) => el.getClientRects().length > 0)
      .filter((el) => {
        const r = el.getBoundingClientRect();
        const points = [[r.left + r.width / 2, r.top + r.height / 2], [r.left + 2, r.top + 2], [r.right - 2, r.top + 2], [r.left + 2, r.bottom - 2], [r.right - 2, r.bottom - 2]];
        return points.some(([x, y]) => {
          const hit = document.elementFromPoint(x, y);
          return !hit || (!el.contains(hit) && !hit.contains(el));
        });
      })
      .map((el) => el.dataset.testid ?? el.textContent.trim());
  }, selector);

// The elements of `selector` that do not lie wholly inside the window.
const outside = (page, selector) =>
  page.evaluate((sel) => {
    return [...document.querySelectorAll(sel)]
      .filter((el) => {
        const r = el.getBoundingClientRect();
        return r.top < 0 || r.left < 0 || r.bottom > window.innerHeight || r.right > window.innerWidth;
      })
      .map((el) => el.dataset.testid ?? el.textContent.trim());
  }, selector);

// Waits until the opening animation of `selector` (and of what it holds) has ended.
const settled = (page, selector) =>
  page.waitForFunction((sel) => document.querySelector(sel)?.getAnimations({ subtree: true }).every((a) => a.playState !== 'running'), selector);

const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__KESTRO_FAKE__.emit(e, p), [event, payload]);

const ACTION_CONTROLS = '[data-testid="game-actions-bar"] button';

describe('nothing covers the controls', () => {
  test('toasts stand above the game page action bar, and open menus are above the toasts', async () => {
    const { page, errors } = await open();
    await page.locator('[data-testid="game-item"][data-uid="tide"]').click();
    await page.getByTestId('game-play-button').waitFor();
    // A stack of toasts that stay: failed downloads.
    for (const uid of ['a', 'b', 'c']) await emit(page, 'download-complete', { gameUid: uid, installPath: '/x', success: false, error: 'disk full' });
    await page.getByTestId('k-toast').nth(2).waitFor();
    await expectEventually(() => covered(page, ACTION_CONTROLS), []);

    await page.getByTestId('game-actions-menu-trigger').click();
    await page.getByTestId('dropdown-menu').waitFor();
    await settled(page, '[data-testid="dropdown-menu"]');
    await expectEventually(() => covered(page, '[data-testid="dropdown-menu"] [role="menuitem"]'), []);
    await expectEventually(() => outside(page, '[data-testid="dropdown-menu"]'), []);
    await screenshot(page, 'ui-overlap-game-actions.png');
    await page.keyboard.press('Escape');

    // The download card's Cancel and Pause, under the same toasts.
    await page.locator('[data-testid="game-item"][data-uid="ember"]').click();
    await page.locator('[data-testid="game-view-content"][data-game="ember"]').waitFor();
    await page.getByTestId('game-actions-bar').getByRole('button', { name: 'Pause' }).waitFor();
    await page.getByTestId('game-actions-bar').getByRole('button', { name: 'Cancel' }).waitFor();
    await expectEventually(() => covered(page, ACTION_CONTROLS), []);

    // Install under the same toasts takes the press (the click would fail on a toast over it).
    await page.locator('[data-testid="game-item"][data-uid="grove"]').click();
    await page.getByTestId('game-install-button').waitFor();
    await expectEventually(() => covered(page, ACTION_CONTROLS), []);
    await page.getByTestId('game-install-button').click();
    await expectEventually(() => page.evaluate(() => window.__KESTRO_FAKE__.callsOf('download_game').length), 1);

    // Away from the game page the toasts return to their corner.
    await page.getByTestId('library-nav-button').click();
    await page.getByTestId('view-library').waitFor();
    await expectEventually(() => page.getByTestId('k-toast-container').evaluate((el) => window.innerHeight - el.getBoundingClientRect().bottom), 21);
    assert.deepEqual(errors, []);
  });

  // Toasts that come while a dialog waits for its answer (a download that ended, one that failed)
  // stand above the buttons it waits on, for as long as they are shown: on the page's clock they
  // never go by themselves here. The settings dialog is wider than the room beside the stack; the
  // small uninstall dialog is so in a narrow window.
  test("toasts stand above the buttons an open dialog waits on", async () => {
    const init = {
      toString: () =>
        `(core) => { core.settings.language = 'fr'; core.settings.installPath = '/games'; core.games = ${JSON.stringify(catalogue())}; }`,
    };
    const { page, errors } = await e2e.open('/?fake=1', init, { clock: { time: Date.UTC(2024, 2, 1) } });
    await page.setViewportSize({ width: 1280, height: 800 });
    await pastSplash(page);
    const toasts = async () => {
      await emit(page, 'download-complete', { gameUid: 'tide', installPath: '/games/Tide Runner', success: true });
      for (const uid of ['a', 'b']) await emit(page, 'download-complete', { gameUid: uid, installPath: '/x', success: false, error: 'disk full' });
      await page.getByTestId('k-toast').nth(2).waitFor();
      await page.clock.runFor(300);
    };

    await page.keyboard.press('Control+Comma');
    await page.getByTestId('settings-modal').waitFor();
    await page.clock.runFor(300);
    await toasts();
    await expectEventually(() => coveredAnywhere(page, '[data-testid="settings-save-button"], [data-testid="settings-close-button"]'), []);
    await screenshot(page, 'ui-overlap-settings-dialog.png');
    // Its main button takes the press under the toasts.
    await page.getByTestId('settings-save-button').click();
    await page.getByTestId('settings-modal').waitFor({ state: 'detached' });
    await page.evaluate(() => document.querySelectorAll('[data-testid="k-toast"] button').forEach((b) => b.click()));
    await page.clock.runFor(500);
    await page.getByTestId('k-toast').first().waitFor({ state: 'detached' });

    await page.setViewportSize({ width: 800, height: 600 });
    await page.locator('[data-testid="game-item"][data-uid="tide"]').click();
    await page.clock.runFor(1000);
    await page.getByTestId('game-actions-menu-trigger').click();
    await page.getByRole('menuitem', { name: 'Désinstaller' }).click();
    await page.getByTestId('uninstall-confirm').waitFor();
    await page.clock.runFor(300);
    await toasts();
    await expectEventually(() => coveredAnywhere(page, '[data-testid="uninstall-confirm"]'), []);
    await screenshot(page, 'ui-overlap-uninstall-dialog.png');
    await page.getByTestId('uninstall-confirm').click();
    await expectEventually(() => page.evaluate(() => window.__KESTRO_FAKE__.callsOf('uninstall_game_clean').length), 1);
    assert.deepEqual(errors, []);
  });

  test('the tags submenu of the lowest account of a short window ends inside it, its new-tag field usable', async () => {
    const { page } = await open({ width: 1100, height: 640 });
    await page.locator('[data-testid="game-item"][data-uid="tide"]').click();
    await page.getByTestId('game-tab-accounts').click();
    await page.getByTestId('accounts-grid').waitFor();
    await page.getByTestId('accounts-grid').locator('[data-testid="account-tile"]').first().waitFor();
    const last = page.getByTestId('account-tile').last();
    await last.scrollIntoViewIfNeeded();
    await last.click({ button: 'right', position: { x: 40, y: 40 } });
    await page.getByTestId('context-menu').waitFor();
    await page.getByTestId('context-menu-submenu-trigger').hover();
    await page.getByTestId('context-menu-submenu').waitFor();
    // The boxes as drawn once the opening animation has ended.
    await settled(page, '[data-testid="context-menu"]');
    await expectEventually(() => outside(page, '[data-testid="context-menu"], [data-testid="context-menu-submenu"]'), []);
    await expectEventually(() => covered(page, '[data-testid="context-menu-create-input"]'), []);
    await screenshot(page, 'ui-overlap-tags-submenu.png');
    await typeInto(page.getByTestId('context-menu-create-input'), 'raid');
    await page.getByTestId('context-menu-create-input').press('Enter');
    await expectEventually(() => page.evaluate(() => window.__KESTRO_FAKE__.callsOf('update_account_tags').length), 1);
  });

  test('the dashboard customise button covers no widget control, wherever the view is scrolled', async () => {
    const { page } = await open({ width: 1400, height: 800 });
    await page.getByTestId('timeline-section').waitFor();
    // The widgets load their data and grow: the scroll's end once they are still.
    await layoutSettled(page, '[data-testid="widget-container"]');
    // The widget controls covered at a scroll of `top`: only those the view shows there, below
    // its bar, above its bottom edge.
    const hidden = (top) =>
      page.evaluate((top) => {
        const view = document.querySelector('[data-testid="view-dashboard"]');
        view.scrollTop = top;
        const box = view.getBoundingClientRect();
        const bar = document.querySelector('[data-testid="dashboard-toolbar"]').getBoundingClientRect();
        return [...view.querySelectorAll('[data-testid="widget-grid"] button')]
          .filter((el) => {
            const r = el.getBoundingClientRect();
            if (r.width === 0 || r.top < bar.bottom || r.bottom > box.bottom) return false;
            const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            return !hit || (!el.contains(hit) && !hit.contains(el));
          })
          .map((el) => el.dataset.testid ?? el.textContent.trim());
      }, top);
    const end = await page.getByTestId('view-dashboard').evaluate((el) => el.scrollHeight - el.clientHeight);
    for (let top = 0; top <= end; top += 12) {
      await expectEventually(() => hidden(top), [], `the controls covered, scrolled to ${top}`);
    }
  });
});
