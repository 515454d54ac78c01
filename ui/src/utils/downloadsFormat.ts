// The downloads view's numbers and shapes: percentages as it writes them, the active, queued and
// failed lists with their sums, and the points of its rate charts (its rates, sizes and times
// left are units.ts's "downloads" forms).
import type { Game, QueuedDownload } from '@/types/game';

const amount = (value: number | null | undefined) => Number(value) || 0;

export function formatPercent(progress: number | null | undefined): string {
  return `${Math.round(amount(progress))}%`;
}

// A download that failed: the game shows where it stopped and why, and offers a retry.
export function isFailedDownload(game: Game): boolean {
  return game.status === 'error' && typeof game.downloadInfo?.lastError === 'string';
}

export interface DownloadLists {
  active: Game[];
  queued: Game[];
  failed: Game[];
  queuedUids: Set<string>;
  totalSpeed: number;
  downloaded: number;
  total: number;
  overallPercent: number;
}

// Running transfers in list order; paused games in queue order, those without an entry after
// them in list order; failed downloads in list order.
export function downloadLists(games: readonly Game[], queue: readonly QueuedDownload[]): DownloadLists {
  const active = games.filter((g) => g.status === 'downloading' || g.status === 'updating');
  const position = new Map(queue.map((entry, i) => [entry.uid, i]));
  const rank = (g: Game) => position.get(g.uid) ?? queue.length;
  const queued = games.filter((g) => g.status === 'paused').sort((a, b) => rank(a) - rank(b));
  const sum = (key: 'speed' | 'downloaded' | 'total') => active.reduce((n, g) => n + amount(g.downloadInfo?.[key]), 0);
  const downloaded = sum('downloaded');
  const total = sum('total');
  return {
    active,
    queued,
    failed: games.filter(isFailedDownload),
    queuedUids: new Set(queue.map((e) => e.uid)),
    totalSpeed: sum('speed'),
    downloaded,
    total,
    overallPercent: total > 0 ? Math.min(100, (downloaded / total) * 100) : 0,
  };
}

export const CHART_WIDTH = 100;
export const CHART_HEIGHT = 40;

export interface ChartShape {
  points: string;
  area: string;
}

// The series in a 100 by 40 box, scaled to its largest value (at least 1): the line's points
// and the closed area under them.
export function chartShape(series: readonly number[]): ChartShape {
  const scale = Math.max(1, ...series);
  const last = Math.max(1, series.length - 1);
  const points = series
    .map((value, i) => {
      const x = (i / last) * CHART_WIDTH;
      const y = 38 - Math.min(1, Math.max(0, value) / scale) * 36;
      return `${x.toFixed(2)},${y.toFixed(2)}`;
    })
    .join(' ');
  return { points, area: `M0,${CHART_HEIGHT} L${points.replaceAll(' ', ' L')} L${CHART_WIDTH},${CHART_HEIGHT} Z` };
}
