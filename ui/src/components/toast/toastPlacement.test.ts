import { describe, expect, it } from 'vitest';
import type { Box, KeptClear } from '@/stores/toasts';
import { placeToastStack, type StackPlace } from './toastPlacement';

// A window of 800 by 600, the column from x 476 to 776, 24 px from the edges, 12 px from what it
// keeps clear of.
const ROOM = { height: 600, left: 476, right: 776, edge: 24, gap: 12 };
const box = (left: number, top: number, right: number, bottom: number): Box => ({ top, left, right, bottom });
const parts = (...boxes: Box[]): KeptClear => ({ around: null, parts: boxes });
const dialog = (panel: Box, ...controls: Box[]): KeptClear => ({ around: panel, parts: controls });
const corner: StackPlace = { bottom: 24, maxHeight: null };

describe('placeToastStack', () => {
  it.each<[string, number[], KeptClear[], StackPlace]>([
    ['no toast', [], [parts(box(0, 0, 800, 600))], corner],
    ['nothing to keep clear of', [60, 60], [], corner],
    ['a box beside the column', [60, 60], [parts(box(0, 0, 460, 600))], corner],
    // The game page's action bar low in the window: the stack stands above it.
    ['a row of controls across the column', [60, 60], [parts(box(200, 500, 800, 560))], { bottom: 112, maxHeight: null }],
    // A menu opened down from a button near the top: the stack keeps its corner below it.
    ['an open menu high in the column', [60, 60], [parts(box(600, 100, 760, 300))], corner],
    // A menu opened up from the bottom: the stack stands above it.
    ['an open menu low in the column', [60, 60], [parts(box(600, 300, 760, 560))], { bottom: 312, maxHeight: null }],
    // A dialog with room below it: the stack stays below, clear of the whole dialog.
    ['a short dialog', [60, 60], [dialog(box(150, 100, 650, 400), box(500, 350, 640, 390))], corner],
    // Room above the dialog but not below: the stack goes above it.
    ['a low dialog', [60, 60], [dialog(box(150, 250, 650, 540), box(500, 490, 640, 530))], { bottom: 362, maxHeight: null }],
    // A dialog as tall as the window: over the dialog, between its controls, the lowest place.
    [
      'a dialog filling the column',
      [60, 60],
      [dialog(box(100, 20, 700, 580), box(600, 30, 640, 60), box(500, 520, 690, 570), box(600, 200, 690, 230))],
      { bottom: 92, maxHeight: null },
    ],
    // Room for one toast below the dialog, none for both anywhere clear of it: the newest there,
    // the older one a scroll away.
    [
      'room for the newest below a dialog',
      [60, 60, 60],
      [dialog(box(150, 130, 650, 470), box(500, 420, 640, 460), box(600, 140, 640, 170), box(540, 250, 640, 290))],
      { bottom: 24, maxHeight: 60 },
    ],
    // No room for even the newest anywhere: the tallest room between the controls, cut to it.
    [
      'controls close together',
      [80, 80],
      [parts(box(500, 0, 700, 200), box(500, 250, 700, 300), box(500, 340, 700, 600))],
      { bottom: 362, maxHeight: 26 },
    ],
    ['controls down the whole column', [60], [parts(box(500, 0, 700, 600))], corner],
  ])('%s', (_, heights, kept, expected) => {
    expect(placeToastStack(ROOM, heights, kept)).toEqual(expected);
  });
});
