// The content size of an element, from a ResizeObserver: its first entry arrives after the
// browser's own layout and before the frame is painted, so nothing forces a layout to learn the
// size (a read of clientWidth at mount lays out the whole page at once). `known` turns true
// with that first entry. Where there is no ResizeObserver (a test's DOM), the size is read once.
import { onBeforeUnmount, ref, watch, type Ref } from 'vue';

export function useObservedSize(target: Readonly<Ref<HTMLElement | null>>) {
  const width = ref(0);
  const height = ref(0);
  const known = ref(false);
  let observer: ResizeObserver | null = null;

  watch(
    target,
    (element, previous) => {
      if (previous) observer?.unobserve(previous);
      if (!element) return;
      if (typeof ResizeObserver === 'undefined') {
        width.value = element.clientWidth;
        height.value = element.clientHeight;
        known.value = true;
        return;
      }
      observer ??= new ResizeObserver((entries) => {
        const box = entries[entries.length - 1]!.contentRect;
        width.value = box.width;
        height.value = box.height;
        known.value = true;
      });
      observer.observe(element);
    },
    { immediate: true, flush: 'post' },
  );
  onBeforeUnmount(() => observer?.disconnect());

  return { width, height, known };
}
