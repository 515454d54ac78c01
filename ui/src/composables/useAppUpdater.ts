// The page's mirror of the native self-update state, fed by the eight update events, and the
// actions of the update prompt. One instance, made by the root component.
import { computed, onMounted, onUnmounted, ref } from 'vue';
import { CODES, errorCode, errorText, invoke, listen, type EventName, type UnlistenFn, type UpdateDownloadProgress, type UpdateInfo } from '@/bridge';
import type { UpdateStatus } from '@/bridge/native-commands';

export type { UpdateStatus };

// What the prompt shows: the offer, the work under way once the user chose to update, or its
// failure.
export type UpdatePhase = 'offer' | 'downloading' | 'installing' | 'failed';

// How the update the user chose failed, from the code of the command's rejection: the release
// did not check out ("unverified", UPDATE_UNVERIFIED: the core refuses it from now on), or
// anything else.
export type UpdateFailure = 'unverified' | 'failed';

const failureOf = (error: unknown): UpdateFailure => (errorCode(error) === CODES.UPDATE_UNVERIFIED ? 'unverified' : 'failed');

interface UpdateState {
  status?: UpdateStatus;
  updateInfo?: UpdateInfo | null;
  downloadProgress?: UpdateDownloadProgress | null;
  lastError?: string | null;
}

export function useAppUpdater() {
  const status = ref<UpdateStatus>('idle');
  const updateInfo = ref<UpdateInfo | null>(null);
  const downloadProgress = ref<UpdateDownloadProgress | null>(null);
  const lastError = ref<string | null>(null);
  const isLoading = ref(false);
  // An install asked for by the user is under way: a second press must not start another.
  const installing = ref(false);
  const failure = ref<UpdateFailure | null>(null);

  const isUpdateAvailable = computed(() => status.value === 'available' || status.value === 'readyToInstall');

  const handlers: [EventName, (payload: unknown) => void][] = [
    ['update-checking', () => (status.value = 'checking')],
    [
      'update-available',
      (payload) => {
        status.value = 'available';
        updateInfo.value = payload as UpdateInfo;
      },
    ],
    ['update-not-available', () => (status.value = 'upToDate')],
    ['update-downloading', () => (status.value = 'downloading')],
    ['update-download-progress', (payload) => (downloadProgress.value = payload as UpdateDownloadProgress)],
    [
      'update-downloaded',
      () => {
        status.value = 'readyToInstall';
        downloadProgress.value = null;
      },
    ],
    ['update-installing', () => (status.value = 'installing')],
    [
      'update-error',
      (payload) => {
        status.value = 'error';
        lastError.value = typeof payload === 'string' ? payload : errorText(payload);
      },
    ],
  ];

  async function fetchState(): Promise<void> {
    try {
      const state = ((await invoke('get_update_state')) ?? {}) as UpdateState;
      status.value = state.status ?? 'idle';
      updateInfo.value = state.updateInfo ?? null;
      downloadProgress.value = state.downloadProgress ?? null;
      lastError.value = state.lastError ?? null;
    } catch (error) {
      console.error('Failed to fetch update state:', error);
      lastError.value = errorText(error);
    }
  }

  async function checkForUpdates(): Promise<{ available: boolean; update: UpdateInfo | null } | undefined> {
    isLoading.value = true;
    lastError.value = null;
    try {
      const result = await invoke('check_for_updates');
      if (result?.update) updateInfo.value = result.update;
      return result;
    } catch (error) {
      lastError.value = errorText(error);
      console.error('Failed to check for updates:', error);
      return undefined;
    } finally {
      isLoading.value = false;
    }
  }

  // Downloads and installs the update offered; a downloaded one ("readyToInstall") is installed.
  // The native side restarts into the new version when it is installed.
  async function downloadAndInstall(): Promise<boolean> {
    if (installing.value) return false;
    const command = status.value === 'available' ? 'download_and_install_update' : status.value === 'readyToInstall' ? 'install_update' : null;
    if (command === null) {
      console.warn('No update available to download and install');
      return false;
    }
    installing.value = true;
    isLoading.value = true;
    lastError.value = null;
    failure.value = null;
    try {
      await invoke(command);
      return true;
    } catch (error) {
      failure.value = failureOf(error);
      lastError.value = errorText(error);
      console.error('Failed to download and install update:', error);
      return false;
    } finally {
      installing.value = false;
      isLoading.value = false;
    }
  }

  async function dismiss(): Promise<void> {
    try {
      await invoke('reset_update_state');
      status.value = 'idle';
      updateInfo.value = null;
      downloadProgress.value = null;
      lastError.value = null;
      failure.value = null;
    } catch (error) {
      console.error('Failed to reset update state:', error);
    }
  }

  const stops: UnlistenFn[] = [];
  let unmounted = false;
  onMounted(async () => {
    for (const [event, handle] of handlers) {
      try {
        const stop = await listen(event, (message) => handle(message.payload));
        if (unmounted) void stop();
        else stops.push(stop);
      } catch (error) {
        console.error(`Failed to listen to ${event}:`, error);
      }
    }
    if (!unmounted) await fetchState();
  });
  onUnmounted(() => {
    unmounted = true;
    for (const stop of stops.splice(0)) void stop().catch(() => {});
  });

  return {
    status,
    updateInfo,
    downloadProgress,
    lastError,
    isLoading,
    installing,
    failure,
    isUpdateAvailable,
    checkForUpdates,
    downloadAndInstall,
    dismiss,
    fetchState,
  };
}
