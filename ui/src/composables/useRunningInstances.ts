// Keeps the games store's list of running instances current, launches one game for several
// accounts as one staggered batch, stops instances, and tells the user when an instance connects
// or fails to connect in time. Each caller gets its own copy with its own listeners and polling.
import { getCurrentInstance, onMounted, onUnmounted, ref } from 'vue';
import { errorText, invoke, listen, type BatchLaunchProgressPayload } from '@/bridge';
import { t } from '@/i18n';
import { useGamesStore } from '@/stores/games';
import { useSettingsStore } from '@/stores/settings';
import { useToastsStore } from '@/stores/toasts';
import { launchRefusalText } from '@/utils/launchIssue';
import { subscriptionSet } from './subscriptionSet';
import type { BatchLaunchResult, RunningInstance } from '@/types/game';

export const DEFAULT_POLL_INTERVAL_MS = 5000;
export const BATCH_POLL_INTERVAL_MS = 2000;
export const INSTANCE_TIMEOUT_TOAST_MS = 8000;

// Several copies poll and listen at once (the root layout's, the game page's, ...). Each keeps its
// own memory of the statuses, but the user hears of one connection, and of one connect time-out,
// once: the page remembers what it has announced.
const announcedConnections = new Set<string>();
// Copies refresh independently, so an answer can arrive after a newer one from another copy: the
// page keeps the newest listing asked for, never an older one over it.
let listingsAsked = 0;
let listingShown = 0;
const warnedTimeouts = new Map<string, number>();

function firstTimeoutWarning(key: string): boolean {
  const now = Date.now();
  for (const [k, at] of warnedTimeouts) if (now - at >= INSTANCE_TIMEOUT_TOAST_MS) warnedTimeouts.delete(k);
  if (warnedTimeouts.has(key)) return false;
  warnedTimeouts.set(key, now);
  return true;
}

interface TimeoutPayload {
  gameUid?: string;
  accountId?: string;
  instanceId?: string;
}

// Trimmed, blanks dropped, each id once in the order first given.
export function cleanAccountIds(ids: readonly unknown[]): string[] {
  const out: string[] = [];
  for (const id of ids) {
    const text = typeof id === 'string' ? id.trim() : '';
    if (text !== '' && !out.includes(text)) out.push(text);
  }
  return out;
}

export function useRunningInstances(options: { pollIntervalMs?: number } = {}) {
  const pollIntervalMs = options.pollIntervalMs ?? DEFAULT_POLL_INTERVAL_MS;
  const games = useGamesStore();
  const settingsStore = useSettingsStore();
  const toasts = useToastsStore();

  const isRefreshing = ref(false);
  const isBatchActive = ref(false);
  // Ids of instances (or "all:<uid>" / "all") whose stop command is under way, so that a second
  // press of the same stop button does nothing.
  const stopping = ref<Set<string>>(new Set());

  let refreshWanted = false;
  let knownStatus = new Map<string, string | undefined>();

  function announceConnections(list: RunningInstance[]): void {
    for (const instance of list) {
      if (!knownStatus.has(instance.instanceId) || announcedConnections.has(instance.instanceId)) continue;
      const before = knownStatus.get(instance.instanceId);
      if (before !== 'connected' && instance.connectionStatus === 'connected') {
        announcedConnections.add(instance.instanceId);
        toasts.success(t('notices.instanceConnected', { game: instance.gameUid }));
      }
    }
    const live = new Set(list.map((i) => i.instanceId));
    for (const id of announcedConnections) if (!live.has(id)) announcedConnections.delete(id);
    knownStatus = new Map(list.map((i) => [i.instanceId, i.connectionStatus]));
  }

  async function refreshRunningInstances(): Promise<RunningInstance[]> {
    if (isRefreshing.value) {
      refreshWanted = true;
      return games.runningInstances;
    }
    isRefreshing.value = true;
    const ticket = ++listingsAsked;
    try {
      const answer = await invoke('get_running_instances');
      if (ticket < listingShown) return games.runningInstances;
      listingShown = ticket;
      const list = Array.isArray(answer) ? (answer as RunningInstance[]) : [];
      announceConnections(list);
      games.setRunningInstances(list);
      games.syncAccountsInUse(list);
      return list;
    } catch (error) {
      console.error('Failed to fetch running instances:', error);
      return games.runningInstances;
    } finally {
      isRefreshing.value = false;
      if (refreshWanted) {
        refreshWanted = false;
        void refreshRunningInstances();
      }
    }
  }

  // ---- polling

  let interval: ReturnType<typeof setInterval> | undefined;

  function startPolling(): void {
    if (interval !== undefined) return;
    const period = isBatchActive.value ? BATCH_POLL_INTERVAL_MS : pollIntervalMs;
    interval = setInterval(() => void refreshRunningInstances(), period);
  }

  function stopPolling(): void {
    if (interval !== undefined) clearInterval(interval);
    interval = undefined;
  }

  function setBatchMode(active: boolean): void {
    isBatchActive.value = active;
    if (interval === undefined) return;
    stopPolling();
    startPolling();
  }

  // ---- listeners

  function applyBatchProgress(payload: BatchLaunchProgressPayload): void {
    const results = [...(games.getBatchLaunchProgress(payload.gameUid)?.results ?? [])];
    if (payload.result) {
      results.push(payload.result);
      if (payload.result.instance) games.upsertRunningInstance(payload.result.instance);
    }
    games.updateBatchLaunchProgress(payload.gameUid, {
      gameUid: payload.gameUid,
      total: payload.total,
      completed: payload.completed,
      succeeded: payload.succeeded,
      failed: payload.failed,
      results,
    });
  }

  const subscriptions = subscriptionSet();

  async function setupListeners(): Promise<void> {
    subscriptions.open();
    const progress = await listen<BatchLaunchProgressPayload | null>('batch-launch-progress', ({ payload }) => {
      if (payload) applyBatchProgress(payload);
    });
    if (!subscriptions.keep(progress)) return;
    const exited = await listen('instance-exited', () => void refreshRunningInstances());
    if (!subscriptions.keep(exited)) return;
    const timeout = await listen<TimeoutPayload | null>('instance-timeout', ({ payload }) => {
      const key = `${payload?.instanceId ?? ''}|${payload?.gameUid ?? ''}|${payload?.accountId ?? ''}`;
      if (!firstTimeoutWarning(key)) {
        void refreshRunningInstances();
        return;
      }
      const message = t('launcher.instanceTimeout', {
        gameUid: payload?.gameUid ?? '',
        accountId: payload?.accountId ?? '',
      });
      toasts.warning(message, { duration: INSTANCE_TIMEOUT_TOAST_MS });
      void refreshRunningInstances();
    });
    subscriptions.keep(timeout);
  }

  const cleanup = () => subscriptions.close();

  // ---- launching and stopping

  async function closeWindowQuietly(): Promise<void> {
    try {
      const { getCurrentWindow } = await import('@/bridge/window');
      await getCurrentWindow().close();
    } catch {
      // The games run; a window that stays open is harmless.
    }
  }

  async function batchLaunchGame(
    gameUid: string,
    accountIds: readonly unknown[],
    config?: unknown,
  ): Promise<BatchLaunchResult | null> {
    const ids = cleanAccountIds(accountIds);
    if (ids.length === 0) {
      toasts.info(t('notices.batch.selectAccount'));
      return null;
    }
    games.updateBatchLaunchProgress(gameUid, { gameUid, total: ids.length, completed: 0, succeeded: 0, failed: 0, results: [] });
    setBatchMode(true);
    try {
      const args = config === undefined ? { gameUid, accountIds: ids } : { gameUid, accountIds: ids, config };
      const result = await invoke('batch_launch_game', args);
      games.setBatchLaunchResult(gameUid, result);
      if (result.failed > 0) {
        toasts.error(t('notices.batch.completedWithFailures', { count: result.failed }));
      } else if (settingsStore.settings.notificationPreferences?.onGameLaunch !== false) {
        toasts.success(t('notices.batch.completed', { count: result.succeeded }));
      }
      await refreshRunningInstances();
      if (result.succeeded > 0 && settingsStore.settings.closeOnLaunch) await closeWindowQuietly();
      return result;
    } catch (error) {
      games.clearBatchLaunchProgress(gameUid);
      toasts.error(t('notices.batch.failed', { error: launchRefusalText(error) }));
      return null;
    } finally {
      setBatchMode(false);
    }
  }

  async function runStop(key: string, send: () => Promise<unknown>, failureKey: string): Promise<void> {
    if (stopping.value.has(key)) return;
    stopping.value = new Set([...stopping.value, key]);
    try {
      await send();
      await refreshRunningInstances();
    } catch (error) {
      toasts.error(t(failureKey, { error: errorText(error) }));
    } finally {
      const next = new Set(stopping.value);
      next.delete(key);
      stopping.value = next;
    }
  }

  const stopInstance = (instanceId: string) =>
    runStop(instanceId, () => invoke('stop_instance', { instanceId }), 'notices.stopInstanceFailed');

  const stopAllInstances = (gameUid?: string) =>
    runStop(
      gameUid ? `all:${gameUid}` : 'all',
      () => invoke('stop_all_instances', gameUid ? { gameUid } : {}),
      'notices.stopInstancesFailed',
    );

  const isStopping = (key: string) => stopping.value.has(key);

  if (getCurrentInstance()) {
    onMounted(() => {
      setupListeners().catch((error) => console.error('Failed to listen to instance events:', error));
      void refreshRunningInstances();
      startPolling();
    });
    onUnmounted(() => {
      cleanup();
      stopPolling();
    });
  }

  return {
    isRefreshing,
    isBatchActive,
    refreshRunningInstances,
    batchLaunchGame,
    stopInstance,
    stopAllInstances,
    isStopping,
    setupListeners,
    cleanup,
    startPolling,
    stopPolling,
  };
}
