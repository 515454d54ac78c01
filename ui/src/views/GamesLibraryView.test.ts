import { beforeEach, describe, expect, it, vi } from 'vitest';
import { defineComponent, h, nextTick } from 'vue';
import { setLanguage } from '@/i18n';
import { useGamesStore } from '@/stores/games';
import { freshPinia, mountWithApp, settle, useFakeCore } from '@/test/helpers';
import type { Game } from '@/types/game';
import { sortGames } from '@/utils/libraryList';
import GamesLibraryView from './GamesLibraryView.vue';

const GAMES: Game[] = Array.from({ length: 30 }, (_, i) => ({
  uid: `g${String(i).padStart(2, '0')}`,
  gameId: 1,
  name: `Game ${String(i).padStart(2, '0')}`,
  status: 'installed',
  lastUpdated: 1000 - i,
}));

// The order is watched: it is the costliest step of a list change (a collation over every game).
vi.mock('@/utils/libraryList', async (importOriginal) => {
  const actual = await importOriginal<typeof import('@/utils/libraryList')>();
  return { ...actual, sortGames: vi.fn(actual.sortGames) };
});

let core: ReturnType<typeof useFakeCore>;
beforeEach(() => {
  core = useFakeCore();
  core.games = GAMES.map((g) => ({ ...g }));
  setLanguage('en');
  document.body.innerHTML = '';
});

describe('library grid', () => {
  it('re-renders only the cards that came into view when the window moves, and none when another game changes', async () => {
    const rendered: string[] = [];
    // Counts the renders of each card; a prop or listener that is new on every render of the
    // grid would render every card again.
    const CountingCard = defineComponent({
      props: ['game', 'viewMode', 'playTimeStats', 'isFocused', 'tabIndex'],
      setup: (props) => () => (rendered.push((props.game as Game).uid), h('div', { 'data-testid': 'library-card' })),
    });
    const pinia = freshPinia();
    const games = useGamesStore(pinia);
    games.setGames(GAMES);
    const view = mountWithApp(GamesLibraryView, { global: { stubs: { GameCard: CountingCard } } }, pinia);
    await settle();
    // jsdom lays out nothing: one column, a 400 px view, two rows in view and two rows of
    // overscan below them.
    expect(rendered).toEqual(['g00', 'g01', 'g02', 'g03', 'g04', 'g05']);

    rendered.length = 0;
    const grid = view.get('[data-testid="virtual-grid-container"]').element as HTMLElement;
    grid.scrollTop = 3 * 216;
    grid.dispatchEvent(new Event('scroll'));
    await nextTick();
    expect(rendered).toEqual(['g06']);

    rendered.length = 0;
    games.updateGame('g20', { status: 'not-installed' });
    await nextTick();
    expect(rendered).toEqual([]);
    games.updateGame('g03', { status: 'not-installed' });
    await nextTick();
    expect(rendered).toEqual(['g03']);
  });

  it('orders the list again for play figures only under an order by play', async () => {
    const pinia = freshPinia();
    useGamesStore(pinia).setGames(GAMES);
    const view = mountWithApp(GamesLibraryView, {}, pinia);
    const settleLong = async () => {
      for (let i = 0; i < 20; i++) await settle();
    };
    await settleLong();
    vi.mocked(sortGames).mockClear();
    // A scroll asks the figures of the games coming up; their answers change no order by update time.
    const grid = view.get('[data-testid="virtual-grid-container"]').element as HTMLElement;
    grid.scrollTop = 3 * 216;
    grid.dispatchEvent(new Event('scroll'));
    await settleLong();
    expect(core.callsOf('get_play_stats_for_game').map((c) => c.gameUid)).toContain('g15');
    expect(vi.mocked(sortGames)).not.toHaveBeenCalled();
  });
});
