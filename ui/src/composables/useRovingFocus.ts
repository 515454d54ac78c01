// One entry of a list is reachable by Tab; arrow keys, Home and End move among the entries and
// Enter or Space selects the current one.
import { ref, unref, type MaybeRef } from 'vue';

export interface RovingFocusOptions<T> {
  wrap?: boolean;
  orientation?: 'vertical' | 'horizontal' | 'both';
  onSelect?: (item: T, index: number) => void;
  onFocusChange?: (index: number) => void;
  initialIndex?: number;
}

export function useRovingFocus<T>(items: MaybeRef<readonly T[]>, options: RovingFocusOptions<T> = {}) {
  const wrap = options.wrap ?? true;
  const orientation = options.orientation ?? 'vertical';
  const focusedIndex = ref(options.initialIndex ?? 0);

  const count = () => unref(items).length;

  function change(index: number): void {
    if (index === focusedIndex.value) return;
    focusedIndex.value = index;
    options.onFocusChange?.(index);
  }

  function moveFocus(direction: 'next' | 'prev'): void {
    const n = count();
    if (n === 0) return;
    const i = focusedIndex.value;
    if (direction === 'next') change(i + 1 > n - 1 ? (wrap ? 0 : n - 1) : i + 1);
    else change(i - 1 < 0 ? (wrap ? n - 1 : 0) : i - 1);
  }

  function focusFirst(): void {
    if (count() > 0) change(0);
  }

  function focusLast(): void {
    const n = count();
    if (n > 0) change(n - 1);
  }

  function selectCurrent(): void {
    const i = focusedIndex.value;
    const list = unref(items);
    if (i >= 0 && i < list.length) options.onSelect?.(list[i]!, i);
  }

  function setFocusedIndex(index: number): void {
    if (index < 0 || index >= count()) return;
    focusedIndex.value = index;
    options.onFocusChange?.(index);
  }

  function getTabIndex(index: number): number {
    return index === focusedIndex.value ? 0 : -1;
  }

  const vertical = orientation === 'vertical' || orientation === 'both';
  const horizontal = orientation === 'horizontal' || orientation === 'both';

  function handleKeydown(event: KeyboardEvent): void {
    if (count() === 0) return;
    let action: (() => void) | undefined;
    switch (event.key) {
      case 'ArrowDown':
        if (vertical) action = () => moveFocus('next');
        break;
      case 'ArrowUp':
        if (vertical) action = () => moveFocus('prev');
        break;
      case 'ArrowRight':
        if (horizontal) action = () => moveFocus('next');
        break;
      case 'ArrowLeft':
        if (horizontal) action = () => moveFocus('prev');
        break;
      case 'Home':
        action = focusFirst;
        break;
      case 'End':
        action = focusLast;
        break;
      case 'Enter':
      case ' ':
        action = selectCurrent;
        break;
    }
    if (!action) return;
    event.preventDefault();
    action();
  }

  return { focusedIndex, handleKeydown, moveFocus, focusFirst, focusLast, selectCurrent, setFocusedIndex, getTabIndex };
}
