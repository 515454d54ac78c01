// The first start's welcome screen and the contextual tips in Chromium on the fake core.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { expectEventually, pastSplash, runTo, screenshot, sharedBrowser, shownOf } from './harness.mjs';

const e2e = sharedBrowser();

const fake = (page, fn, arg) => page.evaluate(fn, arg);
const onboarding = (page) => fake(page, () => window.__KESTRO_FAKE__.settings.onboardingPreferences);

// A first start in English with two games of each version.
function firstStart(core) {
  core.settings.language = 'en';
  Object.assign(core.settings.onboardingPreferences, { hasSeenWelcome: false, hasCompletedOnboarding: false, dismissedTips: [] });
  const game = (uid, gameId, name, releaseInfo) => ({
    uid, gameId, name, order: 1, version: '1.0', status: 'installed', isNew: false, downloadInfo: null, news: [],
    serverStatus: null, settings: {}, releaseInfo, preRelease: false, assetsReady: true, servers: {},
  });
  core.games = [
    game('vizoz', 1, 'Vizoz', { type: ' Retro ', version: '1.29' }),
    game('river', 2, 'River', { version: '2.71' }),
    game('aduri', 2, 'Vuviz Aduri', {}),
    { ...game('beta', 2, 'Beta', {}), preRelease: true },
  ];
}

describe('welcome screen', () => {
  test('shows once, offers the games of the chosen versions and stores the choices', async () => {
    const { page } = await e2e.open('/?fake=1', firstStart);
    await page.getByTestId('welcome-screen').waitFor();
    // Seen as soon as shown: a user who quits now does not see it again.
    await expectEventually(() => page.evaluate(() => window.__KESTRO_FAKE__.settings.onboardingPreferences.hasSeenWelcome), true);
    await expectEventually(async () => typeof (await onboarding(page)).firstLaunchTimestamp, 'number');
    await expectEventually(() => page.getByTestId('onboarding-next-btn').isDisabled(), true);

    await page.getByTestId('version-option-retro').click();
    await page.getByTestId('onboarding-next-btn').click();
    await page.getByTestId('onboarding-game-vizoz').waitFor();
    await expectEventually(() => page.getByTestId('onboarding-game-river').count(), 0);
    await expectEventually(() => page.getByTestId('onboarding-game-vizoz').innerText(), /Retro · 1\.29/);
    await expectEventually(() => page.getByTestId('onboarding-complete-btn').isDisabled(), true);
    await page.getByTestId('onboarding-game-vizoz').click();

    await page.getByTestId('onboarding-back-btn').click();
    await page.getByTestId('version-option-2.0').click();
    await page.getByTestId('onboarding-next-btn').click();
    await page.getByTestId('onboarding-game-river').click();
    await expectEventually(() => page.getByTestId('onboarding-game-beta').count(), 0);
    await expectEventually(() => page.getByTestId('onboarding-game-aduri').innerText(), /—/);
    await screenshot(page, 'ui-welcome-games.png');

    // Dropping "retro" drops its game from the choice.
    await page.getByTestId('onboarding-back-btn').click();
    await page.getByTestId('version-option-retro').click();
    await expectEventually(() => page.evaluate(() => JSON.stringify(window.__KESTRO_FAKE__.settings.onboardingPreferences.preferredGameUids)), '["river"]');
    await page.getByTestId('onboarding-next-btn').click();
    await page.getByTestId('onboarding-complete-btn').click();
    await page.getByTestId('welcome-screen').waitFor({ state: 'detached' });
    await expectEventually(
      async () => {
        const stored = await onboarding(page);
        return [stored.hasCompletedOnboarding, stored.hasSeenWelcome, stored.preferredGameVersions, stored.preferredGameUids];
      },
      [true, true, ['2.0'], ['river']],
      'the stored choices of the welcome',
    );
    await page.close();
  });

  test('the skip buttons end it for good, and a seen but unfinished welcome does not come back', async () => {
    for (const skip of ['onboarding-skip-btn', 'onboarding-skip-text-btn']) {
      const { page } = await e2e.open('/?fake=1', firstStart);
      await page.getByTestId(skip).click();
      await page.getByTestId('welcome-screen').waitFor({ state: 'detached' });
      await expectEventually(async () => (await onboarding(page)).hasCompletedOnboarding, true);
      await page.close();
    }
    const { page } = await e2e.open('/?fake=1', (core) => {
      core.settings.onboardingPreferences.hasSeenWelcome = true;
      core.settings.onboardingPreferences.hasCompletedOnboarding = false;
    });
    await page.getByTestId('splash-screen').waitFor({ state: 'detached' });
    await expectEventually(() => page.getByTestId('welcome-screen').count(), 0);
    await page.close();
  });
});

// The shown tip stays 12 s of the page's time to the millisecond, from the moment the page showed
// it, then goes.
async function goesAfter12s(page) {
  const [{ shownAt }] = await shownOf(page, 'contextual-tip');
  await runTo(page, shownAt + 11_999);
  await expectEventually(async () => (await shownOf(page, 'contextual-tip')).map((tip) => tip.goneAt), [null]);
  await page.clock.runFor(1);
  await expectEventually(async () => (await shownOf(page, 'contextual-tip')).map((tip) => tip.goneAt), [shownAt + 12_000]);
  // Its fade-out runs on the clock too.
  await page.clock.runFor(500);
  await page.getByTestId('contextual-tip').waitFor({ state: 'detached' });
}

describe('contextual tips', () => {
  test('no tip is used up under the welcome screen; after it, the first tip shows and is stored', async () => {
    const { page } = await e2e.open('/?fake=1', firstStart, { clock: true });
    await pastSplash(page);
    await page.getByTestId('welcome-screen').waitFor();
    await page.clock.runFor(15000);
    await expectEventually(async () => (await onboarding(page)).dismissedTips, []);
    await expectEventually(() => page.getByTestId('contextual-tip').count(), 0);
    await expectEventually(() => page.getByTestId('welcome-screen').count(), 1);
    await page.getByTestId('onboarding-skip-btn').click();
    // The welcome screen fades out; the tip looks for its target twice a second.
    await page.clock.runFor(1000);
    await page.getByTestId('contextual-tip').waitFor();
    await expectEventually(() => page.evaluate(() => window.__KESTRO_FAKE__.settings.onboardingPreferences.dismissedTips), (value) => value.includes('dashboard-customize'));
    await page.close();
  });

  test('a tip whose target is not in the page waits for it, and goes 12 s after it was shown', async () => {
    const { page } = await e2e.open(
      '/?fake=1',
      (core) => {
        core.settings.language = 'en';
        core.settings.onboardingPreferences.dismissedTips = ['dashboard-customize'];
        core.games = [];
      },
      { clock: true },
    );
    await pastSplash(page);
    // No featured game, no quick-launch button: the tip waits, unseen and kept.
    await page.clock.runFor(20000);
    await expectEventually(async () => (await onboarding(page)).dismissedTips, ['dashboard-customize']);
    await expectEventually(() => shownOf(page, 'contextual-tip'), []);

    // An installed game appears: its quick-launch button brings the tip.
    await fake(page, () =>
      window.__KESTRO_FAKE__.emit('games-updated', [
        { uid: 'tide', gameId: 1, name: 'Tide', order: 1, version: '1.0', status: 'installed', isNew: false, downloadInfo: null,
          news: [], serverStatus: null, settings: {}, releaseInfo: null, preRelease: false, assetsReady: true, servers: {} },
      ]),
    );
    await page.getByTestId('quick-launch-button').waitFor();
    await page.clock.runFor(1000);
    await page.getByTestId('contextual-tip').waitFor();
    await expectEventually(() => page.getByTestId('tip-title').innerText(), 'Quick Launch');
    await expectEventually(() => page.evaluate(() => window.__KESTRO_FAKE__.settings.onboardingPreferences.dismissedTips.length), 2);
    await goesAfter12s(page);
    await page.close();
  });

  test('the first tip points at its target, is stored as seen and goes after 12 s', async () => {
    const { page } = await e2e.open(
      '/?fake=1',
      (core) => {
        core.settings.language = 'en';
        core.settings.onboardingPreferences.dismissedTips = [];
      },
      { clock: true },
    );
    await pastSplash(page);
    await page.clock.runFor(500);

    // The dashboard's customize button is the first tip's target; the tip stands to its left.
    const tip = page.getByTestId('contextual-tip');
    await tip.waitFor();
    await expectEventually(() => page.getByTestId('tip-title').innerText(), 'Customize Your Dashboard');
    // Vertically centred on it, kept 16 px inside the window.
    await expectEventually(
      async () => [await page.getByTestId('edit-mode-toggle').boundingBox(), await tip.boundingBox()],
      ([target, box]) => {
        assert.deepEqual([box.x + box.width, box.width], [target.x - 12, 280]);
        assert.equal(box.y, Math.max(16, target.y + target.height / 2 - 60));
      },
      'where the tip stands beside its target',
    );
    await expectEventually(() => page.evaluate(() => window.__KESTRO_FAKE__.settings.onboardingPreferences.dismissedTips), (value) => value.includes('dashboard-customize'));
    await screenshot(page, 'ui-contextual-tip.png');

    await goesAfter12s(page);
    // The next tip waits for the next start.
    await page.clock.runFor(20000);
    await expectEventually(() => tip.count(), 0);
    await page.close();
  });
});
