import { describe, expect, it } from 'vitest';
import type { InstallLocation } from '@/types/settings';
import { gameFolderName, joinInstallPath, locationsWithChosen } from './installPath';

describe('game folder name and join', () => {
  it.each([
    ['D:/Games', 'Vizoz: Retro?', 'D:/Games/Vizoz Retro'],
    ['D:/Games', '...', 'D:/Games/game'],
    ['D:/Games', ' . . ', 'D:/Games/game'],
    ['D:/Games', '', 'D:/Games/game'],
    ['C:\\Games\\', 'River', 'C:\\Games\\River'],
    ['  /home/p/games//  ', 'a<b>c|d"e*f', '/home/p/games/a b c d e f'],
    ['/g', 'x/../../etc', '/g/x .. .. etc'],
    ['/g', '\\\\server\\share', '/g/server share'],
    ['/g', '  Vuviz\t\tAduri  ', '/g/Vuviz Aduri'],
    // A right-to-left override would make the folder read otherwise than it is.
    ['/g', 'Tide\u202Eexe.txt', '/g/Tideexe.txt'],
    ['/g', '\u2067ناي\u2069', '/g/ناي'],
    ['/g', '\u202E', '/g/game'],
    ['   ', 'River', ''],
    ['', 'River', ''],
  ])('base %j and name %j give %j', (base, name, path) => {
    expect(joinInstallPath(base, name)).toBe(path);
  });

  it('never gives a name that walks out of the base', () => {
    for (const name of ['..', '../..', '.. / ..', '/', '\\', ':']) {
      const folder = gameFolderName(name);
      expect(folder).not.toMatch(/[\\/]/);
      expect(folder === '..' || folder === '.').toBe(false);
    }
  });
});

describe('install locations with a chosen folder', () => {
  const loc = (id: string, path: string, isDefault: boolean): InstallLocation => ({ id, name: id, path, isDefault });
  const A = loc('A', 'D:/A', true);
  const B = loc('B', 'E:/B', false);

  it.each([
    ['empty list', [], 'D:/X', [{ id: 'default', name: 'Default', path: 'D:/X', isDefault: true }]],
    ['listed non-default becomes default', [A, B], 'E:/B/', [{ ...A, isDefault: false }, { ...B, isDefault: true }]],
    ['listed default stays', [A, B], 'D:/A', [A, B]],
    // A game installed in A stays reachable: A keeps its folder.
    [
      'unlisted folder is a location of its own',
      [A, B],
      'F:/Games/New',
      [{ ...A, isDefault: false }, B, { id: 'chosen:F:/Games/New', name: 'New', path: 'F:/Games/New', isDefault: true }],
    ],
  ])('%s', (_, list, folder, expected) => {
    expect(locationsWithChosen(list as InstallLocation[], folder as string, 'Default')).toEqual(expected);
  });
});
