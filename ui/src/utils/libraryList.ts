// What the library shows of the catalogue: the category, search and status filters, their
// counts, the orders, the search suggestions and recent searches, and the grid's arrow keys.
import type { Game, GameStatus } from '@/types/game';
import type { LibrarySortBy, LibraryStatusFilter } from '@/types/settings';

export const STATUS_FILTERS: LibraryStatusFilter[] = ['installed', 'not-installed', 'downloading', 'paused'];

const STATUS_GROUP: Record<LibraryStatusFilter, GameStatus[]> = {
  installed: ['installed', 'update-available', 'running'],
  'not-installed': ['not-installed'],
  downloading: ['downloading', 'updating'],
  paused: ['paused'],
};

export const matchesStatusFilter = (status: GameStatus, filter: LibraryStatusFilter) =>
  STATUS_GROUP[filter].includes(status);

export interface LibraryFilter {
  category: string;
  query: string;
  statuses: readonly LibraryStatusFilter[];
}

export function filterGames(games: readonly Game[], { category, query, statuses }: LibraryFilter): Game[] {
  const q = query.trim().toLowerCase();
  return games.filter((game) => {
    if (category === 'retro' && game.gameId !== 1) return false;
    if (category === '2.0' && game.gameId !== 2) return false;
    if (q !== '' && !String(game.name ?? '').toLowerCase().includes(q)) return false;
    return statuses.length === 0 || statuses.some((f) => matchesStatusFilter(game.status, f));
  });
}

export function statusCounts(games: readonly Game[]): Record<LibraryStatusFilter, number> {
  const counts = { installed: 0, 'not-installed': 0, downloading: 0, paused: 0 };
  for (const game of games) {
    for (const f of STATUS_FILTERS) if (matchesStatusFilter(game.status, f)) counts[f]++;
  }
  return counts;
}

export interface PlayFigures {
  lastPlayedAt?: number;
  totalSecs?: number;
}

export const DESCENDING_ONLY: readonly string[] = ['lastUpdated', 'lastPlayed', 'mostPlayed'];

// Names compare as the user's system does, ignoring case and accents.
const nameCollator = new Intl.Collator(undefined, { sensitivity: 'base' });

// A stable sort of a copy: equal games keep the catalogue's order.
export function sortGames(
  games: readonly Game[],
  sortBy: LibrarySortBy | string,
  ascending: boolean,
  stats: ReadonlyMap<string, PlayFigures>,
): Game[] {
  const list = [...games];
  const newestFirst = (value: (g: Game) => number) => list.sort((a, b) => value(b) - value(a));
  switch (sortBy) {
    case 'alpha':
    case 'size': {
      const direction = ascending ? 1 : -1;
      return list.sort((a, b) => direction * nameCollator.compare(a.name ?? '', b.name ?? ''));
    }
    case 'lastUpdated':
      return newestFirst((g) => g.lastUpdated ?? 0);
    case 'lastPlayed':
      return newestFirst((g) => stats.get(g.uid)?.lastPlayedAt ?? 0);
    case 'mostPlayed':
      return newestFirst((g) => stats.get(g.uid)?.totalSecs ?? 0);
    default:
      return list;
  }
}

export function searchSuggestions(games: readonly Game[], text: string, limit = 5): string[] {
  const q = text.trim().toLowerCase();
  if (q === '') return [];
  const seen = new Set<string>();
  const out: string[] = [];
  for (const game of games) {
    const name = String(game.name ?? '');
    const lower = name.toLowerCase();
    if (!lower.includes(q) || seen.has(lower)) continue;
    seen.add(lower);
    out.push(name);
    if (out.length === limit) break;
  }
  return out;
}

export function addRecentSearch(recent: readonly string[], text: string, limit = 5): string[] | null {
  const entry = text.trim();
  if (entry === '') return null;
  const key = entry.toLowerCase();
  return [entry, ...recent.filter((r) => r.trim().toLowerCase() !== key)].slice(0, limit);
}

// The focused card after a key press: `i` the card, `n` the cards, `c` the columns. Null for a
// key the grid leaves alone.
export function nextFocusIndex(key: string, i: number, n: number, c: number): number | null {
  const columns = Math.max(1, c);
  const last = n - 1;
  switch (key) {
    case 'ArrowRight':
      if (columns === 1) return Math.min(i + 1, last);
      return i % columns < columns - 1 && i + 1 < n ? i + 1 : i;
    case 'ArrowLeft':
      if (columns === 1) return Math.max(i - 1, 0);
      return i % columns > 0 ? i - 1 : i;
    case 'ArrowDown':
      if (columns === 1) return Math.min(i + 1, last);
      return i + columns < n ? i + columns : i;
    case 'ArrowUp':
      if (columns === 1) return Math.max(i - 1, 0);
      return i - columns >= 0 ? i - columns : i;
    case 'Home':
      return 0;
    case 'End':
      return last;
    case 'Enter':
    case ' ':
      return i;
    default:
      return null;
  }
}
