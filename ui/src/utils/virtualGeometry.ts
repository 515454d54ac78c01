// Positions of the virtualised grid and list, computed from the scroll offset alone so that
// scrolling never reads the layout back.

export interface GridMetrics {
  minColumnWidth: number;
  rowHeight: number;
  gap: number;
}

// An unmeasured container (width 0) lays out one column until its width is known.
export function gridColumns(width: number, { minColumnWidth, gap }: GridMetrics): number {
  if (width <= 0) return 1;
  return Math.max(1, Math.floor((width + gap) / (minColumnWidth + gap)));
}

export const gridStride = ({ rowHeight, gap }: GridMetrics): number => rowHeight + gap;

export function gridRows(itemCount: number, columns: number): number {
  return Math.ceil(itemCount / Math.max(1, columns));
}

export function gridTotalHeight(rows: number, metrics: GridMetrics): number {
  return rows <= 0 ? 0 : rows * gridStride(metrics) - metrics.gap;
}

export interface ItemBox {
  top: number;
  left: number;
  width: number;
  height: number;
}

// The columns share the row's width (`width`, the grid's own): no band is left empty at the right
// of a wide window. Before the width is known, or when it is too narrow, a column keeps the
// minimum width.
export function gridItemBox(index: number, columns: number, metrics: GridMetrics, width = 0): ItemBox {
  const row = Math.floor(index / columns);
  const column = index % columns;
  const columnWidth = Math.max(metrics.minColumnWidth, (width - metrics.gap * (columns - 1)) / columns);
  return {
    top: row * gridStride(metrics),
    left: column * (columnWidth + metrics.gap),
    width: columnWidth,
    height: metrics.rowHeight,
  };
}

// Rows (grid) or items (list) to render: the ones in view plus `overscan` on each side; `last`
// is exclusive.
export interface VisibleWindow {
  first: number;
  last: number;
}

export function visibleWindow(scrollTop: number, viewportHeight: number, unit: number, total: number, overscan: number): VisibleWindow {
  if (unit <= 0 || total <= 0) return { first: 0, last: 0 };
  const first = Math.max(0, Math.floor(scrollTop / unit) - overscan);
  const count = Math.ceil(viewportHeight / unit);
  return { first: Math.min(first, total), last: Math.min(total, first + count + 2 * overscan) };
}

// `previous` when `next` covers the same items: most scroll events stay within the same rows, and
// an unchanged window object spares the rendered items a re-render per event.
export function keepWindow(previous: VisibleWindow | undefined, next: VisibleWindow): VisibleWindow {
  return previous && previous.first === next.first && previous.last === next.last ? previous : next;
}

// The item range a grid window covers, for prefetching and status fetching.
export function gridItemRange(window: VisibleWindow, columns: number, itemCount: number): { start: number; end: number } {
  return { start: window.first * columns, end: Math.min(window.last * columns, itemCount) };
}

// The least scroll that shows an item of `size` at `index` in a viewport of `viewportHeight`.
export function leastScrollTo(index: number, size: number, scrollTop: number, viewportHeight: number): number {
  const top = index * size;
  const bottom = top + size;
  if (top < scrollTop) return top;
  if (bottom > scrollTop + viewportHeight) return bottom - viewportHeight;
  return scrollTop;
}

// Total height of a list whose measured items may differ from the estimate.
export function listTotalHeight(count: number, size: number, measured?: ReadonlyMap<number, number>): number {
  if (!measured || measured.size === 0) return count * size;
  let total = 0;
  for (let i = 0; i < count; i++) total += measured.get(i) ?? size;
  return total;
}

// The items to render of a column of `count` equal steps that starts `offset` below the top of a
// scrolled region (a list in sections, each under its own heading): those that meet the viewport,
// plus `overscan` on each side. Empty when the section lies wholly outside the viewport and its
// overscan.
export function sectionWindow(
  scrollTop: number,
  viewportHeight: number,
  offset: number,
  step: number,
  count: number,
  overscan: number,
): VisibleWindow {
  if (step <= 0 || count <= 0) return { first: 0, last: 0 };
  const clamp = (value: number) => Math.min(count, Math.max(0, value));
  const first = clamp(Math.floor((scrollTop - offset) / step) - overscan);
  const last = clamp(Math.ceil((scrollTop + viewportHeight - offset) / step) + overscan);
  return last > first ? { first, last } : { first: 0, last: 0 };
}
