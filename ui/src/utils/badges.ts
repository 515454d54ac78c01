// Which play badges a list shows, in what order, and how far an unearned one has come.
import { hasMessage, t } from '@/i18n';
import type { PlayBadge } from '@/types/playStats';

// Earned first, then by progress, highest first; badges that tie keep the core's order.
export function badgesToShow(badges: readonly PlayBadge[], earnedOnly: boolean, limit: number): PlayBadge[] {
  const list = (earnedOnly ? badges.filter((b) => b.earned) : [...badges]).sort(
    (a, b) => Number(b.earned) - Number(a.earned) || b.progress - a.progress,
  );
  return limit > 0 ? list.slice(0, limit) : list;
}

export function badgeProgressText(badge: Pick<PlayBadge, 'id' | 'currentValue' | 'targetValue'>): string {
  const values = { current: badge.currentValue, target: badge.targetValue };
  if (badge.id.startsWith('hours_')) return t('badges.hoursProgress', values);
  if (badge.id.startsWith('streak_')) return t('badges.daysProgress', values);
  return `${badge.currentValue}/${badge.targetValue}`;
}

// A badge's name and description in the UI's language, by its id; a badge the page does not know
// keeps the core's words.
export function badgeText(badge: Pick<PlayBadge, 'id' | 'name' | 'description'>): { name: string; description: string } {
  const key = `badges.items.${badge.id}`;
  if (!hasMessage(`${key}.name`)) return { name: badge.name, description: badge.description };
  return { name: t(`${key}.name`), description: t(`${key}.description`) };
}

export const badgePercent = (progress: number): string => `${Math.round(progress * 100)}%`;
