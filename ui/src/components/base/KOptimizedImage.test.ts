import { beforeEach, afterEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '@/i18n';
import { useImagePrefetch } from '@/composables/useImagePrefetch';
import { mountWithApp, settle } from '@/test/helpers';
import { resetWebpProbeForTests } from '@/utils/images';
import KOptimizedImage from './KOptimizedImage.vue';

// The English page's texts.
beforeEach(() => setLanguage('en'));

// Images that load or fail when told, counting how often each URL was asked for.
class FakeImage {
  static requested: string[] = [];
  static all: FakeImage[] = [];
  onload: (() => void) | null = null;
  onerror: (() => void) | null = null;
  width = 1;
  set src(url: string) {
    FakeImage.requested.push(url);
    FakeImage.all.push(this);
  }
}

afterEach(() => {
  vi.unstubAllGlobals();
  resetWebpProbeForTests(undefined);
  FakeImage.requested = [];
  FakeImage.all = [];
  document.body.innerHTML = '';
});

describe('KOptimizedImage', () => {
  it('a failed load shows the failure text and reports the error', async () => {
    resetWebpProbeForTests(false);
    const image = mountWithApp(KOptimizedImage, { props: { src: 'https://h/a.png', width: 400, height: 160, quality: 75 } });
    await settle();
    const img = image.get('[data-testid="optimized-image"]');
    expect(img.attributes('src')).toBe('https://h/a.png?w=400&h=160&q=75');
    expect(image.find('[data-testid="image-skeleton"]').exists()).toBe(true);
    await img.trigger('error');
    expect(image.get('[data-testid="image-error"]').text()).toBe('Failed to load image');
    expect(image.emitted('error')).toHaveLength(1);
  });

  it('a lazy image that never comes near the viewport shows only the placeholder', async () => {
    resetWebpProbeForTests(false);
    const observed: Element[] = [];
    vi.stubGlobal(
      'IntersectionObserver',
      class {
        observe = (el: Element) => observed.push(el);
        unobserve() {}
        disconnect() {}
      },
    );
    const image = mountWithApp(KOptimizedImage, { props: { src: 'https://h/a.png', width: 80, height: 64 } });
    await settle();
    expect(observed).toHaveLength(1);
    expect(image.get('[data-testid="image-placeholder"]').attributes('src')).toMatch(/^data:image\/svg\+xml,/);
    expect(image.find('[data-testid="optimized-image"]').exists()).toBe(false);
    expect(image.find('[data-testid="image-skeleton"]').exists()).toBe(false);
  });
});

describe('useImagePrefetch', () => {
  it('preloads one URL once when asked twice at once, and the range ahead of the window', async () => {
    resetWebpProbeForTests(false);
    vi.stubGlobal('Image', FakeImage);
    const prefetch = useImagePrefetch({ width: 400, height: 160, quality: 75, prefetchAhead: 2 });
    const first = prefetch.prefetchUrl('https://h/x.png');
    const second = prefetch.prefetchUrl('https://h/x.png');
    expect(FakeImage.requested).toEqual(['https://h/x.png']);
    FakeImage.all[0]!.onload!();
    await Promise.all([first, second]);
    expect(prefetch.prefetchedUrls.value.has('https://h/x.png')).toBe(true);

    const items = ['a', 'b', 'c', 'd', 'e'];
    const done = prefetch.onVisibleRangeChange(items, { start: 0, end: 2 }, (i) => [`https://h/${i}.png`, '']);
    expect(FakeImage.requested.slice(1)).toEqual(['https://h/c.png?w=400&h=160&q=75', 'https://h/d.png?w=400&h=160&q=75']);
    FakeImage.all[1]!.onload!();
    FakeImage.all[2]!.onerror!();
    await done;
    expect([...prefetch.prefetchedUrls.value]).toEqual(['https://h/x.png', 'https://h/c.png?w=400&h=160&q=75']);
  });
});
