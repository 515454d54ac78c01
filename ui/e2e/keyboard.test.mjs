// The library and the game page by keyboard alone, in Chromium on the fake core: Tab walks from the
// top of the window through every control of the view (none is skipped, none holds focus), the
// search box's drop-down never takes focus away, and typing reopens it after an Escape or a pick.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { gameRecord } from './fixtures.mjs';
import { expectEventually, sharedBrowser, typeInto } from './harness.mjs';

const e2e = sharedBrowser();

function catalogue() {
  return [
    gameRecord('vizoz', 1, 'Vizoz', 'installed', {
      releaseInfo: {
        type: 'Retro',
        version: '12',
        website: 'https://vizoz.example',
        graphicsOptions: { presets: [], resolutions: ['1920x1080'], allowFullscreen: true, allowVsync: true },
      },
      news: [{ id: 'n1', title: 'Patch', summary: 'Fixes.', url: 'https://news.example/1', date: '2024-02-28', imageUrl: '' }],
    }),
    gameRecord('river', 2, 'River', 'installed', { servers: { main: {}, test: {} } }),
    gameRecord('aduri', 2, 'Vuviz Aduri', 'not-installed'),
  ];
}

const ACCOUNTS = ['a1', 'a2'].map((id, i) => ({
  id,
  username: `player${i + 1}`,
  gameUid: 'river',
  gameAccountId: `b${i + 1}`,
  isInUse: false,
  isSelected: i === 0,
  isPinned: false,
  isShared: false,
}));

async function open(script) {
  const games = JSON.stringify(catalogue());
  const init = {
    toString: () =>
      `(core) => { core.settings.language = 'en'; core.settings.installPath = '/games'; core.games = ${games};` +
      ` core.settings.uiPreferences.library.recentSearches = ['viz'];` +
      ` core.accounts.signedIn = true; core.accounts.stored = ${JSON.stringify(ACCOUNTS)};` +
      ` core.accounts.backend.river = [{ gameAccountId: 'b1', username: 'player1' }, { gameAccountId: 'b2', username: 'player2' }];` +
      ` ${script ? `(${script})(core);` : ''} }`,
  };
  const opened = await e2e.open('/?fake=1', init);
  await opened.page.getByTestId('splash-screen').waitFor({ state: 'detached' });
  return opened;
}

// A name for the focused element that tells controls apart.
const FOCUSED = () => {
  const el = document.activeElement;
  if (!el || el === document.body) return 'body';
  const id = el.closest('[data-testid]')?.dataset.testid ?? el.tagName.toLowerCase();
  return `${id}|${el.getAttribute('aria-label') ?? el.textContent.trim().slice(0, 30)}`;
};

// Every control of `root` that Tab should reach: enabled, shown, not taken out of the tab order.
const TABBABLE = (root) =>
  [
    ...document
      .querySelector(root)
      .querySelectorAll('button, input, select, textarea, a[href], [tabindex]'),
  ]
    .filter((el) => !el.disabled && el.tabIndex >= 0 && el.getClientRects().length > 0)
    .map((el) => {
      el.dataset.kbd = String(Math.random());
      return el.dataset.kbd;
    });

// Presses Tab from the top of the window until focus has gone round the window once; answers the
// marks of the elements of `root` that got focus, and whether focus fell to the page's body before
// the end of the window (past the last control it leaves the page once, as a browser does).
async function tabRound(page, root) {
  const wanted = await page.evaluate(TABBABLE, root);
  await page.evaluate(() => document.activeElement?.blur());
  const reached = [];
  const walk = [];
  for (let i = 0; i < 400; i++) {
    await page.keyboard.press('Tab');
    const now = await page.evaluate(() => document.activeElement?.dataset?.kbd ?? null);
    const name = await page.evaluate(FOCUSED);
    if (walk.length > 0 && name === walk[0]) break;
    walk.push(name);
    if (now && !reached.includes(now)) reached.push(now);
  }
  const fellToBody = walk.filter((name) => name === 'body').length > 1;
  return { wanted, reached, fellToBody, walk };
}

async function missing(page, wanted, reached) {
  const left = wanted.filter((mark) => !reached.includes(mark));
  return page.evaluate(
    (marks) => marks.map((m) => document.querySelector(`[data-kbd="${m}"]`)).map((el) => el?.outerHTML.slice(0, 120)),
    left,
  );
}

describe('keyboard only', () => {
  test('Tab reaches every control of the library, past the search box and its drop-down', async () => {
    const { page, errors } = await open();
    await page.getByTestId('library-nav-button').click();
    await page.getByTestId('library-card').first().waitFor();

    // Focus on the search box shows the recent searches; Tab goes on to the category filters.
    await page.getByTestId('library-search').focus();
    await page.getByTestId('library-search-panel').waitFor();
    await page.keyboard.press('Tab');
    await expectEventually(() => page.evaluate(() => document.activeElement?.dataset.testid), 'library-filter-all');
    await page.getByTestId('library-search-panel').waitFor({ state: 'detached' });

    const { wanted, reached, fellToBody, walk } = await tabRound(page, '[data-testid="view-library"]');
    assert.equal(fellToBody, false, `focus never falls to the page: ${walk.join(' > ')}`);
    assert.deepEqual(await missing(page, wanted, reached), [], 'every control of the library is reached');
    assert.deepEqual(errors, []);
  });

  test('the drop-down opens again on typing after an Escape or a pick, and the arrow keys pick a row', async () => {
    const { page } = await open();
    await page.getByTestId('library-nav-button').click();
    const search = page.getByTestId('library-search');
    await search.focus();
    await typeInto(search, 'vi');
    await page.getByTestId('library-search-suggestion').first().waitFor();
    await search.press('Escape');
    await page.getByTestId('library-search-panel').waitFor({ state: 'detached' });
    await typeInto(search, 'viz');
    await expectEventually(() => page.getByTestId('library-search-suggestion').allTextContents(), ['Vizoz', 'Vuviz Aduri']);

    await search.press('ArrowDown');
    await search.press('ArrowDown');
    await search.press('Enter');
    await page.getByTestId('library-search-panel').waitFor({ state: 'detached' });
    await expectEventually(() => search.inputValue(), 'Vuviz Aduri');
    await expectEventually(() => page.evaluate(() => document.activeElement?.dataset.testid), 'library-search');
    await search.press('Backspace');
    await page.getByTestId('library-search-suggestion').first().waitFor();
  });

  test('Tab reaches every control of the game page, on either tab, and a menu is chosen from by keyboard', async () => {
    const { page, errors } = await open();
    // A game that opens on its accounts, and one that opens on its news, graphics and links.
    for (const [uid, shown] of [
      ['river', 'accounts-grid'],
      ['vizoz', 'news-card-featured'],
    ]) {
      await page.locator(`[data-testid="game-item"][data-uid="${uid}"]`).click();
      await page.locator(`[data-testid="game-view-content"][data-game="${uid}"]`).getByTestId(shown).first().waitFor();
      const { wanted, reached, fellToBody, walk } = await tabRound(page, '[data-testid="view-game"]');
      assert.equal(fellToBody, false, `${uid}: focus never falls to the page: ${walk.join(' > ')}`);
      assert.deepEqual(await missing(page, wanted, reached), [], `${uid}: every control of the game page is reached`);
    }

    // The verification menu: opened with Enter, an entry chosen with Tab and Enter.
    await page.getByTestId('verify-button').focus();
    await page.keyboard.press('Enter');
    await page.getByTestId('dropdown-menu').waitFor();
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    await expectEventually(() => page.evaluate(() => window.__KESTRO_FAKE__.callsOf('verify_game').length), 1);
    assert.deepEqual(errors, []);
  });
});
