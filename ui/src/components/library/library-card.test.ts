import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeCore } from '@/bridge/fake/fakeCore';
import { setLanguage } from '@/i18n';
import { mountWithApp, settle, useFakeCore } from '@/test/helpers';
import type { Game } from '@/types/game';
import { displayVersion, releaseSummary, updatedAgo } from '@/utils/gameDisplay';
import { formatPlayTime } from '@/utils/playTime';
import GameCard from './GameCard.vue';
import GameLibraryDetailsPanel from './GameLibraryDetailsPanel.vue';

const game = (extra: Partial<Game> = {}): Game => ({ uid: 'g1', gameId: 2, name: 'River', status: 'installed', ...extra });
const text = (w: { find: (s: string) => { exists(): boolean; text(): string } }, id: string) => {
  const el = w.find(`[data-testid="${id}"]`);
  return el.exists() ? el.text() : null;
};

beforeEach(() => setLanguage('en'));
afterEach(() => {
  vi.useRealTimers();
  document.body.innerHTML = '';
});

describe('texts', () => {
  it.each([
    [90061, '1d 1h 1m'],
    [7200, '2h'],
    [59, '0m'],
    [0, '0m'],
    [-5, '0m'],
    [86400, '1d'],
    [3660, '1h 1m'],
  ])('%i seconds of play are %s', (secs, out) => expect(formatPlayTime(secs)).toBe(out));

  it.each([
    ['5.0.12', 'v12'],
    [' V5.0.13 ', 'v13'],
    ['v5.0.1.2', 'v1.2'],
    ['6.1', 'v6.1'],
    ['', ''],
  ])('version %j is shown %j', (version, out) => expect(displayVersion(version)).toBe(out));

  it('ages: minutes, hours, days, then a date', () => {
    const now = Date.UTC(2025, 5, 30, 12);
    expect(updatedAgo(now - 90 * 60_000, now)).toBe('1 hour ago');
    expect(updatedAgo(now - 5 * 60_000, now)).toBe('5 minutes ago');
    expect(updatedAgo(now - 3 * 86_400_000, now)).toBe('3 days ago');
    expect(updatedAgo(now - 45 * 86_400_000, now)).toBe(new Date(now - 45 * 86_400_000).toLocaleDateString(undefined, { dateStyle: 'short' }));
    expect(updatedAgo(undefined, now)).toBe('Never');
  });

  it('a release with a type and no version is summarised by the type', () => {
    expect(releaseSummary(game({ releaseInfo: { type: ' Retro ' } }))).toBe('Retro');
    expect(releaseSummary(game({ releaseInfo: { type: 'Retro', version: '1.2' } }))).toBe('Retro · 1.2');
    expect(releaseSummary(game({ gameId: 1 }))).toBe('Retro');
  });
});

describe('GameCard', () => {
  it.each([
    ['large', game({ status: 'downloading', isNew: true, downloadInfo: { progress: 37.4, speed: 0, downloaded: 0, total: 0, eta: 0 } }),
      { 'library-status-badge': 'Downloading', 'library-download-progress': '37%', 'library-new-badge': null, 'library-install-button': null }],
    ['compact', game({ status: 'not-installed', isNew: true }),
      { 'library-status-badge': null, 'library-new-badge': 'New', 'library-download-progress': null }],
    ['large', game({ status: 'update-available', serverStatus: { online: true, players: 1234, maintenance: false } }),
      { 'library-status-badge': 'Update', 'library-server-status': 'Online', 'library-player-count': (1234).toLocaleString(), 'game-card-update-indicator': '' }],
    ['list', game({ name: 'Vuviz Aduri', releaseInfo: { displayName: 'Vuviz Aduri', type: 'Retro' } }),
      { 'library-server-name': 'Vuviz Aduri', 'library-game-name': null, 'library-version-badge': null }],
    ['list', game({ name: 'River', releaseInfo: { displayName: 'River Main' } }),
      { 'library-server-name': 'River Main', 'library-game-name': 'River' }],
  ] as const)('%s card of %o', (viewMode, g, expected) => {
    const card = mountWithApp(GameCard, { props: { game: g, viewMode, playTimeStats: null } });
    for (const [id, want] of Object.entries(expected)) {
      const got = text(card, id);
      if (want === '') expect(got, id).not.toBeNull();
      else expect(got === null ? null : got.trim(), id).toBe(want);
    }
    expect(card.get('[data-testid="library-card"]').attributes('data-view-mode')).toBe(viewMode);
  });

  it('the install button emits install and not click; play time shows only when set', async () => {
    const card = mountWithApp(GameCard, { props: { game: game({ status: 'not-installed' }), playTimeStats: { totalSecs: 7200 } } });
    await card.get('[data-testid="library-install-button"]').trigger('click');
    expect(card.emitted('install')).toHaveLength(1);
    expect(card.emitted('click')).toBeUndefined();
    expect(text(card, 'library-playtime')).toBe('2h');
    await card.setProps({ playTimeStats: { totalSecs: 0 } });
    expect(text(card, 'library-playtime')).toBeNull();
  });
});

describe('GameLibraryDetailsPanel', () => {
  let core: FakeCore;
  beforeEach(() => {
    core = useFakeCore();
    core.answer('get_folder_size', () => ({ size: 1610612736, fileCount: 1, dirCount: 1 }));
  });

  const buttons = (w: ReturnType<typeof mountWithApp>) =>
    w.findAll('[data-testid^="details-panel-"]').map((e) => e.attributes('data-testid')).filter((id) =>
      ['details-panel-update', 'details-panel-play', 'details-panel-install', 'details-panel-repair', 'details-panel-retry', 'details-panel-verify', 'details-panel-view-details', 'details-panel-downloading'].includes(id!),
    );

  it.each([
    [{ status: 'update-available', installedVersion: '5.0.12', latestVersion: '5.0.13' }, 'v12→v13', ['details-panel-update', 'details-panel-view-details']],
    [{ status: 'installed', installedVersion: '5.0.13', latestVersion: '5.0.13' }, 'v13', ['details-panel-play', 'details-panel-verify', 'details-panel-view-details']],
    [{ status: 'running' }, '', ['details-panel-view-details']],
    [{ status: 'error' }, '', ['details-panel-repair', 'details-panel-view-details']],
    [{ status: 'error', downloadInfo: { progress: 40, speed: 0, downloaded: 4, total: 10, eta: 0, lastError: 'HTTP error' } }, '', ['details-panel-retry', 'details-panel-view-details']],
    [{ status: 'not-installed', latestVersion: '5.0.2' }, 'v2', ['details-panel-install', 'details-panel-view-details']],
    [{ status: 'paused' }, '', ['details-panel-downloading', 'details-panel-view-details']],
  ] as const)('%o shows version %j and %j', async (patch, version, expected) => {
    const panel = mountWithApp(GameLibraryDetailsPanel, { props: { game: game(patch as Partial<Game>) } });
    await settle();
    expect(panel.get('[data-testid="details-panel-version"] dd').text().replace(/\s/g, '')).toBe(version);
    expect(buttons(panel)).toEqual(expected);
  });

  it('up to date shows the check mark; the size is read at mount and after the last of quick switches', async () => {
    vi.useFakeTimers();
    const installed = (uid: string) => game({ uid, settings: { installPath: `/games/${uid}` }, installedVersion: '1', latestVersion: '1' });
    const panel = mountWithApp(GameLibraryDetailsPanel, { props: { game: installed('a') } });
    await settle();
    expect(panel.find('[data-testid="details-panel-version-current"]').exists()).toBe(true);
    expect(text(panel, 'details-panel-size')).toContain('1.50 GB');
    for (const uid of ['b', 'c', 'd']) {
      await panel.setProps({ game: installed(uid) });
      vi.advanceTimersByTime(200);
    }
    vi.advanceTimersByTime(500);
    await settle();
    expect(core.callsOf('get_folder_size')).toEqual([{ path: '/games/a' }, { path: '/games/d' }]);
  });

  // A download that ends (or an update, a move) changes the folder: its size is read again, not
  // left at what the folder held when the panel opened.
  it('reads the size again when what the folder holds changes', async () => {
    vi.useFakeTimers();
    const base = { uid: 'a', settings: { installPath: '/games/a' } };
    const panel = mountWithApp(GameLibraryDetailsPanel, { props: { game: game({ ...base, status: 'downloading' }) } });
    await settle();
    core.answer('get_folder_size', () => ({ size: 6606028, fileCount: 9, dirCount: 3 }));
    await panel.setProps({ game: game({ ...base, status: 'installed', installedVersion: '1.0', lastUpdated: 5 }) });
    vi.advanceTimersByTime(500);
    await settle();
    expect(core.callsOf('get_folder_size')).toEqual([{ path: '/games/a' }, { path: '/games/a' }]);
    expect(text(panel, 'details-panel-size')).toContain('6.30 MB');
  });

  it('a failed size read shows Unknown', async () => {
    core.fail('get_folder_size', 'denied');
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const panel = mountWithApp(GameLibraryDetailsPanel, { props: { game: game({ settings: { installPath: '/g' } }) } });
    await settle();
    expect(text(panel, 'details-panel-size')).toContain('Unknown');
    expect(error).toHaveBeenCalledWith('Failed to get folder size:', 'denied');
    error.mockRestore();
  });
});
