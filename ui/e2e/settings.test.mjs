// The settings dialog in Chromium on the fake core: validation, every way of closing it saving
// first, the install locations, the exports through the save dialog, and the remembered tab.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { expectEventually, pastSplash, screenshot, sharedBrowser, toastShown, toastsShown, typeInto } from './harness.mjs';

const e2e = sharedBrowser();

const fake = (page, fn, arg) => page.evaluate(fn, arg);

// The launcher in English with the dialog open, once the splash has gone.
// `script(core)` prepares the fake core before the page's first call.
async function openSettings(script = () => {}) {
  const prepare = `(core) => { core.settings.language = 'en'; (${script.toString()})(core); }`;
  const { page, errors } = await e2e.open('/?fake=1', prepare);
  await expectEventually(() => page.evaluate(() => window.__KESTRO_FAKE__?.callsOf('get_settings').length), (value) => value >= 1);
  await page.getByTestId('splash-screen').waitFor({ state: 'detached' });
  await page.keyboard.press('Control+Comma');
  await page.getByTestId('settings-modal').waitFor();
  return { page, errors };
}

const tab = (page, id) => page.locator(`[data-testid="settings-tab"][data-tab="${id}"]`).click();
const field = (page, testId) => page.locator(`[data-testid="${testId}"] input`);
const updates = (page) => fake(page, () => window.__KESTRO_FAKE__.callsOf('update_settings').map((a) => a.settings));

describe('validation', () => {
  test('each refused value shows its text and nothing is saved; mended, Escape saves and closes', async () => {
    // Values the sliders cannot make, as a stored record may hold them.
    const { page } = await openSettings((core) => {
      core.settings.concurrentDownloads = 12;
      core.settings.maxDownloadCpuUsage = 5;
    });
    await tab(page, 'download');
    await typeInto(field(page, 'settings-max-download-speed'), '-1');
    await page.getByTestId('settings-section-content-download-bandwidth').getByTestId('k-switch').click();
    await typeInto(field(page, 'settings-bandwidth-start'), '24');
    await typeInto(field(page, 'settings-bandwidth-end'), '99');
    await tab(page, 'advanced');
    await typeInto(field(page, 'settings-log-max-size'), '1025');
    await typeInto(field(page, 'settings-log-max-files'), '21');
    await page.keyboard.press('Escape');

    // The advanced tab holds messages of its own, so it stays shown.
    const advanced = page.getByTestId('settings-panel-advanced');
    await advanced.getByText('Log size cap must be between 1 and 1024 MB').waitFor();
    await advanced.getByText('Log file count must be between 1 and 20').waitFor();
    await tab(page, 'download');
    const download = page.getByTestId('settings-panel-download');
    for (const text of [
      'Speed must be 0 or higher',
      'Simultaneous transfers per game must be between 1 and 8',
      'CPU usage must be between 10% and 100%',
      'Start hour must be 0-23',
      'End hour must be 0-23',
      'Limit is required when schedule is enabled',
    ]) {
      await download.getByText(text).waitFor();
    }
    await typeInto(field(page, 'settings-bandwidth-limit'), '-5');
    await page.getByTestId('settings-save-button').click();
    await download.getByText('Limit must be 0 or higher').waitFor();
    await screenshot(page, 'ui-settings-validation.png');
    // Only the remembered tab was written, never the refused working copy.
    await expectEventually(async () => (await updates(page)).filter((record) => record.logMaxFiles !== 5 || record.maxDownloadSpeed !== null), []);
    await expectEventually(() => page.getByTestId('settings-modal').count(), 1);

    // Emptying an hour keeps the former hour; emptying the speed limit means unlimited.
    await typeInto(field(page, 'settings-max-download-speed'), '');
    await typeInto(field(page, 'settings-bandwidth-start'), '7');
    await typeInto(field(page, 'settings-bandwidth-start'), '');
    await typeInto(field(page, 'settings-bandwidth-end'), '5');
    await typeInto(field(page, 'settings-bandwidth-limit'), '300');
    await typeInto(page.locator('[data-testid="settings-max-download-cpu"] input'), '50');
    await typeInto(page.getByTestId('settings-panel-download').locator('input[type="range"]').first(), '8');
    await tab(page, 'advanced');
    await typeInto(field(page, 'settings-log-max-size'), '1024');
    await typeInto(field(page, 'settings-log-max-files'), '20');
    await page.keyboard.press('Escape');
    await page.getByTestId('settings-modal').waitFor({ state: 'detached' });
    await expectEventually(
      () => fake(page, () => window.__KESTRO_FAKE__.settings),
      (saved) => {
        assert.equal(saved.maxDownloadSpeed, null);
        assert.deepEqual(saved.bandwidthSchedule, { enabled: true, startHour: 7, endHour: 5, limitKbps: 300 });
        assert.equal(saved.concurrentDownloads, 8);
        assert.equal(saved.maxDownloadCpuUsage, 50);
        assert.equal(saved.logMaxSizeMb, 1024);
        assert.equal(saved.logMaxFiles, 20);
      },
      'the settings saved',
    );
    await page.close();
  });
});

describe('whole numbers', () => {
  test('a fraction is refused in the dialog with a plain message, and nothing is sent', async () => {
    const { page } = await openSettings();
    await tab(page, 'advanced');
    await typeInto(field(page, 'settings-log-max-files'), '2.5');
    await typeInto(field(page, 'settings-log-max-size'), '10.5');
    await page.getByTestId('settings-save-button').click();
    const advanced = page.getByTestId('settings-panel-advanced');
    await expectEventually(() => advanced.getByText('Must be a whole number').count(), 2);
    await screenshot(page, 'ui-settings-whole-number.png');
    await expectEventually(async () => (await updates(page)).filter((record) => record.logMaxFiles !== 5), []);
    await typeInto(field(page, 'settings-log-max-files'), '3');
    await typeInto(field(page, 'settings-log-max-size'), '10');
    await page.getByTestId('settings-save-button').click();
    await expectEventually(() => page.evaluate(() => window.__KESTRO_FAKE__.settings.logMaxFiles), 3);
    await page.close();
  });
});

describe('a settings file the core could not read', () => {
  test('the start says so once, in a toast that stays until dismissed', async () => {
    const prepare = `(core) => {
      core.settings.language = 'en';
      core.settingsNotice = { file: '/home/p/.config/kestro-launcher/settings.json', reason: 'JSON error: EOF',
        keptAs: '/home/p/.config/kestro-launcher/settings.json.unreadable-1797411399', asideError: null };
    }`;
    const { page } = await e2e.open('/?fake=1', prepare, { clock: true });
    await pastSplash(page);
    const toast = page.getByTestId('k-toast');
    await toast.getByText('Settings reset').waitFor();
    await toast
      .getByText(
        'The settings file could not be read. It was kept as /home/p/.config/kestro-launcher/settings.json.unreadable-1797411399 and the launcher started with the default settings.',
      )
      .waitFor();
    await screenshot(page, 'ui-settings-start-notice.png');
    await expectEventually(() => fake(page, () => window.__KESTRO_FAKE__.callsOf('take_settings_notice').length), 1);
    // A minute of the page's time later it is still there, once.
    await page.clock.runFor(60_000);
    await expectEventually(async () => (await toastsShown(page)).map((t) => [t.title, t.goneAt]), [['Settings reset', null]]);
    await toast.getByTestId('k-toast-close').click();
    await page.clock.runFor(1000);
    await toast.waitFor({ state: 'detached' });
    await page.close();
  });

  test('on the first-start welcome that the defaults bring, the toast is there once it is closed', async () => {
    const prepare = `(core) => {
      core.settings.language = 'en';
      core.settings.onboardingPreferences.hasSeenWelcome = false;
      core.settings.onboardingPreferences.hasCompletedOnboarding = false;
      core.settingsNotice = { file: '/c/settings.json', reason: 'JSON error: EOF', keptAs: null, asideError: 'Permission denied (os error 13)' };
    }`;
    const { page } = await e2e.open('/?fake=1', prepare);
    await page.getByTestId('welcome-screen').waitFor();
    await page.getByTestId('onboarding-skip-btn').click();
    await page.getByTestId('welcome-screen').waitFor({ state: 'detached' });
    await page
      .getByTestId('k-toast')
      .getByText('The settings file could not be read and the launcher started with the default settings.', { exact: false })
      .waitFor();
    await page.close();
  });
});

describe('closing', () => {
  const ways = [
    ['Escape', (page) => page.keyboard.press('Escape')],
    ['the close icon', (page) => page.getByTestId('settings-close-icon').click()],
    ['the footer close button', (page) => page.getByTestId('settings-close-button').click()],
    ['the save button', (page) => page.getByTestId('settings-save-button').click()],
    ['the backdrop', (page) => page.getByTestId('settings-modal').click({ position: { x: 10, y: 10 } })],
  ];
  for (const [name, close] of ways) {
    test(`${name} saves the working copy, then closes`, async () => {
      const { page } = await openSettings();
      await tab(page, 'launch');
      await page.getByTestId('settings-panel-launch').getByTestId('k-switch').click();
      // Nothing reaches the core before the dialog saves.
      await expectEventually(async () => (await updates(page)).filter((s) => s.closeOnLaunch), []);
      await close(page);
      await page.getByTestId('settings-modal').waitFor({ state: 'detached' });
      await expectEventually(() => fake(page, () => window.__KESTRO_FAKE__.settings.closeOnLaunch), true);
      await page.close();
    });
  }

  test('a refusal by the core keeps the dialog open with its text; closing without saving restores the stored record', async () => {
    const { page } = await openSettings();
    await fake(page, () => window.__KESTRO_FAKE__.fail('update_settings', 'Failed to apply start on boot: permission denied'));
    await page.getByTestId('settings-panel-general').getByTestId('k-switch').first().click();
    await page.keyboard.press('Escape');
    await page.getByTestId('settings-save-error').getByText('permission denied', { exact: false }).waitFor();
    await expectEventually(() => page.getByTestId('settings-modal').count(), 1);
    await page.getByTestId('settings-discard-button').click();
    await page.getByTestId('settings-modal').waitFor({ state: 'detached' });
    // The page took the stored record back: the next opening shows start on boot off.
    await page.keyboard.press('Control+Comma');
    const startOnBoot = page.getByTestId('settings-panel-general').getByRole('switch').first();
    await startOnBoot.waitFor({ state: 'attached' });
    await expectEventually(() => startOnBoot.isChecked(), false);
    await page.close();
  });
});

describe('install locations', () => {
  test('add, rename, set default and remove each send their command; a refusal shows an error toast', async () => {
    const { page } = await openSettings();
    await tab(page, 'download');
    const items = page.getByTestId('install-location-item');
    await expectEventually(() => items.count(), 1);
    await expectEventually(() => items.getByTestId('remove-location-button').count(), 0);
    await expectEventually(() => items.getByTestId('set-default-location-button').count(), 0);

    await page.getByTestId('add-location-button').click();
    await typeInto(field(page, 'new-location-name'), '  Fast disk  ');
    await expectEventually(() => page.getByTestId('confirm-add-location').isDisabled(), true);
    await page.getByTestId('browse-location-button').click();
    await expectEventually(() => page.evaluate(() => document.querySelector('[data-testid="new-location-path"] input').value), '/home/player/Games');
    await page.getByTestId('confirm-add-location').click();
    await page.getByTestId('add-location-form').waitFor({ state: 'detached' });
    await items.nth(1).waitFor();
    await expectEventually(() => fake(page, () => window.__KESTRO_FAKE__.callsOf('add_install_location')), [
      { name: 'Fast disk', path: '/home/player/Games' },
    ]);

    const added = items.nth(1);
    await added.getByTestId('rename-location-button').click();
    await typeInto(added.getByTestId('rename-location-input'), 'Games SSD');
    await added.getByTestId('rename-location-input').press('Enter');
    await added.getByText('Games SSD').waitFor();
    // Escape in the name field ends the rename, not the dialog.
    await added.getByTestId('rename-location-button').click();
    await added.getByTestId('rename-location-input').press('Escape');
    await added.getByTestId('install-location-name').waitFor();
    await expectEventually(() => page.getByTestId('settings-modal').count(), 1);

    await added.getByTestId('set-default-location-button').click();
    await added.getByTestId('install-location-default').waitFor();
    await items.nth(0).getByTestId('remove-location-button').click();
    await expectEventually(() => page.evaluate(() => document.querySelectorAll('[data-testid="install-location-item"]').length), 1);

    // The same folder again: the core refuses, the form stays and a toast says why.
    await page.getByTestId('add-location-button').click();
    await typeInto(field(page, 'new-location-name'), 'Again');
    await page.getByTestId('browse-location-button').click();
    await expectEventually(() => page.evaluate(() => document.querySelector('[data-testid="new-location-path"] input').value), (value) => value !== '');
    await page.getByTestId('confirm-add-location').click();
    await toastShown(page, 'This location already exists');
    await expectEventually(() => page.getByTestId('add-location-form').count(), 1);

    await expectEventually(
      () => fake(page, () => window.__KESTRO_FAKE__),
      (core) => {
        assert.deepEqual(
          core.calls.filter((c) => c.cmd.includes('install_location')).map((c) => c.cmd),
          ['add_install_location', 'update_install_location_name', 'set_default_install_location', 'remove_install_location', 'add_install_location'],
        );
        assert.deepEqual(core.settings.installLocations.map((l) => [l.name, l.isDefault]), [['Games SSD', true]]);
        assert.equal(core.settings.installPath, '/home/player/Games');
      },
      'the commands sent and the locations stored',
    );

    // Saving the working copy afterwards keeps what the commands changed.
    await page.keyboard.press('Escape');
    await page.getByTestId('settings-modal').waitFor({ state: 'detached' });
    await expectEventually(
      async () => {
        const saved = await fake(page, () => window.__KESTRO_FAKE__.settings);
        return [saved.installLocations.map((l) => l.name), saved.installPath];
      },
      [['Games SSD'], '/home/player/Games'],
      'the locations saved',
    );
    await page.close();
  });
});

describe('tools', () => {
  test('exports ask for a file, then send the chosen path; a cancelled dialog sends nothing; failures are toasts', async () => {
    const { page } = await openSettings();
    await tab(page, 'advanced');
    await page.getByTestId('export-config-button').click();
    await toastShown(page, 'Config exported successfully');
    await expectEventually(
      () => fake(page, () => window.__KESTRO_FAKE__.callsOf('plugin:dialog|save')),
      ([dialog]) => {
        assert.equal(dialog.options.title, 'Export Config');
        assert.match(dialog.options.defaultPath, /^kestro-launcher-config_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.json$/);
        assert.deepEqual(dialog.options.filters, [{ name: 'JSON Files', extensions: ['json'] }]);
      },
      'the save dialog asked',
    );
    await expectEventually(() => fake(page, () => window.__KESTRO_FAKE__.callsOf('export_config_to_file')), [
      { destination: '/home/player/export.json', redactSensitive: true },
    ]);

    await fake(page, () => window.__KESTRO_FAKE__.fail('export_logs_to_file', 'Log file does not exist'));
    await page.getByTestId('export-logs-button').click();
    await toastShown(page, 'Failed to export logs: Log file does not exist');

    await fake(page, () => (window.__KESTRO_FAKE__.savePath = null));
    await page.getByTestId('generate-diagnostic-button').click();
    await expectEventually(() => page.evaluate(() => window.__KESTRO_FAKE__.callsOf('plugin:dialog|save').length), 3);
    // A short look: a command that must not be sent cannot be late.
    await page.waitForTimeout(100);
    await expectEventually(async () => (await fake(page, () => window.__KESTRO_FAKE__.callsOf('generate_diagnostic_file'))).length, 0);

    // The log viewer.
    await fake(page, () => (window.__KESTRO_FAKE__.logLines = ['first line', 'second line']));
    await page.getByTestId('log-viewer-refresh').click();
    await page.getByTestId('log-viewer-output').getByText('second line').waitFor();
    await expectEventually(() => fake(page, () => window.__KESTRO_FAKE__.callsOf('get_recent_logs')), [{ maxLines: 200 }]);
    await page.close();
  });

  test('reset asks first, loads the returned record and restarts', async () => {
    const { page } = await openSettings();
    await page.getByTestId('settings-reset-button').click();
    await page.getByTestId('settings-reset-confirm-button').click();
    await expectEventually(() => page.evaluate(() => window.__KESTRO_FAKE__.callsOf('restart_app').length), 1);
    await page.getByTestId('settings-reset-confirm').waitFor({ state: 'detached' });
    await expectEventually(async () => (await fake(page, () => window.__KESTRO_FAKE__.callsOf('reset_settings'))).length, 1);
    await page.close();
  });

  test('the tab and the folds are remembered and come back at the next opening; each tab kept as a picture', async () => {
    const { page } = await openSettings();
    for (const id of ['general', 'download', 'launch', 'interface', 'notifications', 'network', 'advanced']) {
      await tab(page, id);
      await page.getByTestId(`settings-panel-${id}`).waitFor();
      await screenshot(page, `ui-settings-${id}.png`);
    }
    await page.getByTestId('settings-section-toggle-advanced-logging').click();
    await expectEventually(() => page.getByTestId('settings-section-toggle-advanced-logging').getAttribute('aria-expanded'), 'false');
    await expectEventually(() => page.getByTestId('settings-section-content-advanced-logging').isHidden(), true);
    await expectEventually(() => page.evaluate(() => window.__KESTRO_FAKE__.settings.uiPreferences.settings.collapsedSections), (value) => value.includes('advanced-logging'));
    await expectEventually(() => fake(page, () => window.__KESTRO_FAKE__.settings.uiPreferences.settings.activeTab), 'advanced');
    await page.keyboard.press('Escape');
    await page.getByTestId('settings-modal').waitFor({ state: 'detached' });
    await page.keyboard.press('Control+Comma');
    await page.getByTestId('settings-panel-advanced').waitFor();
    await expectEventually(() => page.getByTestId('settings-section-toggle-advanced-logging').getAttribute('aria-expanded'), 'false');
    await page.close();
  });
});
