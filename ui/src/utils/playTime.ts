// Play durations as the statistics show them: "1d 1h 1m", "2h", "0m" (in French "1 j 1 h 1 min").
import { durationPart } from '@/i18n';

export function formatPlayTime(seconds: number | null | undefined): string {
  const total = Number(seconds ?? 0);
  if (!(total > 0)) return durationPart('minutes', 0);
  const days = Math.floor(total / 86_400);
  const hours = Math.floor((total % 86_400) / 3_600);
  const minutes = Math.floor((total % 3_600) / 60);
  const parts: string[] = [];
  if (days > 0) parts.push(durationPart('days', days));
  if (hours > 0) parts.push(durationPart('hours', hours));
  if (minutes > 0 || parts.length === 0) parts.push(durationPart('minutes', minutes));
  return parts.join(' ');
}
