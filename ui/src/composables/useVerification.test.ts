import { beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '@/i18n';
import type { FakeCore } from '@/bridge/fake/fakeCore';
import { useToastsStore } from '@/stores/toasts';
import { freshPinia, useFakeCore } from '@/test/helpers';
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
