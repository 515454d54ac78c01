import { afterEach, describe, expect, it, vi } from 'vitest';
import { useToastsStore } from '@/stores/toasts';
import { freshPinia, mountWithApp, settle } from '@/test/helpers';
import AppErrorState from './AppErrorState.vue';

const props = { title: 'Library unavailable', message: 'No games', details: 'Source: get_games Details: boom' };

afterEach(() => {
  Reflect.deleteProperty(navigator, 'clipboard');
});

describe('copying the details', () => {
  it('copies once while a copy runs and says so', async () => {
    let finish: () => void = () => {};
    const writeText = vi.fn(() => new Promise<void>((resolve) => (finish = resolve)));
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    const pinia = freshPinia();
    const wrapper = mountWithApp(AppErrorState, { props }, pinia);
    const button = wrapper.get('[data-testid="app-error-copy"]');
    await button.trigger('click');
    await button.trigger('click');
    finish();
    await settle();
    expect(writeText).toHaveBeenCalledTimes(1);
    expect(writeText).toHaveBeenCalledWith(props.details);
    expect(useToastsStore().toasts.map((t) => t.type)).toEqual(['success']);
    wrapper.unmount();
  });

  it('reports a missing clipboard as a failed copy', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const pinia = freshPinia();
    const wrapper = mountWithApp(AppErrorState, { props }, pinia);
    await wrapper.get('[data-testid="app-error-copy"]').trigger('click');
    await settle();
    expect(error).toHaveBeenCalledWith('Failed to copy error details:', new Error('Clipboard unavailable'));
    expect(useToastsStore().toasts.map((t) => t.type)).toEqual(['error']);
    wrapper.unmount();
  });

  it('offers no copy without details', () => {
    const wrapper = mountWithApp(AppErrorState, { props: { ...props, details: '  ' } });
    expect(wrapper.find('[data-testid="app-error-copy"]').exists()).toBe(false);
    wrapper.unmount();
  });
});
