import { beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '@/i18n';
import type { ActivityGraphDay } from '@/types/playStats';
import {
  intensityLevel,
  localDate,
  monthLabelOffsets,
  monthLabels,
  tooltipDetail,
  weekColumns,
  type GraphCell,
} from './activityGraph';

// The texts as the English page shows them (the units and words follow the UI's language).
beforeEach(() => setLanguage('en'));

// `count` consecutive local days from `first` ("YYYY-MM-DD"), with nothing played.
function daysFrom(first: string, count: number): ActivityGraphDay[] {
  const start = localDate(first);
  return Array.from({ length: count }, (_, i) => {
    const d = new Date(start.getFullYear(), start.getMonth(), start.getDate() + i);
    const date = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
    return { date, totalSecs: 0, sessionCount: 0 };
  });
}

const dates = (column: GraphCell[]) => column.map((cell) => cell?.date ?? null);

describe('intensityLevel', () => {
  it.each([
    [0, 3600, 0],
    [-1, 3600, 0],
    [1, 3600, 1],
    [899, 3600, 1],
    [900, 3600, 2],
    [1799, 3600, 2],
    [1800, 3600, 3],
    [2699, 3600, 3],
    [2700, 3600, 4],
    [3600, 3600, 4],
    [60, 0, 1],
  ])('%i s of a day whose busiest has %i s is level %i', (secs, max, level) => {
    expect(intensityLevel(secs, max)).toBe(level);
  });
});

describe('weekColumns', () => {
  it('pads the first column up to the weekday of a Wednesday start, Sunday at the top', () => {
    // 2024-03-06 was a Wednesday.
    const columns = weekColumns(daysFrom('2024-03-06', 10));
    expect(columns.map(dates)).toEqual([
      [null, null, null, '2024-03-06', '2024-03-07', '2024-03-08', '2024-03-09'],
      ['2024-03-10', '2024-03-11', '2024-03-12', '2024-03-13', '2024-03-14', '2024-03-15'],
    ]);
    expect(localDate('2024-03-10').getDay()).toBe(0);
  });

  it('gives 53 columns for 365 days from a Sunday, the last holding one day', () => {
    // 2023-01-01 was a Sunday.
    const columns = weekColumns(daysFrom('2023-01-01', 365));
    expect(columns).toHaveLength(53);
    expect(columns[0]![0]!.date).toBe('2023-01-01');
    expect(dates(columns[52]!)).toEqual(['2023-12-31']);
    expect(columns.slice(0, 52).every((c) => c.length === 7 && c.every((cell) => cell !== null))).toBe(true);
  });

  it('keeps the weekday across a daylight-saving change', () => {
    // Europe and North America change their clocks in the last week of March.
    const columns = weekColumns(daysFrom('2024-03-24', 14));
    expect(dates(columns[1]!)[0]).toBe('2024-03-31');
    expect(dates(columns[1]!)[6]).toBe('2024-04-06');
  });

  it('has no columns without days', () => expect(weekColumns([])).toEqual([]));
});

describe('month labels', () => {
  it('names each month once, at the first column whose first real day is in it', () => {
    // 2024-01-28 is a Sunday: its column and the next three hold January's and February's days.
    const labels = monthLabels(weekColumns(daysFrom('2024-01-28', 40)), 'en-US');
    expect(labels).toEqual([
      { label: 'Jan', column: 0 },
      { label: 'Feb', column: 1 },
      { label: 'Mar', column: 5 },
    ]);
  });

  it.each([
    { name: 'sit over their columns when far apart', columns: [0, 5, 9], offsets: [0, 60, 108] },
    { name: 'are pushed right past a one-column month', columns: [0, 1, 5], offsets: [0, 36, 72] },
    { name: 'start over a later first column', columns: [2, 6], offsets: [24, 72] },
  ])('$name', ({ columns, offsets }) => {
    const labels = columns.map((column) => ({ label: 'x', column }));
    expect(monthLabelOffsets(labels, 12, 36)).toEqual(offsets);
  });
});

describe('tooltipDetail', () => {
  it.each([
    [{ totalSecs: 3660, sessionCount: 2 }, '1h 1m played (2 sessions)'],
    [{ totalSecs: 600, sessionCount: 1 }, '10m played (1 session)'],
    [{ totalSecs: 0, sessionCount: 0 }, 'No activity'],
  ])('%o reads %s', (counts, text) => {
    expect(tooltipDetail({ date: '2024-03-06', ...counts })).toBe(text);
  });
});
