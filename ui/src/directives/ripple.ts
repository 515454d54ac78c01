// The click ripple of the buttons: a round wash that grows from the pointer and fades in 600 ms.
import type { Directive } from 'vue';

export interface RippleOptions {
  color?: string;
  disabled?: boolean;
}

export const RIPPLE_DEFAULT_COLOR = 'rgba(212, 175, 55, 0.3)';
const LIFETIME_MS = 600;
const MIN_DIAMETER = 100;

interface Attached {
  onClick: (event: MouseEvent) => void;
  spans: Map<HTMLSpanElement, ReturnType<typeof setTimeout>>;
}

const attached = new WeakMap<HTMLElement, Attached>();

export function rippleDiameter(width: number, height: number): number {
  return Math.max(2 * Math.hypot(width, height), MIN_DIAMETER);
}

function attach(el: HTMLElement, options: RippleOptions | null | undefined): void {
  const spans = new Map<HTMLSpanElement, ReturnType<typeof setTimeout>>();
  const onClick = (event: MouseEvent) => {
    if (options?.disabled) return;
    const box = el.getBoundingClientRect();
    const diameter = rippleDiameter(box.width, box.height);
    const span = document.createElement('span');
    span.className = 'ripple-effect';
    Object.assign(span.style, {
      left: `${event.clientX - box.left - diameter / 2}px`,
      top: `${event.clientY - box.top - diameter / 2}px`,
      width: `${diameter}px`,
      height: `${diameter}px`,
      background: options?.color ?? RIPPLE_DEFAULT_COLOR,
    });
    el.appendChild(span);
    spans.set(
      span,
      setTimeout(() => {
        spans.delete(span);
        span.remove();
      }, LIFETIME_MS),
    );
  };
  el.addEventListener('click', onClick);
  attached.set(el, { onClick, spans });
}

function detach(el: HTMLElement): void {
  const state = attached.get(el);
  if (!state) return;
  el.removeEventListener('click', state.onClick);
  for (const [span, timer] of state.spans) {
    clearTimeout(timer);
    span.remove();
  }
  attached.delete(el);
}

export const ripple: Directive<HTMLElement, RippleOptions | null | undefined> = {
  mounted(el, binding) {
    let position = '';
    try {
      position = getComputedStyle(el).position;
    } catch {
      position = '';
    }
    if (!position || position === 'static') el.style.position = 'relative';
    el.style.overflow = 'hidden';
    attach(el, binding.value);
  },
  updated(el, binding) {
    detach(el);
    attach(el, binding.value);
  },
  unmounted(el) {
    detach(el);
  },
};
