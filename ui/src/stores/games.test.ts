import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeCore } from '@/bridge/fake/fakeCore';
import { freshPinia, persistedDownload, settle, useFakeCore } from '@/test/helpers';
import type { DownloadProgress, Game } from '@/types/game';
import { compareGames, mergeGame, useGamesStore } from './games';
import { useSettingsStore } from './settings';

let core: FakeCore;

function game(uid: string, extra: Partial<Game> = {}): Game {
  return { uid, name: uid.toUpperCase(), status: 'not-installed', order: 0, ...extra } as Game;
}

const progress = (value: number, extra: Partial<DownloadProgress> = {}): DownloadProgress => ({
  progress: value,
  speed: 10,
  downloaded: value,
  total: 100,
  eta: 1,
  ...extra,
});

// A store whose settings record came from the core, so that its writes reach the core.
async function loadedStore(queueOrder: string[] = []) {
  core.settings.uiPreferences.downloads.queueOrder = queueOrder;
  await useSettingsStore().fetchSettings();
  core.clearCalls();
  return useGamesStore();
}

const savedOrders = () =>
  core.callsOf('update_settings').map((a) => (a.settings as { uiPreferences: { downloads: { queueOrder: string[] } } }).uiPreferences.downloads.queueOrder);

beforeEach(() => {
  freshPinia();
  core = useFakeCore();
  vi.spyOn(console, 'debug').mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
});

describe('merging a received game over the held copy', () => {
  const held = game('a', {
    status: 'downloading',
    downloadInfo: progress(40),
    news: [{ id: 'n', title: 'T', summary: '', url: '', date: '', imageUrl: '' }],
    serverStatus: { online: true, players: 3, maintenance: false },
    installedVersion: '1.0',
    settings: { language: 'en', installPath: '/games/a' },
  });

  it.each<[string, Partial<Game>, Partial<Game>, Partial<Game>]>([
    ['"not-installed" keeps a transfer the page runs', held, { status: 'not-installed' }, { status: 'downloading', downloadInfo: progress(40) }],
    ['another received status wins', { ...held, status: 'running' }, { status: 'installed' }, { status: 'installed' }],
    ['an update in flight stays one over update-available', { ...held, status: 'updating' }, { status: 'update-available' }, { status: 'updating' }],
    ['a transfer the page runs outlives any received status', held, { status: 'installed' }, { status: 'downloading', downloadInfo: progress(40) }],
    ['a failed download keeps its error', { ...held, status: 'error', downloadInfo: progress(40, { lastError: 'HTTP error' }) }, { status: 'not-installed' }, { status: 'error', downloadInfo: progress(40, { lastError: 'HTTP error' }) }],
    ['held news and server status stay', held, { news: [], serverStatus: null }, { news: held.news, serverStatus: held.serverStatus }],
    ['the installed version and its time are the catalogue\'s', { ...held, status: 'installed', lastUpdated: 1 }, { status: 'installed', installedVersion: '2.0', lastUpdated: 2 }, { installedVersion: '2.0', lastUpdated: 2 }],
    ['an uninstalled game has no version left', { ...held, status: 'installed' }, { status: 'not-installed', installedVersion: undefined }, { installedVersion: undefined }],
    ['empty held news take the received ones', { ...held, news: [] }, { news: held.news }, { news: held.news }],
    ['held settings win key by key', held, { settings: { language: 'fr', platform: 'x64' } }, { settings: { language: 'en', installPath: '/games/a', platform: 'x64' } }],
    ['catalogue fields come from the list', held, { name: 'New name', isNew: true, latestVersion: '3.0', assetsReady: false }, { name: 'New name', isNew: true, latestVersion: '3.0', assetsReady: false }],
  ])('%s', (_, current, received, expected) => {
    const merged = mergeGame(current as Game, { ...game('a'), ...received } as Game);
    expect(merged).toMatchObject(expected);
  });

  it('takes a game it did not hold as received', () => {
    const received = game('b', { status: 'installed' });
    expect(mergeGame(undefined, received)).toEqual(received);
  });
});

describe('receiving lists', () => {
  it('replaces the list in received order, keeping the selection and dropping the queue of games that left', async () => {
    const store = await loadedStore();
    store.setGames([game('a'), game('b')]);
    store.selectedGameUid = 'b';
    store.updateGame('a', { status: 'paused' });
    store.enqueueQueuedDownload('a', 'download');
    store.setGames([]);
    expect(store.games).toEqual([]);
    expect(store.selectedGameUid).toBe('b');
    expect(store.downloadQueue).toEqual([]);
  });

  it('selects the first received game only with autoSelect and no selection', () => {
    const store = useGamesStore();
    store.setGames([game('z', { order: 9 }), game('a')], { autoSelect: false });
    expect(store.selectedGameUid).toBeNull();
    store.setGames([game('z', { order: 9 }), game('a')]);
    expect(store.selectedGameUid).toBe('z');
    expect(core.callsOf('acknowledge_new_game')).toEqual([]);
  });

  it('keeps the records a new list repeats, and the list itself when nothing changed', () => {
    const store = useGamesStore();
    const list = [game('a', { icon: 'file:///data/a.png', news: [{ id: 'n1', title: 'T', summary: '', url: '', date: '', imageUrl: '' }] }), game('b'), game('c')];
    store.setGames(list.map((g) => structuredClone(g)));
    const [a, b, c] = store.games;
    const before = store.games;
    store.setGames(list.map((g) => structuredClone(g)));
    expect(store.games).toBe(before);
    store.setGames([structuredClone(list[0]!), { ...list[1]!, status: 'installed' }, structuredClone(list[2]!)]);
    expect(store.games[0]).toBe(a);
    expect(store.games[1]).not.toBe(b);
    expect(store.games[1]!.status).toBe('installed');
    expect(store.games[2]).toBe(c);
    store.setGames([structuredClone(list[2]!), structuredClone(list[0]!)]);
    expect(store.games.map((g) => g.uid)).toEqual(['c', 'a']);
    expect(store.games[0]).toBe(c);
  });

  it('turns picture fields into asset URLs once, leaving web URLs alone', () => {
    const store = useGamesStore();
    const fields = {
      icon: 'file:///data/repositories/a/data/icon%20one.png',
      background: '/data/repositories/a/data/background.jpg',
      logo: 'https://cdn.example/logo.png',
    };
    store.setGames([game('a', fields)]);
    const shown = store.games[0]!;
    expect(shown.icon).toBe(`asset://localhost/${encodeURIComponent('/data/repositories/a/data/icon one.png')}`);
    expect(shown.background).toBe(`asset://localhost/${encodeURIComponent('/data/repositories/a/data/background.jpg')}`);
    expect(shown.logo).toBe(fields.logo);
    store.setGames([{ ...shown }]);
    expect(store.games[0]).toMatchObject({ icon: shown.icon, background: shown.background, logo: shown.logo });
  });
});

describe('sorting', () => {
  it.each<[string, Game[], string[]]>([
    ['not installed last, whatever the order', [game('a', { order: 0 }), game('b', { order: 5, status: 'error' }), game('c', { order: 1, status: 'running' })], ['c', 'b', 'a']],
    ['order, a missing order counting as 0', [game('a', { order: 2, status: 'installed' }), game('b', { order: undefined, status: 'installed' }), game('c', { order: -1, status: 'installed' })], ['c', 'b', 'a']],
    ['names ignore case and accents, then the uid decides', [game('u2', { name: 'Éte' }), game('u1', { name: 'ete' }), game('u0', { name: 'Alpha' })], ['u0', 'u1', 'u2']],
  ])('%s', (_, list, expected) => {
    expect([...list].sort(compareGames).map((g) => g.uid)).toEqual(expected);
  });

  it('hides pre-release games unless both the account and the view allow them', async () => {
    const store = await loadedStore();
    store.setGames([game('a'), game('p', { preRelease: true })]);
    expect(store.sortedGames.map((g) => g.uid)).toEqual(['a']);
    store.preReleaseAllowed = true;
    expect(store.sortedGames.map((g) => g.uid)).toEqual(['a', 'p']);
    await useSettingsStore().updateSettings({ preReleaseViewEnabled: false });
    expect(store.sortedGames.map((g) => g.uid)).toEqual(['a']);
  });
});

describe('the download queue', () => {
  async function queued(uids: string[]) {
    const store = await loadedStore();
    core.games = uids.map((uid) => game(uid));
    store.setGames(uids.map((uid) => game(uid)));
    for (const uid of uids) {
      store.updateGame(uid, { status: 'paused' });
      store.enqueueQueuedDownload(uid, 'download');
    }
    await settle();
    core.clearCalls();
    return store;
  }

  it.each<[string, string, string, string[]]>([
    ['forward onto a later entry', 'a', 'c', ['b', 'c', 'a', 'd']],
    ['backward onto an earlier entry', 'd', 'b', ['a', 'd', 'b', 'c']],
    ['onto itself', 'b', 'b', ['a', 'b', 'c', 'd']],
    ['from a uid without entry', 'x', 'b', ['a', 'b', 'c', 'd']],
  ])('reorders %s', async (_, from, to, expected) => {
    const store = await queued(['a', 'b', 'c', 'd']);
    store.reorderQueuedDownload(from, to);
    await settle();
    expect(store.downloadQueue.map((e) => e.uid)).toEqual(expected);
    const changed = expected.join() !== 'a,b,c,d';
    expect(savedOrders()).toEqual(changed ? [expected] : []);
  });

  it('writes nothing when promoting the first entry or removing a uid without entry', async () => {
    const store = await queued(['a', 'b']);
    store.promoteQueuedDownload('a');
    store.removeQueuedDownload('zz');
    store.enqueueQueuedDownload('a', 'update');
    await settle();
    expect(savedOrders()).toEqual([]);
    store.promoteQueuedDownload('b');
    await settle();
    expect(savedOrders()).toEqual([['b', 'a']]);
  });

  it('takes the saved order back at the first list, keeping only paused games, once', async () => {
    const store = await loadedStore(['x', 'y']);
    store.setGames([game('x', { status: 'installed' }), game('y', { status: 'paused', installedVersion: '1', latestVersion: '2' })]);
    await settle();
    expect(store.downloadQueue).toEqual([{ uid: 'y', mode: 'update' }]);
    expect(savedOrders()).toEqual([['y']]);
  });

  it('leaves the saved order alone when no saved game is paused, and does not look again', async () => {
    const store = await loadedStore(['x']);
    store.setGames([game('x')]);
    store.setGames([game('x', { status: 'paused' })]);
    await settle();
    expect(store.downloadQueue).toEqual([]);
    expect(savedOrders()).toEqual([]);
  });

  it('starts a queued game by resuming a transfer it knows of, else by downloading', async () => {
    const store = await queued(['a', 'b']);
    store.updateGame('a', { settings: { installPath: ' /games/a ' }, downloadInfo: progress(30) });
    store.updateGame('b', { settings: { installPath: '/games/b' }, installedVersion: '1', latestVersion: '2' });
    await store.startQueuedDownload(store.takeNextQueuedDownload()!);
    await store.startQueuedDownload({ uid: 'b', mode: 'update' });
    expect(core.callsOf('resume_download')).toEqual([{ gameUid: 'a' }]);
    expect(core.callsOf('download_game')).toEqual([{ gameUid: 'b', installPath: '/games/b' }]);
    expect(store.gameByUid('a')).toMatchObject({ status: 'downloading' });
    expect(store.gameByUid('b')).toMatchObject({ status: 'updating', downloadInfo: { progress: 0, total: 0 } });
    expect(store.downloadQueue).toEqual([]);
  });

  it('puts a queued game back when its start fails, and does nothing without an install path', async () => {
    const store = await queued(['a', 'b']);
    vi.spyOn(console, 'error').mockImplementation(() => {});
    core.fail('download_game', 'Game not found: a');
    store.updateGame('a', { settings: { installPath: '/games/a' } });
    await store.startQueuedDownload({ uid: 'a', mode: 'download' });
    expect(store.gameByUid('a')).toMatchObject({ status: 'not-installed' });
    expect(console.error).toHaveBeenCalledWith('Failed to start queued download:', 'Game not found: a');
    await store.startQueuedDownload({ uid: 'b', mode: 'download' });
    expect(core.callsOf('download_game')).toHaveLength(1);
    expect(store.gameByUid('b')).toMatchObject({ status: 'paused' });
  });

  // A game paused before its first figures is still held by the core, and one left by a closed
  // launcher (or failed) has only the core's queue entry: each goes on where the core has it.
  it('goes on with what the core holds of a queued game before starting it anew', async () => {
    const store = await queued(['a', 'b', 'c']);
    for (const uid of ['a', 'b', 'c']) store.updateGame(uid, { settings: { installPath: `/games/${uid}` } });
    store.updateGame('b', { downloadInfo: progress(30) });
    store.updateGame('c', { downloadInfo: progress(60) });
    // Known by its code, whatever its words.
    core.fail('download_game', { code: 'DOWNLOAD_IN_PROGRESS', message: 'reworded' });
    await store.startQueuedDownload({ uid: 'a', mode: 'download' });
    expect(core.callsOf('resume_download')).toEqual([{ gameUid: 'a' }]);
    expect(store.gameByUid('a')!.status).toBe('downloading');

    core.restore('download_game');
    core.fail('resume_download', 'Download not found for game: b');
    core.pendingDownloads = [{ gameUid: 'b' } as never];
    core.clearCalls();
    await store.startQueuedDownload({ uid: 'b', mode: 'download' });
    expect(core.callsOf('resume_persisted_download')).toEqual([{ gameUid: 'b' }]);
    expect(core.callsOf('download_game')).toEqual([]);
    expect(store.gameByUid('b')!.status).toBe('downloading');

    // Nothing of it left in the core: it starts anew in its folder.
    core.clearCalls();
    await store.startQueuedDownload({ uid: 'c', mode: 'download' });
    expect(core.callsOf('download_game')).toEqual([{ gameUid: 'c', installPath: '/games/c' }]);
    expect(store.gameByUid('c')!.status).toBe('downloading');
  });

  it('cancels on the core even for a paused queued game, and resets the game whatever the answer', async () => {
    const store = await queued(['a', 'b']);
    vi.spyOn(console, 'error').mockImplementation(() => {});
    store.updateGame('a', { downloadInfo: progress(20) });
    await store.cancelDownload('a');
    core.fail('cancel_download', 'queue file not writable');
    store.updateGame('b', { status: 'updating', installedVersion: '1', latestVersion: '2' });
    store.removeQueuedDownload('b');
    await store.cancelDownload('b');
    expect(core.callsOf('cancel_download')).toEqual([{ gameUid: 'a' }, { gameUid: 'b' }]);
    expect(store.gameByUid('a')).toMatchObject({ status: 'not-installed' });
    expect(store.gameByUid('a')).not.toHaveProperty('downloadInfo');
    expect(store.gameByUid('b')).toMatchObject({ status: 'update-available' });
    expect(store.downloadQueue).toEqual([]);
  });
});

describe('failed and restored downloads', () => {
  it('shows a failed download where it stopped, ignores its late figures, and retries it from the core\'s entry', async () => {
    const store = await loadedStore();
    store.setGames([game('a', { settings: { installPath: '/games/a' } })]);
    store.updateDownloadProgress('a', progress(40));
    store.updateDownloadProgress('a', progress(41)); // waits in the throttle
    store.markDownloadFailed('a', 'HTTP error: Invalid response: Status: 500');
    expect(store.gameByUid('a')).toMatchObject({
      status: 'error',
      downloadInfo: { progress: 40, speed: 0, lastError: 'HTTP error: Invalid response: Status: 500' },
    });
    store.flushDownloadProgress();
    store.updateDownloadProgressImmediate('a', progress(42));
    expect(store.gameByUid('a')).toMatchObject({ status: 'error', downloadInfo: { progress: 40 } });
    expect(store.hasActiveTransfers).toBe(false);

    core.fail('resume_download', 'Download not found for game: a');
    core.pendingDownloads = [{ gameUid: 'a' } as never];
    await store.retryDownload('a');
    expect(core.callsOf('resume_persisted_download')).toEqual([{ gameUid: 'a' }]);
    expect(store.gameByUid('a')!.status).toBe('downloading');
    expect(store.gameByUid('a')!.downloadInfo).toEqual({ ...progress(40), speed: 0, eta: 0 });

    // Failing again, it shows the new error.
    vi.spyOn(console, 'error').mockImplementation(() => {});
    store.markDownloadFailed('a', 'first');
    core.fail('resume_persisted_download', 'Download not found for game: a');
    core.fail('download_game', 'Insufficient disk space: need 1 bytes, only 0 available');
    await store.retryDownload('a');
    expect(store.gameByUid('a')).toMatchObject({
      status: 'error',
      downloadInfo: { lastError: 'Insufficient disk space: need 1 bytes, only 0 available' },
    });
  });

  it('brings back the core\'s pending downloads: paused ones queued in the saved order, failed ones with their error', async () => {
    const store = await loadedStore(['c', 'b']);
    store.setGames([game('a'), game('b'), game('c'), game('d'), game('e', { status: 'downloading' })]);
    core.pendingDownloads = [
      persistedDownload('a', { lastError: 'HTTP error: Status: 500', retryCount: 5 }),
      persistedDownload('b', {}),
      persistedDownload('c', { isPaused: false }), // cut off by a closed launcher: no worker
      persistedDownload('d', { isPaused: false }), // running in this core
      persistedDownload('e', {}), // the page knows better
      persistedDownload('gone', {}),
    ];
    core.answer('resume_download', (args: { gameUid: string }) => {
      if (args.gameUid !== 'd') throw `Download not found for game: ${args.gameUid}`;
      return null;
    });
    await store.restorePendingDownloads();
    expect(store.gameByUid('a')).toMatchObject({
      status: 'error',
      downloadInfo: { progress: 25, downloaded: 50, total: 200, lastError: 'HTTP error: Status: 500' },
      settings: { installPath: '/games/a' },
    });
    expect(store.gameByUid('b')).toMatchObject({ status: 'paused', downloadInfo: { progress: 25 } });
    expect(store.gameByUid('c')!.status).toBe('paused');
    expect(store.gameByUid('d')!.status).toBe('downloading');
    expect(store.gameByUid('e')!.status).toBe('downloading');
    expect(store.downloadQueue).toEqual([
      { uid: 'c', mode: 'download' },
      { uid: 'b', mode: 'download' },
    ]);
    // Once per page life.
    core.clearCalls();
    await store.restorePendingDownloads();
    expect(core.callsOf('get_pending_downloads')).toEqual([]);
  });

  it('starts the next queued game after a cancel', async () => {
    const store = await loadedStore();
    core.games = [game('a'), game('b')];
    store.setGames([game('a', { status: 'downloading' }), game('b', { status: 'paused', settings: { installPath: '/games/b' } })]);
    store.enqueueQueuedDownload('b', 'download');
    await store.cancelDownload('a');
    await settle();
    expect(core.callsOf('download_game')).toEqual([{ gameUid: 'b', installPath: '/games/b' }]);
    expect(store.gameByUid('b')!.status).toBe('downloading');
  });

  // The core sends figures about every 100 ms and the page applies them at most every 200 ms, so
  // one is nearly always waiting when the player cancels.
  it('ends a cancelled transfer at once: figures waiting or sent before the answer bring no ghost back', async () => {
    vi.useFakeTimers();
    const store = await loadedStore();
    core.games = [game('a'), game('b')];
    store.setGames([game('a', { status: 'downloading' }), game('b', { status: 'paused', settings: { installPath: '/games/b' } })]);
    store.enqueueQueuedDownload('b', 'download');
    store.updateDownloadProgress('a', progress(33));
    store.updateDownloadProgress('a', progress(34)); // waits in the throttle
    core.hold('cancel_download');
    const cancelled = store.cancelDownload('a');
    await settle();
    store.updateDownloadProgress('a', progress(35)); // sent before the core took the cancel
    core.release('cancel_download');
    await cancelled;
    vi.advanceTimersByTime(1000);
    await settle();
    expect(store.gameByUid('a')!.status).toBe('not-installed');
    expect(store.gameByUid('a')!.downloadInfo).toBeUndefined();
    // The queue moved on.
    expect(core.callsOf('download_game')).toEqual([{ gameUid: 'b', installPath: '/games/b' }]);
    expect(store.gameByUid('b')!.status).toBe('downloading');
    // A later start of the same game shows its figures again.
    store.updateDownloadProgress('a', progress(5));
    vi.advanceTimersByTime(1000);
    expect(store.gameByUid('a')).toMatchObject({ status: 'downloading', downloadInfo: { progress: 5 } });
  });
});

describe('download progress', () => {
  it.each<[string, Game['status'], number, Game['status'], boolean]>([
    ['a transfer below 100 shows as downloading', 'not-installed', 37.4, 'downloading', true],
    ['an update in flight too', 'updating', 50, 'downloading', true],
    ['a paused game stays paused', 'paused', 50, 'paused', true],
    ['100 installs, even a paused game', 'paused', 100, 'installed', false],
  ])('%s', (_, before, value, after, keepsInfo) => {
    const store = useGamesStore();
    store.setGames([game('a', { status: before })]);
    store.updateDownloadProgressImmediate('a', progress(value));
    expect(store.gameByUid('a')!.status).toBe(after);
    expect('downloadInfo' in store.gameByUid('a')!).toBe(keepsInfo);
  });

  it('applies the first call at once and only the latest of a window, per game', () => {
    vi.useFakeTimers();
    const store = useGamesStore();
    store.setGames([game('a'), game('b')]);
    const shown = (uid: string) => store.gameByUid(uid)!.downloadInfo?.progress;

    store.updateDownloadProgress('a', progress(1));
    store.updateDownloadProgress('b', progress(10));
    expect([shown('a'), shown('b')]).toEqual([1, 10]);

    vi.advanceTimersByTime(50);
    store.updateDownloadProgress('a', progress(2));
    store.updateDownloadProgress('b', progress(11));
    store.updateDownloadProgress('a', progress(3));
    expect([shown('a'), shown('b')]).toEqual([1, 10]);

    vi.advanceTimersByTime(150);
    expect([shown('a'), shown('b')]).toEqual([3, 11]);

    vi.advanceTimersByTime(50);
    store.updateDownloadProgress('a', progress(4));
    store.flushDownloadProgress('a');
    expect(shown('a')).toBe(4);
    vi.advanceTimersByTime(500);
    expect([shown('a'), shown('b')]).toEqual([4, 11]);
  });
});

describe('per-game settings', () => {
  it.each<[string, unknown, number | null]>([
    ['rounds up', 1.6, 2],
    ['clamps below', -3, 0],
    ['clamps above', 7, 2],
    ['sends nothing for a text that is no number', 'abc', null],
    ['sends nothing for the value held (absent counts as 1)', 1, null],
  ])('auto-connect type %s', async (_, value, sent) => {
    const store = useGamesStore();
    core.games = [game('a')];
    store.setGames([game('a', { settings: {} })]);
    await store.updateGameAutoConnectType('a', value);
    expect(core.callsOf('update_game_auto_connect_type')).toEqual(sent === null ? [] : [{ gameUid: 'a', autoConnectType: sent }]);
  });

  it('applies an edit at once and restores the held settings when the command fails', async () => {
    const store = useGamesStore();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    core.games = [game('a')];
    store.setGames([game('a', { settings: { language: 'fr', accentColorOverride: '#fff' } })]);
    core.hold('update_game_language');
    core.fail('update_game_language', 'IO error: Game not found');
    const edit = store.updateGameLanguage('a', '  en ');
    expect(store.gameByUid('a')!.settings!.language).toBe('en');
    core.release('update_game_language');
    await edit;
    expect(store.gameByUid('a')!.settings!.language).toBe('fr');
    expect(console.error).toHaveBeenCalledWith('Failed to update game language:', 'IO error: Game not found');

    await store.updateGameAccentColor('a', '   ');
    expect(core.callsOf('update_game_accent_color')).toEqual([{ gameUid: 'a', accentColor: null }]);
    expect(store.gameByUid('a')!.settings).not.toHaveProperty('accentColorOverride');
    await store.updateGameAccentColor('a', '');
    expect(core.callsOf('update_game_accent_color')).toHaveLength(1);
  });
});

describe('release information, news and status', () => {
  it('takes the accent colour from the release, and stays quiet while the asset files are missing', async () => {
    const store = useGamesStore();
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    store.setGames([game('a'), game('b'), game('c')]);
    core.releaseInfo.a = { style: { primaryColor: '#123456' } };
    await store.fetchReleaseInfo('a');
    await store.fetchReleaseInfo('b');
    expect(store.gameByUid('a')).toMatchObject({ accentColor: '#123456', releaseInfo: { style: { primaryColor: '#123456' } } });
    expect(error).not.toHaveBeenCalled();
    core.fail('get_release_info', 'JSON error: expected value at line 1 column 1');
    await store.fetchReleaseInfo('c');
    expect(error).toHaveBeenCalledWith('Failed to fetch release info:', 'JSON error: expected value at line 1 column 1');
  });

  it('fetches news only when forced or missing, and one status fetch per game at a time', async () => {
    const store = useGamesStore();
    core.games = [game('a')];
    store.setGames([game('a', { news: [{ id: '1', title: 't', summary: '', url: '', date: '', imageUrl: '' }] })]);
    await store.fetchGameNews('a');
    expect(core.callsOf('get_game_news_with_cache')).toEqual([]);
    await store.fetchGameNews('a', true);
    expect(core.callsOf('get_game_news_with_cache')).toEqual([{ gameUid: 'a', forceRefresh: true }]);

    core.hold('get_game_status_with_cache');
    const first = store.fetchGameStatus('a');
    void store.fetchGameStatus('a', true);
    core.release('get_game_status_with_cache');
    await first;
    expect(core.callsOf('get_game_status_with_cache')).toHaveLength(1);
    await store.fetchGameStatus('a');
    expect(core.callsOf('get_game_status_with_cache')).toHaveLength(1);
  });

  it('selecting acknowledges a new game and refreshes its status every minute while selected', async () => {
    vi.useFakeTimers();
    const store = useGamesStore();
    core.games = [game('a', { isNew: true }), game('b')];
    store.setGames([game('a', { isNew: true }), game('b')], { autoSelect: false });
    store.selectGame('a');
    expect(store.gameByUid('a')!.isNew).toBe(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(core.callsOf('acknowledge_new_game')).toEqual([{ gameUid: 'a' }]);
    core.clearCalls();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(core.callsOf('get_game_status_with_cache')).toEqual([{ gameUid: 'a', forceRefresh: true }]);
    store.selectGame('b');
    core.clearCalls();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(core.callsOf('get_game_status_with_cache')).toEqual([{ gameUid: 'b', forceRefresh: true }]);
    store.stopAllStatusRefresh();
  });
});

describe('accounts in use', () => {
  it('marks accounts with an instance and keeps the later start time', () => {
    const store = useGamesStore();
    store.setAccounts([
      { id: 'x', lastUsedAt: 500 },
      { id: 'y', lastUsedAt: 100 },
      { id: 'z' },
    ]);
    store.syncAccountsInUse([
      { instanceId: '1', gameUid: 'g', accountId: 'x', startedAt: 200 },
      { instanceId: '2', gameUid: 'g', accountId: 'y', startedAt: 300 },
      { instanceId: '3', gameUid: 'g', accountId: 'y', startedAt: 250 },
    ]);
    expect(store.accounts).toEqual([
      { id: 'x', lastUsedAt: 500, isInUse: true },
      { id: 'y', lastUsedAt: 250, isInUse: true },
      { id: 'z', lastUsedAt: undefined, isInUse: false },
    ]);
  });
});

describe('running instances', () => {
  const instance = (instanceId: string, gameUid: string) => ({ instanceId, gameUid, accountId: `acc-${instanceId}`, startedAt: 1 });

  it('gives a game back its installed status when its last instance is gone, and only then', () => {
    const store = useGamesStore();
    store.setGames([
      game('same', { status: 'running', installedVersion: '2.0', latestVersion: '2.0' }),
      game('older', { status: 'running', installedVersion: '1.0', latestVersion: '2.0' }),
      game('unknown', { status: 'running' }),
      game('other', { status: 'downloading' }),
    ]);
    store.setRunningInstances([instance('1', 'same'), instance('2', 'same'), instance('3', 'older'), instance('4', 'unknown'), instance('5', 'other')]);
    const statuses = () => store.games.map((g) => g.status);

    store.removeRunningInstance('1');
    expect(statuses()).toEqual(['running', 'running', 'running', 'downloading']);
    store.setRunningInstances([instance('3', 'older'), instance('4', 'unknown')]);
    expect(statuses()).toEqual(['installed', 'running', 'running', 'downloading']);
    store.removeRunningInstance('3');
    store.setRunningInstances([]);
    expect(statuses()).toEqual(['installed', 'update-available', 'update-available', 'downloading']);
  });

  it('leaves a game started after the last listing alone', () => {
    const store = useGamesStore();
    store.setGames([game('g', { status: 'running', installedVersion: '1', latestVersion: '1' })]);
    store.setRunningInstances([]);
    expect(store.games[0]!.status).toBe('running');
  });
});
