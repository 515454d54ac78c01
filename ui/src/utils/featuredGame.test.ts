import { describe, expect, it } from 'vitest';
import type { Game, GameStatus } from '@/types/game';
import { featuredAccent, featuredGame } from './featuredGame';

const game = (uid: string, status: GameStatus, extra: Partial<Game> = {}): Game => ({ uid, name: uid, status, gameId: 2, ...extra });

const catalogue = [
  game('alpha', 'not-installed', { lastUpdated: 900 }),
  game('bravo', 'installed', { lastUpdated: 100, gameId: 1 }),
  game('charlie', 'installed', { lastUpdated: 300 }),
  game('delta', 'error', { lastUpdated: 999 }),
  game('Écho', 'installed', { lastUpdated: 300 }),
  game('echo', 'running', { lastUpdated: 300 }),
];

function choose(uids: string[], versions: string[], games = catalogue) {
  return featuredGame({
    visibleGames: games,
    installedGames: games.filter((g) => g.status !== 'not-installed' && g.status !== 'error'),
    sortedGames: [...games].sort((a, b) => a.name.localeCompare(b.name)),
    preferredGameUids: uids,
    preferredGameVersions: versions,
  })?.uid;
}

describe('the featured game', () => {
  it.each<[string, string[], string[], string | undefined, Game[]?]>([
    ['the latest updated of the named games, installed or not', ['bravo', 'alpha', 'gone'], [], 'alpha'],
    ['named games with equal updates go by their place', ['echo', 'charlie'], [], 'echo'],
    ['only unknown names: installed games of the preferred version', ['gone'], ['retro'], 'bravo'],
    ['no preference: the latest updated installed game, ties by installed first then name', [], [], 'charlie'],
    ['a version with no installed game: all installed games', [], ['unknown'], 'charlie'],
    ['nothing installed: the first of the sorted catalogue', [], [], 'alpha', [catalogue[0]!, catalogue[3]!]],
    ['no games at all: none', ['alpha'], ['retro'], undefined, []],
  ])('%s', (_, uids, versions, expected, games) => {
    expect(choose(uids, versions, games)).toBe(expected);
  });

  it('compares names without case or accents after the other keys', () => {
    const games = [game('Zulu', 'installed'), game('écho', 'installed'), game('Echo', 'not-installed')];
    expect(choose(['Zulu', 'écho', 'Echo'], [], games)).toBe('Zulu');
    expect(choose([], [], games)).toBe('écho');
  });

  it.each([
    [{ settings: { accentColorOverride: '#111111' }, releaseInfo: { style: { primaryColor: '#222222' } }, accentColor: '#333333' }, '#111111'],
    [{ releaseInfo: { style: { primaryColor: '#222222' } }, accentColor: '#333333' }, '#222222'],
    [{ accentColor: '#333333' }, '#333333'],
    [{}, '#D4AF37'],
  ])('takes the accent colour from the first that is set: %j', (extra, colour) => {
    expect(featuredAccent(game('x', 'installed', extra as Partial<Game>))).toBe(colour);
    expect(featuredAccent(null)).toBe('#D4AF37');
  });
});
