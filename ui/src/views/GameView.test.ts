import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeCore } from '@/bridge/fake/fakeCore';
import { setLanguage } from '@/i18n';
import { useGamesStore } from '@/stores/games';
import { useSettingsStore } from '@/stores/settings';
import { useToastsStore } from '@/stores/toasts';
import { coreRecord, freshPinia, mountWithApp, settle, useFakeCore } from '@/test/helpers';
import type { Game } from '@/types/game';
import GameActions from '@/components/game/GameActions.vue';
import GameView from './GameView.vue';

const GAME: Game = { uid: 'tide', gameId: 1, name: 'Tide', status: 'installed', settings: { installPath: '/games/Tide' } };

let core: FakeCore;

function mountPage(stored: Partial<Game> = {}) {
  const pinia = freshPinia();
  const games = useGamesStore(pinia);
  games.setGames([{ ...GAME, ...stored }]);
  const wrapper = mountWithApp(GameView, {}, pinia);
  return { wrapper, games };
}

// The action bar's play, whatever main button its status shows.
async function play(wrapper: ReturnType<typeof mountPage>['wrapper']) {
  wrapper.findComponent(GameActions).vm.$emit('play');
  for (let i = 0; i < 5; i++) await settle();
}

beforeEach(() => {
  core = useFakeCore();
  core.games = [{ ...GAME }];
  setLanguage('en');
  document.body.innerHTML = '';
  vi.spyOn(console, 'log').mockImplementation(() => {});
});

describe('handlePlay', () => {
  it('stops with the update-required toast when the refresh reports an update', async () => {
    core.games = [{ ...GAME, status: 'update-available' }];
    const { wrapper } = mountPage();
    await play(wrapper);
    expect(core.callsOf('launch_game')).toEqual([]);
    expect(useToastsStore().toasts.map((t) => t.title)).toContain('Update Required');
  });

  it.each([
    {
      name: 'the refresh says installed although the store held an update',
      refreshed: [coreRecord<Game>('Game', { ...GAME, settings: coreRecord('GameSettings', GAME.settings) })],
      stored: { status: 'update-available' as const },
    },
    { name: 'the refresh answers an empty list', refreshed: [], stored: {} },
  ])('launches when $name', async ({ refreshed, stored }) => {
    core.answer('refresh_games', refreshed);
    const { wrapper, games } = mountPage(stored);
    await play(wrapper);
    expect(core.callsOf('launch_game')).toEqual([{ gameUid: 'tide' }]);
    expect(games.gameByUid('tide')?.status).toBe('running');
  });

  it('leaves the status as it was when a batch started nobody', async () => {
    core.accounts.stored = [{ id: 'a1', username: 'p1', gameUid: 'tide', isSelected: true } as never];
    core.answer('batch_launch_game', { gameUid: 'tide', total: 1, succeeded: 0, failed: 1, results: [] });
    const { wrapper, games } = mountPage();
    await play(wrapper);
    expect(core.callsOf('batch_launch_game')).toEqual([{ gameUid: 'tide', accountIds: ['a1'] }]);
    expect(games.gameByUid('tide')?.status).toBe('installed');
  });

  it('sends the player to the accounts tab when the game has no account to start with', async () => {
    const { wrapper } = mountPage();
    const toasts = useToastsStore();
    expect(wrapper.find('[data-testid="game-tab-accounts"]').attributes('aria-selected')).toBe('false');
    core.fail('launch_game', JSON.stringify({ code: 'NO_ACCOUNTS', message: 'No accounts available', tip: 'No launch profile.' }));
    await play(wrapper);
    expect(wrapper.find('[data-testid="game-tab-accounts"]').attributes('aria-selected')).toBe('true');
    expect(toasts.toasts.map((t) => [t.type, t.title, t.message])).toEqual([
      ['info', 'No game accounts yet', 'The Accounts tab is open: sign in or sync the accounts of Tide, then play again.'],
    ]);
  });

  it('replaces the failure panel of one failure with the next, and dismisses it', async () => {
    const issue = (code: string, message: string) => JSON.stringify({ code, message, tip: 'tip' });
    const { wrapper } = mountPage();
    core.fail('launch_game', issue('RPC_START_FAILED', 'first'));
    await play(wrapper);
    core.fail('launch_game', issue('RPC_HANDSHAKE_TIMEOUT', 'second'));
    await play(wrapper);
    expect(wrapper.find('[data-testid="rpc-failure-message"]').text()).toBe('second');
    await wrapper.find('[data-testid="rpc-failure-dismiss"]').trigger('click');
    expect(wrapper.find('[data-testid="rpc-failure-panel"]').exists()).toBe(false);
  });
});

describe('file actions', () => {
  it('asks for an install path before repairing a game that has none', async () => {
    const { wrapper } = mountPage({ settings: {} });
    await wrapper.find('[data-testid="repair-button"]').trigger('click');
    await settle();
    expect(core.callsOf('repair_game')).toEqual([]);
    expect(useToastsStore().toasts.at(-1)?.message).toBe('Install path is not configured.');
  });

  it('puts the status back and says why when a download does not start', async () => {
    core.fail('download_game', 'Disk full');
    const { wrapper, games } = mountPage({ status: 'not-installed' });
    await wrapper.find('[data-testid="game-install-button"]').trigger('click');
    await settle();
    expect(games.gameByUid('tide')?.status).toBe('not-installed');
    expect(useToastsStore().toasts.at(-1)?.message).toBe('Failed to start download: Disk full');
  });
});

describe('move', () => {
  // The games live under /games, one install location; the player picks `folder`.
  async function startMove(folder: string, language: 'en' | 'fr' = 'en') {
    core.settings.installLocations = [{ id: 'games', name: 'Games', path: '/games', isDefault: true }];
    core.settings.installPath = '/games';
    core.settings.language = language;
    setLanguage(language);
    core.pickedFolder = folder;
    const page = mountPage();
    await useSettingsStore().fetchSettings();
    page.wrapper.findComponent(GameActions).vm.$emit('move');
    for (let i = 0; i < 5; i++) await settle();
    return page;
  }

  it('makes a picked folder an install location, shows the move while it runs, then its result', async () => {
    core.hold('move_game');
    const { wrapper, games } = await startMove('/mnt/big');
    expect(core.callsOf('add_install_location')).toEqual([{ name: 'big', path: '/mnt/big' }]);
    expect(wrapper.find('[data-testid="game-move-progress"]').text()).toBe('Moving Tide to /mnt/big/Tide…');
    core.release('move_game');
    for (let i = 0; i < 5; i++) await settle();
    expect(core.callsOf('move_game')).toEqual([{ gameUid: 'tide', fromPath: '/games/Tide', toPath: '/mnt/big/Tide' }]);
    expect(wrapper.find('[data-testid="game-move-progress"]').exists()).toBe(false);
    expect(useToastsStore().toasts.at(-1)).toMatchObject({ type: 'success', message: 'Tide moved to /mnt/big/Tide' });
    expect(games.gameByUid('tide')?.settings?.installPath).toBe('/mnt/big/Tide');
    // The game's old location stays one: other games may be installed there.
    expect(core.settings.installLocations.map((l) => l.path)).toEqual(['/games', '/mnt/big']);
    expect(core.settings.installPath).toBe('/mnt/big');
  });

  // A retry of a move cut off (the launcher closed as it removed the old folder) hears what the
  // next start kept there: the folder the answer names, not the one the retry moves from.
  it.each([
    ['en', [], '/games/Tide', 'Left 2 items written during the move in /games/Tide: saves/, data/a.dat'],
    ['fr', [], '/games/Tide', '2 éléments écrits pendant le déplacement restent dans /games/Tide : saves/, data/a.dat'],
    ['en', ['bin/tide'], '/games/Tide', 'Left 9 items written during the move in /games/Tide: saves/, data/a.dat, bin/tide and 6 more'],
    ['en', [], '/old/Tide', 'Left 2 items written during the move in /old/Tide: saves/, data/a.dat'],
  ] as const)('says what the move left at the old folder, written there while it ended (%s, %j more, in %s)', async (language, more, keptIn, kept) => {
    const keptExamples = ['saves/', 'data/a.dat', ...more];
    core.answer('move_game', { itemsKept: more.length ? 9 : 2, keptExamples, keptIn });
    await startMove('/mnt/big', language);
    const shown = useToastsStore().toasts.map((toast) => [toast.type, toast.message]);
    expect(shown.at(-2)?.[0]).toBe('success');
    expect(shown.at(-1)).toEqual(['info', kept]);
  });

  it('adds no location for a folder inside one', async () => {
    await startMove('/games/Elsewhere');
    expect(core.callsOf('add_install_location')).toEqual([]);
    expect(core.callsOf('move_game')).toEqual([
      { gameUid: 'tide', fromPath: '/games/Tide', toPath: '/games/Elsewhere/Tide' },
    ]);
  });

  it.each([
    ['en', 'Failed to move game: Path must not be inside a system folder'],
    ['fr', 'Échec du déplacement du jeu : Le chemin ne doit pas se trouver dans un dossier système'],
  ] as const)('says why a folder no game may go in is refused (%s), and moves nothing', async (language, message) => {
    const { wrapper } = await startMove('/etc/games', language);
    expect(core.callsOf('move_game')).toEqual([]);
    expect(wrapper.find('[data-testid="game-move-progress"]').exists()).toBe(false);
    expect(useToastsStore().toasts.at(-1)).toMatchObject({ type: 'error', message });
  });

  // The page's list of locations can be older than the core's: a folder the core already holds
  // as a location is the one the player wants, whatever the refusal's words.
  it('moves into a folder the core already holds as a location', async () => {
    core.fail('add_install_location', { code: 'LOCATION_EXISTS', message: 'reworded' });
    await startMove('/mnt/big');
    expect(core.callsOf('move_game')).toEqual([{ gameUid: 'tide', fromPath: '/games/Tide', toPath: '/mnt/big/Tide' }]);
  });
});
