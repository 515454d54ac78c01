import { describe, expect, it } from 'vitest';
import type { Game, QueuedDownload } from '@/types/game';
import { chartShape, downloadLists, formatPercent } from './downloadsFormat';

it.each([
  [37.5, '38%'],
  [undefined, '0%'],
] as const)('a progress of %s reads %s', (value, text) => expect(formatPercent(value)).toBe(text));

const game = (uid: string, status: Game['status'], info?: Partial<NonNullable<Game['downloadInfo']>>): Game => ({
  uid,
  name: uid,
  status,
  downloadInfo: info ? { progress: 0, speed: 0, downloaded: 0, total: 0, eta: 0, ...info } : undefined,
});

describe('downloads view lists', () => {
  it('orders paused games by the queue, unqueued ones after in list order, and sums the active transfers', () => {
    const games = [
      game('a', 'paused'),
      game('b', 'downloading', { speed: 100, downloaded: 300, total: 1000 }),
      game('c', 'paused'),
      game('d', 'installed', { speed: 999, downloaded: 999, total: 999 }),
      game('e', 'updating', { speed: 50, downloaded: 200 }),
      game('f', 'paused'),
    ];
    const queue: QueuedDownload[] = [
      { uid: 'f', mode: 'download' },
      { uid: 'c', mode: 'update' },
    ];
    const lists = downloadLists(games, queue);
    expect(lists.active.map((g) => g.uid)).toEqual(['b', 'e']);
    expect(lists.queued.map((g) => g.uid)).toEqual(['f', 'c', 'a']);
    expect([...lists.queuedUids]).toEqual(['f', 'c']);
    expect([lists.totalSpeed, lists.downloaded, lists.total, lists.overallPercent]).toEqual([150, 500, 1000, 50]);
  });

  it('shows 0 % overall with nothing to download, and never above 100 %', () => {
    expect(downloadLists([game('a', 'downloading', { downloaded: 5 })], []).overallPercent).toBe(0);
    expect(downloadLists([game('a', 'downloading', { downloaded: 5, total: 4 })], []).overallPercent).toBe(100);
    expect(downloadLists([game('a', 'paused'), game('b', 'paused')], []).queued.map((g) => g.uid)).toEqual(['a', 'b']);
  });
});

describe('rate chart', () => {
  it('scales to the largest sample and closes the area along the bottom', () => {
    const { points, area } = chartShape([0, 50, 100]);
    expect(points).toBe('0.00,38.00 50.00,20.00 100.00,2.00');
    expect(area).toBe('M0,40 L0.00,38.00 L50.00,20.00 L100.00,2.00 L100,40 Z');
  });

  it('draws a flat series of zeros on the floor line', () => {
    const { points } = chartShape(new Array(32).fill(0));
    expect(points.split(' ')).toHaveLength(32);
    expect(points.split(' ').every((p) => p.endsWith(',38.00'))).toBe(true);
    expect(points.split(' ')[31]).toBe('100.00,38.00');
  });

  it('keeps small values on a scale of at least 1', () => {
    expect(chartShape([0, 0.5]).points).toBe('0.00,38.00 100.00,20.00');
  });
});
