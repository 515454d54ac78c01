// Keeps the toasts above a bar of controls along the window's bottom for as long as the bar is
// mounted: the stack follows the bar's height as it changes (a download card, a wrapped row).
import { onBeforeUnmount, watch, type Ref } from 'vue';
import { useToastsStore } from '@/stores/toasts';

export function useToastClearance(bar: Readonly<Ref<HTMLElement | null>>): void {
  const toasts = useToastsStore();
  let observer: ResizeObserver | null = null;
  // From the bar's top to the window's bottom edge: the bar's height and anything below it.
  const measure = (element: HTMLElement) => toasts.setBottomClearance(window.innerHeight - element.getBoundingClientRect().top);

  watch(
    bar,
    (element, previous) => {
      if (previous) observer?.unobserve(previous);
      if (!element) {
        toasts.setBottomClearance(0);
        return;
      }
      measure(element);
      if (typeof ResizeObserver === 'undefined') return;
      observer ??= new ResizeObserver((entries) => measure(entries[entries.length - 1]!.target as HTMLElement));
      observer.observe(element);
    },
    { immediate: true, flush: 'post' },
  );
  const onResize = () => bar.value && measure(bar.value);
  window.addEventListener('resize', onResize);
  onBeforeUnmount(() => {
    observer?.disconnect();
    window.removeEventListener('resize', onResize);
    toasts.setBottomClearance(0);
  });
}
