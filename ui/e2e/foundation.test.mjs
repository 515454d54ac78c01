// The foundation in Chromium on the fake core: toasts and tray notifications, progress, the
// dialog's focus trap, menus, the theme switches, and screenshots of the gallery.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { artifactsDir, runTo, screenshot, sharedBrowser, toastShown, toastsShown } from './harness.mjs';

const e2e = sharedBrowser();

const gallery = (script, options) => e2e.open('/gallery.html', script, options);

// The page has loaded its settings and subscribed to the download events.
async function ready(page) {
  await page.waitForFunction(
    () => window.__KESTRO_FAKE__?.listenerCount('game-update-available') === 1 &&
      window.__KESTRO_FAKE__.callsOf('get_settings').length === 1,
  );
}

describe('toasts', () => {
  test('each kind shows its title and colour, and goes after its duration; a lasting one has no bar', async () => {
    const { page, errors } = await gallery(undefined, { clock: true });
    await ready(page);
    const kinds = [
      ['success', 'Succès', 'status'],
      ['error', 'Erreur', 'alert'],
      ['info', 'Info', 'status'],
      ['warning', 'Avertissement', 'status'],
    ];
    for (const [kind] of kinds) await page.getByTestId(`toast-${kind}`).click();
    await page.getByTestId('toast-sticky').click();

    const toasts = page.getByTestId('k-toast');
    await toasts.nth(4).waitFor();
    for (const [index, [kind, title, role]] of kinds.entries()) {
      const toast = toasts.nth(index);
      assert.equal(await toast.getAttribute('data-variant'), kind);
      assert.equal(await toast.getAttribute('role'), role);
      assert.equal(await toast.getByTestId('k-toast-title').textContent(), title);
      assert.equal(await toast.getByTestId('k-toast-progress').count(), 1);
    }
    const sticky = toasts.nth(4);
    assert.equal(await sticky.getByTestId('k-toast-progress').count(), 0);
    await screenshot(page, 'ui-toasts.png');

    // The four timed toasts go 4500 ms of the page's time after each came, the lasting one stays.
    // The clock stood still while they were asked for: all came at one moment.
    const shown = await toastsShown(page);
    assert.deepEqual(shown.map((t) => t.variant), ['success', 'error', 'info', 'warning', 'info']);
    const [{ shownAt }] = shown;
    assert.deepEqual(shown.map((t) => t.shownAt), Array(5).fill(shownAt));
    await runTo(page, shownAt + 4499);
    assert.deepEqual((await toastsShown(page)).map((t) => t.goneAt), Array(5).fill(null));
    await page.clock.runFor(1);
    assert.deepEqual((await toastsShown(page)).map((t) => t.goneAt), [...Array(4).fill(shownAt + 4500), null]);
    // Their exit waits for animation frames and the transition's own timer: time enough for both.
    await page.clock.runFor(1000);
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="k-toast"]').length === 1);
    assert.equal(await toasts.first().getAttribute('data-variant'), 'info');
    await page.clock.runFor(60_000);
    assert.equal((await toastsShown(page))[4].goneAt, null);

    await toasts.first().getByTestId('k-toast-close').click();
    await page.clock.runFor(1000);
    await toasts.first().waitFor({ state: 'detached' });
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a finished download with tray notifications off shows its toast and asks nothing of the tray', async () => {
    const { page } = await gallery((core) => {
      core.settings.notificationPreferences.enableTrayNotifications = false;
    });
    await ready(page);
    await page.evaluate(() =>
      window.__KESTRO_FAKE__.emit('download-complete', { gameUid: 'river', installPath: '/games/river', success: true }),
    );
    // In the page's language (French at start).
    const toast = await toastShown(page, 'river est téléchargé');
    assert.deepEqual([toast.title, toast.message], ['Téléchargement terminé', 'river est téléchargé et prêt à jouer.']);
    assert.deepEqual(await page.evaluate(() => window.__KESTRO_FAKE__.callsOf('show_tray_notification')), []);
    await page.close();
  });
});

describe('toasts with outsized text', () => {
  test('a long unbroken message wraps beside the close button and the card stays small', async () => {
    // On the clock, the toast stays while it is measured.
    const { page, pageErrors } = await gallery(undefined, { clock: true });
    await ready(page);
    await page.evaluate((uid) => window.__KESTRO_FAKE__.emit('download-complete', { gameUid: uid, installPath: '/g', success: true }), 'W'.repeat(5000));
    const toast = page.getByTestId('k-toast');
    await toast.waitFor();
    const message = await toast.getByTestId('k-toast-message').boundingBox();
    const close = await toast.getByTestId('k-toast-close').boundingBox();
    const card = await toast.boundingBox();
    assert.ok(message.x + message.width <= close.x, `the message ends at ${message.x + message.width}, the button starts at ${close.x}`);
    assert.ok(card.height < 200, `the card is ${card.height} px high`);
    // What does not fit is not cut off: the wheel over the message brings its end into view.
    await toast.getByTestId('k-toast-message').hover();
    await page.mouse.wheel(0, 100_000);
    await page.waitForFunction(() => {
      const m = document.querySelector('[data-testid="k-toast-message"]');
      return m.scrollTop > 0 && m.scrollTop + m.clientHeight >= m.scrollHeight - 1;
    });
    assert.deepEqual(pageErrors, []);
    await page.close();
  });
});

describe('base components', () => {
  test('progress labels clamp and round', async () => {
    const { page } = await gallery();
    const label = (id) => page.getByTestId(id).getByTestId('k-progress-label').textContent();
    // The gallery speaks French, whose decimal separator is a comma.
    assert.equal(await label('progress-overfull'), '100,0%');
    assert.equal(await label('progress-third'), '33,3%');
    await page.close();
  });

  test('the dialog traps focus, closes on Escape and gives focus back to its opener', async () => {
    const { page } = await gallery();
    const opener = page.getByTestId('open-modal');
    await opener.focus();
    await page.keyboard.press('Enter');
    await page.getByTestId('k-modal').waitFor();
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute('data-testid'));
    await page.waitForFunction(() => document.activeElement?.getAttribute('data-testid') === 'k-modal-close');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(), 'modal-confirm');
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'k-modal-close');
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'k-input-field');

    // Escape in a menu inside the dialog closes the menu only.
    await page.getByTestId('modal-dropdown').getByTestId('dropdown-trigger').locator('button').click();
    await page.getByTestId('modal-dropdown').getByTestId('dropdown-menu').waitFor();
    await page.keyboard.press('Escape');
    await page.getByTestId('dropdown-menu').waitFor({ state: 'detached' });
    assert.equal(await page.getByTestId('k-modal').count(), 1);

    await page.getByTestId('k-modal-overlay').click({ position: { x: 5, y: 5 } });
    await page.getByTestId('k-modal').waitFor({ state: 'detached' });
    await opener.focus();
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.activeElement?.getAttribute('data-testid') === 'k-modal-close');
    await page.keyboard.press('Escape');
    await page.getByTestId('k-modal').waitFor({ state: 'detached' });
    assert.equal(await focused(), 'open-modal');
    await page.close();
  });

  test('a context menu opened near the corner is moved inside the window', async () => {
    const { page } = await gallery();
    // The gallery listens for the right click once it is mounted.
    await ready(page);
    await page.getByRole('heading', { name: 'Component gallery' }).waitFor();
    await page.mouse.click(1900, 1000, { button: 'right' });
    const menu = page.getByTestId('context-menu');
    await menu.waitFor();
    await page.waitForFunction(() => {
      const el = document.querySelector('[data-testid="context-menu"]');
      return el && getComputedStyle(el).opacity === '1';
    });
    const box = await menu.evaluate((el) => ({
      left: parseFloat(el.style.left),
      top: parseFloat(el.style.top),
      width: el.offsetWidth,
      height: el.offsetHeight,
    }));
    assert.equal(box.left, 1920 - box.width - 8);
    assert.equal(box.top, 1080 - box.height - 8);

    // Its entries work from the keyboard and the pointer.
    await page.getByTestId('context-menu-submenu-trigger').hover();
    await page.getByTestId('context-menu-submenu-item').first().click();
    await page.getByTestId('context-menu-item').first().click();
    await menu.waitFor({ state: 'detached' });
    const log = await page.getByTestId('gallery-log').textContent();
    assert.match(log, /context tag-toggle:main.*context rename.*context close/s);
    await page.close();
  });

  test('the gallery shows every base component with its content, whole in its screenshots, in both contrasts', async () => {
    const { page } = await gallery();
    await ready(page);
    await page.getByRole('heading', { name: 'Component gallery' }).waitFor();
    const box = async (locator) => {
      const b = await locator.boundingBox();
      assert.ok(b && b.width > 0 && b.height > 0, `${locator} is laid out`);
      return b;
    };

    // Buttons: each variant in each size with its label, taller size by size; a loading one is
    // busy, refuses presses and shows its ring with the label kept for screen readers.
    for (const variant of ['primary', 'secondary', 'ghost', 'danger']) {
      const heights = [];
      for (const size of ['sm', 'md', 'lg', 'xl']) {
        const button = page.getByTestId(`button-${variant}-${size}`);
        assert.equal((await button.innerText()).trim(), `${variant} ${size}`);
        heights.push((await box(button)).height);
      }
      assert.deepEqual([...heights].sort((a, b) => a - b), heights, `${variant}: ${heights}`);
      assert.equal(new Set(heights).size, 4, `${variant}: ${heights}`);
      const loading = page.getByTestId(`button-${variant}-loading`);
      assert.deepEqual(
        [await loading.getAttribute('aria-busy'), await loading.isDisabled(), await loading.locator('svg').count(), await loading.textContent()],
        ['true', true, 1, 'Loading'],
      );
    }
    const icons = page.locator('[aria-label="Buttons"] button[title]');
    assert.deepEqual(await icons.evaluateAll((els) => els.map((e) => [e.title, e.disabled, e.querySelectorAll('svg').length])), [
      ['Icon primary', false, 1],
      ['Icon secondary', false, 1],
      ['Icon ghost', false, 1],
      ['Icon danger', false, 1],
      ['Small', false, 1],
      ['Bounce', false, 1],
      ['Busy', true, 1],
    ]);

    // Fields with their labels and values; the one in error says why.
    const fields = page.locator('[aria-label="Fields"]');
    for (const [label, value, state] of [
      ['Name', 'Kestro', { placeholder: 'Your name' }],
      ['Search', '', { placeholder: 'Search games...' }],
      ['Email', 'not an email', { invalid: 'true' }],
      ['Install path', '/games/kestro', { disabled: true, readonly: true }],
    ]) {
      const input = fields.getByLabel(label, { exact: true });
      assert.equal(await input.inputValue(), value, label);
      const shown = await input.evaluate((el) => ({
        placeholder: el.placeholder || undefined,
        invalid: el.getAttribute('aria-invalid') ?? undefined,
        disabled: el.disabled || undefined,
        readonly: el.readOnly || undefined,
      }));
      assert.deepEqual(JSON.parse(JSON.stringify(shown)), state, label);
      await box(input);
    }
    assert.equal(await fields.getByRole('alert').innerText(), 'Enter a valid email address');
    for (const [label, checked, disabled] of [
      ['Notifications', true, false],
      ['Locked', true, true],
    ]) {
      const toggle = fields.getByRole('switch', { name: label });
      assert.deepEqual([await toggle.isChecked(), await toggle.isDisabled()], [checked, disabled], label);
      await box(fields.getByTestId('k-switch').filter({ hasText: label }).getByTestId('k-switch-track'));
    }
    await fields.getByText('Show a toast when a download completes').waitFor();
    assert.deepEqual(await fields.getByTestId('k-slider-value').allInnerTexts(), ['75%', '0']);
    assert.equal(await fields.getByLabel('Volume').inputValue(), '75');

    // Progress bars filled to their clamped share, and the spinners, larger size by size.
    const fills = await page.locator('[aria-label="Progress"] [role="progressbar"]').evaluateAll((bars) =>
      bars.map((bar) => Math.round((bar.firstElementChild.getBoundingClientRect().width / bar.getBoundingClientRect().width) * 1000) / 10),
    );
    assert.deepEqual(fills, [100, 33.3, 40, 0]);
    const spinners = [];
    for (const spinner of await page.locator('[aria-label="Progress"]').getByTestId('spinner').all()) spinners.push((await box(spinner)).width);
    assert.deepEqual(spinners, [...spinners].sort((a, b) => a - b));
    assert.equal(new Set(spinners).size, 4, `${spinners}`);

    // The skeletons' six blocks, the four cards, the dialog and menu openers and the toast buttons.
    const skeletons = await page.locator('[aria-label="Skeletons"]').getByTestId('skeleton').all();
    assert.equal(skeletons.length, 6);
    for (const skeleton of skeletons) await box(skeleton);
    for (const card of ['Default card', 'Glass card', 'Elevated card', 'Gold card']) await box(page.getByText(card, { exact: true }));
    await box(page.getByTestId('open-modal').getByText('Open dialog'));
    await box(page.getByTestId('gallery-dropdown').getByTestId('dropdown-trigger'));
    assert.deepEqual(await page.locator('[aria-label="Toasts"] button').allInnerTexts(), [
      'Success toast',
      'Error toast',
      'Info toast',
      'Warning toast',
      'Sticky toast',
    ]);

    // Each screenshot holds the whole gallery, and the high contrast brightens the secondary text.
    const height = await page.evaluate(() => document.querySelector('#app > *').scrollHeight);
    assert.ok(height > 1080, `the gallery is ${height} px high`);
    const secondary = () => fields.getByText('Show a toast when a download completes').evaluate((el) => getComputedStyle(el).color);
    const normal = await secondary();
    const shots = [];
    for (const [name, contrast] of [
      ['ui-gallery.png', null],
      ['ui-gallery-high-contrast.png', 'high'],
    ]) {
      if (contrast) await page.evaluate((c) => document.documentElement.setAttribute('data-contrast', c), contrast);
      await screenshot(page, name, { tall: true });
      const png = await readFile(join(artifactsDir, name));
      assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [1920, height], name);
      shots.push(png);
    }
    assert.notEqual(normal, 'rgb(224, 224, 224)');
    assert.equal(await secondary(), 'rgb(224, 224, 224)');
    assert.ok(!shots[0].equals(shots[1]), 'the two screenshots differ');
    await page.close();
  });
});

describe('the launcher page', () => {
  test('applies the stored display settings and writes nothing back at start', async () => {
    const { page, errors } = await e2e.open('/?fake=1', (core) => {
      Object.assign(core.settings, {
        language: 'en',
        fontScale: 130,
        highContrast: true,
        enableAnimations: true,
        reducedMotion: true,
      });
      // The splash stays on its first status while the game list is loading.
      core.hold('get_games');
    });
    await page.waitForFunction(() => document.documentElement.lang === 'en' && document.documentElement.hasAttribute('data-contrast'));
    const root = await page.evaluate(() => {
      const html = document.documentElement;
      const hint = document.querySelector('[data-testid="splash-status"]');
      return {
        fontSize: getComputedStyle(html).fontSize,
        scale: html.style.getPropertyValue('--font-scale'),
        animations: html.getAttribute('data-animations'),
        motion: html.getAttribute('data-motion'),
        contrast: html.getAttribute('data-contrast'),
        secondaryText: getComputedStyle(hint).color,
        hint: hint.textContent,
        dotAnimation: getComputedStyle(document.querySelector('[data-testid="loading-dot"]')).animationDuration,
      };
    });
    assert.deepEqual(root, {
      fontSize: '16.8px',
      scale: '1.2',
      animations: 'off',
      motion: 'reduced',
      contrast: 'high',
      secondaryText: 'rgb(224, 224, 224)',
      hint: 'Loading launcher...',
      dotAnimation: '1e-06s',
    });
    assert.deepEqual(await page.evaluate(() => window.__KESTRO_FAKE__.callsOf('update_settings')), []);
    assert.deepEqual(errors, []);
    await screenshot(page, 'ui-launcher-page.png');
    await page.close();
  });
});
