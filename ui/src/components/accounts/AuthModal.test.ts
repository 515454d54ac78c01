import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeCore } from '@/bridge/fake/fakeCore';
import { mountWithApp, settle, useFakeCore } from '@/test/helpers';
import AuthModal from './AuthModal.vue';

let core: FakeCore;

beforeEach(() => {
  core = useFakeCore();
  core.accounts.signInWaits = true;
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  document.body.innerHTML = '';
  vi.restoreAllMocks();
});

async function dialog() {
  const wrapper = mountWithApp(AuthModal, { props: { open: true, gameUid: 'river' } });
  await settle();
  return wrapper;
}

const find = (testId: string) => document.querySelector<HTMLElement>(`[data-testid="${testId}"]`);

async function press(testId: string) {
  find(testId)!.click();
  await settle();
}

describe('the sign-in dialog', () => {
  it('cancelling ends the core\'s sign-in, whose end never reaches the next one', async () => {
    const wrapper = await dialog();
    await press('auth-sign-in');
    expect(find('auth-waiting')).not.toBeNull();
    await press('auth-cancel');
    expect(core.callsOf('cancel_browser_login')).toHaveLength(1);
    expect(wrapper.emitted('close')).toHaveLength(1);

    // Opened again and signed in anew: the first sign-in's failure, arriving now, is not this one's.
    await press('auth-sign-in');
    await settle();
    expect(find('auth-waiting')).not.toBeNull();
    expect(find('auth-error')).toBeNull();

    core.accounts.completeSignIns();
    await settle();
    expect(wrapper.emitted('success')).toHaveLength(1);
    wrapper.unmount();
  });

  it('without a browser, offers the address to copy while the sign-in waits', async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    const wrapper = await dialog();
    // An address sent while no sign-in waits is not shown.
    core.emit('auth-browser-unavailable', { address: 'https://portal.example/launcher-auth?state=old' });
    await settle();
    await press('auth-sign-in');
    expect(find('auth-address')).toBeNull();

    const address = 'https://portal.example/launcher-auth?port=4321&state=s1';
    core.emit('auth-browser-unavailable', { address });
    await settle();
    expect(find('auth-waiting')).toBeNull();
    expect(find('auth-no-browser')?.textContent).toContain("Votre navigateur n'a pas pu être ouvert.");
    expect((find('auth-address') as HTMLInputElement).value).toBe(address);
    await press('auth-copy-address');
    expect(writeText).toHaveBeenCalledWith(address);
    expect(find('auth-copy-address')?.textContent?.trim()).toBe('Copié');

    // Opened by hand, the sign-in completes as any other.
    core.accounts.completeSignIns();
    await settle();
    expect(wrapper.emitted('success')).toHaveLength(1);
    expect(find('auth-address')).toBeNull();
    wrapper.unmount();
  });

  it('with no clipboard, leaves the address selected for the user to copy', async () => {
    Object.defineProperty(navigator, 'clipboard', { value: undefined, configurable: true });
    document.execCommand = vi.fn().mockReturnValue(false);
    const wrapper = await dialog();
    await press('auth-sign-in');
    core.emit('auth-browser-unavailable', { address: 'https://portal.example/launcher-auth?state=s2' });
    await settle();
    await press('auth-copy-address');
    const field = find('auth-address') as HTMLInputElement;
    expect(document.activeElement).toBe(field);
    expect(field.selectionEnd! - field.selectionStart!).toBe(field.value.length);
    expect(find('auth-copy-by-hand')?.textContent).toBe("Appuyez sur Ctrl+C pour copier l'adresse sélectionnée.");
    wrapper.unmount();
  });
});
