// Which play badges a list shows, in what order, and how far an unearned one has come.
import type { PlayBadge } from '@/types/playStats';

// Earned first, then by progress, highest first; badges that tie keep the core's order.
export function badgesToShow(badges: readonly PlayBadge[], earnedOnly: boolean, limit: number): PlayBadge[] {
  const list = (earnedOnly ? badges.filter((b) => b.earned) : [...badges]).sort(
    (a, b) => Number(b.earned) - Number(a.earned) || b.progress - a.progress,
  );
  return limit > 0 ? list.slice(0, limit) : list;
}

export function badgeProgressText(badge: Pick<PlayBadge, 'id' | 'currentValue' | 'targetValue'>): string {
  const base = `${badge.currentValue}/${badge.targetValue}`;
  if (badge.id.startsWith('hours_')) return `${base}h`;
  if (badge.id.startsWith('streak_')) return `${base} days`;
  return base;
}

export const badgePercent = (progress: number): string => `${Math.round(progress * 100)}%`;
