// The texts of the dashboard's news and downloads widgets: transfer speed, time left and how long
// ago a news item was published.
import { t } from '@/i18n';

const KIB = 1024;
const MIB = 1024 * 1024;
const DAY_MS = 86_400_000;

// Nothing at all while the speed is unknown or zero: the row then shows no speed.
export function widgetSpeed(bytesPerSecond: number | null | undefined): string {
  const value = Number(bytesPerSecond ?? 0);
  if (!(value > 0)) return '';
  if (value >= MIB) return `${(value / MIB).toFixed(1)} MB/s`;
  if (value >= KIB) return `${Math.round(value / KIB)} KB/s`;
  return `${Math.round(value)} B/s`;
}

export function widgetEta(seconds: number | null | undefined): string {
  const value = Math.floor(Number(seconds ?? 0));
  if (!(value > 0)) return '';
  let time: string;
  if (value < 60) time = `${value}s`;
  else if (value < 3600) time = `${Math.floor(value / 60)}m`;
  else time = `${Math.floor(value / 3600)}h ${Math.floor((value % 3600) / 60)}m`;
  return t('dashboard.downloads.etaLeft', { time });
}

// The moment of a news item's date text, or null when it has none or it cannot be read.
export function newsTime(date: string | null | undefined): number | null {
  if (!date) return null;
  const time = new Date(date).getTime();
  return Number.isNaN(time) ? null : time;
}

// A date in the future (a clock set back, a feed dated ahead) reads as today, not as days ago.
export function newsDateLabel(date: string | null | undefined, now: number, locale?: string): string {
  const time = newsTime(date);
  if (time === null) return '';
  const days = Math.floor((now - time) / DAY_MS);
  if (days <= 0) return t('time.today');
  if (days === 1) return t('time.yesterday');
  if (days < 7) return t('time.shortDaysAgo', { count: days });
  return new Date(time).toLocaleDateString(locale, { month: 'short', day: 'numeric' });
}
