// Warms the browser's image cache for the items just past the rendered window and for the item
// under the pointer, at the exact URL their cards will ask for.
import { getCurrentInstance, onBeforeUnmount, ref } from 'vue';
import { optimizedImageUrl, preloadImage, preloadImages } from '@/utils/images';

export interface ImagePrefetchOptions {
  width?: number;
  height?: number;
  quality?: number;
  prefetchAhead?: number;
}

export type UrlGetter<T> = (item: T) => (string | null | undefined)[];

export function useImagePrefetch(options: ImagePrefetchOptions = {}) {
  const { width, height, quality = 75, prefetchAhead = 6 } = options;
  const prefetchedUrls = ref(new Set<string>());
  const inFlight = new Set<string>();

  function record(urls: readonly string[]): void {
    if (urls.length === 0) return;
    const next = new Set(prefetchedUrls.value);
    for (const url of urls) next.add(url);
    prefetchedUrls.value = next;
  }

  function getOptimizedUrl(url: string | null | undefined): string | undefined {
    if (!url) return undefined;
    return optimizedImageUrl(url, { width, height, quality });
  }

  async function prefetchUrl(url: string | null | undefined): Promise<void> {
    if (!url || prefetchedUrls.value.has(url) || inFlight.has(url)) return;
    inFlight.add(url);
    try {
      await preloadImage(url);
    } catch {
      // A picture that fails now fails on the card too; it is not tried again.
    }
    inFlight.delete(url);
    record([url]);
  }

  function optimizedUrlsOf<T>(item: T, getUrls: UrlGetter<T>): string[] {
    return getUrls(item)
      .map(getOptimizedUrl)
      .filter((u): u is string => u !== undefined && u !== '');
  }

  async function prefetchAheadOfRange<T>(items: readonly T[], start: number, getUrls: UrlGetter<T>): Promise<void> {
    const end = Math.min(items.length, start + prefetchAhead);
    const wanted = new Set<string>();
    for (let i = Math.max(0, start); i < end; i++) {
      for (const url of optimizedUrlsOf(items[i]!, getUrls)) if (!prefetchedUrls.value.has(url)) wanted.add(url);
    }
    if (wanted.size === 0) return;
    record(await preloadImages([...wanted]));
  }

  const onVisibleRangeChange = <T>(items: readonly T[], range: { start: number; end: number }, getUrls: UrlGetter<T>) =>
    prefetchAheadOfRange(items, range.end, getUrls);

  async function prefetchForItem<T>(item: T, getUrls: UrlGetter<T>): Promise<void> {
    await Promise.all(optimizedUrlsOf(item, getUrls).map(prefetchUrl));
  }

  function clearCache(): void {
    prefetchedUrls.value = new Set();
  }

  if (getCurrentInstance()) onBeforeUnmount(clearCache);

  return { prefetchedUrls, prefetchAheadOfRange, onVisibleRangeChange, prefetchForItem, prefetchUrl, getOptimizedUrl, clearCache };
}
