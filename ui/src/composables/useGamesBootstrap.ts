// Fills the games store and keeps it current for the page's life: the first list, the core's
// catalogue and download events, the next waiting download when a transfer ends, missing
// release information, and a refresh of the selected game's news and server status every
// minute. The root layout calls it once; it stops with that layout.
import { getCurrentInstance, onMounted, onUnmounted, watch } from 'vue';
import { errorText, invoke, listen, type EventName, type UnlistenFn } from '@/bridge';
import type { DownloadCompletePayload as DownloadComplete } from '@/bridge/events';
import { t } from '@/i18n';
import { useGamesStore } from '@/stores/games';
import { useNavigationStore } from '@/stores/navigation';
import type { DownloadProgress, Game } from '@/types/game';

export const SELECTED_REFRESH_MS = 60_000;

interface DownloadProgressPayload {
  gameUid?: string;
  progress?: DownloadProgress;
}

// Read as it arrives: a member may be missing.
type DownloadCompletePayload = Partial<DownloadComplete>;

export function loadErrorRecord(source: string, error: unknown) {
  const now = new Date();
  return {
    title: t('app.error.libraryUnavailable'),
    message: t('app.error.loadFailed'),
    details: `Source: ${source} Time: ${now.toISOString()} Details: ${errorText(error)}`,
    source,
    timestamp: now.getTime(),
  };
}

export function useGamesBootstrap() {
  const store = useGamesStore();
  const navigation = useNavigationStore();
  const stops: UnlistenFn[] = [];
  let refreshTimer: ReturnType<typeof setInterval> | undefined;
  let unmounted = false;

  function fetchMissingReleaseInfo(received: Game[]): void {
    for (const game of received) {
      if (!game.releaseInfo && game.assetsReady !== false) void store.fetchReleaseInfo(game.uid);
    }
  }

  // A game's news site is in the release information its assets bundle brings, which the core
  // may send after the list: the shown game's news are asked for again once it came.
  function selectionNow(): () => void {
    const selected = store.selectedGameUid;
    const before = selected === null ? undefined : store.gameByUid(selected);
    return () => {
      if (selected !== null && before && !before.releaseInfo && store.gameByUid(selected)?.releaseInfo) {
        void store.fetchGameNews(selected);
      }
    };
  }

  function receive(list: Game[] | null | undefined, initialises: boolean): void {
    const games = Array.isArray(list) ? list : [];
    const newsOnceReleaseInfoCame = selectionNow();
    store.clearGamesLoadError();
    store.setGames(games, { autoSelect: navigation.activeView === 'game' });
    if (initialises) store.setGamesInitialized(true);
    fetchMissingReleaseInfo(games);
    // The downloads the core kept from before (paused, failed, cut by a closed launcher) join the
    // games once there are games to show them on.
    if (games.length > 0) void store.restorePendingDownloads();
    newsOnceReleaseInfoCame();
  }

  // Records the core changed after its list (games whose assets bundle landed).
  function receiveChanged(list: Game[] | null | undefined): void {
    const changed = Array.isArray(list) ? list : [];
    const newsOnceReleaseInfoCame = selectionNow();
    store.setChangedGames(changed);
    fetchMissingReleaseInfo(changed);
    newsOnceReleaseInfoCame();
  }

  async function loadList(): Promise<void> {
    try {
      receive(await invoke('get_games'), true);
    } catch (error) {
      console.error('Failed to fetch games:', error);
      store.setGamesLoadError(loadErrorRecord('get_games', error));
    }
  }

  const startNextQueued = () => store.startNextQueuedDownload();

  const handlers: [EventName, (payload: unknown) => void][] = [
    [
      'games-loaded',
      (payload) => {
        const list = payload as Game[] | null;
        console.info('Games loaded event received:', Array.isArray(list) ? list.length : 0, 'games');
        receive(list, true);
      },
    ],
    [
      'games-updated',
      (payload) => {
        const list = payload as Game[] | null;
        console.info('Games updated event received:', Array.isArray(list) ? list.length : 0, 'games');
        receive(list, false);
      },
    ],
    ['games-changed', (payload) => receiveChanged(payload as Game[] | null)],
    [
      'download-progress',
      (payload) => {
        const { gameUid, progress } = (payload ?? {}) as DownloadProgressPayload;
        if (!gameUid || !progress) return;
        store.updateDownloadProgress(gameUid, progress);
        if (progress.progress >= 100) {
          store.flushDownloadProgress(gameUid);
          void startNextQueued();
        }
      },
    ],
    [
      'download-complete',
      (payload) => {
        const { gameUid, success, error, errorCode, httpStatus } = (payload ?? {}) as DownloadCompletePayload;
        // A failed download ends too: its game shows the error, and the queue goes on.
        if (gameUid && success === false) {
          store.markDownloadFailed(gameUid, error ? String(error) : t('notices.unknownError'), errorCode, httpStatus);
        }
        void startNextQueued();
      },
    ],
    [
      'games-error',
      (payload) => {
        const text = payload === undefined || payload === null ? t('notices.unknownError') : payload;
        store.setGamesLoadError(loadErrorRecord('games-error', text));
        store.setGamesInitialized(true);
      },
    ],
  ];

  // Listening comes first so that a list the core sends while the first load runs is not lost.
  // A subscription that the bridge refused is a failed load like any other: the error screen
  // shows, and its retry asks again for what is still missing.
  const listening = new Set<string>();
  async function listenForLists(): Promise<boolean> {
    try {
      for (const [event, handler] of handlers) {
        if (listening.has(event)) continue;
        const stop = await listen(event, (message) => handler(message.payload));
        if (unmounted) {
          void stop().catch(() => {});
          return false;
        }
        stops.push(stop);
        listening.add(event);
      }
      return true;
    } catch (error) {
      console.error('Failed to listen to the game list events:', error);
      store.setGamesLoadError(loadErrorRecord('listen', error));
      return false;
    }
  }

  // The pre-release answer is optional and its server may be slow: it is asked beside the list,
  // never before it, and the sidebar's switch appears when it answers.
  let preReleaseAsked = false;
  function askPreReleaseAccess(): void {
    if (preReleaseAsked) return;
    preReleaseAsked = true;
    void store.fetchPreReleaseAccess();
  }

  async function fetchGames(): Promise<void> {
    if (!(await listenForLists()) || unmounted) return;
    askPreReleaseAccess();
    await loadList();
  }

  function stopRefresh(): void {
    if (refreshTimer !== undefined) clearInterval(refreshTimer);
    refreshTimer = undefined;
  }

  watch(
    () => store.selectedGameUid,
    (uid) => {
      stopRefresh();
      if (uid === null) return;
      void store.fetchGameNews(uid);
      void store.fetchGameStatus(uid);
      refreshTimer = setInterval(() => {
        void store.fetchGameNews(uid, true);
        void store.fetchGameStatus(uid, true);
      }, SELECTED_REFRESH_MS);
    },
    { immediate: true },
  );

  if (getCurrentInstance()) {
    onMounted(() => void fetchGames());
    onUnmounted(() => {
      unmounted = true;
      stopRefresh();
      for (const stop of stops.splice(0)) void stop().catch(() => {});
    });
  }

  return { fetchGames };
}
