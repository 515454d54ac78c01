import { beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '@/i18n';
import { defineComponent, h } from 'vue';
import type { FakeCore } from '@/bridge/fake/fakeCore';
import { useGamesStore } from '@/stores/games';
import { useSettingsStore } from '@/stores/settings';
import { useToastsStore } from '@/stores/toasts';
import { freshPinia, mountWithApp, settle, useFakeCore } from '@/test/helpers';
import { useTrayNotifications } from './useTrayNotifications';

// The English page's texts.
beforeEach(() => setLanguage('en'));

let core: FakeCore;

const Host = defineComponent({
  setup() {
    useTrayNotifications();
    return () => h('div');
  },
});

async function mountHost(preferences: Partial<Record<string, boolean>> = {}) {
  const pinia = freshPinia();
  const settings = useSettingsStore();
  settings.settings.notificationPreferences = { ...settings.settings.notificationPreferences, ...preferences };
  useGamesStore().games = [{ uid: 'river', name: 'River', status: 'installed' }];
  const wrapper = mountWithApp(Host, {}, pinia);
  await settle();
  return { wrapper, toasts: useToastsStore() };
}

beforeEach(() => {
  core = useFakeCore();
});

describe('tray notifications', () => {
  it.each([
    ['everything on', {}, 'River', true],
    ['tray notifications off', { enableTrayNotifications: false }, 'River', false],
  ])('download complete with %s', async (_, prefs, name, tray) => {
    const { toasts } = await mountHost(prefs);
    expect(core.emit('download-complete', { gameUid: 'river', installPath: '/games/river', success: true })).toBe(1);
    await settle();
    expect(toasts.toasts).toMatchObject([
      {
        type: 'success',
        title: 'Download Complete',
        message: `${name} has finished downloading and is ready to play.`,
        duration: 6000,
      },
    ]);
    expect(core.callsOf('show_tray_notification')).toEqual(
      tray ? [{ title: 'Download Complete', body: `${name} is ready to play!` }] : [],
    );
  });

  it('stays silent for a download that needed nothing', async () => {
    const { toasts } = await mountHost();
    core.emit('download-complete', { gameUid: 'river', installPath: '/games/river', success: true, upToDate: true });
    await settle();
    expect(toasts.toasts).toEqual([]);
    expect(core.callsOf('show_tray_notification')).toEqual([]);
  });

  it('stays silent with download notifications off, and names an unknown game by its uid', async () => {
    const { toasts, wrapper } = await mountHost({ onDownloadComplete: false });
    core.emit('download-complete', { gameUid: 'river', success: true });
    expect(toasts.toasts).toEqual([]);
    expect(core.callsOf('show_tray_notification')).toEqual([]);

    useSettingsStore().settings.notificationPreferences.onDownloadComplete = true;
    core.emit('download-complete', { gameUid: 'vuviz', success: true });
    expect(toasts.toasts[0]!.message).toBe('vuviz has finished downloading and is ready to play.');
    wrapper.unmount();
  });

  it('shows the error of a failed download and sends no tray request', async () => {
    const { toasts } = await mountHost();
    core.emit('download-complete', { gameUid: 'river', success: false, error: 'Disk full' });
    await settle();
    expect(toasts.toasts).toMatchObject([
      { type: 'error', title: 'Download Failed', message: 'River could not be downloaded: Disk full' },
    ]);
    expect(core.callsOf('show_tray_notification')).toEqual([]);
  });

  it('announces a game update with its versions', async () => {
    const { toasts } = await mountHost();
    core.emit('game-update-available', {
      gameName: 'River',
      installedVersion: '1.0.0',
      latestVersion: '1.1.0',
      updateSizeDisplay: '12.5 MB',
    });
    await settle();
    expect(toasts.toasts).toMatchObject([
      { type: 'info', title: 'Update Available', message: 'River has an update available (12.5 MB).', duration: 8000 },
    ]);
    expect(core.callsOf('show_tray_notification')).toEqual([{ title: 'Update Available', body: 'River: 1.0.0 → 1.1.0' }]);
  });

  it('writes the update\'s size in the page\'s language', async () => {
    const { toasts } = await mountHost();
    setLanguage('fr');
    core.emit('game-update-available', {
      gameName: 'River',
      installedVersion: '1.0.0',
      latestVersion: '1.1.0',
      updateSizeDisplay: '12.50 MB',
      updateSize: 12.5 * 1024 ** 2,
    });
    await settle();
    expect(toasts.toasts.map((t) => t.message)).toEqual([expect.stringContaining('(12,50 Mo)')]);
  });

  it('announces an update the core could not size without an empty size', async () => {
    const { toasts } = await mountHost();
    core.emit('game-update-available', { gameUid: 'river', gameName: 'River', installedVersion: '1.0', latestVersion: '1.1', updateSizeDisplay: '' });
    await settle();
    expect(toasts.toasts.map((t) => t.message)).toEqual(['River has an update available.']);
  });

  it('logs a failed tray request and keeps the toast', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    core.fail('show_tray_notification', 'tray gone');
    const { toasts } = await mountHost();
    core.emit('download-complete', { gameUid: 'river', success: true });
    await settle();
    expect(toasts.toasts).toHaveLength(1);
    expect(warn).toHaveBeenCalledWith('Failed to show tray notification:', 'tray gone');
  });

  it.each([
    ['en', 'The file was not saved: Cannot export to /c/settings.json: the launcher keeps its own files in /c'],
    ['fr', "Le fichier n'a pas été enregistré : Le lanceur garde ses propres fichiers à cet endroit : choisissez un autre dossier."],
  ])('says in %s why a file of the page was not saved', async (language, message) => {
    setLanguage(language);
    const { toasts } = await mountHost({ enableTrayNotifications: true });
    core.emit('export-refused', {
      code: 'EXPORT_INTO_LAUNCHER_FOLDER',
      message: 'Cannot export to /c/settings.json: the launcher keeps its own files in /c',
    });
    await settle();
    expect(toasts.toasts).toMatchObject([{ type: 'error', message }]);
    expect(core.callsOf('show_tray_notification')).toEqual([]);
  });

  it('subscribes in order on mount and stops every subscription on unmount', async () => {
    const events = ['download-complete', 'game-update-available', 'export-refused'] as const;
    const { wrapper } = await mountHost();
    expect(core.calls.filter((c) => c.cmd === 'plugin:event|listen').map((c) => c.args.event)).toEqual([...events]);
    wrapper.unmount();
    await settle();
    expect(events.map((e) => core.listenerCount(e))).toEqual([0, 0, 0]);
  });

  it('stops a subscription that completes after the component is gone', async () => {
    core.hold('plugin:event|listen');
    const { wrapper } = await mountHost();
    wrapper.unmount();
    core.release('plugin:event|listen');
    await settle();
    core.release('plugin:event|listen');
    await settle();
    expect(core.listenerCount('download-complete')).toBe(0);
  });
});
