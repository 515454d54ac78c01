// Small things of the layout, measured in Chromium on the fake core: room between a button's icon
// and its label, a grid that fills the width it has, a queued game's name that is not cut to a few
// letters, right-to-left names drawn right to left, and an install path that wraps after a folder.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { gameRecord } from './fixtures.mjs';
import { expectEventually, sharedBrowser } from './harness.mjs';

const e2e = sharedBrowser();

const RTL_NAME = 'حراس البستان';
const BASE = '/home/player/Games/Launcher Library/Collections';
const paused = (progress) => ({ progress, speed: 0, downloaded: progress, total: 100, eta: 0 });

const GAMES = [
  gameRecord('tide', 1, 'Tide Runner', 'installed'),
  gameRecord('grove', 2, RTL_NAME, 'not-installed'),
  gameRecord('long', 1, 'Tide Runner Remastered Collection', 'paused', { downloadInfo: paused(25) }),
  gameRecord('ember', 2, 'Ember Tales', 'paused', { downloadInfo: paused(5) }),
];

async function open({ width = 1400, height = 900 } = {}) {
  const init = {
    toString: () =>
      `(core) => { core.settings.language = 'en'; core.settings.installPath = '${BASE}';` +
      ` core.settings.installLocations = [{ id: 'default', name: 'Default', path: '${BASE}', isDefault: true }];` +
      ` core.games = ${JSON.stringify(GAMES)}; }`,
  };
  const opened = await e2e.open('/?fake=1', init);
  await opened.page.setViewportSize({ width, height });
  await opened.page.getByTestId('splash-screen').waitFor({ state: 'detached' });
  return opened;
}

describe('layout', () => {
  test('the action bar buttons keep room between icon and label', async () => {
    const { page } = await open();
    await page.locator('[data-testid="game-item"][data-uid="tide"]').click();
    await page.getByTestId('game-play-button').waitFor();
    const gaps = () =>
      page.evaluate(() =>
        ['game-play-button', 'verify-button', 'repair-button', 'game-actions-menu-trigger'].map((id) => {
          const button = document.querySelector(`[data-testid="${id}"]`);
          const icon = button.querySelector('svg').getBoundingClientRect();
          const text = [...button.querySelector('.k-button-content').childNodes].find((n) => n.nodeType === 3 && n.textContent.trim());
          const range = document.createRange();
          range.selectNodeContents(text);
          return [id, Math.round(range.getBoundingClientRect().left - icon.right)];
        }),
      );
    await expectEventually(gaps, (all) => all.every(([, gap]) => gap >= 6), 'the px between icon and label, button by button');
  });

  test('the library grid fills its width at 1400 px', async () => {
    const { page } = await open({ width: 1400 });
    await page.getByTestId('library-nav-button').click();
    await page.getByTestId('library-card').first().waitFor();
    const empty = () =>
      page.evaluate(() => {
        const grid = document.querySelector('[data-testid="virtual-grid-container"]').getBoundingClientRect();
        const right = Math.max(...[...document.querySelectorAll('[data-index]')].map((c) => c.getBoundingClientRect().right));
        return Math.round(grid.right - right);
      });
    await expectEventually(empty, (px) => px <= 16, 'the px left empty at the right of the grid');
  });

  test('a queued game keeps its name readable, and a right-to-left name reads right to left', async () => {
    const { page } = await open({ width: 1400 });
    await page.getByTestId('downloads-nav-button').click();
    await page.getByTestId('queue-row').first().waitFor();
    // The element of each row that holds the game's name, whatever the row's markup.
    const cut = () =>
      page.evaluate(
        (names) =>
          [...document.querySelectorAll('[data-testid="queue-row"] *')]
            .filter((e) => names.includes(e.textContent.trim()) && ![...e.children].some((c) => c.textContent.trim() === e.textContent.trim()))
            .filter((e) => e.scrollWidth > e.clientWidth || e.scrollHeight > e.clientHeight)
            .map((e) => e.textContent.trim()),
        GAMES.map((g) => g.name),
      );
    await expectEventually(cut, [], 'the names cut in the queue');
    await expectEventually(() => page.getByTestId('queue-row').count(), 2);

    await page.getByTestId('library-nav-button').click();
    const card = page.locator('[data-testid="library-card"][data-game-uid="grove"]');
    await card.waitFor();
    await expectEventually(() => card.getByText(RTL_NAME, { exact: true }).first().evaluate((el) => getComputedStyle(el).direction), 'rtl');
  });

  test('the install path wraps after a folder, never inside a name that fits a line', async () => {
    const { page } = await open({ width: 900 });
    await page.getByTestId('library-nav-button').click();
    await page.locator('[data-testid="library-card"][data-game-uid="ember"]').waitFor();
    await page.locator('[data-testid="library-card"][data-game-uid="grove"] [data-testid="library-install-button"]').click();
    const path = page.getByTestId('install-path');
    await path.waitFor();
    // Each line of the path ends at a separator (or is the last one).
    const lines = () =>
      path.evaluate((el) => {
        const text = el.firstChild ? el : null;
        const range = document.createRange();
        const rows = new Map();
        const walker = document.createTreeWalker(text, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          for (let i = 0; i < node.length; i++) {
            range.setStart(node, i);
            range.setEnd(node, i + 1);
            const top = Math.round(range.getBoundingClientRect().top);
            rows.set(top, (rows.get(top) ?? '') + node.textContent[i]);
          }
        }
        return [...rows.values()];
      });
    await expectEventually(
      lines,
      (shown) => {
        assert.equal(shown.join(''), `${BASE}/${RTL_NAME}`);
        assert.ok(shown.length > 1, 'the path is longer than a line of the dialog');
        for (const line of shown.slice(0, -1)) assert.match(line, /\/$/, 'a line ends inside a folder name');
      },
      'the lines of the install path',
    );
  });
});
