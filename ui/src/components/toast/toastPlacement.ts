// Where the toast stack stands: in its column at the window's right edge, as low as it can, clear
// of what is shown over the page. Toasts stand above every dialog in the page's layering (an open
// menu above them: styles/main.css), so the stack moves instead of covering what the player is
// reaching for:
//
// 1. the lowest place in the column where the whole stack covers nothing kept clear, an open
//    dialog's panel included (KeptClear.around);
// 2. else the lowest place where it covers none of the parts that must stay in reach (an open
//    menu, a row of controls, a dialog's controls and warnings: KeptClear.parts), over the rest of
//    the dialog;
// 3. else the stack shrinks to the newest toasts that fit whole in the room it has, the older ones
//    a scroll away above them: the lowest place clear of everything where the newest toast fits,
//    else the lowest clear of the parts, else the tallest room between the parts (cut to it).
//
// Only where the column has no room at all between the parts does the stack keep its corner.
import type { Box, KeptClear } from '@/stores/toasts';

export interface StackRoom {
  // The window's height.
  height: number;
  // The column's left and right edges.
  left: number;
  right: number;
  // How far the stack stays from the window's edges, and from what it keeps clear of.
  edge: number;
  gap: number;
}

export interface StackPlace {
  // From the window's bottom edge to the stack's.
  bottom: number;
  // The stack's height when it shrank to the room it has, else null.
  maxHeight: number | null;
}

// A free stretch of the column, from its top to its bottom.
interface Band {
  from: number;
  to: number;
}

// The stretches of the column that none of `boxes` (with the gap around them) reaches, lowest
// first.
function freeBands(room: StackRoom, boxes: readonly Box[]): Band[] {
  let bands: Band[] = [{ from: room.edge, to: room.height - room.edge }];
  for (const box of boxes) {
    if (box.right + room.gap <= room.left || box.left - room.gap >= room.right) continue;
    const top = box.top - room.gap;
    const bottom = box.bottom + room.gap;
    bands = bands.flatMap((band) => {
      if (bottom <= band.from || top >= band.to) return [band];
      return [
        { from: band.from, to: Math.min(band.to, top) },
        { from: Math.max(band.from, bottom), to: band.to },
      ].filter((b) => b.to > b.from);
    });
  }
  return bands.sort((a, b) => b.to - a.to);
}

// `heights`: the toasts' heights, oldest first (the newest is at the bottom of the stack).
export function placeToastStack(room: StackRoom, heights: readonly number[], kept: readonly KeptClear[]): StackPlace {
  const corner: StackPlace = { bottom: room.edge, maxHeight: null };
  if (heights.length === 0) return corner;
  const parts = kept.flatMap((k) => k.parts);
  const everything = [...parts, ...kept.flatMap((k) => (k.around ? [k.around] : []))];
  const partsFree = freeBands(room, parts);
  const allFree = freeBands(room, everything);
  const whole = heights.reduce((sum, h) => sum + h, 0) + room.gap * (heights.length - 1);
  const newest = heights[heights.length - 1]!;
  const tries: [Band[], number][] = [
    [allFree, whole],
    [partsFree, whole],
    [allFree, newest],
    [partsFree, newest],
  ];
  // The height of the newest toasts that fit whole in `space`.
  const newestWithin = (space: number) => {
    let used = newest;
    for (let i = heights.length - 2; i >= 0 && used + room.gap + heights[i]! <= space; i--) used += room.gap + heights[i]!;
    return used;
  };
  for (const [bands, needed] of tries) {
    const band = bands.find((b) => b.to - b.from >= needed);
    if (band) return { bottom: room.height - band.to, maxHeight: needed < whole ? newestWithin(band.to - band.from) : null };
  }
  const tallest = [...partsFree].sort((a, b) => b.to - b.from - (a.to - a.from))[0];
  return tallest ? { bottom: room.height - tallest.to, maxHeight: tallest.to - tallest.from } : corner;
}
