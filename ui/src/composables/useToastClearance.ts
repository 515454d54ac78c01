// Keeps the toasts off what is shown for as long as it is shown (toast/toastPlacement.ts), and
// follows it as it changes size, place or content (a download card, a wrapped row, a dialog whose
// content grows or scrolls, one that has just opened, a menu growing into place, the window
// resized).
import { onBeforeUnmount, watch, type Ref } from 'vue';
import { useToastsStore, type Box } from '@/stores/toasts';

// What of an open dialog no toast covers, wherever the stack must go: what the player acts on and
// what the dialog warns of.
const DIALOG_PARTS = 'button, a[href], input, select, textarea, [role="alert"], [data-keep-clear]';

function boxOf(element: Element): Box {
  const { top, left, right, bottom } = element.getBoundingClientRect();
  return { top, left, right, bottom };
}

function within(box: Box, around: Box): Box | null {
  const clipped = {
    top: Math.max(box.top, around.top),
    left: Math.max(box.left, around.left),
    right: Math.min(box.right, around.right),
    bottom: Math.min(box.bottom, around.bottom),
  };
  return clipped.right > clipped.left && clipped.bottom > clipped.top ? clipped : null;
}

interface Clearance {
  // The element is a dialog's panel: kept clear where the stack has room, its controls and
  // warnings always. Else the element itself is always kept clear.
  dialog: boolean;
  // Parts outside the element's own box always kept clear too (a submenu beside its menu).
  parts?: string;
}

function useClearance(element: Readonly<Ref<HTMLElement | null>>, clearance: Clearance): void {
  const toasts = useToastsStore();
  const owner = Symbol('kept clear');
  const measure = () => {
    const el = element.value;
    if (!el || !el.isConnected) return toasts.keepClear(owner, null);
    const whole = boxOf(el);
    const inside = clearance.dialog ? [...el.querySelectorAll(DIALOG_PARTS)].map(boxOf).map((b) => within(b, whole)) : [whole];
    const beside = clearance.parts ? [...el.querySelectorAll(clearance.parts)].map(boxOf) : [];
    const parts = [...inside, ...beside].filter((b): b is Box => b !== null && b.right > b.left && b.bottom > b.top);
    toasts.keepClear(owner, { around: clearance.dialog ? whole : null, parts });
  };
  // Whatever moved it, measured once after the changes of the moment.
  let pending = false;
  const remeasure = () => {
    if (pending) return;
    pending = true;
    queueMicrotask(() => {
      pending = false;
      measure();
    });
  };

  // What moves it, watched only while it is shown.
  let resizes: ResizeObserver | null = null;
  let mutations: MutationObserver | null = null;
  // A dialog or a menu opening grows into place: its parts are where they stay once that has ended.
  const events = ['animationend', 'transitionend', 'scroll'] as const;
  const follow = (on: boolean) => {
    for (const name of events) {
      if (on) document.addEventListener(name, remeasure, { capture: true, passive: true });
      else document.removeEventListener(name, remeasure, { capture: true });
    }
    if (on) window.addEventListener('resize', remeasure);
    else window.removeEventListener('resize', remeasure);
  };
  let following = false;
  watch(
    element,
    (el) => {
      resizes?.disconnect();
      mutations?.disconnect();
      measure();
      if (following !== (el !== null)) {
        following = el !== null;
        follow(following);
      }
      if (!el) return;
      // The element, and what holds it: a dialog whose content grows moves its buttons.
      if (typeof ResizeObserver !== 'undefined') {
        resizes ??= new ResizeObserver(remeasure);
        for (const e of [el, el.parentElement]) if (e) resizes.observe(e);
      }
      // A warning or a control that comes or goes in it.
      mutations ??= new MutationObserver(remeasure);
      mutations.observe(el, { childList: true, subtree: true, attributes: true, attributeFilter: ['class', 'style', 'hidden'] });
    },
    { immediate: true, flush: 'post' },
  );
  onBeforeUnmount(() => {
    resizes?.disconnect();
    mutations?.disconnect();
    if (following) follow(false);
    toasts.keepClear(owner, null);
  });
}

// No toast covers `element` while it is shown (the game page's action bar, an open menu), nor its
// descendants that `parts` names (a submenu beside its menu).
export function useToastClearance(element: Readonly<Ref<HTMLElement | null>>, parts?: string): void {
  useClearance(element, { dialog: false, parts });
}

// The toasts keep clear of an open dialog's panel where they have room, and never cover its
// controls and its warnings (a warning a dialog shows without role="alert" is marked
// data-keep-clear).
export function useDialogToastClearance(panel: Readonly<Ref<HTMLElement | null>>): void {
  useClearance(panel, { dialog: true });
}
