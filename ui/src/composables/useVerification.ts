// Quick and deep checks of an installed game's files with live progress, cancel, and (for the
// game page) a quick check of its own after a download completes.
import { getCurrentInstance, onMounted, onUnmounted } from 'vue';
import { CODES, errorCode, invoke, listen } from '@/bridge';
import { t } from '@/i18n';
import { useGamesStore } from '@/stores/games';
import { useToastsStore } from '@/stores/toasts';
import type { VerifyProgress, VerifyResult } from '@/types/game';
import { rejectionText } from '@/utils/coreText';
import { subscriptionSet } from './subscriptionSet';

export const AUTO_VERIFY_DELAY_MS = 500;

export type VerifyMode = 'quick' | 'deep';

export function useVerification(options: { autoVerifyAfterDownload?: boolean } = {}) {
  const autoVerify = options.autoVerifyAfterDownload === true;
  const games = useGamesStore();
  const toasts = useToastsStore();

  async function verifyGame(gameUid: string, installPath: string, mode: VerifyMode = 'quick'): Promise<VerifyResult> {
    try {
      const result = await invoke('verify_game', { gameUid, installPath, mode });
      games.setVerifyResult(gameUid, result);
      if (result.success) toasts.success(t('notices.verify.complete', { count: result.passed }));
      else toasts.error(t('notices.verify.issues', { count: result.failed }));
      return result;
    } catch (error) {
      // A verification the player cancelled ends with its own notice, not as a failure.
      if (errorCode(error) !== CODES.VERIFY_CANCELLED) toasts.error(t('notices.verify.failed', { error: rejectionText(error) }));
      throw error;
    }
  }

  const verifyQuick = (gameUid: string, installPath: string) => verifyGame(gameUid, installPath, 'quick');
  const verifyDeep = (gameUid: string, installPath: string) => verifyGame(gameUid, installPath, 'deep');

  async function cancelVerification(gameUid: string): Promise<boolean> {
    try {
      const cancelled = Boolean(await invoke('cancel_verify', { gameUid }));
      if (cancelled) {
        games.clearVerifyProgress(gameUid);
        toasts.info(t('notices.verify.cancelled'));
      }
      return cancelled;
    } catch (error) {
      console.error('Failed to cancel verification:', error);
      return false;
    }
  }

  async function checkIsVerifying(gameUid: string): Promise<boolean> {
    try {
      return Boolean(await invoke('is_verifying', { gameUid }));
    } catch (error) {
      console.error('Failed to check verification status:', error);
      return false;
    }
  }

  const subscriptions = subscriptionSet();
  const timers = new Set<ReturnType<typeof setTimeout>>();

  async function setupListeners(): Promise<void> {
    subscriptions.open();
    const progress = await listen<{ gameUid?: string; progress?: VerifyProgress }>('verify-progress', ({ payload }) => {
      if (!payload?.gameUid || !payload.progress) return;
      if (payload.progress.progress >= 100) games.clearVerifyProgress(payload.gameUid);
      else games.updateVerifyProgress(payload.gameUid, payload.progress);
    });
    if (!subscriptions.keep(progress) || !autoVerify) return;
    const completed = await listen('download-complete', ({ payload }) => {
      // A download that needed nothing wrote nothing to check.
      if (!payload?.gameUid || !payload.installPath || payload.success !== true || payload.upToDate === true) return;
      const { gameUid, installPath } = payload;
      console.log(`Download complete for ${gameUid}, starting auto-verification`);
      const timer = setTimeout(() => {
        timers.delete(timer);
        verifyQuick(gameUid, installPath).catch((error) => console.error('Auto-verification failed:', error));
      }, AUTO_VERIFY_DELAY_MS);
      timers.add(timer);
    });
    subscriptions.keep(completed);
  }

  function cleanup(): void {
    subscriptions.close();
    for (const timer of timers) clearTimeout(timer);
    timers.clear();
  }

  if (getCurrentInstance()) {
    onMounted(() => void setupListeners());
    onUnmounted(cleanup);
  }

  return { verifyGame, verifyQuick, verifyDeep, cancelVerification, checkIsVerifying };
}
