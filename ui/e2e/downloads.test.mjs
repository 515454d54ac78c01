// The downloads view in Chromium on the fake core: its counters and live charts, pausing and
// cancelling a transfer, and the queue's drag reorder, prioritise and cancel.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { animationsSettled, drag, expectEventually, pastSplash, screenshot, sharedBrowser } from './harness.mjs';

const e2e = sharedBrowser();

// 2026-06-15 12:00:00 UTC.
const NOW_MS = 1781524800 * 1000;
const MiB = 1024 ** 2;

function catalogue() {
  const info = (progress, speed, downloadedMiB, totalMiB, eta) => ({
    progress,
    speed,
    downloaded: downloadedMiB * MiB,
    total: totalMiB * MiB,
    eta,
  });
  const game = (uid, name, status, extra = {}) => ({
    uid,
    gameId: 1,
    name,
    status,
    order: 1,
    isNew: false,
    news: [],
    settings: { installPath: `/games/${uid}` },
    preRelease: false,
    assetsReady: true,
    ...extra,
  });
  return [
    game('vizoz', 'Vizoz', 'downloading', { downloadInfo: info(40, 1.5 * MiB, 400, 1000, 400) }),
    game('river', 'River', 'updating', { installedVersion: '1.0', latestVersion: '2.0', downloadInfo: info(10, 0.5 * MiB, 100, 1000, 3660) }),
    game('aduri', 'Vuviz Aduri', 'paused', { downloadInfo: info(25, 0, 250, 1000, 0) }),
    game('tide', 'Tide Runner', 'paused', { downloadInfo: info(60, 0, 600, 1000, 0) }),
    game('storm', 'Storm', 'paused', { downloadInfo: info(5, 0, 50, 1000, 0) }),
    game('calm', 'Calm', 'installed'),
  ];
}

// The view changes with a transition on the page's clock.
async function openDownloads(page) {
  await page.getByTestId('downloads-nav-button').click();
  await page.clock.runFor(1000);
  await page.getByTestId('downloads-view').waitFor();
}

// The downloads view over `games`, with the saved queue order `queueOrder`.
async function downloadsView({ games = catalogue(), queueOrder = ['tide', 'aduri'] } = {}) {
  const init = `(core) => {
    core.settings.language = 'en';
    core.settings.uiPreferences.downloads.queueOrder = ${JSON.stringify(queueOrder)};
    core.games = ${JSON.stringify(games)};
  }`;
  const opened = await e2e.open('/?fake=1', init, { clock: { time: NOW_MS } });
  const { page } = opened;
  await pastSplash(page);
  await openDownloads(page);
  await animationsSettled(page);
  return opened;
}

const fake = (page, fn, arg) => page.evaluate(fn, arg);
const calls = (page, cmd) => fake(page, (c) => window.__KESTRO_FAKE__.callsOf(c), cmd);
const text = async (page, testId) => (await page.getByTestId(testId).innerText()).trim();
const activeUids = (page) => page.getByTestId('download-row').evaluateAll((els) => els.map((e) => e.dataset.uid));
const queueUids = (page) => page.getByTestId('queue-row').evaluateAll((els) => els.map((e) => e.dataset.queueUid));
const savedOrder = (page) => fake(page, () => window.__KESTRO_FAKE__.settings.uiPreferences.downloads.queueOrder);

describe('downloads view', () => {
  test('counts and sums the transfers, lists the queue in its order and draws the live rates', async () => {
    const { page, errors } = await downloadsView();
    await expectEventually(() => text(page, 'downloads-total-speed'), '2.0 MB/s');
    await expectEventually(() => text(page, 'downloads-active-count'), '2');
    await expectEventually(() => text(page, 'downloads-queued-count'), '3');
    await expectEventually(() => text(page, 'downloads-total-downloaded'), '500.0 MB / 1.95 GB');
    await expectEventually(() => activeUids(page), ['vizoz', 'river']);
    // Queued games in queue order; the paused game never queued comes last, its handle unusable.
    await expectEventually(() => queueUids(page), ['tide', 'aduri', 'storm']);
    await expectEventually(() => page.getByTestId('queue-drag-storm').getAttribute('draggable'), 'false');
    await expectEventually(() => page.getByTestId('queue-drag-tide').getAttribute('draggable'), 'true');

    const river = page.locator('[data-testid="download-row"][data-uid="river"]');
    await expectEventually(() => river.innerText(), /Updating/);
    await expectEventually(() => river.innerText(), /10%/);
    await expectEventually(() => river.innerText(), /512 KB\/s/);
    await expectEventually(() => river.innerText(), /100\.0 MB \/ 1000\.0 MB/);
    await expectEventually(() => river.innerText(), /1h 1m remaining/);

    // The clock moves only when told: each second is one sample of each series.
    await fake(page, () =>
      window.__KESTRO_FAKE__.emit('download-progress', {
        gameUid: 'vizoz',
        progress: { progress: 45, speed: 1.5 * 1024 ** 2, downloaded: 402 * 1024 ** 2, total: 1000 * 1024 ** 2, eta: 390 },
      }),
    );
    await page.clock.runFor(1000);
    await expectEventually(() => text(page, 'downloads-disk-rate'), '2.0 MB/s');
    await expectEventually(() => page.getByTestId('downloads-network-chart-summary').textContent(), 'Now 2.0 MB/s, peak 2.0 MB/s over the last 32 seconds');
    await expectEventually(
      async () => (await page.getByTestId('downloads-network-chart').locator('polyline').getAttribute('points')).split(' '),
      (points) => points.length === 32 && points.at(-1) === '100.00,2.00',
      'the network chart: 32 samples, the last at 2 MB/s',
    );
    await expectEventually(() => page.getByTestId('downloads-network-chart').getAttribute('aria-label'), 'Download rate chart');
    await screenshot(page, 'downloads-view.png');

    // The next second nothing was written: the disk rate falls back to 0.
    await page.clock.runFor(1000);
    await expectEventually(() => text(page, 'downloads-disk-rate'), '0 B/s');
    assert.deepEqual(errors, []);
  });

  test('pause moves a transfer to the queue list; cancel ends it', async () => {
    const { page, errors } = await downloadsView();
    await page.getByTestId('download-pause-vizoz').click();
    await expectEventually(() => page.evaluate(() => document.querySelectorAll('[data-testid="download-row"]').length), 1);
    await expectEventually(() => calls(page, 'pause_download'), [{ gameUid: 'vizoz' }]);
    await expectEventually(() => queueUids(page), ['tide', 'aduri', 'vizoz', 'storm']);
    await expectEventually(() => text(page, 'downloads-active-count'), '1');

    // The queue goes on once no transfer runs: its first game starts where it stopped.
    await page.getByTestId('download-cancel-river').click();
    await page.locator('[data-testid="download-row"][data-uid="tide"]').waitFor();
    await expectEventually(() => calls(page, 'cancel_download'), [{ gameUid: 'river' }]);
    await expectEventually(() => calls(page, 'resume_download'), [{ gameUid: 'tide' }]);
    await expectEventually(() => activeUids(page), ['tide']);
    assert.deepEqual(errors, []);
  });

  // After a restart the core still lists the downloads it kept: the paused ones wait in the queue
  // (in the saved order) with where they stopped, a failed one shows why, with a retry.
  test('the downloads the core kept come back: paused ones queued, a failed one with its error', async () => {
    const games = catalogue().map((g) => ({ ...g, status: ['vizoz', 'river'].includes(g.uid) ? g.status : 'not-installed', downloadInfo: ['vizoz', 'river'].includes(g.uid) ? g.downloadInfo : undefined }));
    const entry = (gameUid, extra) => ({
      gameUid,
      installPath: `/games/${gameUid}`,
      platform: 'windows',
      version: '1.0',
      totalBytes: 1000 * MiB,
      downloadedBytes: 500 * MiB,
      completedFragments: [],
      isPaused: true,
      maxSpeedBytes: null,
      retryCount: 0,
      lastError: null,
      startedAt: 1,
      updatedAt: 2,
      ...extra,
    });
    const init = `(core) => {
      core.settings.language = 'en';
      core.settings.uiPreferences.downloads.queueOrder = ['storm', 'aduri'];
      core.games = ${JSON.stringify(games)};
      core.pendingDownloads = ${JSON.stringify([
        entry('aduri', { downloadedBytes: 250 * MiB }),
        entry('storm', { downloadedBytes: 50 * MiB }),
        entry('tide', { lastError: 'HTTP error: Invalid response: Status: 500 Internal Server Error', retryCount: 5 }),
      ])};
    }`;
    const opened = await e2e.open('/?fake=1', init, { clock: { time: NOW_MS } });
    const { page, errors } = opened;
    await pastSplash(page);
    await openDownloads(page);
    await expectEventually(() => page.evaluate(() => document.querySelectorAll('[data-testid="queue-row"]').length), 2);
    await expectEventually(() => queueUids(page), ['storm', 'aduri']);
    await expectEventually(() => page.locator('[data-queue-uid="aduri"]').innerText(), /25%/);
    const failed = page.getByTestId('failed-row');
    await expectEventually(() => failed.innerText(), /Tide Runner[\s\S]*Failed: HTTP error: Invalid response: Status: 500/);
    await animationsSettled(page);
    await screenshot(page, 'downloads-restored.png');

    await fake(page, () => window.__KESTRO_FAKE__.fail('resume_download', 'Download not found for game: tide'));
    await page.getByTestId('failed-retry-tide').click();
    await failed.waitFor({ state: 'detached' });
    await expectEventually(() => calls(page, 'resume_persisted_download'), [{ gameUid: 'tide' }]);
    await page.locator('[data-testid="download-row"][data-uid="tide"]').waitFor();

    // A queued one cancelled leaves the core's queue too.
    await page.getByTestId('queue-cancel-storm').click();
    await expectEventually(() => calls(page, 'cancel_download'), [{ gameUid: 'storm' }]);
    await expectEventually(() => queueUids(page), ['aduri']);
    assert.deepEqual(errors, []);
  });

  test('dragging a queued row onto another moves it there and saves the order', async () => {
    const { page, errors } = await downloadsView({ queueOrder: ['tide', 'aduri', 'storm'] });
    await expectEventually(() => queueUids(page), ['tide', 'aduri', 'storm']);
    await drag(page.getByTestId('queue-drag-storm'), page.locator('[data-queue-uid="tide"]'));
    await expectEventually(() => page.evaluate(() => document.querySelector('[data-testid="queue-row"]')?.dataset.queueUid), 'storm');
    await expectEventually(() => queueUids(page), ['storm', 'tide', 'aduri']);
    await expectEventually(() => page.evaluate(() => window.__KESTRO_FAKE__.settings.uiPreferences.downloads.queueOrder[0]), 'storm');
    await expectEventually(() => savedOrder(page), ['storm', 'tide', 'aduri']);

    // A row accepts the drop on entering it as on moving over it: WebKit takes the enter event's
    // answer alone when the pointer moves onto one of the row's children.
    const accepted = await page.locator('[data-queue-uid="aduri"] p').first().evaluate((child) => {
      const enter = new DragEvent('dragenter', { bubbles: true, cancelable: true });
      child.dispatchEvent(enter);
      return enter.defaultPrevented;
    });
    assert.equal(accepted, true);

    // Dropping a row on itself changes nothing.
    await drag(page.getByTestId('queue-drag-tide'), page.locator('[data-queue-uid="tide"]'));
    await expectEventually(() => queueUids(page), ['storm', 'tide', 'aduri']);
    await expectEventually(() => page.locator('.ring-2[data-testid="queue-row"]').count(), 0);
    assert.deepEqual(errors, []);
  });

  test('a drag first queues the paused games shown without an entry', async () => {
    const { page, errors } = await downloadsView();
    await drag(page.getByTestId('queue-drag-tide'), page.locator('[data-queue-uid="storm"]'));
    await expectEventually(() => page.evaluate(() => window.__KESTRO_FAKE__.settings.uiPreferences.downloads.queueOrder.length), 3);
    await expectEventually(() => savedOrder(page), ['aduri', 'storm', 'tide']);
    await expectEventually(() => queueUids(page), ['aduri', 'storm', 'tide']);
    await expectEventually(() => page.getByTestId('queue-drag-storm').getAttribute('draggable'), 'true');
    assert.deepEqual(errors, []);
  });

  test('prioritise puts a game first while another downloads, and starts it when nothing does', async () => {
    const { page, errors } = await downloadsView();
    await page.getByTestId('queue-priority-storm').click();
    await expectEventually(() => page.evaluate(() => document.querySelector('[data-testid="queue-row"]')?.dataset.queueUid), 'storm');
    await expectEventually(() => savedOrder(page), ['storm', 'tide', 'aduri']);
    await expectEventually(() => calls(page, 'resume_download'), []);

    await page.getByTestId('queue-cancel-aduri').click();
    await page.locator('[data-queue-uid="aduri"]').waitFor({ state: 'detached' });
    await expectEventually(() => calls(page, 'cancel_download'), [{ gameUid: 'aduri' }]);

    // Once the transfers are cancelled the first queued game starts; paused, it leaves nothing running.
    await page.getByTestId('download-cancel-vizoz').click();
    await page.getByTestId('download-cancel-river').click();
    await page.locator('[data-testid="download-row"][data-uid="storm"]').waitFor();
    await page.getByTestId('download-pause-storm').click();
    await page.getByTestId('downloads-empty-active').waitFor();
    await page.getByTestId('queue-priority-tide').click();
    await page.locator('[data-testid="download-row"][data-uid="tide"]').waitFor();
    await expectEventually(() => calls(page, 'resume_download'), [{ gameUid: 'storm' }, { gameUid: 'tide' }]);
    await expectEventually(() => queueUids(page), ['storm']);
    assert.deepEqual(errors, []);
  });

  test('without transfers both lists show their empty states, whose buttons open the library', async () => {
    const { page, errors } = await downloadsView({ games: catalogue().filter((g) => g.status === 'installed'), queueOrder: [] });
    await page.getByTestId('downloads-empty-active').waitFor();
    await page.getByTestId('downloads-empty-queue').waitFor();
    await expectEventually(() => text(page, 'downloads-active-count'), '0');
    await expectEventually(() => text(page, 'downloads-total-downloaded'), '0 B / 0 B');
    await expectEventually(() => page.getByRole('progressbar', { name: 'Overall download progress' }).getAttribute('aria-valuenow'), '0');
    await screenshot(page, 'downloads-view-empty.png');
    await page.getByTestId('downloads-empty-queue-action').click();
    await page.clock.runFor(1000);
    await page.getByTestId('view-library').waitFor();
    assert.deepEqual(errors, []);
  });
});
