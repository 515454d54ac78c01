// The rows of the virtualised accounts grid: a long list is cut into rows of known heights (group
// heads and lines of two accounts), so only the rows in view are made and the visible ones are
// found by a binary search on their tops.
import type { Account } from '@/types/account';
import type { TagGroup } from './accountsLayout';

export const COLUMNS = 2;
export const HEAD_HEIGHT = 52;
export const TILE_ROW_HEIGHT = 88;
export const COMPACT_ROW_HEIGHT = 72;

export type GridRow =
  | { kind: 'head'; key: string; group: TagGroup; top: number; height: number }
  | { kind: 'accounts'; key: string; accounts: Account[]; compact: boolean; top: number; height: number };

// Flat tiles when `groups` is null, else each group's head followed by its accounts.
export function buildRows(sorted: readonly Account[], groups: readonly TagGroup[] | null): GridRow[] {
  const rows: GridRow[] = [];
  let top = 0;
  const pushLines = (list: readonly Account[], compact: boolean, prefix: string) => {
    const height = compact ? COMPACT_ROW_HEIGHT : TILE_ROW_HEIGHT;
    for (let i = 0; i < list.length; i += COLUMNS) {
      const accounts = list.slice(i, i + COLUMNS);
      rows.push({ kind: 'accounts', key: `${prefix}${accounts[0]!.id}`, accounts, compact, top, height });
      top += height;
    }
  };
  if (groups === null) {
    pushLines(sorted, false, '');
    return rows;
  }
  for (const group of groups) {
    const prefix = `${group.tag ?? ''}\u0000`;
    rows.push({ kind: 'head', key: `${prefix}head`, group, top, height: HEAD_HEIGHT });
    top += HEAD_HEIGHT;
    pushLines(group.accounts, true, prefix);
  }
  return rows;
}

export const totalHeight = (rows: readonly GridRow[]): number => {
  const last = rows[rows.length - 1];
  return last ? last.top + last.height : 0;
};

// The rows [start, end) that meet the band from `scrollTop - margin` to `scrollTop + viewport +
// margin`.
export function visibleRows(rows: readonly GridRow[], scrollTop: number, viewport: number, margin: number): [number, number] {
  const from = scrollTop - margin;
  const to = scrollTop + viewport + margin;
  let lo = 0;
  let hi = rows.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    const row = rows[mid]!;
    if (row.top + row.height <= from) lo = mid + 1;
    else hi = mid;
  }
  let end = lo;
  while (end < rows.length && rows[end]!.top < to) end++;
  return [lo, end];
}
