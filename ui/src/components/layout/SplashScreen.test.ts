import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mountWithApp } from '@/test/helpers';
import SplashScreen from './SplashScreen.vue';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('splash', () => {
  it('stays its minimum time even when nothing is loading, then fades and completes once', async () => {
    const wrapper = mountWithApp(SplashScreen, { props: { loading: false } });
    await vi.advanceTimersByTimeAsync(1199);
    expect(wrapper.get('[data-testid="splash-screen"]').attributes('data-fading')).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    expect(wrapper.get('[data-testid="splash-screen"]').attributes('data-fading')).toBe('true');
    expect(wrapper.emitted('complete')).toBeUndefined();
    await vi.advanceTimersByTimeAsync(300);
    await wrapper.setProps({ loading: true });
    await wrapper.setProps({ loading: false });
    await vi.advanceTimersByTimeAsync(5000);
    expect(wrapper.emitted('complete')).toHaveLength(1);
    wrapper.unmount();
  });

  it('finishes when loading ends, not before the minimum time since mount', async () => {
    const wrapper = mountWithApp(SplashScreen, { props: { loading: true } });
    await vi.advanceTimersByTimeAsync(5000);
    expect(wrapper.find('[data-testid="splash-tip"]').exists()).toBe(true);
    expect(wrapper.emitted('complete')).toBeUndefined();
    await wrapper.setProps({ loading: false });
    await vi.advanceTimersByTimeAsync(300);
    expect(wrapper.emitted('complete')).toHaveLength(1);
    expect(wrapper.find('[data-testid="splash-tip"]').exists()).toBe(false);
    wrapper.unmount();
  });

  it.each<[unknown, string | null, string | null]>([
    [140, '100%', '100%'],
    [-5, '0%', '0%'],
    [49.6, '50%', '49.6%'],
    ['abc', null, null],
    [undefined, null, null],
  ])('progress %s shows %s', (progress, text, width) => {
    const wrapper = mountWithApp(SplashScreen, { props: { progress: progress as number } });
    const value = wrapper.find('[data-testid="splash-progress-value"]');
    expect(value.exists() ? value.text() : null).toBe(text);
    const bar = wrapper.get('[data-testid="splash-progress-bar"]');
    if (width === null) expect(bar.classes()).toContain('splash-indeterminate');
    else expect(bar.attributes('style')).toContain(`width: ${width}`);
    wrapper.unmount();
  });
});
