import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeCore } from '@/bridge/fake/fakeCore';
import { setLanguage } from '@/i18n';
import { useGamesStore } from '@/stores/games';
import { useSettingsStore } from '@/stores/settings';
import { useToastsStore } from '@/stores/toasts';
import { freshPinia, settle, useFakeCore } from '@/test/helpers';
import type { Game } from '@/types/game';
import { useInstallFlow } from './useInstallFlow';

const GAME: Game = {
  uid: 'tide',
  name: 'Tide Runner',
  status: 'not-installed',
  installedVersion: '',
  lastUpdated: 0,
  serverStatus: { online: true, players: 0, maintenance: false },
  settings: { installPath: '', language: 'en' },
};

let core: FakeCore;
beforeEach(async () => {
  core = useFakeCore();
  core.settings.installLocations = [{ id: 'default', name: 'Default', path: '/games', isDefault: true }];
  core.settings.installPath = '/games';
  core.games = [{ ...GAME }];
  freshPinia();
  useGamesStore().setGames([structuredClone(GAME)]);
  await useSettingsStore().fetchSettings();
  // The English page's texts (the settings loaded name the page's language).
  setLanguage('en');
});

async function openDialog() {
  const flow = useInstallFlow();
  await flow.openInstall(structuredClone(GAME));
  return flow;
}

describe('useInstallFlow', () => {
  // The core's answer about a folder browsed to comes after the player chose another location
  // from the dialog's menu: the later choice stands.
  it.each([
    ['accepted', () => null],
    [
      'refused',
      () => {
        throw { code: 'LOCATION_HOLDS_HOME', message: 'Path must not be or hold the home folder' };
      },
    ],
  ])('keeps the location chosen while a browsed folder was checked (%s)', async (_, answer) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    core.settings.installLocations.push({ id: 'big', name: 'Big', path: '/mnt/big', isDefault: false });
    await useSettingsStore().fetchSettings();
    setLanguage('en');
    const flow = await openDialog();
    core.pickedFolder = '/mnt/new';
    core.answer('check_install_location', answer);
    core.hold('check_install_location');
    const browsing = flow.browse();
    await settle();
    flow.choosePath('/mnt/big');
    core.release('check_install_location');
    await browsing;
    expect(flow.chosenBase.value).toBe('/mnt/big');
    expect(flow.refusal.value).toBeNull();
    expect(flow.dialogLocations.value.map((l) => l.path)).not.toContain('/mnt/new');
  });

  // Saving the chosen folder fails: only a folder the core finds unfit is called one that cannot
  // hold games; a failed write is a location not saved.
  it.each([
    ['add_install_location', { code: 'LOCATION_IN_SYSTEM', message: 'Path must not be inside a system folder' }, 'This folder cannot hold games'],
    ['add_install_location', { code: 'LOCATION_IN_GAME_FOLDER', message: "/games/Tide Runner is a game's folder or lies inside the game folder /games/Tide Runner" }, 'This folder cannot hold games'],
    ['add_install_location', { code: 'SETTINGS_NOT_SAVED', message: 'IO error: No space left on device' }, 'Could not save the install location'],
    ['add_install_location', { code: 'LOCATION_NOT_CREATED', message: 'Failed to create directory: Permission denied' }, 'Could not save the install location'],
    ['set_default_install_location', { code: 'SETTINGS_NOT_SAVED', message: 'IO error: No space left on device' }, 'Could not save the install location'],
    ['get_settings', 'Config directory not found', 'Could not save the install location'],
  ])('titles a failed %s by its code (%o)', async (cmd, error, title) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const flow = await openDialog();
    flow.choosePath('/mnt/new');
    core.fail(cmd, error);
    await flow.confirm();
    expect(useToastsStore().toasts.at(-1)?.title).toBe(title);
    expect(core.callsOf('download_game')).toEqual([]);
  });
});
