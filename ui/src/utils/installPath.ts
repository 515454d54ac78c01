// Where a game is installed: its folder name, the join with a base folder, and the install
// locations lined up with the chosen base.
import { t } from '@/i18n';
import type { InstallLocation } from '@/types/settings';

// Characters no game folder may hold on the platforms the games run on.
const FORBIDDEN = /[\\/:*?"<>|]/g;
// Bidi controls: in a folder name they would make the path read otherwise than it is (an
// override shows "exe.txt" as "txt.exe"), so they are dropped.
const BIDI_CONTROLS = /[\u202A-\u202E\u2066-\u2069\u200E\u200F\u061C]/g;

export function gameFolderName(name: string | null | undefined): string {
  const cleaned = String(name ?? '')
    .replace(BIDI_CONTROLS, '')
    .replace(FORBIDDEN, ' ')
    .replace(/\s+/g, ' ')
    .trim();
  if (cleaned === '' || /^[.\s]*$/.test(cleaned)) return 'game';
  return cleaned;
}

export function joinInstallPath(base: string | null | undefined, gameName: string | null | undefined): string {
  const trimmed = String(base ?? '').trim();
  if (trimmed === '') return '';
  const stripped = trimmed.replace(/[\\/]+$/, '');
  const separator = trimmed.includes('\\') ? '\\' : '/';
  return `${stripped}${separator}${gameFolderName(gameName)}`;
}

// A path cut after each separator, for a display that may wrap there.
export function pathParts(path: string): string[] {
  return path.split(/(?<=[\\/])/);
}

// Two spellings of one folder: trailing separators do not count.
export const samePath = (a: string, b: string): boolean => a.replace(/[\\/]+$/, '') === b.replace(/[\\/]+$/, '');

// The name a folder gets as a location of its own: its last name.
export const locationNameOf = (folder: string): string => folder.replace(/[\\/]+$/, '').split(/[\\/]/).pop() || folder;

// The locations with `folder` chosen as the default: a listed location with that folder is marked;
// a folder not listed is shown as a location of its own (named after the folder), which the install
// adds, while the listed ones keep their folders: a game installed in one stays reachable. An
// empty list gives the one default location.
export function locationsWithChosen(
  locations: readonly InstallLocation[],
  folder: string,
  defaultName: string,
): InstallLocation[] {
  if (locations.length === 0) return [{ id: 'default', name: defaultName, path: folder, isDefault: true }];
  const listed = locations.findIndex((l) => samePath(l.path, folder));
  if (listed >= 0) return locations.map((l, i) => ({ ...l, isDefault: i === listed }));
  return [
    ...locations.map((l) => ({ ...l, isDefault: false })),
    { id: `chosen:${folder}`, name: locationNameOf(folder), path: folder, isDefault: true },
  ];
}

// How a location is named on the page: the built-in location's stored name in the page's language.
export const BUILT_IN_LOCATION = { id: 'default', name: 'Default' } as const;
export function locationLabel(location: Pick<InstallLocation, 'id' | 'name'>): string {
  const builtIn = location.id === BUILT_IN_LOCATION.id && location.name === BUILT_IN_LOCATION.name;
  return builtIn ? t('settings.download.defaultLocationName') : location.name;
}

export const defaultLocationOf = (locations: readonly InstallLocation[]): InstallLocation | undefined =>
  locations.find((l) => l.isDefault) ?? locations[0];

export const DEFAULT_REQUIRED_SPACE = 5 * 1024 ** 3;

