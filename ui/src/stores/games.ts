// The page's one copy of the game catalogue and of what the page knows about each game beyond it:
// the selection, news and server status with their cache facts, transfers and the page's own
// download queue, running instances, verification and repair progress. Nothing here talks to
// the user: failures go to the console and edits made ahead of their command are rolled back.
//
// Keyed maps are replaced whole on every change so that readers of a map see it change.
import { defineStore } from 'pinia';
import { computed, ref, shallowRef } from 'vue';
import { CODES, displayUrl, errorCode, errorText, invoke } from '@/bridge';
import type {
  Account,
  BatchLaunchProgress,
  BatchLaunchResult,
  DownloadProgress,
  Game,
  GameSettings,
  GameStatus,
  GamesLoadError,
  GraphicsSettings,
  NewsCacheMetadata,
  PersistedDownload,
  QueuedDownload,
  RepairProgress,
  RepairResult,
  RunningInstance,
  StatusCacheMetadata,
  VerifyProgress,
  VerifyResult,
} from '@/types/game';
import { isFailedDownload } from '@/utils/downloadsFormat';
import { keepRepeated, sameValue } from '@/utils/sameValue';
import { useSettingsStore } from './settings';

export const PROGRESS_THROTTLE_MS = 200;
// The core's answer to a start while the game's download runs (or is held by a pause).
export const STATUS_REFRESH_MS = 60_000;

const emptyProgress = (): DownloadProgress => ({ progress: 0, speed: 0, downloaded: 0, total: 0, eta: 0 });

// A download's figures without its error: a new error brings its own code, a retry starts clean.
function withoutError(info: DownloadProgress): DownloadProgress {
  const rest = { ...info };
  delete rest.lastError;
  delete rest.lastErrorCode;
  delete rest.lastErrorStatus;
  return rest;
}

// An error's code and the server's status as the figures hold them; left out when the core sent none.
function failureCode(code?: string | null, status?: number | null): Pick<DownloadProgress, 'lastErrorCode' | 'lastErrorStatus'> {
  return { ...(code ? { lastErrorCode: code } : {}), ...(typeof status === 'number' ? { lastErrorStatus: status } : {}) };
}

// Names compare as the UI's default language does, ignoring case and accents.
const nameCollator = new Intl.Collator('fr', { sensitivity: 'base' });

// Texts of a release-information failure that only mean the game's asset files are not there yet.
const ASSETS_NOT_THERE = ['os error 2', 'os error 3', 'no such file', 'cannot find the file', 'cannot find the path'];

function withKey<T>(map: Record<string, T>, key: string, value: T): Record<string, T> {
  return { ...map, [key]: value };
}

function withoutKey<T>(map: Record<string, T>, key: string): Record<string, T> {
  if (!(key in map)) return map;
  const copy = { ...map };
  delete copy[key];
  return copy;
}

function present<T>(value: T | null | undefined): value is T {
  return value !== undefined && value !== null;
}

export function queueModeOf(game: Game): QueuedDownload['mode'] {
  if (game.status === 'updating' || game.status === 'update-available') return 'update';
  if (game.installedVersion && game.latestVersion && game.installedVersion !== game.latestVersion) return 'update';
  return 'download';
}

export function compareGames(a: Game, b: Game): number {
  const classA = a.status === 'not-installed' ? 1 : 0;
  const classB = b.status === 'not-installed' ? 1 : 0;
  if (classA !== classB) return classA - classB;
  const order = (a.order ?? 0) - (b.order ?? 0);
  if (order !== 0) return order;
  const name = nameCollator.compare(a.name ?? '', b.name ?? '');
  if (name !== 0) return name;
  return a.uid.localeCompare(b.uid);
}

// What the catalogue reports for a game whose install folder holds a release.
const installedStatus = (game: Game): GameStatus =>
  game.installedVersion !== undefined && game.installedVersion === game.latestVersion ? 'installed' : 'update-available';

// A transfer the page knows of and the catalogue does not: one under way or paused, or one that
// failed and waits for a retry or a cancel.
export function hasPageTransfer(game: Game): boolean {
  return (
    game.status === 'downloading' ||
    game.status === 'updating' ||
    game.status === 'paused' ||
    isFailedDownload(game)
  );
}

// A received game over the page's copy of it. The catalogue's record says what is installed (its
// version, its time and, for a game without a transfer, its status), and it says it as soon as a
// download, an update or an uninstall has ended; the page keeps what the catalogue does not know
// (its transfers, fetched news, server status and release information, its own settings edits).
export function mergeGame(current: Game | undefined, received: Game): Game {
  if (!current) return { ...received };
  const keep = <K extends keyof Game>(key: K): Game[K] => (present(current[key]) ? current[key] : received[key]);
  // The catalogue reports no transfers: a game in one keeps its status whatever the list says (an
  // update under way is no "update-available"); the transfer's own end changes it.
  const keepsStatus =
    hasPageTransfer(current) || (received.status === 'not-installed' && current.status !== 'not-installed');
  return {
    ...received,
    status: keepsStatus ? current.status : received.status,
    downloadInfo: keep('downloadInfo'),
    news: current.news && current.news.length > 0 ? current.news : received.news,
    serverStatus: keep('serverStatus'),
    releaseInfo: keep('releaseInfo'),
    // Absent on both sides stays absent: a record merged again must equal itself.
    ...(received.settings || current.settings ? { settings: { ...received.settings, ...current.settings } } : {}),
  };
}

function withDisplayUrls(game: Game): Game {
  const out = { ...game };
  for (const key of ['icon', 'background', 'logo'] as const) {
    if (typeof out[key] === 'string') out[key] = displayUrl(out[key]);
  }
  return out;
}

export const useGamesStore = defineStore('games', () => {
  const settingsStore = useSettingsStore();

  // The list and its records are replaced, never changed in place (see above), so the list is
  // watched as a whole: a thousand games read through no per-field proxies when filtered, sorted
  // or drawn.
  const games = shallowRef<Game[]>([]);
  const selectedGameUid = ref<string | null>(null);
  const accounts = ref<Account[]>([]);
  const freeDiskSpace = ref(0);
  const gamesLoadError = ref<GamesLoadError | null>(null);
  const gamesInitialized = ref(false);
  const newsLoading = ref<Record<string, boolean>>({});
  const statusLoading = ref<Record<string, boolean>>({});
  const preReleaseAllowed = ref(false);
  const newsCacheMetadata = ref<Record<string, NewsCacheMetadata | null>>({});
  const serverStatusCacheMetadata = ref<Record<string, StatusCacheMetadata | null>>({});
  const verifyingGames = ref<Record<string, VerifyProgress>>({});
  const lastVerifyResult = ref<Record<string, VerifyResult>>({});
  const repairingGames = ref<Record<string, RepairProgress>>({});
  const lastRepairResult = ref<Record<string, RepairResult>>({});
  const runningInstances = ref<RunningInstance[]>([]);
  const batchLaunchProgress = ref<Record<string, BatchLaunchProgress>>({});
  const lastBatchLaunchResult = ref<Record<string, BatchLaunchResult>>({});
  const downloadQueue = ref<QueuedDownload[]>([]);

  const statusTimers = new Map<string, ReturnType<typeof setInterval>>();
  let queueHydrated = false;

  // ---- getters

  const selectedGame = computed(() => games.value.find((g) => g.uid === selectedGameUid.value));
  const preReleaseViewEnabled = computed(() => settingsStore.settings.preReleaseViewEnabled ?? true);
  const preReleaseEnabled = computed(() => preReleaseAllowed.value && preReleaseViewEnabled.value);
  const visibleGames = computed(() =>
    preReleaseEnabled.value ? games.value : games.value.filter((g) => g.preRelease !== true),
  );
  const sortedGames = computed(() => [...visibleGames.value].sort(compareGames));
  const installedGames = computed(() =>
    visibleGames.value.filter((g) => g.status !== 'not-installed' && g.status !== 'error'),
  );
  const hasActiveTransfers = computed(() =>
    games.value.some((g) => g.status === 'downloading' || g.status === 'updating'),
  );

  function gameByUid(uid: string): Game | undefined {
    return games.value.find((g) => g.uid === uid);
  }

  // ---- list and selection

  function replaceGame(uid: string, make: (game: Game) => Game): void {
    const index = games.value.findIndex((g) => g.uid === uid);
    if (index < 0) return;
    const next = [...games.value];
    next[index] = make(next[index]!);
    games.value = next;
  }

  function setGames(received: Game[], options: { autoSelect?: boolean } = {}): void {
    const previous = games.value;
    const current = new Map(previous.map((g) => [g.uid, g]));
    // A record the new list repeats stays the same object, and a list that repeats the whole
    // previous one is not replaced: a refresh then renders only the games that changed.
    const next = keepRepeated(
      current,
      received.map((g) => withDisplayUrls(mergeGame(current.get(g.uid), g))),
      (g) => g.uid,
    );
    if (next.length !== previous.length || next.some((g, i) => g !== previous[i])) games.value = next;
    hydrateQueue(games.value.filter((g) => g.status === 'paused'));
    pruneQueue();
    if (options.autoSelect !== false && selectedGameUid.value === null && received.length > 0) {
      selectedGameUid.value = received[0]!.uid;
    }
  }

  // Records the core changed since its last list (such as games whose pictures came): each takes
  // the place of the page's record of its uid as in a received list, the others stay as they are,
  // and a record of a game the page does not list is left out.
  function setChangedGames(changed: Game[]): void {
    const received = new Map(changed.map((g) => [g.uid, g]));
    let replaced = false;
    const next = games.value.map((current) => {
      const record = received.get(current.uid);
      if (!record) return current;
      const merged = withDisplayUrls(mergeGame(current, record));
      if (sameValue(merged, current)) return current;
      replaced = true;
      return merged;
    });
    if (replaced) games.value = next;
  }

  function addGame(game: Game): void {
    if (gameByUid(game.uid)) replaceGame(game.uid, () => game);
    else games.value = [...games.value, game];
  }

  function updateGame(uid: string, patch: Partial<Game>): void {
    replaceGame(uid, (game) => ({ ...game, ...patch }));
  }

  function removeGame(uid: string): void {
    if (!gameByUid(uid)) return;
    games.value = games.value.filter((g) => g.uid !== uid);
    removeQueuedDownload(uid);
    if (selectedGameUid.value === uid) selectedGameUid.value = games.value[0]?.uid ?? null;
  }

  function selectGame(uid: string): void {
    if (!gameByUid(uid)) return;
    const previous = selectedGameUid.value;
    if (previous !== null && previous !== uid) stopStatusRefresh(previous);
    selectedGameUid.value = uid;
    void acknowledgeNewGame(uid);
    void fetchGameNews(uid);
    void fetchGameStatus(uid);
    startStatusRefresh(uid);
  }

  async function acknowledgeNewGame(uid: string): Promise<void> {
    const game = gameByUid(uid);
    if (!game || game.isNew !== true) return;
    updateGame(uid, { isNew: false });
    try {
      await invoke('acknowledge_new_game', { gameUid: uid });
    } catch (error) {
      console.error('Failed to acknowledge new game:', error);
    }
  }

  // ---- download progress, throttled per game so that one transfer's progress never hides
  // another's

  interface Throttle {
    lastRun: number;
    waiting?: DownloadProgress;
    timer?: ReturnType<typeof setTimeout>;
  }
  const throttles = new Map<string, Throttle>();

  // Games whose cancel the core has not answered yet: their figures are of a transfer the player
  // ended, and the page resets the game once the core took the cancel (it sends no figures after).
  const cancelling = new Set<string>();

  function updateDownloadProgressImmediate(uid: string, progress: DownloadProgress): void {
    const game = gameByUid(uid);
    if (!game || cancelling.has(uid)) return;
    // The end of a failed download was told already; figures sent before it change nothing.
    if (isFailedDownload(game)) return;
    if (progress.progress >= 100) {
      replaceGame(uid, (g) => {
        const next: Game = { ...g, status: 'installed' };
        delete next.downloadInfo;
        return next;
      });
      return;
    }
    updateGame(uid, { downloadInfo: progress, status: game.status === 'paused' ? 'paused' : 'downloading' });
  }

  function runThrottled(uid: string, throttle: Throttle): void {
    const waiting = throttle.waiting;
    throttle.waiting = undefined;
    throttle.timer = undefined;
    throttle.lastRun = Date.now();
    if (waiting) updateDownloadProgressImmediate(uid, waiting);
  }

  function updateDownloadProgress(uid: string, progress: DownloadProgress): void {
    if (cancelling.has(uid)) return;
    let throttle = throttles.get(uid);
    if (!throttle) throttles.set(uid, (throttle = { lastRun: 0 }));
    throttle.waiting = progress;
    if (throttle.timer !== undefined) return;
    const wait = throttle.lastRun + PROGRESS_THROTTLE_MS - Date.now();
    if (wait <= 0) runThrottled(uid, throttle);
    else throttle.timer = setTimeout(() => runThrottled(uid, throttle), wait);
  }

  // Applies the waiting progress of one game, or of every game, at once.
  function flushDownloadProgress(uid?: string): void {
    for (const [key, throttle] of throttles) {
      if (uid !== undefined && key !== uid) continue;
      if (throttle.timer !== undefined) clearTimeout(throttle.timer);
      if (throttle.waiting) runThrottled(key, throttle);
      else throttle.timer = undefined;
    }
  }

  // Figures of a transfer that ended, still waiting in the throttle: they would bring it back.
  function dropWaitingProgress(uid: string): void {
    const throttle = throttles.get(uid);
    if (!throttle) return;
    if (throttle.timer !== undefined) clearTimeout(throttle.timer);
    throttle.timer = undefined;
    throttle.waiting = undefined;
  }

  // A download the core gave up on (download-complete with `success` false): the game shows the
  // error where its progress stopped, and offers a retry and a cancel. Figures still waiting in
  // the throttle are dropped: they came before the end.
  function markDownloadFailed(uid: string, error: string, code?: string, status?: number): void {
    dropWaitingProgress(uid);
    replaceGame(uid, (g) => ({
      ...g,
      status: 'error',
      downloadInfo: { ...withoutError(g.downloadInfo ?? emptyProgress()), speed: 0, eta: 0, lastError: error, retryCount: 0, ...failureCode(code, status) },
    }));
  }

  // A failed download tried again: the core's queue entry (where it stopped, what was placed) is
  // started again; without one, the game's folder is downloaded anew.
  async function retryDownload(uid: string): Promise<void> {
    const game = gameByUid(uid);
    if (!game) return;
    const failed = game.downloadInfo;
    const mode = queueModeOf(game);
    replaceGame(uid, (g) => {
      const info = withoutError(g.downloadInfo ?? emptyProgress());
      delete info.retryCount;
      return { ...g, status: transferStatus(mode), downloadInfo: info };
    });
    try {
      await resumeKnownDownload(uid, (game.settings?.installPath ?? '').trim());
    } catch (error) {
      console.error('Failed to retry download:', error);
      replaceGame(uid, (g) => ({
        ...g,
        status: 'error',
        downloadInfo: {
          ...withoutError(failed ?? emptyProgress()),
          lastError: errorText(error),
          retryCount: 0,
          ...failureCode(errorCode(error)),
        },
      }));
    }
  }

  // Goes on with a download the core knows: a worker held by a pause first, else the entry of its
  // queue (a failed download, or one of an earlier run); with neither, the download starts anew
  // when `installPath` is given.
  async function resumeKnownDownload(uid: string, installPath: string): Promise<void> {
    try {
      await invoke('resume_download', { gameUid: uid });
      return;
    } catch {
      // No worker: the queue's entry, if any.
    }
    try {
      await invoke('resume_persisted_download', { gameUid: uid });
      return;
    } catch (error) {
      if (!installPath) throw error;
    }
    await invoke('download_game', { gameUid: uid, installPath });
  }

  // Starts a download; one the core still holds (paused before its first figures) goes on instead.
  async function startOrResume(uid: string, installPath: string): Promise<void> {
    try {
      await invoke('download_game', { gameUid: uid, installPath });
    } catch (error) {
      if (errorCode(error) !== CODES.DOWNLOAD_IN_PROGRESS) throw error;
      await invoke('resume_download', { gameUid: uid });
    }
  }

  // The downloads the core keeps in its queue file, at the page's start: a download paused, or
  // cut by a closed launcher, shows as paused and waits in the page's queue (in the saved order),
  // one that failed shows its error; both offer to go on and to cancel. A running one shows as a
  // transfer until its figures come.
  const pendingRestored = ref(false);
  async function restorePendingDownloads(): Promise<void> {
    if (pendingRestored.value) return;
    pendingRestored.value = true;
    let entries: PersistedDownload[];
    try {
      const answer = await invoke('get_pending_downloads');
      entries = Array.isArray(answer) ? (answer as PersistedDownload[]) : [];
    } catch (error) {
      console.error('Failed to load pending downloads:', error);
      return;
    }
    const paused: Game[] = [];
    for (const entry of entries) {
      const game = gameByUid(entry.gameUid);
      if (!game || hasPageTransfer(game)) continue;
      const total = Number(entry.totalBytes) || 0;
      const downloaded = Math.min(Number(entry.downloadedBytes) || 0, total || Number.MAX_SAFE_INTEGER);
      const info: DownloadProgress = {
        progress: total > 0 ? (downloaded / total) * 100 : 0,
        speed: 0,
        downloaded,
        total,
        eta: 0,
      };
      const update = Boolean(game.installedVersion) && game.installedVersion !== entry.version;
      const settings = { ...game.settings, installPath: game.settings?.installPath || entry.installPath };
      if (typeof entry.lastError === 'string') {
        const failure = { lastError: entry.lastError, ...failureCode(entry.lastErrorCode, entry.lastErrorStatus) };
        updateGame(game.uid, { status: 'error', downloadInfo: { ...info, ...failure }, settings });
        continue;
      }
      // Not paused: running in this core (the page was loaded again), or cut off with an earlier
      // run. Resuming a running download changes nothing, and one without a worker is not found.
      let running = false;
      if (!entry.isPaused) {
        try {
          await invoke('resume_download', { gameUid: entry.gameUid });
          running = true;
        } catch {
          running = false;
        }
      }
      if (running) {
        updateGame(game.uid, { status: update ? 'updating' : 'downloading', downloadInfo: info, settings });
      } else {
        updateGame(game.uid, { status: 'paused', downloadInfo: info, settings });
        paused.push(gameByUid(game.uid)!);
      }
    }
    if (paused.length === 0) return;
    const saved = settingsStore.settings.uiPreferences?.downloads?.queueOrder ?? [];
    const rank = (uid: string) => (saved.includes(uid) ? saved.indexOf(uid) : saved.length);
    ensureQueuedDownloads([...paused].sort((a, b) => rank(a.uid) - rank(b.uid)));
  }

  // ---- the page's download queue

  function setQueue(next: QueuedDownload[]): void {
    downloadQueue.value = next;
    const ui = settingsStore.settings.uiPreferences;
    const saved = ui?.downloads?.queueOrder ?? [];
    const uids = next.map((e) => e.uid);
    if (saved.length === uids.length && saved.every((uid, i) => uid === uids[i])) return;
    settingsStore
      .updateSettings({ uiPreferences: { ...ui, downloads: { ...ui.downloads, queueOrder: uids } } })
      .catch((error) => console.error('Failed to save download queue order:', error));
  }

  function hydrateQueue(paused: Game[]): void {
    if (queueHydrated || downloadQueue.value.length > 0) return;
    queueHydrated = true;
    const saved = settingsStore.settings.uiPreferences?.downloads?.queueOrder ?? [];
    if (saved.length === 0) return;
    const byUid = new Map(paused.map((g) => [g.uid, g]));
    const entries: QueuedDownload[] = [];
    for (const uid of saved) {
      const game = byUid.get(uid);
      if (game && !entries.some((e) => e.uid === uid)) entries.push({ uid, mode: queueModeOf(game) });
    }
    if (entries.length > 0) setQueue(entries);
  }

  function pruneQueue(): void {
    const kept = downloadQueue.value.filter((e) => gameByUid(e.uid)?.status === 'paused');
    if (kept.length !== downloadQueue.value.length) setQueue(kept);
  }

  function ensureQueuedDownloads(list: Game[]): void {
    const added: QueuedDownload[] = [];
    for (const game of list) {
      if (game.status !== 'paused') continue;
      if (downloadQueue.value.some((e) => e.uid === game.uid) || added.some((e) => e.uid === game.uid)) continue;
      added.push({ uid: game.uid, mode: queueModeOf(game) });
    }
    if (added.length > 0) setQueue([...downloadQueue.value, ...added]);
  }

  function enqueueQueuedDownload(uid: string, mode: QueuedDownload['mode']): void {
    if (downloadQueue.value.some((e) => e.uid === uid)) return;
    setQueue([...downloadQueue.value, { uid, mode }]);
  }

  function removeQueuedDownload(uid: string): void {
    if (!downloadQueue.value.some((e) => e.uid === uid)) return;
    setQueue(downloadQueue.value.filter((e) => e.uid !== uid));
  }

  function promoteQueuedDownload(uid: string): void {
    const index = downloadQueue.value.findIndex((e) => e.uid === uid);
    if (index <= 0) return;
    const next = [...downloadQueue.value];
    const [entry] = next.splice(index, 1);
    setQueue([entry!, ...next]);
  }

  function reorderQueuedDownload(fromUid: string, toUid: string): void {
    if (fromUid === toUid) return;
    const from = downloadQueue.value.findIndex((e) => e.uid === fromUid);
    const to = downloadQueue.value.findIndex((e) => e.uid === toUid);
    if (from < 0 || to < 0) return;
    const next = [...downloadQueue.value];
    const [entry] = next.splice(from, 1);
    next.splice(to, 0, entry!);
    setQueue(next);
  }

  function takeNextQueuedDownload(): QueuedDownload | null {
    pruneQueue();
    const [first, ...rest] = downloadQueue.value;
    if (!first) return null;
    setQueue(rest);
    return first;
  }

  function transferStatus(mode: QueuedDownload['mode']): GameStatus {
    return mode === 'update' ? 'updating' : 'downloading';
  }

  async function startQueuedDownload(entry: QueuedDownload): Promise<void> {
    const game = gameByUid(entry.uid);
    if (!game) {
      removeQueuedDownload(entry.uid);
      return;
    }
    const installPath = (game.settings?.installPath ?? '').trim();
    if (!installPath) return;
    const info = game.downloadInfo;
    try {
      if (info && (info.downloaded > 0 || info.total > 0)) {
        // Paused here, or left by a closed launcher: the core goes on where it stopped.
        await resumeKnownDownload(entry.uid, installPath);
        removeQueuedDownload(entry.uid);
        updateGame(entry.uid, { status: transferStatus(entry.mode) });
      } else {
        await startOrResume(entry.uid, installPath);
        removeQueuedDownload(entry.uid);
        updateGame(entry.uid, { status: transferStatus(entry.mode), downloadInfo: emptyProgress() });
      }
    } catch (error) {
      replaceGame(entry.uid, (g) => {
        const next: Game = { ...g, status: entry.mode === 'update' ? 'update-available' : 'not-installed' };
        delete next.downloadInfo;
        return next;
      });
      console.error('Failed to start queued download:', error);
    }
  }

  async function startQueuedDownloadByUid(uid: string): Promise<void> {
    const entry = downloadQueue.value.find((e) => e.uid === uid);
    if (entry) return startQueuedDownload(entry);
    const game = gameByUid(uid);
    if (!game) return;
    try {
      await resumeKnownDownload(uid, '');
      updateGame(uid, { status: transferStatus(queueModeOf(game)) });
    } catch (error) {
      console.error('Failed to resume download:', error);
    }
  }

  // The next download waiting in the page's queue starts once no transfer runs: after one ended,
  // failed or was cancelled. A game taken from the queue counts as started from the moment it is
  // taken until its start has answered, so two ends back to back start one game, not two.
  let startingQueued = false;
  async function startNextQueuedDownload(): Promise<void> {
    if (startingQueued || hasActiveTransfers.value) return;
    const entry = takeNextQueuedDownload();
    if (!entry) return;
    startingQueued = true;
    try {
      await startQueuedDownload(entry);
    } finally {
      startingQueued = false;
    }
  }

  async function pauseDownload(uid: string): Promise<void> {
    if (!gameByUid(uid)) return;
    try {
      await invoke('pause_download', { gameUid: uid });
      updateGame(uid, { status: 'paused' });
    } catch (error) {
      console.error('Failed to pause download:', error);
    }
  }

  // Always tells the core: a paused transfer waiting in the page's queue is still held (and
  // recorded in its download queue) on the native side until it is cancelled there.
  // The game then shows what the core has of it at once, and the next waiting download starts:
  // no figure of the cancelled transfer (one waiting in the throttle, or sent before the core took
  // the cancel) is applied after it.
  async function cancelDownload(uid: string): Promise<void> {
    const game = gameByUid(uid);
    if (!game) return;
    const entry = downloadQueue.value.find((e) => e.uid === uid);
    cancelling.add(uid);
    dropWaitingProgress(uid);
    try {
      await invoke('cancel_download', { gameUid: uid });
    } catch (error) {
      console.error('Failed to cancel download:', error);
    } finally {
      cancelling.delete(uid);
    }
    removeQueuedDownload(uid);
    const mode = entry?.mode ?? queueModeOf(gameByUid(uid) ?? game);
    replaceGame(uid, (g) => {
      const next: Game = { ...g, status: mode === 'update' ? 'update-available' : 'not-installed' };
      delete next.downloadInfo;
      return next;
    });
    void startNextQueuedDownload();
  }

  // ---- release information, news and server status

  async function fetchReleaseInfo(uid: string): Promise<void> {
    if (!gameByUid(uid)) return;
    try {
      const info = await invoke('get_release_info', { gameUid: uid });
      const color = info?.style?.primaryColor;
      const colour = typeof color === 'string' && color !== '' ? { accentColor: color } : {};
      updateGame(uid, { releaseInfo: info, ...colour });
    } catch (error) {
      const text = String(error instanceof Error ? error.message : error).toLowerCase();
      if (ASSETS_NOT_THERE.some((part) => text.includes(part))) return;
      console.error('Failed to fetch release info:', error);
    }
  }

  async function fetchGameNews(uid: string, force = false): Promise<void> {
    const game = gameByUid(uid);
    if (!game || newsLoading.value[uid]) return;
    if (!force && game.news && game.news.length > 0) return;
    newsLoading.value = withKey(newsLoading.value, uid, true);
    try {
      const args = { gameUid: uid, forceRefresh: force };
      const result = await invoke('get_game_news_with_cache', args);
      updateGame(uid, { news: result.items });
      newsCacheMetadata.value = withKey(newsCacheMetadata.value, uid, result.cache ?? null);
    } catch (error) {
      console.error('Failed to fetch game news:', error);
    } finally {
      newsLoading.value = withKey(newsLoading.value, uid, false);
    }
  }

  async function fetchGameStatus(uid: string, force = false): Promise<void> {
    const game = gameByUid(uid);
    if (!game || statusLoading.value[uid]) return;
    const cache = serverStatusCacheMetadata.value[uid];
    if (!force && present(game.serverStatus) && cache && !cache.isStale) return;
    statusLoading.value = withKey(statusLoading.value, uid, true);
    try {
      const args = { gameUid: uid, forceRefresh: force };
      const result = await invoke('get_game_status_with_cache', args);
      updateGame(uid, { serverStatus: result.status });
      serverStatusCacheMetadata.value = withKey(serverStatusCacheMetadata.value, uid, result.cache ?? null);
    } catch (error) {
      console.error('Failed to fetch game status:', error);
    } finally {
      statusLoading.value = withKey(statusLoading.value, uid, false);
    }
  }

  async function fetchPreReleaseAccess(): Promise<void> {
    try {
      preReleaseAllowed.value = Boolean(await invoke('get_pre_release_access'));
    } catch (error) {
      console.error('Failed to fetch pre-release access:', error);
    }
  }

  const getNewsCacheMetadata = (uid: string) => newsCacheMetadata.value[uid] ?? null;
  const isNewsCacheStale = (uid: string) => newsCacheMetadata.value[uid]?.isStale ?? false;
  const getServerStatusCacheMetadata = (uid: string) => serverStatusCacheMetadata.value[uid] ?? null;
  const isServerStatusStale = (uid: string) => serverStatusCacheMetadata.value[uid]?.isStale ?? false;

  function stopStatusRefresh(uid: string): void {
    const timer = statusTimers.get(uid);
    if (timer !== undefined) clearInterval(timer);
    statusTimers.delete(uid);
  }

  function startStatusRefresh(uid: string): void {
    stopStatusRefresh(uid);
    statusTimers.set(
      uid,
      setInterval(() => {
        if (selectedGameUid.value === uid) void fetchGameStatus(uid, true);
        else stopStatusRefresh(uid);
      }, STATUS_REFRESH_MS),
    );
  }

  function stopAllStatusRefresh(): void {
    for (const uid of [...statusTimers.keys()]) stopStatusRefresh(uid);
  }

  // ---- per-game settings: applied at once, restored when the command fails

  async function editSetting(
    uid: string,
    key: keyof GameSettings,
    value: unknown,
    send: () => Promise<unknown>,
    failure: string,
  ): Promise<void> {
    const game = gameByUid(uid);
    if (!game) return;
    const before = game.settings;
    const next: GameSettings = { ...(before ?? {}) };
    if (value === undefined) delete next[key];
    else next[key] = value;
    updateGame(uid, { settings: next });
    try {
      await send();
    } catch (error) {
      updateGame(uid, { settings: before });
      console.error(failure, error);
    }
  }

  async function updateGameLanguage(uid: string, language: string): Promise<void> {
    const game = gameByUid(uid);
    const value = String(language ?? '').trim();
    if (!game || value === '' || value === game.settings?.language) return;
    await editSetting(
      uid,
      'language',
      value,
      () => invoke('update_game_language', { gameUid: uid, language: value }),
      'Failed to update game language:',
    );
  }

  async function updateGameSelectedServer(uid: string, server: string): Promise<void> {
    const game = gameByUid(uid);
    const value = String(server ?? '').trim();
    if (!game || value === '' || value === (game.settings?.selectedServer ?? 'main')) return;
    await editSetting(
      uid,
      'selectedServer',
      value,
      () => invoke('update_game_selected_server', { gameUid: uid, server: value }),
      'Failed to update selected server:',
    );
  }

  async function updateGameAutoConnectType(uid: string, raw: unknown): Promise<void> {
    const number =
      typeof raw === 'number' ? raw : typeof raw === 'string' && raw.trim() !== '' ? Number(raw) : Number.NaN;
    if (!Number.isFinite(number)) return;
    const value = Math.min(2, Math.max(0, Math.round(number)));
    const game = gameByUid(uid);
    if (!game || value === (game.settings?.autoConnectType ?? 1)) return;
    await editSetting(
      uid,
      'autoConnectType',
      value,
      () => invoke('update_game_auto_connect_type', { gameUid: uid, autoConnectType: value }),
      'Failed to update auto connect type:',
    );
  }

  async function updateGameAutoUpdate(uid: string, raw: unknown): Promise<void> {
    const value = Boolean(raw);
    const game = gameByUid(uid);
    if (!game || value === (game.settings?.autoUpdate ?? true)) return;
    await editSetting(
      uid,
      'autoUpdate',
      value,
      () => invoke('update_game_auto_update', { gameUid: uid, autoUpdate: value }),
      'Failed to update auto update preference:',
    );
  }

  async function updateGameAccentColor(uid: string, color: string | null | undefined): Promise<void> {
    const text = typeof color === 'string' ? color.trim() : '';
    const value = text === '' ? null : text;
    const game = gameByUid(uid);
    if (!game || value === (game.settings?.accentColorOverride ?? null)) return;
    await editSetting(
      uid,
      'accentColorOverride',
      value ?? undefined,
      () => invoke('update_game_accent_color', { gameUid: uid, accentColor: value }),
      'Failed to update game accent color:',
    );
  }

  async function updateGameGraphicsSettings(uid: string, graphics: GraphicsSettings): Promise<void> {
    if (!gameByUid(uid)) return;
    await editSetting(
      uid,
      'graphics',
      graphics,
      () => invoke('update_game_graphics_settings', { gameUid: uid, graphics }),
      'Failed to update game graphics settings:',
    );
  }

  // ---- plain setters and lookups

  const setAccounts = (list: Account[]) => void (accounts.value = list);
  // One game's accounts as the core now stores them, in place of the store's copy of that game's.
  const setAccountsOfGame = (gameUid: string, list: Account[]) =>
    void (accounts.value = [...accounts.value.filter((a) => a.gameUid !== gameUid), ...list.filter((a) => a.gameUid === gameUid)]);
  // Records received elsewhere (the accounts panel's) replace those of the same id, and new ones
  // are added; none is taken away.
  function mergeAccounts(list: Account[]): void {
    if (list.length === 0) return;
    const received = new Map(list.map((a) => [a.id, a]));
    const kept = accounts.value.map((a) => received.get(a.id) ?? a);
    const known = new Set(kept.map((a) => a.id));
    accounts.value = [...kept, ...list.filter((a) => !known.has(a.id))];
  }
  // The stored accounts of a game (no request to the backend), which name the game's running
  // instances: the page learns them here as well as at a launch, since games go on running across
  // a restart of the launcher, when the page knows no account yet.
  async function loadAccountsOfGame(gameUid: string): Promise<void> {
    try {
      setAccountsOfGame(gameUid, (await invoke('get_accounts_for_game', { gameUid })) as unknown as Account[]);
    } catch (error) {
      console.warn('Failed to get the accounts of a running game:', error);
    }
  }
  function addAccount(account: Account): void {
    const index = accounts.value.findIndex((a) => a.id === account.id);
    accounts.value = index < 0 ? [...accounts.value, account] : accounts.value.map((a, i) => (i === index ? account : a));
  }
  const removeAccount = (id: string) => void (accounts.value = accounts.value.filter((a) => a.id !== id));
  const getAccountsForGame = (gameUid: string) => accounts.value.filter((a) => a.gameUid === gameUid);

  function syncAccountsInUse(instances: RunningInstance[]): void {
    accounts.value = accounts.value.map((account) => {
      let latest: RunningInstance | undefined;
      for (const instance of instances) if (instance.accountId === account.id) latest = instance;
      const lastUsedAt =
        latest && latest.startedAt > (account.lastUsedAt ?? 0) ? latest.startedAt : account.lastUsedAt;
      return { ...account, isInUse: latest !== undefined, lastUsedAt };
    });
  }

  const setFreeDiskSpace = (n: number) => void (freeDiskSpace.value = n);
  const setGamesLoadError = (record: GamesLoadError) => void (gamesLoadError.value = record);
  const clearGamesLoadError = () => void (gamesLoadError.value = null);
  const setGamesInitialized = (value: boolean) => void (gamesInitialized.value = value);
  const setPreReleaseAllowed = (value: boolean) => void (preReleaseAllowed.value = value);

  // The page marks a game "running" when it starts it; once the game's last instance is gone it
  // shows again what its install folder says (the catalogue's rule), not "running" until the next
  // catalogue refresh.
  function setRunningInstances(list: RunningInstance[]): void {
    const still = new Set(list.map((i) => i.gameUid));
    const stopped = new Set(runningInstances.value.map((i) => i.gameUid).filter((uid) => !still.has(uid)));
    runningInstances.value = list;
    if (![...stopped].some((uid) => gameByUid(uid)?.status === 'running')) return;
    games.value = games.value.map((g) =>
      stopped.has(g.uid) && g.status === 'running' ? { ...g, status: installedStatus(g) } : g,
    );
  }
  function upsertRunningInstance(instance: RunningInstance): void {
    const index = runningInstances.value.findIndex((i) => i.instanceId === instance.instanceId);
    runningInstances.value =
      index < 0 ? [...runningInstances.value, instance] : runningInstances.value.map((i, n) => (n === index ? instance : i));
  }
  const removeRunningInstance = (instanceId: string) =>
    setRunningInstances(runningInstances.value.filter((i) => i.instanceId !== instanceId));
  const getRunningInstancesForGame = (gameUid: string) => runningInstances.value.filter((i) => i.gameUid === gameUid);

  const updateBatchLaunchProgress = (gameUid: string, record: BatchLaunchProgress) =>
    void (batchLaunchProgress.value = withKey(batchLaunchProgress.value, gameUid, record));
  const clearBatchLaunchProgress = (gameUid: string) =>
    void (batchLaunchProgress.value = withoutKey(batchLaunchProgress.value, gameUid));
  function setBatchLaunchResult(gameUid: string, result: BatchLaunchResult): void {
    lastBatchLaunchResult.value = withKey(lastBatchLaunchResult.value, gameUid, result);
    clearBatchLaunchProgress(gameUid);
  }
  const getBatchLaunchProgress = (gameUid: string) => batchLaunchProgress.value[gameUid];
  const getBatchLaunchResult = (gameUid: string) => lastBatchLaunchResult.value[gameUid];

  const updateVerifyProgress = (uid: string, progress: VerifyProgress) =>
    void (verifyingGames.value = withKey(verifyingGames.value, uid, progress));
  const clearVerifyProgress = (uid: string) => void (verifyingGames.value = withoutKey(verifyingGames.value, uid));
  function setVerifyResult(uid: string, result: VerifyResult): void {
    lastVerifyResult.value = withKey(lastVerifyResult.value, uid, result);
    clearVerifyProgress(uid);
  }
  const isVerifying = (uid: string) => uid in verifyingGames.value;
  const getVerifyProgress = (uid: string) => verifyingGames.value[uid];
  const getLastVerifyResult = (uid: string) => lastVerifyResult.value[uid];

  const updateRepairProgress = (uid: string, progress: RepairProgress) =>
    void (repairingGames.value = withKey(repairingGames.value, uid, progress));
  const clearRepairProgress = (uid: string) => void (repairingGames.value = withoutKey(repairingGames.value, uid));
  function setRepairResult(uid: string, result: RepairResult): void {
    lastRepairResult.value = withKey(lastRepairResult.value, uid, result);
    clearRepairProgress(uid);
  }
  const isRepairing = (uid: string) => uid in repairingGames.value;
  const getRepairProgress = (uid: string) => repairingGames.value[uid];
  const getLastRepairResult = (uid: string) => lastRepairResult.value[uid];

  return {
    games,
    selectedGameUid,
    accounts,
    freeDiskSpace,
    gamesLoadError,
    gamesInitialized,
    newsLoading,
    statusLoading,
    preReleaseAllowed,
    newsCacheMetadata,
    serverStatusCacheMetadata,
    verifyingGames,
    lastVerifyResult,
    repairingGames,
    lastRepairResult,
    runningInstances,
    batchLaunchProgress,
    lastBatchLaunchResult,
    downloadQueue,
    selectedGame,
    preReleaseViewEnabled,
    preReleaseEnabled,
    visibleGames,
    sortedGames,
    installedGames,
    hasActiveTransfers,
    gameByUid,
    setGames,
    setChangedGames,
    addGame,
    updateGame,
    removeGame,
    selectGame,
    acknowledgeNewGame,
    updateDownloadProgress,
    updateDownloadProgressImmediate,
    flushDownloadProgress,
    ensureQueuedDownloads,
    enqueueQueuedDownload,
    removeQueuedDownload,
    promoteQueuedDownload,
    reorderQueuedDownload,
    takeNextQueuedDownload,
    startQueuedDownload,
    startQueuedDownloadByUid,
    startNextQueuedDownload,
    markDownloadFailed,
    retryDownload,
    restorePendingDownloads,
    pauseDownload,
    cancelDownload,
    fetchReleaseInfo,
    fetchGameNews,
    fetchGameStatus,
    fetchPreReleaseAccess,
    getNewsCacheMetadata,
    isNewsCacheStale,
    getServerStatusCacheMetadata,
    isServerStatusStale,
    startStatusRefresh,
    stopStatusRefresh,
    stopAllStatusRefresh,
    updateGameLanguage,
    updateGameSelectedServer,
    updateGameAutoConnectType,
    updateGameAutoUpdate,
    updateGameAccentColor,
    updateGameGraphicsSettings,
    setAccounts,
    setAccountsOfGame,
    mergeAccounts,
    loadAccountsOfGame,
    addAccount,
    removeAccount,
    getAccountsForGame,
    syncAccountsInUse,
    setFreeDiskSpace,
    setGamesLoadError,
    clearGamesLoadError,
    setGamesInitialized,
    setPreReleaseAllowed,
    setRunningInstances,
    upsertRunningInstance,
    removeRunningInstance,
    getRunningInstancesForGame,
    updateBatchLaunchProgress,
    clearBatchLaunchProgress,
    setBatchLaunchResult,
    getBatchLaunchProgress,
    getBatchLaunchResult,
    updateVerifyProgress,
    clearVerifyProgress,
    setVerifyResult,
    isVerifying,
    getVerifyProgress,
    getLastVerifyResult,
    updateRepairProgress,
    clearRepairProgress,
    setRepairResult,
    isRepairing,
    getRepairProgress,
    getLastRepairResult,
  };
});
