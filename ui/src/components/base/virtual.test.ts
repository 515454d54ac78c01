import { beforeEach, afterEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '@/i18n';
import { h, nextTick, type Component } from 'vue';
import { mountWithApp } from '@/test/helpers';
import { imageSrcSet, optimizedImageUrl, placeholderImage, resetWebpProbeForTests } from '@/utils/images';
import {
  gridColumns,
  gridItemBox,
  gridItemRange,
  gridRows,
  gridTotalHeight,
  leastScrollTo,
  sectionWindow,
  visibleWindow,
} from '@/utils/virtualGeometry';
import VirtualGrid from './KVirtualGrid.vue';
import VirtualList from './KVirtualList.vue';

// The English page's texts.
beforeEach(() => setLanguage('en'));

// Generic components: the mount helper takes them untyped.
const KVirtualGrid = VirtualGrid as unknown as Component;
const KVirtualList = VirtualList as unknown as Component;

afterEach(() => {
  resetWebpProbeForTests(undefined);
  document.body.innerHTML = '';
});

const large = { minColumnWidth: 320, rowHeight: 200, gap: 16 };

describe('grid geometry', () => {
  it.each([
    [1000, large, 3],
    [991, large, 2],
    [0, large, 1],
    [100, large, 1],
    [1328, large, 4],
    [1327, large, 3],
    [1000, { minColumnWidth: 240, rowHeight: 150, gap: 12 }, 4],
  ])('a grid %i px wide (%o) has %i columns', (width, metrics, columns) => {
    expect(gridColumns(width, metrics)).toBe(columns);
  });

  it.each([
    [10, 3, 4, 848],
    [9, 3, 3, 632],
    [1, 3, 1, 200],
    [0, 3, 0, 0],
  ])('%i items in %i columns: %i rows, %i px high', (items, columns, rows, height) => {
    expect(gridRows(items, columns)).toBe(rows);
    expect(gridTotalHeight(rows, large)).toBe(height);
  });

  it('places an item by its row and column, the columns sharing the width', () => {
    expect(gridItemBox(7, 3, large)).toEqual({ top: 432, left: 336, width: 320, height: 200 });
    expect(gridItemBox(0, 3, large)).toEqual({ top: 0, left: 0, width: 320, height: 200 });
    // 1300 px hold 3 columns of 320 px and 16 px gaps, with 292 px over: each column takes a third.
    expect(gridItemBox(2, 3, large, 1300)).toEqual({ top: 0, left: 2 * (1268 / 3 + 16), width: 1268 / 3, height: 200 });
    expect(gridItemBox(5, 3, large, 1300).left + 1268 / 3).toBeCloseTo(1300);
  });

  it.each([
    // scrollTop, viewport, unit, total, overscan -> first, last
    [0, 400, 216, 4, 2, 0, 4],
    [0, 400, 216, 100, 2, 0, 6],
    [2160, 400, 216, 100, 2, 8, 14],
    [2170, 400, 216, 12, 2, 8, 12],
    [0, 400, 68, 0, 3, 0, 0],
    [680, 400, 68, 1000, 3, 7, 19],
  ])('scrollTop %i, viewport %i, unit %i, %i rows, overscan %i: rows %i to %i', (top, view, unit, total, over, first, last) => {
    expect(visibleWindow(top, view, unit, total, over)).toEqual({ first, last });
  });

  it('turns a row window into the item range of its columns, capped at the list', () => {
    expect(gridItemRange({ first: 0, last: 4 }, 3, 10)).toEqual({ start: 0, end: 10 });
    expect(gridItemRange({ first: 2, last: 4 }, 3, 100)).toEqual({ start: 6, end: 12 });
  });

  it.each([
    // scrollTop, viewport, section offset, step, count, overscan -> first, last
    [0, 600, 20, 56, 500, 3, 0, 14], // the first section at the top: 11 steps meet the view
    [0, 600, 28_020, 56, 500, 3, 0, 0], // a section far below the view renders nothing
    [27_800, 600, 28_020, 56, 500, 3, 0, 10], // the second section's head entering from below
    [28_020 + 56 * 100, 600, 28_020, 56, 500, 3, 97, 114],
    [28_020 + 56 * 495, 600, 28_020, 56, 500, 3, 492, 500], // capped at its end
    [28_020, 600, 20, 56, 500, 3, 497, 500], // just scrolled past: its overscan stays
    [28_200, 600, 20, 56, 500, 3, 0, 0], // scrolled past entirely
    [0, 600, 20, 0, 500, 3, 0, 0],
  ])('scrollTop %i, viewport %i, a section at %i of step %i (%i items, overscan %i): items %i to %i', (top, view, offset, step, count, over, first, last) => {
    expect(sectionWindow(top, view, offset, step, count, over)).toEqual({ first, last });
  });

  it.each([
    // index, size, scrollTop, viewport -> new scrollTop
    [0, 68, 0, 400, 0],
    [5, 68, 0, 400, 8],
    [4, 68, 0, 400, 0],
    [6, 68, 0, 400, 76],
    [2, 68, 300, 400, 136],
    [9, 68, 1000, 400, 612],
    [16, 68, 800, 400, 800],
  ])('least scroll to item %i (size %i) from %i in %i px', (index, size, top, view, next) => {
    expect(leastScrollTo(index, size, top, view)).toBe(next);
  });
});

describe('image URL rule', () => {
  it.each([
    ['https://h/a.png', {}, 'https://h/a.png'],
    ['https://h/a.png?x=1', { width: 400, height: 160, quality: 75 }, 'https://h/a.png?x=1&w=400&h=160&q=75'],
    ['https://h/a.png', { width: 400, height: 0, quality: 75 }, 'https://h/a.png?w=400&q=75'],
    ['https://h/a.png', { forceWebP: true, width: 80 }, 'https://h/a.png?format=webp&w=80'],
    ['https://h/logo.svg', { width: 400, forceWebP: true }, 'https://h/logo.svg'],
    ['data:image/png;base64,AAAA', { width: 400 }, 'data:image/png;base64,AAAA'],
    ['', { width: 400 }, ''],
  ])('%s with %o gives %s', (url, options, expected) => {
    expect(optimizedImageUrl(url, options)).toBe(expected);
  });

  it('asks for WebP once the probe said yes', () => {
    resetWebpProbeForTests(true);
    expect(optimizedImageUrl('asset://localhost/a.png', { width: 40 })).toBe('asset://localhost/a.png?format=webp&w=40');
  });

  it('offers one entry per width, none for pictures it leaves alone', () => {
    expect(imageSrcSet('https://h/a.png', [320, 640], 75)).toBe('https://h/a.png?w=320&q=75 320w, https://h/a.png?w=640&q=75 640w');
    expect(imageSrcSet('https://h/a.svg', [320], 75)).toBe('');
  });

  it('draws the placeholder at the given size, 100 by 100 without one', () => {
    const svg = decodeURIComponent(placeholderImage(undefined, 50, '#123').slice('data:image/svg+xml,'.length));
    expect(svg).toContain('width="100" height="50"');
    expect(svg).toContain('fill="#123"');
  });
});

describe('KVirtualGrid', () => {
  const items = Array.from({ length: 10 }, (_, i) => ({ id: `g${i}` }));

  it('renders an unmeasured grid as one column of the visible rows and reports the item range', async () => {
    const grid = mountWithApp(KVirtualGrid, {
      props: { items, rowHeight: 200, gap: 16, minColumnWidth: 320, height: 400, itemKey: (i: { id: string }) => i.id },
      slots: { default: `<template #default="{ item }"><span class="cell">{{ item.id }}</span></template>` },
    });
    await nextTick();
    // jsdom lays out nothing: width 0, one column, viewport 400 -> rows 0 and 1 plus two rows of overscan below.
    expect(grid.findAll('.cell').map((c) => c.text())).toEqual(['g0', 'g1', 'g2', 'g3', 'g4', 'g5']);
    expect(grid.get('[data-testid="virtual-grid-spacer"]').attributes('style')).toContain('height: 2144px');
    expect(grid.emitted('visible-range-change')?.[0]).toEqual([{ start: 0, end: 6 }]);
    expect((grid.vm as unknown as { columnCount: number }).columnCount).toBe(1);
  });

  it('re-renders its cells and announces a range only when a scroll crosses a row', async () => {
    let renders = 0;
    const grid = mountWithApp(KVirtualGrid, {
      props: { items, rowHeight: 200, gap: 16, minColumnWidth: 320, height: 400, overscan: 0 },
      slots: { default: (p: { item: { id: string } }) => (renders++, h('span', { class: 'cell' }, p.item.id)) },
    });
    await nextTick();
    const container = grid.get('[data-testid="virtual-grid-container"]').element as HTMLElement;
    const scrollTo = async (top: number) => {
      container.scrollTop = top;
      container.dispatchEvent(new Event('scroll'));
      await nextTick();
    };
    const before = renders;
    // A stride is 216 px: 100 stays in row 0, 300 moves to row 1.
    await scrollTo(100);
    expect([renders - before, grid.emitted('visible-range-change')?.length]).toEqual([0, 1]);
    await scrollTo(300);
    expect(grid.findAll('.cell').map((c) => c.text())).toEqual(['g1', 'g2']);
    expect(grid.emitted('visible-range-change')?.at(-1)).toEqual([{ start: 1, end: 3 }]);
  });

  it('with a ResizeObserver, reads no size from the page and places cells from its first entry on', async () => {
    // A stand-in observer the test feeds by hand; reading clientWidth or clientHeight would force
    // a layout of the whole page at mount.
    let deliver = (_width: number, _height: number) => {};
    class FakeObserver {
      constructor(callback: ResizeObserverCallback) {
        deliver = (width, height) => callback([{ contentRect: { width, height } } as ResizeObserverEntry], this as never);
      }
      observe() {}
      unobserve() {}
      disconnect() {}
    }
    vi.stubGlobal('ResizeObserver', FakeObserver);
    const widthRead = vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get');
    const heightRead = vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get');
    try {
      const many = Array.from({ length: 60 }, (_, i) => ({ id: `g${i}` }));
      const grid = mountWithApp(KVirtualGrid, {
        props: { items: many, rowHeight: 200, gap: 16, minColumnWidth: 320, itemKey: (i: { id: string }) => i.id },
        slots: { default: `<template #default="{ item }"><span class="cell">{{ item.id }}</span></template>` },
      });
      await nextTick();
      expect(grid.findAll('.cell')).toHaveLength(0);
      expect(grid.emitted('visible-range-change')).toBeUndefined();

      // 1000 px: three columns; 432 px: two rows in view, and the overscan of two rows on each side
      // all below the top.
      deliver(1000, 432);
      await nextTick();
      await nextTick();
      expect(grid.findAll('.cell')).toHaveLength(18);
      expect(grid.emitted('visible-range-change')).toEqual([[{ start: 0, end: 18 }]]);
      // Narrower: two columns, and the listeners learn the new range.
      deliver(700, 432);
      await nextTick();
      await nextTick();
      expect(grid.findAll('.cell')).toHaveLength(12);
      expect(grid.emitted('visible-range-change')?.at(-1)).toEqual([{ start: 0, end: 12 }]);
      expect([widthRead.mock.calls.length, heightRead.mock.calls.length]).toEqual([0, 0]);
    } finally {
      vi.unstubAllGlobals();
      widthRead.mockRestore();
      heightRead.mockRestore();
    }
  });

  it('shows the empty slot without items', () => {
    const grid = mountWithApp(KVirtualGrid, { props: { items: [], rowHeight: 100 } });
    expect(grid.get('[data-testid="virtual-grid-empty"]').text()).toBe('No items');
  });
});

describe('KVirtualGrid recycling', () => {
  const items = Array.from({ length: 40 }, (_, i) => ({ id: `g${i}` }));
  const mountRecycling = () =>
    mountWithApp(KVirtualGrid, {
      props: { items, rowHeight: 200, gap: 16, minColumnWidth: 320, height: 400, overscan: 0, recycle: true },
      slots: { default: `<template #default="{ item }"><button class="cell">{{ item.id }}</button></template>` },
    });
  const scrollTo = async (grid: ReturnType<typeof mountRecycling>, top: number) => {
    const container = grid.get('[data-testid="virtual-grid-container"]').element as HTMLElement;
    container.scrollTop = top;
    container.dispatchEvent(new Event('scroll'));
    await nextTick();
  };

  it('hands the leaving row its element to the entering row, and lets go of focus inside it', async () => {
    const grid = mountRecycling();
    await nextTick();
    // One column, two rows in view: g0 and g1.
    const first = grid.findAll('.cell')[0]!.element as HTMLButtonElement;
    first.focus();
    await scrollTo(grid, 216);
    expect(grid.findAll('.cell').map((c) => c.text())).toEqual(['g1', 'g2']);
    // The element that showed g0 now shows g2, and the focus did not follow it to g2.
    expect([first.isConnected, first.textContent]).toEqual([true, 'g2']);
    expect(document.activeElement).not.toBe(first);
  });
});

describe('KVirtualList keyboard', () => {
  const items = ['a', 'b', 'c'];
  const mountList = (wrapNavigation: boolean) =>
    mountWithApp(KVirtualList, {
      props: { items, itemHeight: 40, height: 80, keyboardNavigation: true, wrapNavigation },
      slots: { default: `<template #default="{ item, focused }"><span :class="{ focused }">{{ item }}</span></template>` },
    });

  it.each([
    [true, ['End', 'ArrowDown'], 0, 0],
    [false, ['End', 'ArrowDown'], 2, 40],
    [true, ['ArrowUp'], 2, 40],
    [false, ['ArrowUp'], 0, 0],
    [true, ['ArrowDown', 'ArrowDown', 'Home'], 0, 0],
  ])('wrap %s, keys %j: focus %i, scrollTop %i', async (wrap, keys, focused, scrollTop) => {
    const list = mountList(wrap);
    const container = list.get('[data-testid="virtual-list-container"]');
    for (const key of keys) await container.trigger('keydown', { key });
    expect(list.get('.focused').text()).toBe(items[focused]);
    expect((container.element as HTMLElement).scrollTop).toBe(scrollTop);
  });

  it('Enter selects the focused item', async () => {
    const list = mountList(true);
    const container = list.get('[data-testid="virtual-list-container"]');
    await container.trigger('keydown', { key: 'ArrowDown' });
    await container.trigger('keydown', { key: 'Enter' });
    expect(list.emitted('select')).toEqual([['b', 1]]);
  });
});

describe('scroll event of the virtual grid and list', () => {
  // Reading a scroller's heights forces a layout on every scroll step: only a listener pays it.
  it.each([
    ['grid', KVirtualGrid, { rowHeight: 200, height: 400 }],
    ['list', KVirtualList, { itemHeight: 40, height: 400 }],
  ] as const)('the %s reads its heights only for a scroll listener', async (_, component, sizes) => {
    const items = Array.from({ length: 50 }, (_, i) => `i${i}`);
    const heightRead = vi.spyOn(HTMLElement.prototype, 'scrollHeight', 'get');
    const onScroll = vi.fn();
    try {
      for (const listener of [undefined, onScroll]) {
        const mounted = mountWithApp(component, {
          props: { items, ...sizes, ...(listener ? { onScroll: listener } : {}) },
          slots: { default: `<template #default="{ item }"><span>{{ item }}</span></template>` },
        });
        await nextTick();
        const container = mounted.element as HTMLElement;
        container.scrollTop = 500;
        container.dispatchEvent(new Event('scroll'));
        await nextTick();
        mounted.unmount();
      }
      expect(heightRead).toHaveBeenCalledTimes(1);
      expect(onScroll).toHaveBeenCalledWith(expect.objectContaining({ scrollTop: 500 }));
    } finally {
      heightRead.mockRestore();
    }
  });
});
