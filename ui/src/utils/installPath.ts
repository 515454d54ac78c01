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

export interface AlignedLocations {
  locations: InstallLocation[];
  changed: boolean;
}

// Makes `base` the default location's folder: a listed location with exactly that folder becomes
// the default; otherwise the default location (else the first) takes the folder. No two entries
// end with the same folder through this step.
export function alignLocationsToBase(
  locations: readonly InstallLocation[],
  base: string,
  defaultName: string,
): AlignedLocations {
  if (locations.length === 0) {
    return { locations: [{ id: 'default', name: defaultName, path: base, isDefault: true }], changed: true };
  }
  const exact = locations.findIndex((l) => l.path === base);
  if (exact >= 0) {
    const moved = locations.some((l, i) => l.isDefault !== (i === exact));
    return { locations: locations.map((l, i) => ({ ...l, isDefault: i === exact })), changed: moved };
  }
  const kept = Math.max(0, locations.findIndex((l) => l.isDefault));
  const keptEntry = locations[kept]!;
  const changed =
    !keptEntry.isDefault || keptEntry.path !== base || locations.some((l, i) => i !== kept && l.isDefault);
  return {
    locations: locations.map((l, i) => (i === kept ? { ...l, isDefault: true, path: base } : { ...l, isDefault: false })),
    changed,
  };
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

