import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '@/i18n';
import { defineComponent, h } from 'vue';
import type { FakeCore } from '@/bridge/fake/fakeCore';
import { useGamesStore } from '@/stores/games';
import { useNavigationStore } from '@/stores/navigation';
import { freshPinia, mountWithApp, persistedDownload, settle, useFakeCore } from '@/test/helpers';
import type { Game } from '@/types/game';
import { useGamesBootstrap } from './useGamesBootstrap';

// The English page's texts.
beforeEach(() => setLanguage('en'));

let core: FakeCore;

const Host = defineComponent({
  setup() {
    useGamesBootstrap();
    return () => h('div');
  },
});

const EVENTS = ['games-loaded', 'games-updated', 'games-changed', 'download-progress', 'download-complete', 'games-error'];

function game(uid: string, extra: Partial<Game> = {}): Game {
  return { uid, name: uid, status: 'not-installed', assetsReady: true, releaseInfo: {}, ...extra } as Game;
}

const progressEvent = (gameUid: string, progress: number) => ({
  gameUid,
  progress: { progress, speed: 0, downloaded: progress, total: 100, eta: 0 },
});

async function start() {
  const pinia = freshPinia();
  const wrapper = mountWithApp(Host, {}, pinia);
  // The listeners, the access flag and the first list, one after the other.
  for (let i = 0; i < 10; i++) await settle();
  return { wrapper, store: useGamesStore(), navigation: useNavigationStore() };
}

beforeEach(() => {
  core = useFakeCore();
  vi.spyOn(console, 'info').mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
});

describe('start', () => {
  it('listens first, then asks for pre-release access, then for the games', async () => {
    const { wrapper, store } = await start();
    const order = core.calls.map((c) => (c.cmd === 'plugin:event|listen' ? c.args.event : c.cmd));
    expect(order).toEqual([...EVENTS, 'get_pre_release_access', 'get_games']);
    expect(store.gamesInitialized).toBe(true);
    expect(store.games).toEqual([]);

    core.emit('games-loaded', [game('a'), game('b')]);
    expect(store.games.map((g) => g.uid)).toEqual(['a', 'b']);
    expect(console.info).toHaveBeenCalledWith('Games loaded event received:', 2, 'games');

    wrapper.unmount();
    await settle();
    for (const event of EVENTS) expect(core.listenerCount(event)).toBe(0);
  });

  it('records a failed load with its source, time and error, and keeps the list on a later games-error', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    core.fail('get_games', 'boom');
    const { store } = await start();
    expect(store.gamesInitialized).toBe(false);
    expect(store.gamesLoadError).toMatchObject({ title: 'Library unavailable', source: 'get_games' });
    expect(store.gamesLoadError!.details).toMatch(/^Source: get_games Time: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z Details: boom$/);

    core.emit('games-updated', [game('a')]);
    expect(store.gamesLoadError).toBeNull();
    expect(store.gamesInitialized).toBe(false);
    core.emit('games-error');
    expect(store.gamesLoadError!.details).toMatch(/Source: games-error .* Details: Unknown error$/);
    expect(store.gamesInitialized).toBe(true);
    expect(store.games.map((g) => g.uid)).toEqual(['a']);
  });

  it('selects from a received list only while the game page is shown', async () => {
    const { store, navigation } = await start();
    core.emit('games-updated', [game('a'), game('b')]);
    expect(store.selectedGameUid).toBeNull();
    navigation.setView('game');
    core.emit('games-updated', [game('b'), game('a')]);
    expect(store.selectedGameUid).toBe('b');
  });

  it('asks for release information of games without it whose assets are ready', async () => {
    core.games = [game('a', { releaseInfo: null }), game('b', { releaseInfo: null, assetsReady: false }), game('c')];
    core.releaseInfo.a = { style: { primaryColor: '#abcdef' } };
    const { store } = await start();
    await settle();
    expect(core.callsOf('get_release_info')).toEqual([{ gameUid: 'a' }]);
    expect(store.gameByUid('a')!.accentColor).toBe('#abcdef');
  });
});

describe('transfers', () => {
  async function withQueue() {
    const env = await start();
    const { store } = env;
    core.games = [game('a'), game('b'), game('c')];
    core.emit('games-loaded', core.games);
    for (const uid of ['b', 'c']) {
      store.updateGame(uid, { status: 'paused', settings: { installPath: `/games/${uid}` } });
      store.enqueueQueuedDownload(uid, 'download');
    }
    core.clearCalls();
    return env;
  }

  it('ignores progress without a game or a record', async () => {
    const { store } = await withQueue();
    core.emit('download-progress', { progress: { progress: 50 } });
    core.emit('download-progress', { gameUid: 'a' });
    expect(store.gameByUid('a')!.status).toBe('not-installed');
  });

  it('starts one queued game when a transfer ends, even when completion follows at once', async () => {
    const { store } = await withQueue();
    core.emit('download-progress', progressEvent('a', 37.4));
    expect(store.gameByUid('a')).toMatchObject({ status: 'downloading', downloadInfo: { progress: 37.4 } });
    core.hold('download_game');
    core.emit('download-progress', progressEvent('a', 100));
    core.emit('download-complete', { gameUid: 'a', installPath: '/games/a', success: true });
    expect(store.gameByUid('a')!.status).toBe('installed');
    core.release('download_game');
    await settle();
    expect(core.callsOf('download_game')).toEqual([{ gameUid: 'b', installPath: '/games/b' }]);
    expect(store.downloadQueue.map((e) => e.uid)).toEqual(['c']);
  });

  // The core ends a failed download with download-complete and `success` false: the game shows
  // the error (not "Downloading" for ever) and the next queued game starts.
  it('shows a failed download as such and starts the next queued game', async () => {
    const { store } = await withQueue();
    core.emit('download-progress', progressEvent('a', 37.4));
    core.emit('download-complete', {
      gameUid: 'a',
      installPath: '/games/a',
      success: false,
      error: 'HTTP error: Invalid response: Status: 500 Internal Server Error',
      errorCode: 'DOWNLOAD_HTTP_STATUS',
      httpStatus: 500,
    });
    await settle();
    expect(store.gameByUid('a')).toMatchObject({
      status: 'error',
      downloadInfo: {
        progress: 37.4,
        lastError: 'HTTP error: Invalid response: Status: 500 Internal Server Error',
        lastErrorCode: 'DOWNLOAD_HTTP_STATUS',
        lastErrorStatus: 500,
      },
    });
    expect(core.callsOf('download_game')).toEqual([{ gameUid: 'b', installPath: '/games/b' }]);
  });

  // A failure's code goes with its text: an earlier one's code never words a later failure.
  it('keeps the failure code of a restarted failed download and drops a stale one', async () => {
    core.games = [game('a'), game('b')];
    core.pendingDownloads = [
      persistedDownload('b', { lastError: 'Hash mismatch: expected x, got y', lastErrorCode: 'DOWNLOAD_HASH_MISMATCH', isPaused: true }),
    ];
    const { store } = await start();
    expect(store.gameByUid('b')).toMatchObject({ status: 'error', downloadInfo: { lastErrorCode: 'DOWNLOAD_HASH_MISMATCH' } });
    core.emit('download-complete', { gameUid: 'b', installPath: '/games/b', success: false, error: 'Disk full' });
    await settle();
    expect(store.gameByUid('b')?.downloadInfo).toMatchObject({ lastError: 'Disk full' });
    expect(store.gameByUid('b')?.downloadInfo?.lastErrorCode).toBeUndefined();
  });

  it('brings back the core\'s pending downloads once the first list has come', async () => {
    core.games = [game('a'), game('b')];
    core.pendingDownloads = [persistedDownload('b', { totalBytes: 6, downloadedBytes: 5 })];
    const { store } = await start();
    expect(store.gameByUid('b')).toMatchObject({ status: 'paused', downloadInfo: { downloaded: 5, total: 6 } });
    expect(store.downloadQueue).toEqual([{ uid: 'b', mode: 'download' }]);
    expect(core.callsOf('get_pending_downloads')).toHaveLength(1);
  });

  it('starts nothing while another game is still downloading, nor with an empty queue', async () => {
    const { store } = await withQueue();
    store.updateGame('c', { status: 'downloading' });
    core.emit('download-progress', progressEvent('a', 100));
    await settle();
    expect(core.callsOf('download_game')).toEqual([]);
    store.removeQueuedDownload('b');
    store.updateGame('c', { status: 'installed' });
    store.removeQueuedDownload('c');
    core.emit('download-complete', { gameUid: 'a', success: true });
    await settle();
    expect(core.callsOf('download_game')).toEqual([]);
  });
});

describe('selected game refresh', () => {
  it('fetches at once, forces both every minute, moves with the selection and stops when cleared', async () => {
    vi.useFakeTimers();
    core.games = [game('a'), game('b')];
    const { store } = await start();
    await vi.advanceTimersByTimeAsync(0);
    store.selectedGameUid = 'a';
    await vi.advanceTimersByTimeAsync(0);
    expect(core.callsOf('get_game_news_with_cache')).toEqual([{ gameUid: 'a', forceRefresh: false }]);
    core.clearCalls();
    store.selectedGameUid = 'b';
    await vi.advanceTimersByTimeAsync(60_000);
    expect(core.callsOf('get_game_news_with_cache')).toEqual([
      { gameUid: 'b', forceRefresh: false },
      { gameUid: 'b', forceRefresh: true },
    ]);
    store.selectedGameUid = null;
    core.clearCalls();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(core.callsOf('get_game_news_with_cache')).toEqual([]);
  });

  it("asks for the shown game's news again once its release information arrives with a later list", async () => {
    core.games = [game('a', { releaseInfo: null, assetsReady: false }), game('b', { releaseInfo: null, assetsReady: false })];
    const { store } = await start();
    store.selectedGameUid = 'a';
    await settle();
    core.clearCalls();
    core.emit('games-updated', [game('a', { releaseInfo: null, assetsReady: false }), game('b', { releaseInfo: { news: 'b' } })]);
    await settle();
    expect(core.callsOf('get_game_news_with_cache')).toEqual([]);
    core.emit('games-updated', [game('a', { releaseInfo: { news: 'a' } }), game('b', { releaseInfo: { news: 'b' } })]);
    await settle();
    expect(core.callsOf('get_game_news_with_cache')).toEqual([{ gameUid: 'a', forceRefresh: false }]);
  });
});

describe('changed records', () => {
  it('takes each in place of its own record, leaves the others alone and asks for what they lack', async () => {
    core.games = [game('a', { releaseInfo: null, assetsReady: false }), game('b', { releaseInfo: null, assetsReady: false }), game('c', { releaseInfo: null, assetsReady: false })];
    const { store } = await start();
    store.selectedGameUid = 'a';
    await settle();
    const [, b] = store.games;
    core.clearCalls();
    core.emit('games-changed', [
      game('a', { releaseInfo: { news: 'a' }, icon: 'file:///data/a/icon.png' }),
      game('c', { releaseInfo: null }),
      game('gone'),
    ]);
    await settle();
    expect(store.games.map((g) => g.uid)).toEqual(['a', 'b', 'c']);
    expect(store.gameByUid('a')).toMatchObject({ assetsReady: true, icon: `asset://localhost/${encodeURIComponent('/data/a/icon.png')}` });
    expect(store.games[1]).toBe(b);
    expect(core.callsOf('get_game_news_with_cache')).toEqual([{ gameUid: 'a', forceRefresh: false }]);
    expect(core.callsOf('get_release_info')).toEqual([{ gameUid: 'c' }]);
    expect(store.gamesInitialized).toBe(true);
  });
});
