import { describe, expect, it } from 'vitest';
import type { InstallLocation } from '@/types/settings';
import { alignLocationsToBase, gameFolderName, joinInstallPath } from './installPath';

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

describe('aligning install locations to a base', () => {
  const loc = (id: string, path: string, isDefault: boolean): InstallLocation => ({ id, name: id, path, isDefault });
  const A = loc('A', 'D:/A', true);
  const B = loc('B', 'E:/B', false);

  it.each([
    ['empty list', [], 'D:/X', [loc('default', 'D:/X', true)], true],
    ['listed non-default becomes default', [A, B], 'E:/B', [{ ...A, isDefault: false }, { ...B, isDefault: true }], true],
    ['listed default stays', [A, B], 'D:/A', [A, B], false],
    ['unlisted folder replaces the default path', [A, B], 'F:/New', [{ ...A, path: 'F:/New' }, B], true],
    ['no default: the first takes the folder', [{ ...A, isDefault: false }, B], 'F:/New', [{ ...A, path: 'F:/New' }, B], true],
    ['two defaults: the first keeps it', [A, { ...B, isDefault: true }], 'F:/New', [{ ...A, path: 'F:/New' }, B], true],
  ])('%s', (_, list, base, expected, changed) => {
    const result = alignLocationsToBase(list as InstallLocation[], base as string, 'default');
    expect(result.locations.map((l) => l.id === 'default' ? { ...l, name: 'default' } : l)).toEqual(expected);
    expect(result.changed).toBe(changed);
  });
});
