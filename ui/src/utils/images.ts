// Picture URLs sized for where they are shown, the page-wide WebP probe, preloading, and the
// observer that starts a lazy picture once it comes near the viewport.

export interface ImageUrlOptions {
  forceWebP?: boolean;
  width?: number;
  height?: number;
  quality?: number;
}

let webpSupported: boolean | undefined;

const untouched = (url: string) => url === '' || url.startsWith('data:') || url.endsWith('.svg');

export function optimizedImageUrl(url: string, { forceWebP, width, height, quality }: ImageUrlOptions = {}): string {
  if (untouched(url)) return url;
  const params = new URLSearchParams();
  if (forceWebP || webpSupported === true) params.set('format', 'webp');
  if (width) params.set('w', String(width));
  if (height) params.set('h', String(height));
  if (quality) params.set('q', String(quality));
  const query = params.toString();
  if (query === '') return url;
  return `${url}${url.includes('?') ? '&' : '?'}${query}`;
}

export function imageSrcSet(url: string, widths: readonly number[], quality?: number): string {
  if (untouched(url)) return '';
  return widths.map((w) => `${optimizedImageUrl(url, { width: w, quality })} ${w}w`).join(', ');
}

// A 1 x 1 lossy WebP picture.
const WEBP_PROBE =
  'data:image/webp;base64,UklGRiIAAABXRUJQVlA4IBYAAAAwAQCdASoBAAEADsD+JaQAA3AAAAAA';

export function webpProbe(): Promise<boolean> {
  if (webpSupported !== undefined) return Promise.resolve(webpSupported);
  if (typeof window === 'undefined' || typeof Image === 'undefined') {
    webpSupported = false;
    return Promise.resolve(false);
  }
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve((webpSupported = img.width === 1));
    img.onerror = () => resolve((webpSupported = false));
    img.src = WEBP_PROBE;
  });
}

export function resetWebpProbeForTests(value?: boolean): void {
  webpSupported = value;
}

export function placeholderImage(width?: number, height?: number, color = '#1a1a1a'): string {
  const w = width || 100;
  const h = height || 100;
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}"><rect width="100%" height="100%" fill="${color}"/></svg>`;
  return `data:image/svg+xml,${encodeURIComponent(svg)}`;
}

export function preloadImage(url: string): Promise<void> {
  if (typeof Image === 'undefined') return Promise.reject(new Error('Image not available in this environment'));
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve();
    img.onerror = () => reject(new Error(`Failed to load image: ${url}`));
    img.src = url;
  });
}

// Waits until every URL has loaded or failed; answers the ones that loaded.
export async function preloadImages(urls: readonly string[]): Promise<string[]> {
  const results = await Promise.allSettled(urls.map(preloadImage));
  return urls.filter((_, i) => results[i]!.status === 'fulfilled');
}

// Runs `onVisible` once per element when it comes within 50 px of the viewport; none where the
// page has no intersection observer.
export function visibilityObserver(onVisible: (element: Element) => void): IntersectionObserver | null {
  if (typeof IntersectionObserver === 'undefined') return null;
  const observer = new IntersectionObserver(
    (entries) => {
      for (const entry of entries) {
        if (!entry.isIntersecting) continue;
        observer.unobserve(entry.target);
        onVisible(entry.target);
      }
    },
    { rootMargin: '50px 0px', threshold: 0.01 },
  );
  return observer;
}

// One observer shared by every caller, for lists of hundreds of pictures where an observer each
// would cost more than the pictures. `onNear` runs once, when the element comes within 200 px of
// the viewport (at once where the page has no intersection observer); the answer stops watching.
const nearViewCallbacks = new Map<Element, () => void>();
let nearViewObserver: IntersectionObserver | null = null;

export function whenNearView(element: Element, onNear: () => void): () => void {
  if (typeof IntersectionObserver === 'undefined') {
    onNear();
    return () => {};
  }
  nearViewObserver ??= new IntersectionObserver(
    (entries) => {
      for (const entry of entries) {
        if (!entry.isIntersecting) continue;
        const callback = nearViewCallbacks.get(entry.target);
        stopWatching(entry.target);
        callback?.();
      }
    },
    { rootMargin: '200px 0px' },
  );
  nearViewCallbacks.set(element, onNear);
  nearViewObserver.observe(element);
  return () => stopWatching(element);
}

function stopWatching(element: Element): void {
  nearViewCallbacks.delete(element);
  nearViewObserver?.unobserve(element);
}
