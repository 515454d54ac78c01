import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeCore } from '@/bridge/fake/fakeCore';
import { freshPinia, mountWithApp, settle, useFakeCore } from '@/test/helpers';
import App from '@/App.vue';

let core: FakeCore;
const INFO = { version: '3.3.0', currentVersion: '3.2.3', notes: '', date: null, downloadSize: null };

beforeEach(() => {
  vi.useFakeTimers();
  core = useFakeCore();
  core.games = [{ uid: 'a', name: 'A', status: 'installed', releaseInfo: {} } as never];
  vi.spyOn(console, 'debug').mockImplementation(() => {});
  vi.spyOn(console, 'info').mockImplementation(() => {});
});

afterEach(() => {
  document.body.innerHTML = '';
  vi.useRealTimers();
});

async function mountApp() {
  const wrapper = mountWithApp(App, {}, freshPinia());
  for (let i = 0; i < 10; i++) await settle();
  return wrapper;
}

const prompt = () => document.querySelector('[data-testid="update-modal"]');

describe('update prompt at start', () => {
  it('shows an update the native start-up check found, but only once the splash is gone', async () => {
    core.updateState = { status: 'available', updateInfo: INFO, downloadProgress: null, lastError: null };
    const wrapper = await mountApp();
    expect(core.callsOf('get_update_state')).toHaveLength(1);
    expect(document.querySelector('[data-testid="splash-screen"]')).not.toBeNull();
    expect(prompt()).toBeNull();
    await vi.advanceTimersByTimeAsync(1600);
    expect(document.querySelector('[data-testid="splash-screen"]')).toBeNull();
    expect(prompt()).not.toBeNull();
    // Notes that are empty show the "no notes" text.
    expect(document.querySelectorAll('[data-testid="release-note"]')).toHaveLength(0);
    wrapper.unmount();
  });

  it('checks once after 5000 ms, and opens when an update exists', async () => {
    core.updateState = { status: 'idle', updateInfo: INFO, downloadProgress: null, lastError: null };
    const wrapper = await mountApp();
    await vi.advanceTimersByTimeAsync(4999);
    expect(core.callsOf('check_for_updates')).toHaveLength(0);
    expect(prompt()).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    await settle();
    expect(core.callsOf('check_for_updates')).toHaveLength(1);
    expect(prompt()).not.toBeNull();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(core.callsOf('check_for_updates')).toHaveLength(1);
    wrapper.unmount();
    // Unmounted, the root listens no more.
    await settle();
    expect(core.listenerCount('update-available')).toBe(0);
  });
});

describe('an update that fails', () => {
  const TEXT = 'Failed to download and install update: the package is signed with another key (1F80, expected 87F5)';
  // The core's answer to "Update now": the download starts, then fails with its event and the
  // command's rejection.
  function failsWith(rejection: unknown) {
    core.answer('download_and_install_update', () => {
      core.emit('update-downloading');
      core.emit('update-error', TEXT);
      throw rejection;
    });
  }
  async function updateNow() {
    core.updateState = { status: 'available', updateInfo: { ...INFO, notes: 'Bug fixes' }, downloadProgress: null, lastError: null };
    const wrapper = await mountApp();
    await vi.advanceTimersByTimeAsync(1600);
    (document.querySelector('[data-testid="update-button"]') as HTMLElement).click();
    await settle();
    await settle();
    return wrapper;
  }
  const alertText = () => document.querySelector('[data-testid="update-error"]')?.textContent?.trim() ?? '';

  it('says in plain words that a release that did not check out was not installed, and offers it no more', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    failsWith({ code: 'UPDATE_UNVERIFIED', message: TEXT });
    const wrapper = await updateNow();
    expect(alertText()).toBe("Cette mise à jour n'a pas pu être vérifiée et n'a pas été installée");
    // Neither the offer nor its notes stand over it.
    expect(prompt()?.textContent).not.toContain('Bug fixes');
    expect(prompt()?.textContent).not.toContain('1F80');
    (document.querySelector('[data-testid="later-button"]') as HTMLElement).click();
    await settle();
    expect(prompt()).toBeNull();
    wrapper.unmount();
  });

  it('shows what went wrong for any other failure', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    failsWith({ code: 'UPDATE_FAILED', message: TEXT });
    const wrapper = await updateNow();
    expect(alertText()).toContain('La mise à jour a échoué');
    expect(alertText()).toContain(TEXT);
    wrapper.unmount();
  });
});

describe('one offer per release and start', () => {
  const NEWER = { ...INFO, version: '3.4.0' };
  const heading = () => document.querySelector('#update-modal-heading')?.textContent ?? '';
  async function later() {
    (document.querySelector('[data-testid="later-button"]') as HTMLElement).click();
    await settle();
  }

  it('a release put off is not offered again by the page\'s check, but a newer one is', async () => {
    // The core's start-up check found it before the page listened.
    core.updateState = { status: 'available', updateInfo: INFO, downloadProgress: null, lastError: null };
    const wrapper = await mountApp();
    await vi.advanceTimersByTimeAsync(1600);
    expect(prompt()).not.toBeNull();
    await later();
    expect(prompt()).toBeNull();
    expect(core.callsOf('reset_update_state')).toHaveLength(1);

    // The page's own check finds the same release again.
    core.updateState.updateInfo = INFO;
    await vi.advanceTimersByTimeAsync(5000);
    await settle();
    expect(core.callsOf('check_for_updates')).toHaveLength(1);
    expect(prompt()).toBeNull();

    // A newer release is offered, and put off in turn.
    core.emit('update-available', NEWER);
    await settle();
    expect(heading()).toContain('3.4.0');
    await later();
    expect(prompt()).toBeNull();
    core.emit('update-available', NEWER);
    await settle();
    expect(prompt()).toBeNull();
    wrapper.unmount();
  });

  it('the core\'s start-up check finding a release the page\'s check offered and the player put off', async () => {
    core.settings.checkUpdatesOnStart = true;
    core.updateState = { status: 'idle', updateInfo: INFO, downloadProgress: null, lastError: null };
    const wrapper = await mountApp();
    await vi.advanceTimersByTimeAsync(5000);
    await settle();
    expect(prompt()).not.toBeNull();
    await later();
    core.emit('update-available', INFO);
    await settle();
    expect(prompt()).toBeNull();
    wrapper.unmount();
  });

  it('an open offer stays open while a check runs, and closes when the check finds nothing', async () => {
    core.updateState = { status: 'available', updateInfo: INFO, downloadProgress: null, lastError: null };
    const wrapper = await mountApp();
    await vi.advanceTimersByTimeAsync(1600);
    const shown = prompt();
    expect(shown).not.toBeNull();
    core.emit('update-checking');
    await settle();
    expect(prompt()).toBe(shown);
    core.emit('update-available', INFO);
    await settle();
    expect(prompt()).toBe(shown);
    core.emit('update-checking');
    await settle();
    core.emit('update-not-available');
    await settle();
    expect(prompt()).toBeNull();
    wrapper.unmount();
  });

  it('a failed reset leaves the offer open; "Later" again closes it', async () => {
    core.updateState = { status: 'available', updateInfo: INFO, downloadProgress: null, lastError: null };
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const wrapper = await mountApp();
    await vi.advanceTimersByTimeAsync(1600);
    core.fail('reset_update_state', 'state locked');
    await later();
    expect(prompt()).not.toBeNull();
    core.restore('reset_update_state');
    await later();
    expect(prompt()).toBeNull();
    wrapper.unmount();
  });
});
