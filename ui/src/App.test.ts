import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeCore } from '@/bridge/fake/fakeCore';
import { useGamesStore } from '@/stores/games';
import { useSettingsStore } from '@/stores/settings';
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
  it('leaves once the list is known, whatever assets are missing; those games show their letter', async () => {
    core.hold('get_games');
    core.games = [
      game('a', { name: 'Alpha', assetsReady: false }),
      game('b', { name: 'Beta', assetsReady: false }),
      game('c', { icon: '/c.png' }),
    ];
    const { wrapper } = await mountApp();
    await vi.advanceTimersByTimeAsync(5000);
    // Still loading: the list is not known yet.
    expect(wrapper.find('[data-testid="splash-screen"]').exists()).toBe(true);
    expect(wrapper.get('[data-testid="splash-status"]').text()).toBe('Chargement du lanceur...');

    core.release('get_games');
    await vi.advanceTimersByTimeAsync(300);
    expect(wrapper.find('[data-testid="splash-screen"]').exists()).toBe(false);
    expect(wrapper.findAll('[data-testid="game-fallback-letter"]').map((l) => l.text())).toEqual(['A', 'B']);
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
    // In the user's language; the English record shows in the details only.
    expect(wrapper.get('[data-testid="app-error-title"]').text()).toBe('Bibliothèque indisponible');
    expect(wrapper.get('[data-testid="app-error-message"]').text()).toBe(
      'Impossible de charger vos jeux. Vérifiez votre connexion et réessayez.',
    );
    expect(wrapper.get('[data-testid="app-error-details"]').text()).toMatch(/^Source: get_games Time: \S+ Details: boom$/);

    store.setGames([game('a')]);
    await vi.advanceTimersByTimeAsync(500);
    expect(store.gamesLoadError).not.toBeNull();
    expect(wrapper.find('[data-testid="app-error-screen"]').exists()).toBe(false);
    expect(wrapper.find('[data-testid="view-dashboard"]').exists()).toBe(true);
    wrapper.unmount();
  });
});

describe('start-up failures end on the error screen', () => {
  beforeEach(() => vi.spyOn(console, 'error').mockImplementation(() => {}));

  it.each([
    ['a games-error sent before the page listened', () => (core.loadError = 'Offline mode enabled but no cached vaziza data available'), 'get_games'],
    ['a refused subscription', () => core.fail('plugin:event|listen', 'listen refused'), 'listen'],
  ])('%s', async (_what, arrange, source) => {
    arrange();
    const { wrapper } = await mountApp();
    await vi.advanceTimersByTimeAsync(1500);
    expect(wrapper.find('[data-testid="splash-screen"]').exists()).toBe(false);
    expect(wrapper.get('[data-testid="app-error-details"]').text()).toContain(`Source: ${source} `);
    wrapper.unmount();
  });

  it('a pre-release check that never answers holds back neither the list nor the splash', async () => {
    core.hold('get_pre_release_access');
    core.games = [game('a')];
    const { wrapper, store } = await mountApp();
    await vi.advanceTimersByTimeAsync(1500);
    expect(wrapper.find('[data-testid="splash-screen"]').exists()).toBe(false);
    expect(store.games.map((g) => g.uid)).toEqual(['a']);

    core.answer('get_pre_release_access', true);
    core.release('get_pre_release_access');
    await vi.advanceTimersByTimeAsync(0);
    expect(store.preReleaseAllowed).toBe(true);
    wrapper.unmount();
  });

  it('the retry after a refused subscription listens again and then loads the list', async () => {
    core.fail('plugin:event|listen', 'listen refused');
    core.games = [game('a')];
    const { wrapper } = await mountApp();
    await vi.advanceTimersByTimeAsync(1500);
    expect(core.callsOf('get_games')).toHaveLength(0);

    core.restore('plugin:event|listen');
    await wrapper.get('[data-testid="app-error-retry"]').trigger('click');
    await vi.advanceTimersByTimeAsync(500);
    expect(core.listenerCount('games-updated')).toBe(1);
    expect(wrapper.find('[data-testid="app-error-screen"]').exists()).toBe(false);
    expect(wrapper.findAll('[data-testid="game-item"]')).toHaveLength(1);
    wrapper.unmount();
  });
});

describe('a settings file the core could not read', () => {
  const notice = { file: '/cfg/settings.json', reason: 'JSON error: EOF', asideError: null };

  it.each([
    [
      'kept aside',
      { ...notice, keptAs: '/cfg/settings.json.unreadable-1' },
      "Le fichier des paramètres n'a pas pu être lu. Il a été conservé sous /cfg/settings.json.unreadable-1 et le lanceur a démarré avec les paramètres par défaut.",
    ],
    [
      'left in place',
      { ...notice, keptAs: null, asideError: 'Permission denied (os error 13)' },
      "Le fichier des paramètres n'a pas pu être lu et le lanceur a démarré avec les paramètres par défaut. Le fichier est laissé tel quel et ne sera pas remplacé.",
    ],
  ])('is told once, in a toast that stays (%s)', async (_what, told, message) => {
    core.settingsNotice = told;
    const { wrapper } = await mountApp();
    await vi.advanceTimersByTimeAsync(60_000);
    const shown = wrapper.findAll('[data-testid="k-toast"]');
    expect(shown).toHaveLength(1);
    expect(shown[0]!.get('[data-testid="k-toast-title"]').text()).toBe('Paramètres réinitialisés');
    expect(shown[0]!.get('[data-testid="k-toast-message"]').text()).toBe(message);
    expect(core.callsOf('take_settings_notice')).toHaveLength(1);
    wrapper.unmount();
  });

  it('shows nothing when the file was read', async () => {
    const { wrapper } = await mountApp();
    await vi.advanceTimersByTimeAsync(1500);
    expect(wrapper.findAll('[data-testid="k-toast"]')).toHaveLength(0);
    expect(core.callsOf('take_settings_notice')).toHaveLength(1);
    wrapper.unmount();
  });
});

describe('the version shown', () => {
  it('is the one the core reports, on the splash and in the about box', async () => {
    core.answer('plugin:app|version', '9.8.7');
    core.games = [game('a')];
    const { wrapper } = await mountApp();
    expect(wrapper.get('[data-testid="splash-version"]').text()).toBe('v9.8.7');
    await vi.advanceTimersByTimeAsync(1500);

    // The dialog is a lazy chunk drawn into the body.
    useSettingsStore().openSettings();
    const loaded = { timeout: 20_000 };
    await vi.waitFor(() => expect(document.querySelectorAll('[data-testid="settings-tab"]').length).toBeGreaterThan(0), loaded);
    [...document.querySelectorAll<HTMLElement>('[data-testid="settings-tab"]')].at(-1)!.click();
    await vi.waitFor(
      () => expect(document.querySelector('[data-testid="settings-about-version"]')?.textContent).toContain('Kestro Launcher 9.8.7'),
      loaded,
    );
    wrapper.unmount();
  });
});
