import { beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '@/i18n';
import { useSettingsStore } from '@/stores/settings';
import { freshPinia, mountWithApp, useFakeCore } from '@/test/helpers';
import type { Game, GameStatus, VerifyProgress } from '@/types/game';
import GameActions from './GameActions.vue';

const gameOf = (status: GameStatus, extra: Partial<Game> = {}): Game => ({ uid: 'g', name: 'G', gameId: 1, status, ...extra });

const VERIFY: VerifyProgress = {
  mode: 'deep',
  progress: 42.25,
  filesVerified: 3,
  totalFiles: 9,
  bytesVerified: 0,
  totalBytes: 0,
  eta: 0,
  currentFile: `C:/games/${'x'.repeat(40)}/data.pak`,
  issuesFound: 2,
};

function mountActions(game: Game, props: { isVerifying?: boolean; verifyProgress?: VerifyProgress } = {}) {
  return mountWithApp(GameActions, { props: { game, ...props } }, freshPinia());
}

const has = (w: ReturnType<typeof mountActions>, id: string) => w.find(`[data-testid="${id}"]`).exists();

beforeEach(() => {
  useFakeCore();
  setLanguage('en');
  document.body.innerHTML = '';
});

describe('GameActions', () => {
  it.each([
    { status: 'installed', main: 'game-play-button', event: 'play', left: true },
    { status: 'running', main: 'game-play-button', event: 'play', left: true },
    { status: 'update-available', main: 'game-update-button', event: 'update', left: false },
    { status: 'not-installed', main: 'game-install-button', event: 'download', left: false },
    { status: 'error', main: 'game-repair-main-button', event: 'repair', left: false },
  ] as const)('a game $status offers $main', async (c) => {
    const w = mountActions(gameOf(c.status));
    await w.find(`[data-testid="${c.main}"]`).trigger('click');
    expect(Object.keys(w.emitted())).toContain(c.event);
    expect(has(w, 'verify-button')).toBe(c.left);
    expect(has(w, 'repair-button')).toBe(c.left);
    w.unmount();
  });

  it('shows a transfer with speed and time left, a paused one without, and the retry notice', () => {
    const downloadInfo = { progress: 12.34, speed: 2048, downloaded: 1024 ** 2, total: 4 * 1024 ** 3, eta: 3599, retryCount: 3, lastError: 'timed out' };
    const w = mountActions(gameOf('downloading', { downloadInfo }));
    expect(w.find('[data-testid="download-card-percent"]').text()).toBe('12.3%');
    expect(w.find('[data-testid="download-card-speed"]').text()).toBe('2.0 KB/s • 59m 59s remaining');
    expect(w.find('[data-testid="download-card-error"]').text()).toContain('Retrying (3/5)');
    expect(has(w, 'download-pause')).toBe(true);
    w.unmount();

    const paused = mountActions(gameOf('paused', { downloadInfo: { ...downloadInfo, retryCount: 0 } }));
    expect(has(paused, 'download-card-speed')).toBe(false);
    expect(paused.find('[data-testid="download-card-error"]').text()).toContain('Download Error');
    expect(has(paused, 'download-resume')).toBe(true);
    expect(paused.find('.shimmer, [class*="shimmer"]').exists()).toBe(false);
  });

  it.each([
    { eta: 1, speed: 3 * 1024 ** 2, en: '3.0 MB/s • 1s remaining', fr: '3,0 Mo/s • 1 s restant' },
    { eta: 0, speed: 0, en: '0 B/s • Calculating...', fr: '0 o/s • Calcul en cours...' },
  ])('reads an eta of $eta at $speed B/s as time left only when there is an estimate', ({ eta, speed, en, fr }) => {
    const downloadInfo = { progress: 50, speed, downloaded: 1, total: 2, eta };
    for (const [language, text] of [['en', en], ['fr', fr]] as const) {
      setLanguage(language);
      const w = mountActions(gameOf('downloading', { downloadInfo }));
      expect(w.find('[data-testid="download-card-speed"]').text()).toBe(text);
      w.unmount();
    }
  });

  it('puts a running verification before a transfer, with its file cut from the front', async () => {
    const w = mountActions(gameOf('downloading', { downloadInfo: { progress: 1, speed: 0, downloaded: 0, total: 0, eta: 0 } }), {
      isVerifying: true,
      verifyProgress: VERIFY,
    });
    expect(has(w, 'download-card')).toBe(false);
    expect(w.find('[data-testid="verify-card-title"]').text()).toBe('Deep verification');
    expect(w.find('[data-testid="verify-card-percent"]').text()).toBe('42.3%');
    const file = w.find('[data-testid="verify-card-file"]');
    expect(file.text()).toBe(`...${VERIFY.currentFile.slice(-37)}`);
    expect(file.attributes('title')).toBe(VERIFY.currentFile);
    expect(w.find('[data-testid="verify-card-issues"]').text()).toContain('2 issue(s) found');
    await w.find('[data-testid="verify-cancel"]').trigger('click');
    expect(w.emitted('cancel-verify')).toHaveLength(1);
  });

  it('emits the chosen verification and action', async () => {
    const w = mountActions(gameOf('installed'));
    await w.find('[data-testid="verify-button"]').trigger('click');
    const deep = w.findAll('[role="menuitem"]').find((e) => e.text() === 'Deep verify')!;
    await deep.trigger('click');
    expect(w.emitted('verify')).toEqual([['deep']]);
    await w.find('[data-testid="game-actions-menu-trigger"]').trigger('click');
    const entries = w.findAll('[role="menuitem"]').map((e) => e.text());
    expect(entries).toEqual(['Move', 'Open folder', 'Uninstall']);
    await w.findAll('[role="menuitem"]')[0]!.trigger('click');
    expect(w.emitted('move')).toHaveLength(1);
  });

  it.each([
    { name: 'an unknown language in capitals', game: gameOf('installed', { settings: { language: 'de' } }), id: 'game-language-select', shown: 'DE' },
    { name: 'no language as French', game: gameOf('installed', { settings: { language: '' } }), id: 'game-language-select', shown: 'Français' },
    { name: 'auto-connect 0 as character choice', game: gameOf('installed', { gameId: 2, settings: { autoConnectType: 0 } }), id: 'game-auto-connect-select', shown: 'Character choice' },
    { name: 'no server as main', game: gameOf('installed', { servers: { main: { host: 'a', port: 1 }, beta: { host: 'b', port: 2 } } }), id: 'game-server-select', shown: 'main' },
  ])('shows $name', ({ game, id, shown }) => {
    const w = mountActions(game);
    expect(w.find(`[data-testid="${id}"] [data-testid="game-action-select-trigger"]`).text()).toBe(shown);
  });

  it('hides the server menu without servers or with the pre-release view off', () => {
    const servers = { main: { host: 'a', port: 1 } };
    const w = mountActions(gameOf('installed'));
    expect(has(w, 'game-server-select')).toBe(false);
    w.unmount();
    const pinia = freshPinia();
    useSettingsStore(pinia).settings.preReleaseViewEnabled = false;
    const off = mountWithApp(GameActions, { props: { game: gameOf('installed', { servers }) } }, pinia);
    expect(off.find('[data-testid="game-server-select"]').exists()).toBe(false);
  });
});
