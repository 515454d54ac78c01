import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '@/i18n';
import { freshPinia } from '@/test/helpers';
import { MAX_TOASTS, useToastsStore } from './toasts';

beforeEach(() => {
  vi.useFakeTimers();
  freshPinia();
});
afterEach(() => {
  vi.useRealTimers();
  setLanguage('fr');
});

describe('toasts store', () => {
  it('makes an info toast titled in the current language that leaves after 4500 ms', () => {
    const store = useToastsStore();
    const id = store.addToast({ message: 'Hello' });
    expect(store.toasts).toEqual([
      { id, type: 'info', title: 'Info', message: 'Hello', duration: 4500, createdAt: Date.now() },
    ]);
    expect(id).toMatch(new RegExp(`^toast-${Date.now()}-\\d+$`));
    vi.advanceTimersByTime(4499);
    expect(store.toasts).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(store.toasts).toHaveLength(0);
  });

  it('titles each kind from the defaults in the language current at creation', () => {
    const store = useToastsStore();
    store.success('a');
    store.error('b', { title: 'Custom' });
    setLanguage('en');
    store.warning('c');
    // A type or message in the options of a shortcut is overridden.
    store.info('d', { type: 'error', message: 'x' } as never);
    expect(store.toasts.map((t) => [t.type, t.title, t.message])).toEqual([
      ['success', 'Succès', 'a'],
      ['error', 'Custom', 'b'],
      ['warning', 'Warning', 'c'],
      ['info', 'Info', 'd'],
    ]);
  });

  it('keeps a toast without a positive duration until it is dismissed', () => {
    const store = useToastsStore();
    const a = store.addToast({ message: 'stays', duration: 0 });
    store.addToast({ message: 'stays too', duration: -1 });
    vi.advanceTimersByTime(60_000);
    expect(store.toasts).toHaveLength(2);
    store.removeToast(a);
    store.removeToast('toast-unknown');
    expect(store.toasts.map((t) => t.message)).toEqual(['stays too']);
  });

  it('forgets the timer of a toast dismissed early, and of every toast on clear', () => {
    const store = useToastsStore();
    const early = store.addToast({ message: 'early', duration: 1000 });
    store.removeToast(early);
    const later = store.addToast({ message: 'later', duration: 5000 });
    vi.advanceTimersByTime(1000);
    expect(store.toasts.map((t) => t.id)).toEqual([later]);
    store.clearToasts();
    expect(vi.getTimerCount()).toBe(0);
  });

  it('gives toasts of the same millisecond different ids', () => {
    const store = useToastsStore();
    const ids = [store.info('1'), store.info('2'), store.info('3')];
    expect(new Set(ids).size).toBe(3);
    expect(store.toasts.map((t) => t.createdAt)).toEqual([Date.now(), Date.now(), Date.now()]);
  });
});

describe('a stack that fits the window', () => {
  it('keeps the newest toasts and drops the oldest, with its timer', () => {
    const store = useToastsStore();
    const ids = Array.from({ length: MAX_TOASTS + 2 }, (_, i) => store.info(`n${i}`));
    expect(store.toasts.map((t) => t.id)).toEqual(ids.slice(2));
    expect(vi.getTimerCount()).toBe(MAX_TOASTS);
  });
});

