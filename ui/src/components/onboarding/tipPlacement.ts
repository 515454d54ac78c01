// Where a tip card goes beside its target: 280 px wide, counted as 120 px high, 12 px from the
// target's box, then kept 16 px inside the window.
export const TIP_WIDTH = 280;
export const TIP_HEIGHT = 120;
const GAP = 12;
const MARGIN = 16;

export type TipSide = 'top' | 'bottom' | 'left' | 'right';

export interface Box {
  top: number;
  left: number;
  width: number;
  height: number;
}

export function placeTip(target: Box, side: TipSide, viewport: { width: number; height: number }) {
  const centreX = target.left + target.width / 2 - TIP_WIDTH / 2;
  const centreY = target.top + target.height / 2 - TIP_HEIGHT / 2;
  const spot = {
    top: { top: target.top - TIP_HEIGHT - GAP, left: centreX },
    bottom: { top: target.top + target.height + GAP, left: centreX },
    left: { top: centreY, left: target.left - TIP_WIDTH - GAP },
    right: { top: centreY, left: target.left + target.width + GAP },
  }[side];
  const clamp = (value: number, max: number) => Math.max(MARGIN, Math.min(value, max));
  return {
    top: clamp(spot.top, viewport.height - TIP_HEIGHT - MARGIN),
    left: clamp(spot.left, viewport.width - TIP_WIDTH - MARGIN),
  };
}
