import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeCore } from '@/bridge/fake/fakeCore';
import { useGamesStore } from '@/stores/games';
import { freshPinia, mountWithApp, settle, useFakeCore } from '@/test/helpers';
import type { Game } from '@/types/game';
import App from './App.vue';

let core: FakeCore;

function game(uid: string, extra: Partial<Game> = {}): Game {
  return { uid, name: uid, status: 'installed', releaseInfo: {}, ...extra } as Game;
}

async function mountApp() {
  const pinia = freshPinia();
  const wrapper = mountWithApp(App, {}, pinia);
  for (let i = 0; i < 10; i++) await settle();
  return { wrapper, store: useGamesStore() };
}

beforeEach(() => {
  vi.useFakeTimers();
  core = useFakeCore();
  vi.spyOn(console, 'debug').mockImplementation(() => {});
  vi.spyOn(console, 'info').mockImplementation(() => {});
});

afterEach(() => {
  document.body.innerHTML = '';
  vi.useRealTimers();
});

describe('splash over the loading list', () => {
  it('waits for the visible games whose assets are not ready and shows their share', async () => {
    core.games = [
      game('a', { assetsReady: false }),
      game('b', { assetsReady: false }),
      game('c', { assetsReady: true }),
      game('d'),
      game('p', { preRelease: true, assetsReady: false }),
    ];
    const { wrapper } = await mountApp();
    await vi.advanceTimersByTimeAsync(5000);
    expect(wrapper.get('[data-testid="splash-progress-value"]').text()).toBe('50%');
    expect(wrapper.get('[data-testid="splash-status"]').text()).toBe('Chargement des assets Vaziza...');

    core.emit('games-updated', core.games.map((g) => ({ ...g, assetsReady: true })));
    await vi.advanceTimersByTimeAsync(299);
    expect(wrapper.find('[data-testid="splash-screen"]').exists()).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(wrapper.find('[data-testid="splash-screen"]').exists()).toBe(false);
    wrapper.unmount();
  });

  it('leaves without a percentage when no visible game remains', async () => {
    core.games = [game('p', { preRelease: true, assetsReady: false })];
    const { wrapper } = await mountApp();
    expect(wrapper.find('[data-testid="splash-progress-value"]').exists()).toBe(false);
    await vi.advanceTimersByTimeAsync(1500);
    expect(wrapper.find('[data-testid="splash-screen"]').exists()).toBe(false);
    wrapper.unmount();
  });
});

describe('error state', () => {
  it('shows while the list is empty and gives way to the view once games arrive', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    core.fail('get_games', 'boom');
    const { wrapper, store } = await mountApp();
    await vi.advanceTimersByTimeAsync(1500);
    expect(wrapper.find('[data-testid="splash-screen"]').exists()).toBe(false);
    expect(wrapper.find('[data-testid="app-error-screen"]').exists()).toBe(true);

    store.setGames([game('a')]);
    await vi.advanceTimersByTimeAsync(500);
    expect(store.gamesLoadError).not.toBeNull();
    expect(wrapper.find('[data-testid="app-error-screen"]').exists()).toBe(false);
    expect(wrapper.find('[data-testid="view-dashboard"]').exists()).toBe(true);
    wrapper.unmount();
  });
});
