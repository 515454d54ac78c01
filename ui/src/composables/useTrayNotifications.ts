// Turns the native download-complete, game-update-available and export-refused events into toasts
// and tray notification requests, gated by the user's notification preferences. Called inside a
// component, it subscribes when that component is mounted and stops when it is unmounted.
import { computed, getCurrentInstance, onMounted, onUnmounted } from 'vue';
import { errorText, invoke, listen } from '@/bridge';
import { t } from '@/i18n';
import { useGamesStore } from '@/stores/games';
import { useSettingsStore } from '@/stores/settings';
import { useToastsStore } from '@/stores/toasts';
import { rejectionText } from '@/utils/coreText';
import { downloadErrorText } from '@/utils/downloadError';
import { formatCoreSize } from '@/utils/units';
import { subscriptionSet } from './subscriptionSet';

export function useTrayNotifications() {
  const settingsStore = useSettingsStore();
  const toasts = useToastsStore();
  const games = useGamesStore();

  const notificationPrefs = computed(() => settingsStore.settings.notificationPreferences);

  async function showTrayNotification(title: string, body: string): Promise<void> {
    if (!notificationPrefs.value.enableTrayNotifications) return;
    try {
      await invoke('show_tray_notification', { title, body });
    } catch (error) {
      console.warn('Failed to show tray notification:', error);
    }
  }

  const nameOfGame = (uid: string) => games.gameByUid(uid)?.name ?? uid;

  function notifyDownloadComplete(gameUid: string): void {
    if (!notificationPrefs.value.onDownloadComplete) return;
    const name = nameOfGame(gameUid);
    toasts.success(t('notices.downloadComplete.message', { game: name }), {
      title: t('notices.downloadComplete.title'),
      duration: 6000,
    });
    void showTrayNotification(t('notices.downloadComplete.title'), t('notices.downloadComplete.tray', { game: name }));
  }

  // The core reports a failed download with the same event; its error is always shown.
  function notifyDownloadFailed(gameUid: string, error: unknown, code?: string, status?: number): void {
    const reason =
      error === undefined || error === null || error === '' ? t('notices.unknownError') : downloadErrorText(errorText(error), code, status);
    toasts.error(t('notices.downloadFailed.message', { game: nameOfGame(gameUid), error: reason }), {
      title: t('notices.downloadFailed.title'),
      duration: 0,
    });
  }

  function notifyUpdateAvailable(
    _gameUid: string,
    gameName: string,
    installedVersion: string,
    latestVersion: string,
    updateSizeDisplay: string,
    updateSize?: number,
  ): void {
    if (!notificationPrefs.value.onUpdateAvailable) return;
    // The core sends no size when it could not compare the releases.
    const size = typeof updateSize === 'number' ? formatCoreSize(updateSize, updateSizeDisplay) : updateSizeDisplay;
    const message = size
      ? t('notices.updateAvailable.message', { game: gameName, size })
      : t('notices.updateAvailable.messageWithoutSize', { game: gameName });
    toasts.info(message, {
      title: t('notices.updateAvailable.title'),
      duration: 8000,
    });
    void showTrayNotification(t('notices.updateAvailable.title'), `${gameName}: ${installedVersion} → ${latestVersion}`);
  }

  // A file the page handed over was not saved where the player chose (refused there, the
  // launcher's own folders or a game's, or failed once the dialog answered): always shown.
  function notifyExportRefused(refusal: { code: string; message: string }): void {
    toasts.error(t('notices.export.fileRefused', { error: rejectionText(refusal) }));
  }

  const subscriptions = subscriptionSet();

  async function setupListeners(): Promise<void> {
    subscriptions.open();
    const completed = await listen('download-complete', ({ payload }) => {
      if (payload?.success === false) notifyDownloadFailed(payload.gameUid, payload.error, payload.errorCode, payload.httpStatus);
      // A game whose folder held the release already downloaded nothing: nothing to announce.
      else if (payload?.upToDate !== true) notifyDownloadComplete(payload.gameUid);
    });
    if (!subscriptions.keep(completed)) return;
    const update = await listen('game-update-available', ({ payload }) => {
      notifyUpdateAvailable(payload.gameUid ?? '', payload.gameName, payload.installedVersion, payload.latestVersion, payload.updateSizeDisplay, payload.updateSize);
    });
    if (!subscriptions.keep(update)) return;
    const refused = await listen('export-refused', ({ payload }) => notifyExportRefused(payload));
    subscriptions.keep(refused);
  }

  const cleanup = () => subscriptions.close();

  if (getCurrentInstance()) {
    // A refused subscription costs only these notifications; it must not end as an unhandled
    // rejection.
    onMounted(() => {
      setupListeners().catch((error) => console.warn('Failed to listen for notifications:', error));
    });
    onUnmounted(cleanup);
  }

  return {
    notificationPrefs,
    showTrayNotification,
    notifyDownloadComplete,
    notifyUpdateAvailable,
    setupListeners,
    cleanup,
  };
}
