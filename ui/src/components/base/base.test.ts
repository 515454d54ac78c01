import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '@/i18n';
import { nextTick, ref } from 'vue';
import { useRovingFocus } from '@/composables/useRovingFocus';
import { rippleDiameter } from '@/directives/ripple';
import { mountWithApp } from '@/test/helpers';
import KButton from './KButton.vue';
import KContextMenu from './KContextMenu.vue';
import KInput from './KInput.vue';
import KModal from './KModal.vue';
import KProgress from './KProgress.vue';
import KSlider from './KSlider.vue';
import KSwitch from './KSwitch.vue';

// The English page's texts.
beforeEach(() => setLanguage('en'));

afterEach(() => {
  vi.useRealTimers();
  document.body.innerHTML = '';
});

describe('KInput', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  it('reports debounced typing once, after the quiet time, with the whole text', async () => {
    const input = mountWithApp(KInput, { props: { debounceMs: 300 } });
    const field = input.get('[data-testid="k-input-field"]');
    for (const text of ['a', 'ab', 'abc']) {
      await field.setValue(text);
      vi.advanceTimersByTime(100);
    }
    expect(input.emitted('update:modelValue')).toBeUndefined();
    expect((field.element as HTMLInputElement).value).toBe('abc');
    vi.advanceTimersByTime(200);
    expect(input.emitted('update:modelValue')).toEqual([['abc']]);
  });

  it('drops a pending report when it is removed, or when the caller sets another value', async () => {
    const removed = mountWithApp(KInput, { props: { debounceMs: 300 } });
    await removed.get('input').setValue('gone');
    removed.unmount();
    vi.advanceTimersByTime(1000);
    expect(removed.emitted('update:modelValue')).toBeUndefined();

    const cleared = mountWithApp(KInput, { props: { debounceMs: 300, modelValue: '' } });
    await cleared.get('input').setValue('abc');
    await cleared.setProps({ modelValue: 'xyz' });
    expect((cleared.get('input').element as HTMLInputElement).value).toBe('xyz');
    vi.advanceTimersByTime(1000);
    expect(cleared.emitted('update:modelValue')).toBeUndefined();
  });

  it('ties an error box to the field and removes it with the error', async () => {
    const input = mountWithApp(KInput, { props: { id: 'email', error: 'Required', label: 'Email' } });
    const field = input.get('input');
    expect(input.get('label').attributes('for')).toBe('email');
    expect(input.get('[role="alert"]').attributes('id')).toBe('email-error');
    expect(field.attributes('aria-invalid')).toBe('true');
    expect(field.attributes('aria-describedby')).toBe('email-error');
    await input.setProps({ error: '' });
    expect(input.find('[role="alert"]').exists()).toBe(false);
    expect(field.attributes('aria-invalid')).toBeUndefined();
    expect(field.attributes('aria-describedby')).toBeUndefined();
  });

  it('puts caller attributes on the wrapper, but readonly on the field', () => {
    const input = mountWithApp(KInput, { attrs: { 'data-testid': 'path', readonly: true, class: 'w-full' } });
    const wrapper = input.get('[data-testid="path"]');
    expect(wrapper.classes()).toContain('w-full');
    expect(input.find('[data-testid="k-input"]').exists()).toBe(false);
    expect(input.get('input').attributes('readonly')).toBeDefined();
    expect(wrapper.attributes('readonly')).toBeUndefined();
    expect(input.get('input').attributes('id')).toMatch(/^k-input-\d+$/);
  });
});

describe('KButton and the ripple', () => {
  it.each([
    [40, 20, 100],
    [300, 400, 1000],
  ])('a %dx%d host makes a ripple %d pixels across', (w, h, d) => {
    expect(rippleDiameter(w, h)).toBe(d);
  });

  function clickAt(el: Element, x: number, y: number) {
    el.getBoundingClientRect = () => ({ left: 10, top: 20, width: 40, height: 20 }) as DOMRect;
    el.dispatchEvent(new MouseEvent('click', { clientX: x, clientY: y, bubbles: true }));
  }

  it('ripples from the pointer and removes the span after 600 ms', () => {
    vi.useFakeTimers();
    const button = mountWithApp(KButton, { slots: { default: 'Play' } });
    clickAt(button.element, 30, 30);
    const span = (button.element as HTMLElement).querySelector('.ripple-effect') as HTMLElement;
    expect(span.style.left).toBe('-30px');
    expect(span.style.top).toBe('-40px');
    expect(span.style.width).toBe('100px');
    expect(span.style.background).toBe('rgba(10, 10, 10, 0.3)');
    vi.advanceTimersByTime(600);
    expect(button.element.querySelector('.ripple-effect')).toBeNull();
  });

  it('while loading is disabled, shows the spinner in place of its content (kept as its name) and does not ripple', async () => {
    const button = mountWithApp(KButton, { props: { loading: true }, slots: { default: 'Play' } });
    expect(button.attributes('disabled')).toBeDefined();
    expect(button.find('.k-button-content').exists()).toBe(false);
    expect(button.get('.sr-only').text()).toBe('Play');
    expect(button.attributes('aria-busy')).toBe('true');
    expect(button.find('svg.animate-spin').exists()).toBe(true);
    clickAt(button.element, 30, 30);
    expect(button.element.querySelector('.ripple-effect')).toBeNull();

    await button.setProps({ loading: false, ripple: false });
    expect(button.text()).toBe('Play');
    clickAt(button.element, 30, 30);
    expect(button.element.querySelector('.ripple-effect')).toBeNull();
  });
});

describe('KProgress and KSlider', () => {
  // What a reader announces stays within the bar's range too, as the fill and the label do.
  it.each([
    [150, 100, '100%', '100.0%', '100'],
    [-5, 100, '0%', '0.0%', '0'],
    [1, 3, '33.33333333333333%', '33.3%', '1'],
    [0, 0, '0%', '0.0%', '0'],
    [Number.NaN, 100, '0%', '0.0%', '0'],
  ])('value %d of %d fills %s, reads %s and is announced as %s', (value, max, width, label, announced) => {
    const bar = mountWithApp(KProgress, { props: { value, max, showLabel: true } });
    expect((bar.get('.progress-fill').element as HTMLElement).style.width).toBe(width);
    expect(bar.get('[data-testid="k-progress-label"]').text()).toBe(label);
    const progressbar = bar.get('[role="progressbar"]');
    expect(progressbar.attributes('aria-valuenow')).toBe(announced);
    expect(progressbar.attributes('aria-valuemax')).toBe(String(max));
  });

  it.each([
    [0, false],
    [50, true],
    [100, false],
  ])('with shimmer at %d%% shows the moving band: %s', (value, shown) => {
    const bar = mountWithApp(KProgress, { props: { value, shimmer: true } });
    expect(bar.find('.shimmer-effect').exists()).toBe(shown);
  });

  it('shows 0 without a value, the suffix with one, and emits numbers only', async () => {
    const unset = mountWithApp(KSlider);
    expect(unset.get('[data-testid="k-slider-value"]').text()).toBe('0');
    expect((unset.get('input').element as HTMLInputElement).value).toBe('0');

    const slider = mountWithApp(KSlider, { props: { modelValue: 75, valueSuffix: '%' } });
    expect(slider.get('[data-testid="k-slider-value"]').text()).toBe('75%');
    await slider.get('input').setValue('40');
    expect(slider.emitted('update:modelValue')).toEqual([[40]]);
  });
});

describe('KSwitch', () => {
  it('toggles from a click anywhere on its row, and not when disabled', async () => {
    const on = mountWithApp(KSwitch, { props: { label: 'Tray' } });
    await on.get('[data-testid="k-switch"]').trigger('click');
    expect(on.emitted('update:modelValue')).toEqual([[true]]);

    const off = mountWithApp(KSwitch, { props: { label: 'Tray', disabled: true } });
    await off.get('[data-testid="k-switch"]').trigger('click');
    expect(off.emitted('update:modelValue')).toBeUndefined();
  });
});

describe('KModal', () => {
  it('names its title only when it has one, and asks to close only as configured', async () => {
    const modal = mountWithApp(KModal, { props: { open: true, closeOnBackdrop: false }, slots: { default: '<p>Body</p>' } });
    await nextTick();
    const dialog = document.querySelector('[data-testid="k-modal"]')!;
    expect(dialog.hasAttribute('aria-labelledby')).toBe(false);
    (document.querySelector('[data-testid="k-modal-overlay"]') as HTMLElement).click();
    // Escape with focus outside the dialog.
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    expect(modal.emitted('close')).toBeUndefined();

    dialog.querySelector('p')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Esc', bubbles: true }));
    (document.querySelector('[data-testid="k-modal-close"]') as HTMLElement).click();
    expect(modal.emitted('close')).toHaveLength(2);

    await modal.setProps({ title: 'Install', closeOnBackdrop: true });
    const title = document.querySelector('h2')!;
    expect(dialog.getAttribute('aria-labelledby')).toBe(title.id);
    (document.querySelector('[data-testid="k-modal-overlay"]') as HTMLElement).click();
    expect(modal.emitted('close')).toHaveLength(3);
  });
});

describe('KContextMenu', () => {
  const items = [
    { label: 'Tags', icon: 'tag', children: [], allowCreate: true, createValuePrefix: 'tag-create:' },
    { label: 'Rename', value: 'rename', icon: 'nope' },
  ];

  it('takes a new value from its create field, trimmed, and stays open', async () => {
    const menu = mountWithApp(KContextMenu, { props: { items } });
    await (menu.vm as unknown as { open(x: number, y: number): Promise<void> }).open(10, 10);
    document.querySelector('[data-testid="context-menu-submenu-trigger"]')!.parentElement!.dispatchEvent(
      new MouseEvent('mouseenter'),
    );
    await nextTick();
    expect(document.querySelector('[data-testid="context-menu-submenu"]')!.textContent).toContain('No tags yet');
    const field = document.querySelector<HTMLInputElement>('[data-testid="context-menu-create-input"]')!;
    for (const text of ['  vip  ', '   ']) {
      field.value = text;
      field.dispatchEvent(new Event('input'));
      field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    }
    field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    await nextTick();
    expect(menu.emitted('select')).toEqual([['tag-create:vip']]);
    expect(document.querySelector('[data-testid="context-menu"]')).not.toBeNull();
    // An unknown icon name shows no icon.
    expect(document.querySelectorAll('[data-testid="context-menu-item-icon"]')).toHaveLength(1);
  });

  it('ignores a right click outside during its first 100 ms', async () => {
    vi.useFakeTimers();
    const menu = mountWithApp(KContextMenu, { props: { items } });
    await (menu.vm as unknown as { open(x: number, y: number): Promise<void> }).open(10, 10);
    document.body.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true }));
    expect(menu.emitted('close')).toBeUndefined();
    vi.advanceTimersByTime(100);
    document.body.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true }));
    expect(menu.emitted('close')).toHaveLength(1);
  });

  it('stays open when the opening right click reaches the document after the grace period', () => {
    vi.useFakeTimers();
    const menu = mountWithApp(KContextMenu, { props: { items } });
    const opener = document.createElement('div');
    document.body.append(opener);
    opener.addEventListener('contextmenu', () => {
      void (menu.vm as unknown as { open(x: number, y: number): Promise<void> }).open(10, 10);
      // A busy machine: the same dispatch reaches the document 150 ms later.
      vi.setSystemTime(Date.now() + 150);
    });
    opener.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true }));
    expect(menu.emitted('close')).toBeUndefined();
    opener.remove();
  });
});

describe('useRovingFocus', () => {
  const key = (k: string) => new KeyboardEvent('keydown', { key: k, cancelable: true });

  it.each([
    [false, 'vertical', 'ArrowDown', 2, 2, false],
    [true, 'vertical', 'ArrowDown', 2, 0, true],
    [true, 'vertical', 'ArrowUp', 0, 2, true],
    [false, 'vertical', 'ArrowUp', 0, 0, false],
    [true, 'vertical', 'ArrowRight', 1, 1, false],
    [true, 'horizontal', 'ArrowRight', 1, 2, true],
    [true, 'both', 'ArrowLeft', 1, 0, true],
    [true, 'vertical', 'End', 0, 2, true],
    [true, 'vertical', 'Home', 2, 0, true],
  ] as const)('wrap %s, %s, %s from %d goes to %d (callback: %s)', (wrap, orientation, k, from, to, called) => {
    const onFocusChange = vi.fn();
    const roving = useRovingFocus(ref(['a', 'b', 'c']), { wrap, orientation, onFocusChange, initialIndex: from });
    const event = key(k);
    roving.handleKeydown(event);
    expect(roving.focusedIndex.value).toBe(to);
    expect(onFocusChange).toHaveBeenCalledTimes(called ? 1 : 0);
    expect(event.defaultPrevented).toBe(k !== 'ArrowRight' || orientation !== 'vertical');
    expect(roving.getTabIndex(to)).toBe(0);
  });

  it('selects the current entry with Enter or Space and ignores keys on an empty list', () => {
    const onSelect = vi.fn();
    const items = ref(['a', 'b']);
    const roving = useRovingFocus(items, { onSelect, initialIndex: 1 });
    roving.handleKeydown(key('Enter'));
    roving.handleKeydown(key(' '));
    expect(onSelect.mock.calls).toEqual([
      ['b', 1],
      ['b', 1],
    ]);
    items.value = [];
    const event = key('ArrowDown');
    roving.handleKeydown(event);
    expect(event.defaultPrevented).toBe(false);
  });
});
