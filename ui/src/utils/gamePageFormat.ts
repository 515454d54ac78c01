// The texts of the game page: a long file path cut from the front, and how old cached news and
// server status are (its speeds, sizes and times left are units.ts's "gamePage" forms).
import { t } from '@/i18n';

export const PATH_SHOWN_WHOLE = 40;

export function shortenPath(path: string): string {
  return path.length > PATH_SHOWN_WHOLE ? `...${path.slice(-(PATH_SHOWN_WHOLE - 3))}` : path;
}

const count = (key: string, n: number) => t(key, { count: n });

// The header's age of the server status: it has no day unit.
export function statusAge(ageSecs: number): string {
  if (ageSecs < 60) return t('time.justNow');
  if (ageSecs < 120) return count('time.shortMinutesAgo', 1);
  if (ageSecs < 3600) return count('time.shortMinutesAgo', Math.floor(ageSecs / 60));
  if (ageSecs < 7200) return count('time.shortHoursAgo', 1);
  return count('time.shortHoursAgo', Math.floor(ageSecs / 3600));
}

export function newsAge(ageSecs: number): string {
  if (ageSecs < 60) return t('time.justNow');
  if (ageSecs < 3600) return count('time.shortMinutesAgo', Math.floor(ageSecs / 60));
  if (ageSecs < 86400) return count('time.shortHoursAgo', Math.floor(ageSecs / 3600));
  return count('time.shortDaysAgo', Math.floor(ageSecs / 86400));
}
