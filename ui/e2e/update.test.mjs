// The self-update prompt in Chromium on the fake core: an update found opens it after the
// splash; "Update now" starts one download and install and shows its progress and its failure;
// "Later" resets the native state.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { expectEventually, pastSplash, screenshot, sharedBrowser } from './harness.mjs';

const e2e = sharedBrowser();

const fake = (page, fn, arg) => page.evaluate(fn, arg);
const INFO = { version: '3.3.0', currentVersion: '3.2.3', notes: 'Faster downloads\nNew icons', date: null, downloadSize: null };

async function launcher(options) {
  // The root's own check 5 s after start would answer in the middle of a test that takes longer
  // on a busy machine and change the state the test drives by hand; it is held unanswered.
  const { page, errors } = await e2e.open(
    '/?fake=1',
    (core) => {
      core.settings.language = 'en';
      core.hold('check_for_updates');
    },
    options,
  );
  await expectEventually(() => page.evaluate(() => window.__KESTRO_FAKE__?.listenerCount('update-error')), 1);
  if (options?.clock) await pastSplash(page);
  else await page.getByTestId('splash-screen').waitFor({ state: 'detached' });
  return { page, errors };
}

async function offer(page, info = INFO) {
  await fake(page, (info) => {
    window.__KESTRO_FAKE__.updateState = { status: 'available', updateInfo: info, downloadProgress: null, lastError: null };
    window.__KESTRO_FAKE__.emit('update-available', info);
  }, info);
  await page.getByTestId('update-modal').waitFor();
}

describe('update prompt', () => {
  test('"Update now" pressed twice sends one download and install, shows its progress, then its failure', async () => {
    const { page } = await launcher();
    await offer(page);
    // The command answers when the test says how it ends.
    await fake(page, () => window.__KESTRO_FAKE__.hold('download_and_install_update'));
    await expectEventually(() => page.getByTestId('update-modal').innerText(), /Version 3\.3\.0/);
    await expectEventually(() => page.getByTestId('release-note').allInnerTexts(), ['Faster downloads\nNew icons']);
    await screenshot(page, 'ui-update-offer.png');

    await page.getByTestId('update-button').dblclick();
    await page.getByTestId('update-progress').waitFor();
    await fake(page, () => window.__KESTRO_FAKE__.emit('update-download-progress', { downloaded: 425, total: 1000, progress: 42.5 }));
    await page.getByTestId('update-progress-value').getByText('43%').waitFor();
    await page.getByTestId('update-button').click({ force: true });
    await screenshot(page, 'ui-update-progress.png');
    await expectEventually(async () => (await fake(page, () => window.__KESTRO_FAKE__.callsOf('download_and_install_update'))).length, 1);

    // Putting it off while the download runs only hides the prompt: the native side carries on.
    await page.getByTestId('later-button').click();
    await page.getByTestId('update-modal').waitFor({ state: 'detached' });
    await expectEventually(async () => (await fake(page, () => window.__KESTRO_FAKE__.callsOf('reset_update_state'))).length, 0);

    // The package did not match its signature: the failure's event, then the command's rejection
    // with its code. The player reads it in plain words, and the offer no longer stands above it.
    const text = 'Failed to download and install update: signature verification failed';
    await fake(page, (text) => {
      const core = window.__KESTRO_FAKE__;
      core.answer('download_and_install_update', () => {
        core.emit('update-error', text);
        throw { code: 'UPDATE_UNVERIFIED', message: text };
      });
      core.release('download_and_install_update');
    }, text);
    await page.getByTestId('update-error').getByText('This update could not be verified and was not installed').waitFor();
    await expectEventually(() => page.getByTestId('update-modal').innerText(), (text) => assert.doesNotMatch(text, /signature|Faster downloads/));
    await screenshot(page, 'ui-update-unverified.png');
    await expectEventually(() => page.getByTestId('update-button').isDisabled(), true);
    await page.getByTestId('later-button').click();
    await page.getByTestId('update-modal').waitFor({ state: 'detached' });
    await expectEventually(async () => (await fake(page, () => window.__KESTRO_FAKE__.callsOf('reset_update_state'))).length, 1);
  });

  test('"Later", the close icon and the backdrop reset the native state and close it', async () => {
    const { page } = await launcher();
    // A release put off is not offered again in this start: each round offers a newer one.
    for (const [round, close] of [
      () => page.getByTestId('later-button').click(),
      () => page.getByTestId('update-modal').getByRole('button', { name: 'Close' }).click(),
      () => page.getByTestId('update-modal').click({ position: { x: 5, y: 5 } }),
    ].entries()) {
      await offer(page, { ...INFO, version: `3.3.${round}` });
      await close();
      await page.getByTestId('update-modal').waitFor({ state: 'detached' });
    }
    await expectEventually(async () => (await fake(page, () => window.__KESTRO_FAKE__.callsOf('reset_update_state'))).length, 3);
    await expectEventually(async () => (await fake(page, () => window.__KESTRO_FAKE__.updateState.status)), 'idle');
  });

  test("the core's start-up offer put off is not offered again by the page's own check; a newer release is", async () => {
    const { page } = await launcher({ clock: true });
    await offer(page);
    await screenshot(page, 'ui-update-startup-offer.png');
    await page.getByTestId('later-button').click();
    // The prompt's fade-out runs on the clock, well before the page's own check.
    await page.clock.runFor(1000);
    await page.getByTestId('update-modal').waitFor({ state: 'detached' });

    // The page's check, 5 s after start, asks the feed, which still offers the same release.
    await fake(page, (info) => {
      window.__KESTRO_FAKE__.updateState.updateInfo = info;
      window.__KESTRO_FAKE__.release('check_for_updates');
    }, INFO);
    await page.clock.fastForward(5000);
    await expectEventually(() => page.evaluate(() => window.__KESTRO_FAKE__.updateState.status), 'available');
    // A prompt would open within this second of the page's time.
    await page.clock.runFor(1000);
    await expectEventually(() => page.getByTestId('update-modal').count(), 0);
    await expectEventually(async () => (await fake(page, () => window.__KESTRO_FAKE__.callsOf('check_for_updates'))).length, 1);
    await screenshot(page, 'ui-update-put-off.png');

    await offer(page, { ...INFO, version: '3.4.0' });
    await expectEventually(() => page.getByTestId('update-modal').innerText(), /Version 3\.4\.0/);
  });
});
