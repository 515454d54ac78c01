import { describe, expect, it } from 'vitest';
import type { Game, GameStatus } from '@/types/game';
import type { LibraryStatusFilter } from '@/types/settings';
import { addRecentSearch, filterGames, nextFocusIndex, searchSuggestions, sortGames, statusCounts } from './libraryList';

const game = (uid: string, name: string, status: GameStatus, extra: Partial<Game> = {}): Game => ({
  uid,
  name,
  status,
  gameId: 2,
  ...extra,
});

const catalogue = [
  game('a', 'Vizoz', 'installed', { gameId: 1, lastUpdated: 10 }),
  game('b', 'vizoz', 'running', { gameId: 1, lastUpdated: 30 }),
  game('c', 'River', 'update-available', { lastUpdated: 20 }),
  game('d', 'Élan', 'updating'),
  game('e', 'elan', 'error'),
  game('f', 'Vizoz Two', 'paused'),
  game('g', 'Aduri', 'not-installed'),
  game('h', 'Viz Three', 'downloading'),
  game('i', 'Vizier', 'not-installed'),
  game('j', 'Vizard', 'not-installed'),
];
const uids = (list: Game[]) => list.map((g) => g.uid).join('');

describe('filters', () => {
  it.each([
    [{ category: 'all', query: '', statuses: [] }, 'abcdefghij'],
    [{ category: 'all', query: '', statuses: ['installed', 'paused'] }, 'abcf'],
    [{ category: 'all', query: '', statuses: ['downloading'] }, 'dh'],
    [{ category: 'all', query: '', statuses: ['not-installed'] }, 'gij'],
    [{ category: 'retro', query: '', statuses: [] }, 'ab'],
    [{ category: '2.0', query: '', statuses: [] }, 'cdefghij'],
    [{ category: 'all', query: '  VIZ ', statuses: [] }, 'abfhij'],
    [{ category: '2.0', query: 'viz', statuses: ['not-installed'] }, 'ij'],
    [{ category: 'all', query: 'nothing', statuses: [] }, ''],
  ])('%o keeps %s', (filter, expected) => {
    expect(uids(filterGames(catalogue, filter as { category: string; query: string; statuses: LibraryStatusFilter[] }))).toBe(expected);
  });

  it('counts every game in its group over the whole list, errors in none', () => {
    expect(statusCounts(catalogue)).toEqual({ installed: 3, 'not-installed': 3, downloading: 2, paused: 1 });
  });
});

describe('orders', () => {
  const stats = new Map([
    ['c', { lastPlayedAt: 500, totalSecs: 10 }],
    ['g', { lastPlayedAt: 100, totalSecs: 900 }],
  ]);
  it.each([
    ['alpha', true, 'gdechjiabfx'],
    ['alpha', false, 'xfabijhcdeg'],
    ['size', true, 'gdechjiabfx'],
    ['lastUpdated', true, 'bcadefghijx'],
    ['lastPlayed', true, 'cgabdefhijx'],
    ['mostPlayed', false, 'gcabdefhijx'],
    ['somethingElse', true, 'abcdefghijx'],
  ])('%s (ascending %s) gives %s', (sortBy, ascending, expected) => {
    const list = [...catalogue, game('x', 'Zed', 'installed')];
    const sorted = sortGames(list, sortBy, ascending, stats);
    expect(uids(sorted)).toBe(expected);
    expect(uids(list)).toBe('abcdefghijx');
  });
});

describe('search', () => {
  it('suggests at most five names in list order, each once whatever its case', () => {
    expect(searchSuggestions(catalogue, 'viz')).toEqual(['Vizoz', 'Vizoz Two', 'Viz Three', 'Vizier', 'Vizard']);
    expect(searchSuggestions(catalogue, '   ')).toEqual([]);
  });

  it.each([
    [['vizoz ', 'River'], 'Vizoz', ['Vizoz', 'River']],
    [['a', 'b', 'c', 'd', 'e'], 'f', ['f', 'a', 'b', 'c', 'd']],
    [['a'], '  b  ', ['b', 'a']],
    [['a'], '   ', null],
  ])('recent %j plus %j gives %j', (recent, text, expected) => {
    expect(addRecentSearch(recent, text)).toEqual(expected);
  });
});

describe('arrow keys in the grid', () => {
  it.each([
    // key, index, count, columns -> index
    ['ArrowRight', 3, 10, 4, 3],
    ['ArrowRight', 2, 10, 4, 3],
    ['ArrowRight', 9, 10, 4, 9],
    ['ArrowLeft', 4, 10, 4, 4],
    ['ArrowLeft', 5, 10, 4, 4],
    ['ArrowDown', 7, 10, 4, 7],
    ['ArrowDown', 5, 10, 4, 9],
    ['ArrowUp', 2, 10, 4, 2],
    ['ArrowUp', 6, 10, 4, 2],
    ['End', 0, 10, 4, 9],
    ['Home', 7, 10, 4, 0],
    ['Enter', 7, 10, 4, 7],
    ['ArrowDown', 9, 10, 1, 9],
    ['ArrowRight', 4, 10, 1, 5],
    ['ArrowUp', 0, 10, 1, 0],
    ['ArrowLeft', 3, 10, 0, 2],
    ['Tab', 3, 10, 4, null],
  ])('%s on %i of %i cards in %i columns gives %s', (key, i, n, c, expected) => {
    expect(nextFocusIndex(key, i, n, c)).toBe(expected);
  });
});
