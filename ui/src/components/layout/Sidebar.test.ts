import { beforeEach, describe, expect, it, vi } from 'vitest';
import { nextTick } from 'vue';
import type { FakeCore } from '@/bridge/fake/fakeCore';
import { useGamesStore } from '@/stores/games';
import { useNavigationStore } from '@/stores/navigation';
import { useSettingsStore } from '@/stores/settings';
import { freshPinia, mountWithApp, settle, useFakeCore } from '@/test/helpers';
import type { Game } from '@/types/game';
import Sidebar from './Sidebar.vue';

let core: FakeCore;

function game(uid: string, extra: Partial<Game> = {}): Game {
  return { uid, name: uid, status: 'installed', order: 0, ...extra } as Game;
}

async function mountSidebar(games: Game[]) {
  const pinia = freshPinia();
  core.settings.language = 'en';
  await useSettingsStore().fetchSettings();
  useGamesStore().setGames(games, { autoSelect: false });
  const wrapper = mountWithApp(Sidebar, {}, pinia);
  await nextTick();
  return { wrapper, store: useGamesStore(), navigation: useNavigationStore() };
}

const items = (wrapper: Awaited<ReturnType<typeof mountSidebar>>['wrapper']) => wrapper.findAll('[data-testid="game-item"]');

beforeEach(() => {
  core = useFakeCore();
  vi.spyOn(console, 'debug').mockImplementation(() => {});
});

describe('game list', () => {
  it('puts retro games first under their label, each group in sorted order, with live state', async () => {
    const { wrapper } = await mountSidebar([
      game('b', { gameId: 2, order: 2, status: 'downloading', downloadInfo: { progress: 130, speed: 0, downloaded: 0, total: 0, eta: 0 } }),
      game('r', { gameId: 1, order: 5, status: 'update-available' }),
      game('a', { gameId: 2, order: 1, status: 'updating', downloadInfo: { progress: -5, speed: 0, downloaded: 0, total: 0, eta: 0 } }),
    ]);
    expect(wrapper.findAll('[data-testid="game-group-label"]').map((l) => l.text())).toEqual(['Retro', '2.0']);
    expect(items(wrapper).map((i) => i.attributes('aria-label'))).toEqual(['r (update available)', 'a', 'b (downloading)']);
    const [retro, updating, downloading] = items(wrapper);
    expect(retro!.find('[data-testid="sidebar-download-progress"]').exists()).toBe(false);
    expect(updating!.find('[data-testid="game-status-dot"]').exists()).toBe(false);
    expect(updating!.get('[data-testid="sidebar-download-progress-bar"]').attributes('style')).toContain('width: 0%');
    expect(downloading!.get('[data-testid="sidebar-download-progress-bar"]').attributes('style')).toContain('width: 100%');
    wrapper.unmount();
  });

  it('keeps one game in the Tab order in every view (the selected one, else the first); arrows wrap and Enter opens', async () => {
    const { wrapper, store, navigation } = await mountSidebar([game('r', { gameId: 1 }), game('a'), game('b')]);
    expect(navigation.activeView).toBe('dashboard');
    expect(items(wrapper).map((i) => i.attributes('tabindex'))).toEqual(['0', '-1', '-1']);
    navigation.setView('game');
    store.selectGame('b');
    await nextTick();
    await nextTick();
    expect(items(wrapper).map((i) => i.attributes('tabindex'))).toEqual(['-1', '-1', '0']);
    expect(document.activeElement).toBe(items(wrapper)[2]!.element);

    const list = wrapper.get('nav[role="listbox"]');
    await list.trigger('keydown', { key: 'ArrowDown' });
    await nextTick();
    expect(document.activeElement).toBe(items(wrapper)[0]!.element);
    await list.trigger('keydown', { key: 'ArrowRight' });
    await list.trigger('keydown', { key: 'Enter' });
    await nextTick();
    expect(store.selectedGameUid).toBe('r');
    expect(items(wrapper)[0]!.attributes('aria-selected')).toBe('true');
    store.stopAllStatusRefresh();
    wrapper.unmount();
  });

  it('shows the first letter when a game has no icon or its icon fails', async () => {
    const { wrapper } = await mountSidebar([game('a', { name: 'Alpha' }), game('b', { name: 'Beta', icon: '/data/b/icon.png' })]);
    const [alpha, beta] = items(wrapper);
    expect(alpha!.get('[data-testid="game-fallback-letter"]').text()).toBe('A');
    expect(beta!.find('[data-testid="game-icon-skeleton"]').exists()).toBe(true);
    await beta!.get('[data-testid="game-icon"]').trigger('error');
    expect(items(wrapper)[1]!.get('[data-testid="game-fallback-letter"]').text()).toBe('B');
    wrapper.unmount();
  });

  it('renders only the button of the game that changed, and the two whose selection changed', async () => {
    // Which game buttons render again: each update of a component whose root is a game's button.
    const updated: string[] = [];
    const counting = {
      updated(this: { $el: Element | null }) {
        const el = this.$el;
        if (el instanceof HTMLElement && el.dataset.testid === 'game-item') updated.push(el.dataset.uid!);
      },
    };
    const list = Array.from({ length: 40 }, (_, i) => game(`g${i}`, { order: i }));
    const pinia = freshPinia();
    core.settings.language = 'en';
    await useSettingsStore().fetchSettings();
    const store = useGamesStore();
    store.setGames(list, { autoSelect: false });
    const wrapper = mountWithApp(Sidebar, { global: { mixins: [counting] } }, pinia);
    await nextTick();

    store.updateGame('g7', { status: 'downloading', downloadInfo: { progress: 10, speed: 0, downloaded: 0, total: 0, eta: 0 } });
    await nextTick();
    store.updateGame('g7', { downloadInfo: { progress: 11, speed: 0, downloaded: 0, total: 0, eta: 0 } });
    await nextTick();
    expect(updated).toEqual(['g7', 'g7']);
    expect(items(wrapper)[7]!.get('[data-testid="sidebar-download-progress-bar"]').attributes('style')).toContain('width: 11%');

    updated.length = 0;
    useNavigationStore().setView('game');
    store.selectGame('g3');
    await nextTick();
    expect(updated.sort()).toEqual(['g0', 'g3']);
    expect(items(wrapper)[3]!.attributes('aria-selected')).toBe('true');
    store.stopAllStatusRefresh();
    wrapper.unmount();
  });

  it('shows the no-games state', async () => {
    const { wrapper } = await mountSidebar([]);
    expect(wrapper.get('[data-testid="sidebar-no-games"]').text()).toBe('No games');
    wrapper.unmount();
  });
});

describe('stored switches', () => {
  it('stores each collapse change inside the other preferences, and nothing when unchanged', async () => {
    const { wrapper } = await mountSidebar([]);
    const before = core.settings.uiPreferences;
    const toggle = wrapper.get('[data-testid="collapse-toggle"]');
    await toggle.trigger('click');
    await settle();
    await toggle.trigger('click');
    await settle();
    const stored = core.callsOf('update_settings').map((a) => (a.settings as typeof core.settings).uiPreferences);
    expect(stored.at(-1)).toEqual({ ...before, sidebar: { isCollapsed: false } });
    expect(stored.some((ui) => ui.sidebar.isCollapsed)).toBe(true);
    expect(toggle.attributes('aria-label')).toBe('Collapse sidebar');
    wrapper.unmount();
  });

  it('shows the pre-release switch only with access; an absent setting counts as on', async () => {
    const { wrapper, store } = await mountSidebar([]);
    expect(wrapper.find('[data-testid="pre-release-toggle"]').exists()).toBe(false);
    store.preReleaseAllowed = true;
    delete (useSettingsStore().settings as Partial<typeof core.settings>).preReleaseViewEnabled;
    await nextTick();
    const toggle = wrapper.get('[data-testid="pre-release-toggle"]');
    expect(toggle.text()).toBe('Pre-release On');
    await toggle.trigger('click');
    await settle();
    expect(core.settings.preReleaseViewEnabled).toBe(false);
    expect(toggle.text()).toBe('Pre-release Off');
    wrapper.unmount();
  });
});

describe('names the repository may send', () => {
  it.each([
    ['an emoji first', '\u{1F3AE}Quest', '\u{1F3AE}', '\u{1F3AE}Quest'],
    ['a flag of two code points', '\u{1F1EB}\u{1F1F7} Club', '\u{1F1EB}\u{1F1F7}', '\u{1F1EB}\u{1F1F7} Club'],
    ['a decomposed accent', 'E\u0301lan', 'E\u0301', 'E\u0301lan'],
    ['a right-to-left override first', '\u202EReverse', 'R', '\u2068\u202EReverse\u2069 (running)'],
    ['an empty name', '', 'g', 'g (running)'],
    ['only spaces', '   ', 'g', 'g (running)'],
  ])('%s: a visible letter and a label', async (_what, name, letter, label) => {
    const running = label.endsWith('(running)');
    const { wrapper } = await mountSidebar([game('g', { name, status: running ? 'running' : 'installed' })]);
    const item = items(wrapper)[0]!;
    expect(item.get('[data-testid="game-fallback-letter"]').text()).toBe(letter);
    expect(item.attributes('aria-label')).toBe(label);
    wrapper.unmount();
  });

  it('a very long name gives a bounded tooltip that wraps', async () => {
    const { wrapper } = await mountSidebar([game('g', { name: 'W'.repeat(5000) })]);
    await items(wrapper)[0]!.trigger('mouseenter');
    const tooltip = document.querySelector('[data-testid="sidebar-tooltip"]')!;
    expect(tooltip.className).toContain('max-w-[16rem]');
    expect(tooltip.querySelector('.line-clamp-3')?.textContent).toHaveLength(5000);
    wrapper.unmount();
  });

  it('an icon that loads changes only its own tile', async () => {
    const { wrapper } = await mountSidebar([game('a', { icon: '/a.png' }), game('b', { icon: '/b.png' })]);
    await items(wrapper)[0]!.get('[data-testid="game-icon"]').trigger('load');
    expect(items(wrapper).map((i) => i.find('[data-testid="game-icon-skeleton"]').exists())).toEqual([false, true]);
    expect(items(wrapper)[1]!.get('[data-testid="game-icon"]').attributes('loading')).toBe('lazy');
    wrapper.unmount();
  });
});

