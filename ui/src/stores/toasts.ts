// Short messages in the window's bottom-right corner; each goes by itself after its duration
// (unless that is 0 or less) or when dismissed.
import { defineStore } from 'pinia';
import { ref, shallowRef } from 'vue';
import { t } from '@/i18n';

export type ToastType = 'success' | 'error' | 'info' | 'warning';

export interface Toast {
  id: string;
  type: ToastType;
  title: string;
  message: string;
  duration: number;
  createdAt: number;
}

export interface ToastOptions {
  type?: ToastType;
  title?: string;
  message: string;
  duration?: number;
}

export type ToastShortcutOptions = Pick<ToastOptions, 'title' | 'duration'>;

// A box as laid out now, in the window's pixels.
export interface Box {
  top: number;
  left: number;
  right: number;
  bottom: number;
}

// What something shown now keeps the stack off (toast/toastPlacement.ts): `parts` the stack never
// covers (an open menu, a row of controls, a dialog's controls and warnings), `around` what it
// keeps clear of too wherever it has room (an open dialog's panel), or none.
export interface KeptClear {
  around: Box | null;
  parts: Box[];
}

export const DEFAULT_TOAST_DURATION = 4500;
// The stack stays within a small window's height: past this many, the oldest toast goes.
export const MAX_TOASTS = 5;

// Grows by one per toast from the page's load on, so ids made in the same millisecond differ.
let sequence = 0;

export const useToastsStore = defineStore('toasts', () => {
  const toasts = ref<Toast[]>([]);
  const timers = new Map<string, ReturnType<typeof setTimeout>>();
  // What the stack keeps clear of now (the game page's action bar, an open dialog, an open menu),
  // by its owner (composables/useToastClearance.ts).
  const keptClear = shallowRef<ReadonlyMap<symbol, KeptClear>>(new Map());
  function keepClear(owner: symbol, area: KeptClear | null): void {
    const before = keptClear.value.get(owner);
    if (area ? before && JSON.stringify(before) === JSON.stringify(area) : !before) return;
    const next = new Map(keptClear.value);
    if (area) next.set(owner, area);
    else next.delete(owner);
    keptClear.value = next;
  }

  function removeToast(id: string): void {
    const timer = timers.get(id);
    if (timer !== undefined) clearTimeout(timer);
    timers.delete(id);
    toasts.value = toasts.value.filter((toast) => toast.id !== id);
  }

  function addToast(options: ToastOptions): string {
    const createdAt = Date.now();
    const id = `toast-${createdAt}-${++sequence}`;
    const type = options.type ?? 'info';
    const duration = options.duration ?? DEFAULT_TOAST_DURATION;
    toasts.value.push({
      id,
      type,
      title: options.title ?? t(`toast.defaultTitles.${type}`),
      message: options.message,
      duration,
      createdAt,
    });
    if (duration > 0) timers.set(id, setTimeout(() => removeToast(id), duration));
    while (toasts.value.length > MAX_TOASTS) removeToast(toasts.value[0]!.id);
    return id;
  }

  function clearToasts(): void {
    for (const timer of timers.values()) clearTimeout(timer);
    timers.clear();
    toasts.value = [];
  }

  const shortcut =
    (type: ToastType) =>
    (message: string, options: ToastShortcutOptions = {}): string =>
      addToast({ ...options, type, message });

  return {
    toasts,
    keptClear,
    keepClear,
    addToast,
    removeToast,
    clearToasts,
    success: shortcut('success'),
    error: shortcut('error'),
    info: shortcut('info'),
    warning: shortcut('warning'),
  };
});
