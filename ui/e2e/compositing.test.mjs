// The page drawn without layer compositing, as the shell draws it on a machine without a graphics
// device (it marks the root with data-compositing "off"; the fake core does so for
// "?compositing=off"), in Chromium on the fake core: no backdrop blur is drawn there, so every
// surface the page draws with one (the dashboard's bar, the frames' control bars, the palette, the
// glass cards, dialogs, toasts) is opaque; the backdrops behind dialogs, which carry nothing to
// read, keep dimming the page.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { gameRecord } from './fixtures.mjs';
import { animationsSettled, expectEventually, layoutSettled, screenshot, sharedBrowser } from './harness.mjs';

const e2e = sharedBrowser();

// The surfaces the page draws with a backdrop blur where the blur is drawn (the root unmarked for a
// moment), and what each of them is where it is not: its name, whether it covers the whole window
// (a backdrop behind a dialog), its background's alpha with the blur and without, and its backdrop
// filter without.
function blurredSurfaces() {
  const root = document.documentElement;
  const alpha = (colour) => {
    const m = colour.match(/rgba\([^)]*,\s*([\d.]+)\)$/) ?? colour.match(/\/\s*([\d.]+)(%?)\s*\)$/);
    if (m) return Number(m[1]) / (m[2] === '%' ? 100 : 1);
    return colour === 'transparent' ? 0 : 1;
  };
  const name = (el) => el.dataset.testid ?? `${el.closest('[data-testid]')?.dataset.testid ?? 'page'} ${el.tagName.toLowerCase()}`;
  const marked = root.dataset.compositing;
  delete root.dataset.compositing;
  const blurred = [...document.querySelectorAll('body *')].filter((el) => getComputedStyle(el).backdropFilter !== 'none');
  const withBlur = blurred.map((el) => alpha(getComputedStyle(el).backgroundColor));
  root.dataset.compositing = marked;
  const surfaces = blurred.map((el, i) => {
    const style = getComputedStyle(el);
    const box = el.getBoundingClientRect();
    const backdrop = box.width >= innerWidth && box.height >= innerHeight;
    return { name: name(el), backdrop, withBlur: withBlur[i], alpha: alpha(style.backgroundColor), blur: style.backdropFilter };
  });
  return { marked, surfaces };
}

async function assertOpaque(page, what, expected) {
  await expectEventually(
    () => page.evaluate(blurredSurfaces),
    ({ marked, surfaces }) => {
      assert.equal(marked, 'off', 'the root is marked');
      const names = surfaces.map((s) => s.name);
      for (const name of expected) assert.ok(names.includes(name), `${name} among the blurred surfaces ${names}`);
      assert.ok(surfaces.some((s) => s.withBlur < 1), 'with the blur drawn the surfaces keep their translucency');
      assert.deepEqual(
        surfaces.filter((s) => s.blur !== 'none' || (s.backdrop ? s.alpha !== s.withBlur : s.alpha !== 1)),
        [],
        'surfaces still translucent, or backdrops changed, without compositing',
      );
    },
    `${what}: the surfaces drawn without compositing`,
  );
}

function catalogue() {
  return [
    gameRecord('tide', 2, 'Tide Runner', 'installed', { lastUpdated: 5000 }),
    gameRecord('moss', 1, 'Moss Keep', 'not-installed', { lastUpdated: 3000 }),
  ];
}

async function launcher(size, script) {
  const games = JSON.stringify(catalogue());
  const init = {
    toString: () =>
      `(core) => {
        core.settings.language = 'fr';
        core.settings.installPath = '/games';
        core.games = ${games};
        core.hold('check_for_updates');
        core.activity.events = [{ id: 'e1', eventType: 'launcher_started', timestamp: Math.floor(Date.now() / 1000) - 60, data: {} }];
        core.playSessions.seedDemo(['tide']);
        ${script ? `(${script})(core);` : ''}
      }`,
  };
  const opened = await e2e.open('/?fake=1&compositing=off', init);
  await opened.page.setViewportSize(size);
  await opened.page.getByTestId('splash-screen').waitFor({ state: 'detached' });
  return opened;
}

describe('drawn without compositing', () => {
  for (const size of [
    { width: 1200, height: 720 },
    { width: 1920, height: 1080 },
  ]) {
    test(`at ${size.width}x${size.height} the dashboard in edit mode has opaque surfaces: its bar, the frames' control bars, the palette, the glass cards`, async () => {
      const { page, errors } = await launcher(size, (core) => {
        core.settings.dashboardWidgetPreferences.editMode = true;
      });
      await page.getByTestId('widget-palette').waitFor();
      await page.getByTestId('stat-card-streak').waitFor();
      await animationsSettled(page);
      await layoutSettled(page, '[data-testid="widget-container"]');
      await assertOpaque(page, 'edit mode', ['dashboard-toolbar', 'edit-controls', 'widget-palette', 'stat-card-streak']);
      await screenshot(page, `ui-dashboard-edit-without-compositing-${size.width}x${size.height}.png`);
      assert.deepEqual(errors, []);
    });
  }

  test('the settings dialog, the install dialog and the update prompt are opaque; their backdrops still dim the page', async () => {
    const { page, errors } = await launcher({ width: 1200, height: 720 });
    await page.getByTestId('view-dashboard').waitFor();
    await page.locator('body').click({ position: { x: 900, y: 500 } });
    await page.keyboard.press('Control+Comma');
    await page.getByTestId('settings-modal').waitFor();
    await animationsSettled(page);
    await assertOpaque(page, 'settings dialog', ['settings-modal', 'settings-modal div']);
    await screenshot(page, 'ui-settings-without-compositing.png');
    await page.getByTestId('settings-close-icon').click();
    await page.getByTestId('settings-modal').waitFor({ state: 'detached' });

    await page.getByTestId('library-nav-button').click();
    await page.locator('[data-testid="library-card"][data-game-uid="moss"]').getByTestId('library-install-button').click();
    await page.getByTestId('install-modal').waitFor();
    await animationsSettled(page);
    await assertOpaque(page, 'install dialog', ['install-modal']);
    await page.getByTestId('cancel-button').click();
    await page.getByTestId('install-modal').waitFor({ state: 'detached' });

    await page.evaluate(() => {
      const info = { version: '3.3.0', currentVersion: '3.2.3', notes: 'Faster downloads', date: null, downloadSize: null };
      window.__KESTRO_FAKE__.updateState = { status: 'available', updateInfo: info, downloadProgress: null, lastError: null };
      window.__KESTRO_FAKE__.emit('update-available', info);
    });
    await page.getByTestId('update-modal').waitFor();
    await animationsSettled(page);
    await assertOpaque(page, 'update prompt', ['update-modal', 'update-modal div']);
    assert.deepEqual(errors, []);
  });

  test('the base dialog, toasts and glass cards are opaque; the dialog\'s backdrop still dims the page', async () => {
    const { page, errors } = await e2e.open('/gallery.html?compositing=off');
    // A toast that stays until it is closed, however long the rest takes.
    await page.getByTestId('toast-sticky').click();
    await page.getByTestId('k-toast').waitFor();
    await page.getByTestId('open-modal').click();
    await page.getByTestId('k-modal').waitFor();
    await animationsSettled(page);
    await assertOpaque(page, 'gallery', ['k-toast', 'k-modal-overlay', 'k-modal div', 'page div']);
    assert.deepEqual(errors, []);
  });
});
