import { beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '@/i18n';
import type { FakeCore } from '@/bridge/fake/fakeCore';
import { useGamesStore } from '@/stores/games';
import { useToastsStore } from '@/stores/toasts';
import { freshPinia, useFakeCore } from '@/test/helpers';
import type { Game } from '@/types/game';
import { useUninstall } from './useUninstall';

// The English page's texts.
beforeEach(() => setLanguage('en'));

const INSTALLED: Game = {
  uid: 'game-a',
  name: 'Game A',
  status: 'installed',
  installedVersion: '1.2',
  lastUpdated: 5,
  serverStatus: { online: true, players: 3, maintenance: false },
  settings: { installPath: '/games/Game A', language: 'en' },
};

let core: FakeCore;
beforeEach(() => {
  core = useFakeCore();
  core.games = [{ ...INSTALLED }];
  freshPinia();
  useGamesStore().setGames([structuredClone(INSTALLED)]);
});

const lastToast = () => useToastsStore().toasts.at(-1);

// What the core answers for an uninstall that freed 2 GB and kept nothing, with `extra` over it.
const freed = (extra: object = {}) => ({
  success: true,
  bytesFreed: 2 * 1024 ** 3,
  sizeFreedDisplay: '2 GB',
  filesRemoved: 12,
  dirsRemoved: 3,
  warnings: [],
  itemsKept: 0,
  keptExamples: [],
  ...extra,
});

describe('useUninstall', () => {
  it.each([
    { success: true, type: 'success', text: 'Uninstalled successfully - 2 GB freed' },
    { success: false, type: 'info', text: 'Partially uninstalled - 2 GB freed. Some files could not be removed.' },
  ])('marks the game not installed and reports the freed size (success $success)', async (c) => {
    core.answer('uninstall_game_clean', freed({ success: c.success }));
    const { uninstallGame, isUninstalling } = useUninstall();
    const running = uninstallGame('game-a', '/games/Game A', { removeLogs: true, removeCache: false });
    expect(isUninstalling.value).toBe(true);
    expect((await running)?.success).toBe(c.success);
    expect(isUninstalling.value).toBe(false);
    expect(core.callsOf('uninstall_game_clean')).toEqual([
      { gameUid: 'game-a', installPath: '/games/Game A', options: { removeLogs: true, removeCache: false } },
    ]);
    const game = useGamesStore().gameByUid('game-a')!;
    expect(game).toMatchObject({ status: 'not-installed', settings: { installPath: '', language: 'en' } });
    expect(game.installedVersion ?? game.lastUpdated).toBeUndefined();
    // The server is as it was: the header goes on saying "Online", not "Offline" until a refresh.
    expect(game.serverStatus).toEqual(INSTALLED.serverStatus);
    expect(lastToast()).toMatchObject({ type: c.type, message: c.text });
  });

  it('says what the uninstall kept in the folder', async () => {
    const kept = 'Kept 1 item the launcher did not install in /games/Game A: photo.jpg';
    core.answer('uninstall_game_clean', freed({ warnings: [kept], itemsKept: 1, keptExamples: ['photo.jpg'] }));
    await useUninstall().uninstallGame('game-a', '/games/Game A');
    const toasts = useToastsStore().toasts.slice(-2);
    expect(toasts.map((t) => [t.type, t.message])).toEqual([
      ['success', 'Uninstalled successfully - 2 GB freed'],
      ['info', kept],
    ]);

    // In French, and with more kept than named.
    setLanguage('fr');
    core.answer(
      'uninstall_game_clean',
      freed({ warnings: ['Kept 7 items the launcher did not install in /games/Game A: a, b and 5 more'], itemsKept: 7, keptExamples: ['a', 'b'] }),
    );
    await useUninstall().uninstallGame('game-a', '/games/Game A');
    expect(useToastsStore().toasts.at(-1)?.message).toBe(
      "7 éléments que le lanceur n'a pas installés restent dans /games/Game A : a, b et 5 autres",
    );
  });

  it('leaves the game as it was when the uninstall fails, and says why', async () => {
    core.fail('uninstall_game_clean', 'Access denied');
    const { uninstallGame, uninstallGameLegacy } = useUninstall();
    expect(await uninstallGame('game-a', '/games/Game A')).toBeNull();
    expect(core.callsOf('uninstall_game_clean')).toEqual([{ gameUid: 'game-a', installPath: '/games/Game A' }]);
    expect(useGamesStore().gameByUid('game-a')).toEqual(INSTALLED);
    expect(lastToast()).toMatchObject({ type: 'error', message: 'Uninstall failed: Access denied' });

    core.fail('uninstall_game', 'Access denied');
    expect(await uninstallGameLegacy('game-a', '/games/Game A')).toBe(false);
    core.answer('uninstall_game', null);
    expect(await uninstallGameLegacy('game-a', '/games/Game A')).toBe(true);
    expect(useGamesStore().gameByUid('game-a')?.status).toBe('not-installed');
  });

  it('answers the preview, or nothing when it cannot be had', async () => {
    const { getUninstallInfo } = useUninstall();
    expect((await getUninstallInfo('/games/Game A'))?.sizeFreedDisplay).toBe('1.5 GB');
    core.fail('get_uninstall_info', 'gone');
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(await getUninstallInfo('/games/Game A')).toBeNull();
  });
});
