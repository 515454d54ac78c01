// Keeps the toasts off a row of controls for as long as it is shown (the game page's action bar,
// the buttons a dialog waits on): the stack stands above it wherever the row lies across the
// stack's column, and follows it as it changes size or place (a download card, a wrapped row, a
// dialog whose content grows, one that has just opened, the window resized).
import { onBeforeUnmount, watch, type Ref } from 'vue';
import { useToastsStore } from '@/stores/toasts';

export function useToastClearance(row: Readonly<Ref<HTMLElement | null>>): void {
  const toasts = useToastsStore();
  const owner = Symbol('kept clear');
  let observer: ResizeObserver | null = null;
  let observed: Element[] = [];
  const measure = () => {
    const element = row.value;
    if (!element || !element.isConnected) return toasts.keepClear(owner, null);
    const { top, left, right } = element.getBoundingClientRect();
    toasts.keepClear(owner, { top, left, right });
  };

  watch(
    row,
    (element) => {
      for (const old of observed) observer?.unobserve(old);
      observed = [];
      measure();
      if (!element || typeof ResizeObserver === 'undefined') return;
      observer ??= new ResizeObserver(measure);
      // The row itself, and what holds it: a dialog whose content grows moves its buttons.
      observed = [element, element.parentElement].filter((e): e is HTMLElement => e !== null);
      for (const e of observed) observer.observe(e);
    },
    { immediate: true, flush: 'post' },
  );
  // A dialog opening grows into place: its buttons are where they stay once that has ended.
  document.addEventListener('animationend', measure, true);
  window.addEventListener('resize', measure);
  onBeforeUnmount(() => {
    observer?.disconnect();
    document.removeEventListener('animationend', measure, true);
    window.removeEventListener('resize', measure);
    toasts.keepClear(owner, null);
  });
}
