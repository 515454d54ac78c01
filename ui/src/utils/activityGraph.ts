// The calendar heatmap's arithmetic: a day's intensity level, the Sunday-first week columns, the
// month labels above them and the texts of a day's tooltip.
import { dateLocale, t } from '@/i18n';
import type { ActivityGraphDay } from '@/types/playStats';
import { formatPlayTime } from './playTime';

export type Level = 0 | 1 | 2 | 3 | 4;

// A cell of a week column: a day of the range, or padding before the range's first day.
export type GraphCell = ActivityGraphDay | null;

export interface MonthLabel {
  label: string;
  column: number;
}

export function intensityLevel(totalSecs: number, maxDaySecs: number): Level {
  if (!(totalSecs > 0)) return 0;
  if (!(maxDaySecs > 0)) return 1;
  const ratio = totalSecs / maxDaySecs;
  if (ratio < 0.25) return 1;
  if (ratio < 0.5) return 2;
  if (ratio < 0.75) return 3;
  return 4;
}

// "YYYY-MM-DD" as midnight of that calendar day in the local time zone (not UTC, which would
// put the day on the previous weekday west of Greenwich).
export function localDate(text: string): Date {
  const [year, month, day] = text.split('-').map(Number);
  return new Date(year ?? 0, (month ?? 1) - 1, day ?? 1);
}

export function weekColumns(days: readonly ActivityGraphDay[]): GraphCell[][] {
  if (days.length === 0) return [];
  const cells: GraphCell[] = [...Array<null>(localDate(days[0]!.date).getDay()).fill(null), ...days];
  const columns: GraphCell[][] = [];
  for (let i = 0; i < cells.length; i += 7) columns.push(cells.slice(i, i + 7));
  return columns;
}

export function monthLabels(columns: readonly GraphCell[][], locale: string = dateLocale()): MonthLabel[] {
  const labels: MonthLabel[] = [];
  columns.forEach((column, index) => {
    const first = column.find((cell) => cell !== null);
    if (!first) return;
    const label = localDate(first.date).toLocaleDateString(locale, { month: 'short' });
    if (labels.at(-1)?.label !== label) labels.push({ label, column: index });
  });
  return labels;
}

// Where each month label starts, in pixels from the grid's left edge: over its own column, and
// never over the previous label's minimum width (a month of one column at the range's start).
export function monthLabelOffsets(labels: readonly MonthLabel[], columnPitch: number, minWidth: number): number[] {
  const offsets: number[] = [];
  for (const { column } of labels) {
    const previous = offsets.at(-1);
    offsets.push(Math.max(column * columnPitch, previous === undefined ? 0 : previous + minWidth));
  }
  return offsets;
}

// The weekday names of the rows, Sunday first, in the UI's language; the graph labels the second,
// fourth and sixth rows (Monday, Wednesday, Friday).
export function dayLabels(locale: string = dateLocale()): string[] {
  const format = new Intl.DateTimeFormat(locale, { weekday: 'short' });
  // 2024-01-07 was a Sunday.
  return [0, 1, 2, 3, 4, 5, 6].map((i) => (i % 2 === 1 ? format.format(new Date(2024, 0, 7 + i)) : ''));
}

export function tooltipDate(day: ActivityGraphDay, locale: string = dateLocale()): string {
  return localDate(day.date).toLocaleDateString(locale, { weekday: 'short', month: 'short', day: 'numeric', year: 'numeric' });
}

export function tooltipDetail(day: ActivityGraphDay): string {
  const played = day.totalSecs > 0 ? t('graph.played', { time: formatPlayTime(day.totalSecs) }) : t('graph.noActivity');
  if (!(day.sessionCount > 0)) return played;
  return `${played} ${t('graph.sessions', { count: day.sessionCount })}`;
}
