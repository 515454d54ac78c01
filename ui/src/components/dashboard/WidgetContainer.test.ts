import { beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '@/i18n';
import { mountWithApp, useFakeCore } from '@/test/helpers';
import type { DashboardWidget } from '@/types/settings';
import WidgetContainer from './WidgetContainer.vue';

beforeEach(() => {
  useFakeCore();
  setLanguage('en');
  document.body.innerHTML = '';
});

const widget: DashboardWidget = { id: 'stats', type: 'stats', order: 0, visible: true, size: 'medium' };

// A drop is allowed where the page cancels the drag event. WebKit takes the answer of the enter
// event alone when the pointer moves onto another element (a frame's child), so a frame must
// accept on entering as well as on moving over it.
describe('WidgetContainer drop target', () => {
  it.each([
    ['dragenter', true, true],
    ['dragover', true, true],
    ['dragenter', false, false],
    ['dragover', false, false],
  ])('%s in edit mode %s is accepted: %s', (type, editMode, accepted) => {
    const wrapper = mountWithApp(WidgetContainer, { props: { widget, editMode }, slots: { default: '<p>body</p>' } });
    const event = new Event(type, { bubbles: true, cancelable: true });
    wrapper.find('p').element.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(accepted);
    wrapper.unmount();
  });
});
