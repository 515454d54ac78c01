// The numbers and texts of the game page: transfer speed, sizes and remaining time of its cards,
// a long file path cut from the front, and how old cached news and server status are.
import { t } from '@/i18n';

const KB = 1024;
const MB = 1024 * 1024;
const GB = 1024 * 1024 * 1024;

export function formatSpeed(bytesPerSecond: number): string {
  const value = Number(bytesPerSecond) || 0;
  if (value < KB) return `${Math.round(value)} B/s`;
  if (value < MB) return `${(value / KB).toFixed(1)} KB/s`;
  return `${(value / MB).toFixed(1)} MB/s`;
}

export function formatSize(bytes: number): string {
  const value = Number(bytes) || 0;
  if (value < MB) return `${(value / KB).toFixed(1)} KB`;
  if (value < GB) return `${(value / MB).toFixed(1)} MB`;
  return `${(value / GB).toFixed(2)} GB`;
}

export function formatEta(seconds: number): string {
  const value = Math.max(0, Math.floor(Number(seconds) || 0));
  if (value < 60) return `${value}s`;
  if (value < 3600) return `${Math.floor(value / 60)}m ${value % 60}s`;
  return `${Math.floor(value / 3600)}h ${Math.floor((value % 3600) / 60)}m`;
}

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
