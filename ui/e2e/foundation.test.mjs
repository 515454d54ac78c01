// The foundation in Chromium on the fake core: toasts and tray notifications, progress, the
// dialog's focus trap, menus, the theme switches, and screenshots of the gallery.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { artifactsDir, expectEventually, runTo, screenshot, sharedBrowser, toastShown, toastsShown } from './harness.mjs';

const e2e = sharedBrowser();

const gallery = (script, options) => e2e.open('/gallery.html', script, options);

// The page has loaded its settings and subscribed to the download events.
async function ready(page) {
  await expectEventually(
    () => page.evaluate(() => [window.__KESTRO_FAKE__?.listenerCount('game-update-available'), window.__KESTRO_FAKE__?.callsOf('get_settings').length]),
    [1, 1],
    'the listeners of the download events and the settings asked for',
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
      await expectEventually(() => toast.getAttribute('data-variant'), kind);
      await expectEventually(() => toast.getAttribute('role'), role);
      await expectEventually(() => toast.getByTestId('k-toast-title').textContent(), title);
      await expectEventually(() => toast.getByTestId('k-toast-progress').count(), 1);
    }
    const sticky = toasts.nth(4);
    await expectEventually(() => sticky.getByTestId('k-toast-progress').count(), 0);
    await screenshot(page, 'ui-toasts.png');

    // The four timed toasts go 4500 ms of the page's time after each came, the lasting one stays.
    // The clock stood still while they were asked for: all came at one moment.
    const shown = await toastsShown(page);
    assert.deepEqual(shown.map((t) => t.variant), ['success', 'error', 'info', 'warning', 'info']);
    const [{ shownAt }] = shown;
    assert.deepEqual(shown.map((t) => t.shownAt), Array(5).fill(shownAt));
    await runTo(page, shownAt + 4499);
    await expectEventually(async () => (await toastsShown(page)).map((t) => t.goneAt), Array(5).fill(null));
    await page.clock.runFor(1);
    await expectEventually(async () => (await toastsShown(page)).map((t) => t.goneAt), [...Array(4).fill(shownAt + 4500), null]);
    // Their exit waits for animation frames and the transition's own timer: time enough for both.
    await page.clock.runFor(1000);
    await expectEventually(() => page.evaluate(() => document.querySelectorAll('[data-testid="k-toast"]').length), 1);
    await expectEventually(() => toasts.first().getAttribute('data-variant'), 'info');
    await page.clock.runFor(60_000);
    await expectEventually(async () => (await toastsShown(page))[4].goneAt, null);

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
    await expectEventually(() => page.evaluate(() => window.__KESTRO_FAKE__.callsOf('show_tray_notification')), []);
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
    await expectEventually(
      async () => [await toast.getByTestId('k-toast-message').boundingBox(), await toast.getByTestId('k-toast-close').boundingBox(), await toast.boundingBox()],
      ([message, close, card]) => {
        assert.ok(message.x + message.width <= close.x, `the message ends at ${message.x + message.width}, the button starts at ${close.x}`);
        assert.ok(card.height < 200, `the card is ${card.height} px high`);
      },
      'the message beside the close button, in a small card',
    );
    // What does not fit is not cut off: the wheel over the message brings its end into view.
    await toast.getByTestId('k-toast-message').hover();
    await page.mouse.wheel(0, 100_000);
    await expectEventually(
      () => toast.getByTestId('k-toast-message').evaluate((m) => ({ top: m.scrollTop, height: m.clientHeight, whole: m.scrollHeight })),
      ({ top, height, whole }) => top > 0 && top + height >= whole - 1,
      'the message scrolled to its end',
    );
    assert.deepEqual(pageErrors, []);
    await page.close();
  });
});

describe('base components', () => {
  test('progress labels clamp and round', async () => {
    const { page } = await gallery();
    const label = (id) => page.getByTestId(id).getByTestId('k-progress-label').textContent();
    // The gallery speaks French, whose decimal separator is a comma.
    await expectEventually(() => label('progress-overfull'), '100,0%');
    await expectEventually(() => label('progress-third'), '33,3%');
    await page.close();
  });

  test('the dialog traps focus, closes on Escape and gives focus back to its opener', async () => {
    const { page } = await gallery();
    const opener = page.getByTestId('open-modal');
    await opener.focus();
    await page.keyboard.press('Enter');
    await page.getByTestId('k-modal').waitFor();
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute('data-testid'));
    await expectEventually(() => page.evaluate(() => document.activeElement?.getAttribute('data-testid')), 'k-modal-close');
    await page.keyboard.press('Shift+Tab');
    await expectEventually(() => focused(), 'modal-confirm');
    await page.keyboard.press('Tab');
    await expectEventually(() => focused(), 'k-modal-close');
    await page.keyboard.press('Tab');
    await expectEventually(() => focused(), 'k-input-field');

    // Escape in a menu inside the dialog closes the menu only.
    await page.getByTestId('modal-dropdown').getByTestId('dropdown-trigger').locator('button').click();
    await page.getByTestId('modal-dropdown').getByTestId('dropdown-menu').waitFor();
    await page.keyboard.press('Escape');
    await page.getByTestId('dropdown-menu').waitFor({ state: 'detached' });
    await expectEventually(() => page.getByTestId('k-modal').count(), 1);

    await page.getByTestId('k-modal-overlay').click({ position: { x: 5, y: 5 } });
    await page.getByTestId('k-modal').waitFor({ state: 'detached' });
    await opener.focus();
    await page.keyboard.press('Enter');
    await expectEventually(() => page.evaluate(() => document.activeElement?.getAttribute('data-testid')), 'k-modal-close');
    await page.keyboard.press('Escape');
    await page.getByTestId('k-modal').waitFor({ state: 'detached' });
    await expectEventually(() => focused(), 'open-modal');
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
    await expectEventually(
      () =>
        menu.evaluate((el) => ({
          opacity: getComputedStyle(el).opacity,
          left: parseFloat(el.style.left),
          top: parseFloat(el.style.top),
          width: el.offsetWidth,
          height: el.offsetHeight,
        })),
      (box) => {
        assert.equal(box.opacity, '1');
        assert.equal(box.left, 1920 - box.width - 8);
        assert.equal(box.top, 1080 - box.height - 8);
      },
      'the menu shown 8 px inside the window',
    );

    // Its entries work from the keyboard and the pointer.
    await page.getByTestId('context-menu-submenu-trigger').hover();
    await page.getByTestId('context-menu-submenu-item').first().click();
    await page.getByTestId('context-menu-item').first().click();
    await menu.waitFor({ state: 'detached' });
    await expectEventually(() => page.getByTestId('gallery-log').textContent(), /context tag-toggle:main.*context rename.*context close/s);
    await page.close();
  });

  test('the gallery shows every base component with its content, whole in its screenshots, in both contrasts', async () => {
    const { page } = await gallery();
    await ready(page);
    await page.getByRole('heading', { name: 'Component gallery' }).waitFor();
    const box = (locator) => expectEventually(() => locator.boundingBox(), (b) => Boolean(b && b.width > 0 && b.height > 0), `${locator} is laid out`);

    // Buttons: each variant in each size with its label, taller size by size; a loading one is
    // busy, refuses presses and shows its ring with the label kept for screen readers.
    for (const variant of ['primary', 'secondary', 'ghost', 'danger']) {
      const buttons = ['sm', 'md', 'lg', 'xl'].map((size) => [size, page.getByTestId(`button-${variant}-${size}`)]);
      for (const [size, button] of buttons) await expectEventually(async () => (await button.innerText()).trim(), `${variant} ${size}`);
      await expectEventually(
        async () => {
          const heights = [];
          for (const [, button] of buttons) heights.push((await box(button)).height);
          return heights;
        },
        (heights) => {
          assert.deepEqual([...heights].sort((a, b) => a - b), heights);
          assert.equal(new Set(heights).size, 4);
        },
        `${variant}: taller size by size`,
      );
      const loading = page.getByTestId(`button-${variant}-loading`);
      await expectEventually(async () => [await loading.getAttribute('aria-busy'), await loading.isDisabled(), await loading.locator('svg').count(), await loading.textContent()], ['true', true, 1, 'Loading']);
    }
    const icons = page.locator('[aria-label="Buttons"] button[title]');
    await expectEventually(() => icons.evaluateAll((els) => els.map((e) => [e.title, e.disabled, e.querySelectorAll('svg').length])), [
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
      await expectEventually(() => input.inputValue(), value, label);
      const shown = async () =>
        JSON.parse(
          JSON.stringify(
            await input.evaluate((el) => ({
              placeholder: el.placeholder || undefined,
              invalid: el.getAttribute('aria-invalid') ?? undefined,
              disabled: el.disabled || undefined,
              readonly: el.readOnly || undefined,
            })),
          ),
        );
      await expectEventually(shown, state, label);
      await box(input);
    }
    await expectEventually(() => fields.getByRole('alert').innerText(), 'Enter a valid email address');
    for (const [label, checked, disabled] of [
      ['Notifications', true, false],
      ['Locked', true, true],
    ]) {
      const toggle = fields.getByRole('switch', { name: label });
      await expectEventually(async () => [await toggle.isChecked(), await toggle.isDisabled()], [checked, disabled], label);
      await box(fields.getByTestId('k-switch').filter({ hasText: label }).getByTestId('k-switch-track'));
    }
    await fields.getByText('Show a toast when a download completes').waitFor();
    await expectEventually(() => fields.getByTestId('k-slider-value').allInnerTexts(), ['75%', '0']);
    await expectEventually(() => fields.getByLabel('Volume').inputValue(), '75');

    // Progress bars filled to their clamped share, and the spinners, larger size by size.
    const fills = () =>
      page.locator('[aria-label="Progress"] [role="progressbar"]').evaluateAll((bars) =>
        bars.map((bar) => Math.round((bar.firstElementChild.getBoundingClientRect().width / bar.getBoundingClientRect().width) * 1000) / 10),
      );
    await expectEventually(fills, [100, 33.3, 40, 0], 'the progress bars filled');
    await expectEventually(
      async () => {
        const spinners = [];
        for (const spinner of await page.locator('[aria-label="Progress"]').getByTestId('spinner').all()) spinners.push((await box(spinner)).width);
        return spinners;
      },
      (spinners) => {
        assert.equal(spinners.length, 4);
        assert.deepEqual(spinners, [...spinners].sort((a, b) => a - b));
        assert.equal(new Set(spinners).size, 4);
      },
      'the spinners, larger size by size',
    );

    // The skeletons' six blocks, the four cards, the dialog and menu openers and the toast buttons.
    const skeletons = page.locator('[aria-label="Skeletons"]').getByTestId('skeleton');
    await expectEventually(() => skeletons.count(), 6);
    for (const skeleton of await skeletons.all()) await box(skeleton);
    for (const card of ['Default card', 'Glass card', 'Elevated card', 'Gold card']) await box(page.getByText(card, { exact: true }));
    await box(page.getByTestId('open-modal').getByText('Open dialog'));
    await box(page.getByTestId('gallery-dropdown').getByTestId('dropdown-trigger'));
    await expectEventually(() => page.locator('[aria-label="Toasts"] button').allInnerTexts(), [
      'Success toast',
      'Error toast',
      'Info toast',
      'Warning toast',
      'Sticky toast',
    ]);

    // Each screenshot holds the whole gallery, and the high contrast brightens the secondary text.
    const height = await expectEventually(() => page.evaluate(() => document.querySelector('#app > *').scrollHeight), (h) => h > 1080, 'the gallery is taller than the window');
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
    await expectEventually(() => secondary(), 'rgb(224, 224, 224)');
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
    const root = () =>
      page.evaluate(() => {
        const html = document.documentElement;
        const hint = document.querySelector('[data-testid="splash-status"]');
        return {
          lang: html.lang,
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
    await expectEventually(root, {
      lang: 'en',
      fontSize: '16.8px',
      scale: '1.2',
      animations: 'off',
      motion: 'reduced',
      contrast: 'high',
      secondaryText: 'rgb(224, 224, 224)',
      hint: 'Loading launcher...',
      dotAnimation: '1e-06s',
    });
    await expectEventually(() => page.evaluate(() => window.__KESTRO_FAKE__.callsOf('update_settings')), []);
    assert.deepEqual(errors, []);
    await screenshot(page, 'ui-launcher-page.png');
    await page.close();
  });
});
