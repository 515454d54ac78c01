// Texts about a game shared by the library's cards and side panel.
import { dateLocale, t } from '@/i18n';
import type { Game } from '@/types/game';

export const kindLabel = (game: Pick<Game, 'gameId'>): string =>
  game.gameId === 1 ? t('game.type.retro') : t('game.type.standard');

// A version as the player knows it: the engine prefix "5.0." is not part of it.
export function displayVersion(version: string | null | undefined): string {
  const text = String(version ?? '').trim();
  if (text === '') return '';
  return `v${text.replace(/^(v5\.0\.|5\.0\.)/i, '')}`;
}

export function releaseSummary(game: Game): string {
  const type = String(game.releaseInfo?.type ?? '').trim();
  const version = String(game.releaseInfo?.version ?? '').trim();
  if (type && version) return `${type} · ${version}`;
  return type || version || kindLabel(game);
}

export function versionBadge(game: Game): string {
  const text = String(game.releaseInfo?.version ?? '').trim() || String(game.releaseInfo?.type ?? '').trim() || kindLabel(game);
  return text.toUpperCase();
}

export function listTitle(game: Game): string {
  return String(game.releaseInfo?.displayName ?? '').trim() || String(game.name ?? '').trim() || game.uid;
}

export function listSubtitle(game: Game): string {
  const display = String(game.releaseInfo?.displayName ?? '').trim();
  const name = String(game.name ?? '').trim();
  return display && display !== name ? name : '';
}

export function updatedAgo(lastUpdatedMs: number | null | undefined, now: number): string {
  if (!lastUpdatedMs) return t('time.never');
  const minutes = Math.max(0, Math.floor((now - lastUpdatedMs) / 60_000));
  if (minutes < 60) return t('time.minutesAgo', { count: minutes }, minutes);
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return t('time.hoursAgo', { count: hours }, hours);
  const days = Math.floor(hours / 24);
  if (days < 30) return t('time.daysAgo', { count: days }, days);
  return new Date(lastUpdatedMs).toLocaleDateString(dateLocale(), { dateStyle: 'short' });
}

// One formatter for every card: a bare toLocaleString builds a new one per call.
const countFormat = new Intl.NumberFormat();
export const formatCount = (value: number | null | undefined): string => countFormat.format(Number(value ?? 0));
