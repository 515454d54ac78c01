// The accounts panel and the browser sign-in in Chromium on the fake core: sign-in and its error
// texts, sync then create, rename, pin, tag and delete with the commands sent and the grid's
// order, an account in use, the resync after a game ended, and a session that expires mid-call.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { expectEventually, pageTime, runTo, screenshot, sharedBrowser, toastShown, toastsShown, typeInto } from './harness.mjs';

const e2e = sharedBrowser();

// 2024-03-01 12:00:00 UTC.
const NOW = 1709294400;

// The panel for the game "river", in English, the fake core prepared by `script`.
async function panel(script, { signedIn = true, clock = false } = {}) {
  const opened = await e2e.open(
    '/gallery.html?panel=accounts&game=river',
    `(core) => { core.settings.language = 'en'; core.accounts.signedIn = ${signedIn}; (${script ?? '() => {}'})(core); }`,
    clock ? { clock: { time: NOW * 1000 } } : {},
  );
  await expectEventually(() => opened.page.evaluate(() => document.documentElement.lang), 'en');
  return opened;
}

const fake = (page, fn, arg) => page.evaluate(fn, arg);
const calls = (page, cmd) => fake(page, (c) => window.__KESTRO_FAKE__.callsOf(c), cmd);
const names = (page) => page.locator('[data-testid="account-name"]').allTextContents();
const tile = (page, name) => page.locator('[data-testid="account-tile"]', { has: page.getByText(name, { exact: true }) });

function backendScript(core) {
  core.accounts.backend.river = [
    { gameAccountId: 'b1', username: 'zeta', lastCharacterName: 'Arwen', lastCharacterLevel: 42 },
    { gameAccountId: 'b2', username: 'alpha' },
    { gameAccountId: 'b3', username: 'mid', isShared: true },
  ];
}

async function openMenu(page, name) {
  await tile(page, name).first().click({ button: 'right' });
  await page.locator('[data-testid="context-menu"]').waitFor();
}

async function chooseEntry(page, label) {
  await page.locator('[data-testid="context-menu-item"]', { hasText: label }).click();
}

describe('browser sign-in', () => {
  test('signing in from the empty state syncs the game and shows its accounts', async () => {
    const { page, errors } = await panel(`(core) => { (${backendScript})(core); core.hold('browser_login'); }`, {
      signedIn: false,
    });
    await page.getByTestId('accounts-sign-in').click();
    await page.getByTestId('auth-sign-in').click();
    await page.getByTestId('auth-waiting').waitFor();
    await screenshot(page, 'ui-accounts-sign-in-waiting.png');
    await expectEventually(() => calls(page, 'browser_login'), [{ gameUid: 'river' }]);
    await expectEventually(async () => (await calls(page, 'sync_game_accounts')).length, 0, 'nothing synced before the sign-in');

    await fake(page, () => window.__KESTRO_FAKE__.release('browser_login'));
    await page.locator('[data-testid="k-modal"]').waitFor({ state: 'detached' });
    await page.getByTestId('accounts-grid').waitFor();
    await expectEventually(() => calls(page, 'sync_game_accounts'), [{ gameUid: 'river' }]);
    await expectEventually(() => calls(page, 'get_tags_for_game'), (asked) => asked.length >= 1, 'the tags asked for');
    await expectEventually(() => names(page), ['alpha', 'mid', 'zeta']);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('each kind of failed sign-in shows its text, by its code and not its words; reopening clears it', async () => {
    const cases = [
      [{ code: 'SIGN_IN_CANCELLED', message: 'Authorization was cancelled or timed out.' }, 'Authorization was cancelled or timed out. Please try again.'],
      [
        { code: 'API_NOT_CONFIGURED', message: 'API not configured for this game. Please wait for the launcher to initialize.' },
        'Launcher is still initializing. Please wait a moment and try again.',
      ],
      [{ code: 'BROWSER_FAILED', message: 'Failed to open browser: no handler' }, 'Failed to open browser. Please check your default browser settings.'],
      [{ code: 'NETWORK_ERROR', message: 'Network error: connection refused' }, 'Network error. Please check your connection and try again.'],
      [{ code: 'SERVER_ERROR', message: 'Server error: 502 Bad Gateway' }, 'Server error: 502 Bad Gateway'],
      // Reworded texts: the kind decides, whatever words the text holds.
      [{ code: 'SIGN_IN_CANCELLED', message: 'The portal never answered.' }, 'Authorization was cancelled or timed out. Please try again.'],
      [{ code: 'SERVER_ERROR', message: 'Server error: network cancelled by the browser' }, 'Server error: network cancelled by the browser'],
    ];
    const { page } = await panel(null, { signedIn: false });
    await page.getByTestId('accounts-sign-in').click();
    for (const [failure, shown] of cases) {
      await fake(page, (rejection) => window.__KESTRO_FAKE__.fail('browser_login', rejection), failure);
      await page.getByTestId('auth-sign-in').click();
      await page.getByRole('alert').filter({ hasText: shown }).waitFor();
      await expectEventually(() => page.getByTestId('auth-error').innerText(), shown, failure.message);
    }
    await page.getByTestId('auth-cancel').click();
    await page.getByTestId('accounts-sign-in').click();
    await page.getByTestId('auth-idle').waitFor();
    await expectEventually(() => page.getByTestId('auth-error').count(), 0, 'a reopened dialog shows no old failure');
    await page.close();
  });

  test('cancel ends the sign-in and nothing of it reaches the next; without a browser the address is offered', async () => {
    const { page, errors } = await panel(`(core) => { (${backendScript})(core); core.accounts.signInWaits = true; }`, {
      signedIn: false,
    });
    await page.getByTestId('accounts-sign-in').click();
    await page.getByTestId('auth-sign-in').click();
    await page.getByTestId('auth-waiting').waitFor();
    await page.getByTestId('auth-cancel').click();
    await page.locator('[data-testid="k-modal"]').waitFor({ state: 'detached' });
    await expectEventually(async () => (await calls(page, 'cancel_browser_login')).length, 1, 'cancel ends the core\'s sign-in');

    // The next sign-in, where no browser opens: the address to open by hand, and no failure of
    // the cancelled one.
    await page.getByTestId('accounts-sign-in').click();
    await page.getByTestId('auth-sign-in').click();
    await page.getByTestId('auth-waiting').waitFor();
    const address = 'https://portal.example/launcher-auth?port=4321&device_id=d1&hwid_hash=h1&state=abc';
    await fake(page, (address) => window.__KESTRO_FAKE__.emit('auth-browser-unavailable', { address }), address);
    await page.getByTestId('auth-no-browser').waitFor();
    await expectEventually(() => page.getByTestId('auth-error').count(), 0);
    await expectEventually(() => page.getByTestId('auth-address').inputValue(), address);
    await page.getByTestId('auth-copy-address').click();
    await page.getByTestId('auth-copy-address').getByText('Copied').waitFor();
    await screenshot(page, 'ui-accounts-sign-in-no-browser.png');

    // Opened by hand, the sign-in completes and the panel syncs.
    await fake(page, () => window.__KESTRO_FAKE__.accounts.completeSignIns());
    await page.getByTestId('accounts-grid').waitFor();
    await expectEventually(async () => (await calls(page, 'sync_game_accounts')).length, 1);
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('accounts panel', () => {
  test('sync, then create, rename, pin, tag and delete: the commands sent and the order shown', async () => {
    const { page, errors } = await panel(`(core) => {
      (${backendScript})(core);
      core.accounts.stored = [
        { id: 'z', username: 'zeta', gameUid: 'river', gameAccountId: 'b1', isInUse: false, isSelected: false, isPinned: false, isShared: false, lastUsedAt: Math.floor(Date.now() / 1000) - 7200 },
      ];
    }`);
    await page.getByTestId('accounts-grid').waitFor();
    // The most recently used first, then by username; the flat tiles while no account has a tag.
    await expectEventually(() => names(page), ['zeta', 'alpha', 'mid']);
    await expectEventually(() => page.getByTestId('accounts-grid').getAttribute('data-layout'), 'tiles');
    await expectEventually(() => tile(page, 'zeta').getByTestId('account-status').innerText(), '2h ago');
    await expectEventually(() => tile(page, 'zeta').getByTestId('account-character').innerText(), 'Arwen Lv.42');

    // Create: two letters and spaces cannot be sent, three letters can.
    await page.getByTestId('accounts-create').click();
    const field = page.getByTestId('accounts-create-username').locator('input');
    await typeInto(field, 'ab   ');
    await expectEventually(() => page.getByTestId('accounts-create-submit').isDisabled(), true);
    await typeInto(field, '  beta ');
    await expectEventually(() => page.getByTestId('accounts-create-submit').isDisabled(), false);
    await page.getByTestId('accounts-create-submit').click();
    await page.getByTestId('accounts-create-form').waitFor({ state: 'detached' });
    await expectEventually(() => calls(page, 'create_game_account'), [{ username: 'beta', gameUid: 'river' }]);
    await expectEventually(() => names(page), ['zeta', 'alpha', 'beta', 'mid']);

    // Rename alpha to a nickname that sorts last: the order still follows the username. The field
    // opens focused on the current name, all of it selected, so the keys a player types replace it.
    await openMenu(page, 'alpha');
    await chooseEntry(page, 'Rename');
    const rename = page.getByTestId('accounts-rename-input');
    await expectEventually(
      () => rename.evaluate((el) => ({ focused: el === document.activeElement, value: el.value, selected: el.value.slice(el.selectionStart, el.selectionEnd) })),
      { focused: true, value: 'alpha', selected: 'alpha' },
      'the rename field focused with the whole current name selected',
    );
    await page.keyboard.type('  Zorro ');
    await expectEventually(() => rename.inputValue(), '  Zorro ', 'the keys typed replaced the name');
    await rename.press('Enter');
    await page.getByTestId('accounts-rename-bar').waitFor({ state: 'detached' });
    const alphaId = await tile(page, 'Zorro').getAttribute('data-account-id');
    // Renaming to the username clears the nickname.
    await openMenu(page, 'Zorro');
    await chooseEntry(page, 'Rename');
    await typeInto(page.getByTestId('accounts-rename-input'), 'alpha');
    await page.getByTestId('accounts-rename-save').click();
    await expectEventually(() => calls(page, 'update_account_nickname'), [
      { accountId: alphaId, nickname: 'Zorro' },
      { accountId: alphaId, nickname: null },
    ]);
    await tile(page, 'alpha').waitFor();

    // Pin mid: it comes first.
    await openMenu(page, 'mid');
    await chooseEntry(page, 'Pin');
    await tile(page, 'mid').getByTestId('account-pinned').waitFor();
    await expectEventually(() => names(page), ['mid', 'zeta', 'alpha', 'beta']);
    const midId = await tile(page, 'mid').getAttribute('data-account-id');
    await expectEventually(() => calls(page, 'set_account_pinned'), [{ accountId: midId, pinned: true }]);

    // Tags: create pvp on zeta and on alpha, then PvP and pvp on zeta (one tag whatever its case:
    // nothing sent, the panel says why), then farm on zeta. Groups appear, an account in each of
    // its tags, the untagged last.
    const addTag = async (name, tag) => {
      await openMenu(page, name);
      await page.getByTestId('context-menu-submenu-trigger').hover();
      const input = page.getByTestId('context-menu-create-input');
      await typeInto(input, tag);
      await input.press('Enter');
      await page.mouse.click(5, 5);
      await page.locator('[data-testid="context-menu"]').waitFor({ state: 'detached' });
    };
    await addTag('zeta', 'pvp');
    await addTag('alpha', 'pvp');
    await addTag('zeta', 'PvP');
    await toastShown(page, 'This account already has the tag pvp: tags are the same whatever their case.');
    await addTag('zeta', 'pvp');
    await addTag('zeta', 'farm');
    const zetaId = await tile(page, 'zeta').first().getAttribute('data-account-id');
    await expectEventually(() => calls(page, 'update_account_tags'), [
      { accountId: zetaId, tags: ['pvp'] },
      { accountId: alphaId, tags: ['pvp'] },
      { accountId: zetaId, tags: ['pvp', 'farm'] },
    ]);
    await expectEventually(() => page.getByTestId('accounts-grid').getAttribute('data-layout'), 'groups');
    const groups = page.getByTestId('account-group');
    await expectEventually(() => page.evaluate(() => document.querySelectorAll('[data-testid="account-group"]').length), 3);
    await expectEventually(() => groups.evaluateAll((els) => els.map((e) => e.getAttribute('data-tag'))), ['farm', 'pvp', '']);
    await expectEventually(() => groups.nth(0).getByTestId('account-name').allTextContents(), ['zeta']);
    await expectEventually(() => groups.nth(1).getByTestId('account-name').allTextContents(), ['zeta', 'alpha']);
    await expectEventually(() => groups.nth(2).getByTestId('account-name').allTextContents(), ['mid', 'beta']);
    await screenshot(page, 'ui-accounts-groups.png');

    // Select the pvp group, then deselect zeta alone and then alpha: the last one is a deselect-all.
    await groups.nth(1).getByTestId('account-group-select').click();
    await page.getByTestId('accounts-selected-badge').filter({ hasText: '2 selected' }).waitFor();
    await groups.nth(0).locator('[data-testid="account-tile-button"]').click();
    await page.getByTestId('accounts-selected-badge').filter({ hasText: '1 selected' }).waitFor();
    await groups.nth(1).locator(`[data-account-id="${alphaId}"] [data-testid="account-tile-button"]`).click();
    await page.getByTestId('accounts-selected-badge').waitFor({ state: 'detached' });
    await expectEventually(() => calls(page, 'select_accounts'), [
      { accountIds: [zetaId, alphaId], gameUid: 'river' },
      { accountIds: [alphaId], gameUid: 'river' },
    ]);
    await expectEventually(() => calls(page, 'deselect_all_accounts'), [{ gameUid: 'river' }]);

    // A shared account has no delete entry; beta's deletion is asked first, naming it, and a
    // cancel sends nothing.
    await openMenu(page, 'mid');
    await expectEventually(() => page.locator('[data-testid="context-menu-item"]', { hasText: 'Delete' }).count(), 0);
    await page.mouse.click(5, 5);
    const betaId = await tile(page, 'beta').getAttribute('data-account-id');
    await openMenu(page, 'beta');
    await chooseEntry(page, 'Delete');
    await expectEventually(() => page.getByTestId('account-delete-name').innerText(), 'beta');
    await screenshot(page, 'ui-accounts-delete-confirm.png');
    await page.getByTestId('account-delete-cancel').click();
    await page.getByTestId('account-delete-name').waitFor({ state: 'detached' });
    await expectEventually(() => calls(page, 'remove_game_account'), []);
    await openMenu(page, 'beta');
    await chooseEntry(page, 'Delete');
    await page.getByTestId('account-delete-confirm').click();
    await tile(page, 'beta').waitFor({ state: 'detached' });
    await expectEventually(() => calls(page, 'remove_game_account'), [{ accountId: betaId, gameUid: 'river' }]);
    await toastShown(page, 'Game account deleted.');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('the selection the Play button reads is the one made in the panel, in the core order', async () => {
    const { page } = await panel(backendScript);
    await page.getByTestId('accounts-grid').waitFor();
    await tile(page, 'zeta').locator('[data-testid="account-tile-button"]').click();
    await tile(page, 'alpha').locator('[data-testid="account-tile-button"]').click();
    await page.getByTestId('accounts-selected-badge').filter({ hasText: '2 selected' }).waitFor();
    // The two picks stored by the core, then read by the Play button.
    const ids = await expectEventually(
      () => page.evaluate(() => window.__KESTRO_FAKE__.accounts.stored.filter((a) => a.isSelected).map((a) => a.id)),
      (selected) => selected.length === 2,
      'the selection the core stored',
    );
    await page.getByTestId('gallery-play-selection').click();
    await expectEventually(() => page.getByTestId('gallery-play-ids').innerText(), ids.join(','), 'the accounts the Play button read');
    await page.close();
  });

  test('two tiles picked before the core stored the first pick are both selected, the picks sent in order', async () => {
    const { page } = await panel(`(core) => { (${backendScript})(core); core.hold('select_accounts'); }`);
    await page.getByTestId('accounts-grid').waitFor();
    await tile(page, 'zeta').locator('[data-testid="account-tile-button"]').click();
    await tile(page, 'alpha').locator('[data-testid="account-tile-button"]').click();
    await fake(page, () => window.__KESTRO_FAKE__.release('select_accounts'));
    await page.getByTestId('accounts-selected-badge').filter({ hasText: '2 selected' }).waitFor();
    const zetaId = await tile(page, 'zeta').getAttribute('data-account-id');
    const alphaId = await tile(page, 'alpha').getAttribute('data-account-id');
    await expectEventually(() => calls(page, 'select_accounts'), [
      { accountIds: [zetaId], gameUid: 'river' },
      { accountIds: [zetaId, alphaId], gameUid: 'river' },
    ]);
    await page.close();
  });

  test('an account in use shows its connection and cannot be toggled; a game that ended brings a resync 3 s later', async () => {
    const { page } = await panel(`(core) => {
      (${backendScript})(core);
      core.accounts.stored = [
        { id: 'z', username: 'zeta', gameUid: 'river', gameAccountId: 'b1', isInUse: true, isSelected: false, isPinned: false, isShared: false },
      ];
      core.answer('get_running_instances', [
        { instanceId: 'i1', gameUid: 'river', accountId: 'z', pid: 4001, thriftPort: 0, startedAt: ${NOW - 30}, connectionStatus: 'connected' },
      ]);
    }`, { clock: true });
    await page.getByTestId('accounts-grid').waitFor();
    await page.getByTestId('gallery-poll').click();
    const zeta = tile(page, 'zeta');
    await zeta.getByTestId('account-status').filter({ hasText: 'Online' }).waitFor();
    await expectEventually(() => zeta.getByTestId('account-status').getAttribute('data-tone'), 'online');
    await expectEventually(() => zeta.locator('[data-testid="account-tile-button"]').isDisabled(), true);
    await expectEventually(() => zeta.getByTestId('account-options').count(), 0);
    await screenshot(page, 'ui-accounts-in-use.png');

    // The game ends: the next poll frees the account without asking for the whole list again, and
    // 3 s later the backend is asked again.
    await fake(page, () => {
      const core = window.__KESTRO_FAKE__;
      core.accounts.stored.find((a) => a.id === 'z').isInUse = false;
      core.answer('get_running_instances', []);
      core.clearCalls();
    });
    await page.getByTestId('gallery-poll').click();
    await zeta.getByTestId('account-status').filter({ hasText: 'Never' }).waitFor();
    // The page's clock has not moved since the poll answered.
    const ended = await pageTime(page);
    await expectEventually(() => zeta.locator('[data-testid="account-tile-button"]').isDisabled(), false);
    await expectEventually(() => calls(page, 'get_accounts_for_game'), []);
    await runTo(page, ended + 2999);
    await expectEventually(async () => (await calls(page, 'sync_game_accounts')).length, 0);
    await page.clock.runFor(1);
    await expectEventually(() => page.evaluate(() => window.__KESTRO_FAKE__.callsOf('sync_game_accounts').length), 1);
    await page.close();
  });

  test('a session that expires during a call logs out and says so', async () => {
    const { page } = await panel(backendScript);
    await page.getByTestId('accounts-grid').waitFor();
    await fake(page, () => (window.__KESTRO_FAKE__.accounts.sessionExpired = true));
    await page.getByTestId('accounts-refresh').click();
    await page.getByTestId('accounts-sign-in').waitFor();
    await expectEventually(async () => (await calls(page, 'logout')).length, 1);
    await toastShown(page, 'Session expired. Please sign in again.');
    await expectEventually(async () => (await toastsShown(page)).filter((t) => t.message.includes('Failed to sync accounts')), []);
    await page.close();
  });

  test('other failures are shown with what was being done', async () => {
    const { page } = await panel(`(core) => {
      (${backendScript})(core);
      core.fail('remove_game_account', { code: 'SERVER_ERROR', message: 'Failed to delete game account: Server error: 500' });
      core.fail('set_account_pinned', 'Account not found: x');
    }`);
    await page.getByTestId('accounts-grid').waitFor();
    await openMenu(page, 'alpha');
    await chooseEntry(page, 'Delete');
    await page.getByTestId('account-delete-confirm').click();
    await toastShown(page, 'Failed to delete account: Failed to delete game account: Server error: 500');
    await openMenu(page, 'alpha');
    await chooseEntry(page, 'Pin');
    await toastShown(page, 'Failed to update pin status.');
    await expectEventually(() => names(page), ['alpha', 'mid', 'zeta'], 'the list is unchanged');
    await page.close();
  });
});
