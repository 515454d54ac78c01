// Dialogs and rarely shown views are chunks of their own, loaded on first use. A placeholder
// appears only when loading takes longer than a short delay, so fast loads show no flicker; a
// chunk that fails to fetch is tried up to three times in all.
import { defineAsyncComponent, type AsyncComponentLoader, type Component } from 'vue';
import LazyLoadError from '@/components/layout/LazyLoadError.vue';
import LazyLoadingFallback from '@/components/layout/LazyLoadingFallback.vue';

export interface LazyOptions {
  delay?: number;
  timeout?: number;
  loadingComponent?: Component;
  errorComponent?: Component;
  suspensible?: boolean;
}

const MAX_ATTEMPTS = 3;

export function lazyComponent(loader: AsyncComponentLoader, overrides: LazyOptions = {}) {
  return defineAsyncComponent({
    loader,
    delay: 200,
    timeout: 30_000,
    loadingComponent: LazyLoadingFallback,
    errorComponent: LazyLoadError,
    suspensible: false,
    ...overrides,
    onError(error, retry, fail, attempts) {
      console.error(`[LazyLoad] Failed to load component (attempt ${attempts}):`, error);
      if (attempts < MAX_ATTEMPTS && String(error?.message ?? '').includes('fetch')) retry();
      else fail();
    },
  });
}

export const lazyModal = (loader: AsyncComponentLoader, overrides: LazyOptions = {}) =>
  lazyComponent(loader, { delay: 100, timeout: 15_000, ...overrides });

export const lazyView = (loader: AsyncComponentLoader, overrides: LazyOptions = {}) =>
  lazyComponent(loader, { delay: 200, timeout: 30_000, ...overrides });

export async function preloadComponent<T>(loader: () => Promise<T>): Promise<T | undefined> {
  try {
    return await loader();
  } catch (error) {
    console.error('[LazyLoad] Failed to preload component:', error);
    return undefined;
  }
}
