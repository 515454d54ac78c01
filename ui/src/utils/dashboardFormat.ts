// The texts of the dashboard's news and downloads widgets: time left and how long ago a news item
// was published (the speed is units.ts's "dashboard" form).
import { dateLocale, t } from '@/i18n';
import { formatTimeLeft } from './units';

const DAY_MS = 86_400_000;

// Nothing while the time left is unknown, else the time in `dashboard.downloads.etaLeft`.
export function widgetEta(seconds: number | null | undefined): string {
  const time = formatTimeLeft(seconds, 'dashboard');
  return time ? t('dashboard.downloads.etaLeft', { time }) : '';
}

// The moment of a news item's date text, or null when it has none or it cannot be read.
export function newsTime(date: string | null | undefined): number | null {
  if (!date) return null;
  const time = new Date(date).getTime();
  return Number.isNaN(time) ? null : time;
}

// A date in the future (a clock set back, a feed dated ahead) reads as today, not as days ago.
export function newsDateLabel(date: string | null | undefined, now: number, locale: string = dateLocale()): string {
  const time = newsTime(date);
  if (time === null) return '';
  const days = Math.floor((now - time) / DAY_MS);
  if (days <= 0) return t('time.today');
  if (days === 1) return t('time.yesterday');
  if (days < 7) return t('time.shortDaysAgo', { count: days });
  return new Date(time).toLocaleDateString(locale, { month: 'short', day: 'numeric' });
}
