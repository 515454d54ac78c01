import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { defineComponent, h } from 'vue';
import { setLanguage } from '@/i18n';
import type { FakeCore } from '@/bridge/fake/fakeCore';
import { useToastsStore } from '@/stores/toasts';
import { freshPinia, mountWithApp, settle, useFakeCore } from '@/test/helpers';
import { useVerification } from './useVerification';

let core: FakeCore;
beforeEach(() => {
  core = useFakeCore();
  freshPinia();
});

const toasts = () => useToastsStore().toasts.map((toast) => [toast.type, toast.message]);

describe('a verification that fails', () => {
  // The core's refusal is said by its code: in the English page in its own words, in the French
  // one in French; a cancel the player asked for is no failure.
  it.each([
    ['en', 'VERIFY_NO_HASH_FILE', 'No hashes.json found at install path', [['error', 'Verification failed: No hashes.json found at install path']]],
    [
      'fr',
      'VERIFY_NO_HASH_FILE',
      'No hashes.json found at install path',
      [['error', 'Échec de la vérification : Le dossier du jeu ne contient pas la liste de ses fichiers : réinstallez le jeu.']],
    ],
    ['fr', 'VERIFY_CANCELLED', 'Verification cancelled', []],
  ] as const)('in %s, %s', async (language, code, message, shown) => {
    setLanguage(language);
    core.fail('verify_game', { code, message });
    await expect(useVerification().verifyGame('tide', '/games/Tide')).rejects.toMatchObject({ code });
    expect(toasts()).toEqual(shown);
  });
});

describe('the verification after a download', () => {
  afterEach(() => vi.useRealTimers());

  // A download that placed the release is checked quickly once it ends; one that needed nothing
  // (its folder held the release already) wrote nothing to check, and a failed one is not checked.
  it.each([
    ['a download that placed the release', {}, 1],
    ['a download that needed nothing', { upToDate: true }, 0],
    ['a failed download', { success: false }, 0],
  ] as const)('%s', async (_, payload, verified) => {
    vi.useFakeTimers();
    vi.spyOn(console, 'log').mockImplementation(() => {});
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const Host = defineComponent({
      setup() {
        useVerification({ autoVerifyAfterDownload: true });
        return () => h('div');
      },
    });
    const wrapper = mountWithApp(Host, {}, freshPinia());
    await settle();
    core.emit('download-complete', { gameUid: 'tide', installPath: '/games/Tide', success: true, ...payload });
    await vi.runAllTimersAsync();
    expect(core.callsOf('verify_game')).toHaveLength(verified);
    wrapper.unmount();
  });
});
