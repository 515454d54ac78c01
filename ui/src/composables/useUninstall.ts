// How much an uninstall frees, and the uninstall itself; the games store follows a removed game
// at once (the core's list then says the same). The game's server keeps its state: an uninstall
// does not take it offline.
import { ref } from 'vue';
import { invoke } from '@/bridge';
import type { UninstallOptions, UninstallResult } from '@/bridge/native-commands';
import { t } from '@/i18n';
import { useGamesStore } from '@/stores/games';
import { useToastsStore } from '@/stores/toasts';
import type { Game } from '@/types/game';
import { rejectionText } from '@/utils/coreText';
import { keptNotice } from '@/utils/keptItems';
import { formatCoreSize } from '@/utils/units';

export type { UninstallOptions, UninstallResult } from '@/bridge/native-commands';

export function useUninstall() {
  const games = useGamesStore();
  const toasts = useToastsStore();
  const isLoadingInfo = ref(false);
  const isUninstalling = ref(false);

  async function getUninstallInfo(installPath: string): Promise<UninstallResult | null> {
    isLoadingInfo.value = true;
    try {
      return await invoke('get_uninstall_info', { installPath });
    } catch (error) {
      console.error('Failed to get uninstall info:', error);
      return null;
    } finally {
      isLoadingInfo.value = false;
    }
  }

  function markUninstalled(gameUid: string): void {
    const game = games.gameByUid(gameUid);
    if (!game) return;
    const next: Partial<Game> = {
      status: 'not-installed',
      downloadInfo: undefined,
      installedVersion: undefined,
      lastUpdated: undefined,
      settings: { ...game.settings, installPath: '' },
    };
    games.updateGame(gameUid, next);
  }

  async function uninstallGame(
    gameUid: string,
    installPath: string,
    options?: UninstallOptions,
  ): Promise<UninstallResult | null> {
    isUninstalling.value = true;
    try {
      const args = options === undefined ? { gameUid, installPath } : { gameUid, installPath, options };
      const result = await invoke('uninstall_game_clean', args);
      markUninstalled(gameUid);
      if (result.success) {
        toasts.success(t('notices.uninstall.done', { size: formatCoreSize(result.bytesFreed, result.sizeFreedDisplay) }));
        // The player's own files in the folder stay; say which, so nothing seems lost or left by mistake.
        const kept = keptNotice(result, installPath, 'notices.uninstall.kept');
        if (kept) toasts.info(kept);
      } else {
        toasts.info(t('notices.uninstall.partial', { size: formatCoreSize(result.bytesFreed, result.sizeFreedDisplay) }));
      }
      return result;
    } catch (error) {
      toasts.error(t('notices.uninstall.failed', { error: rejectionText(error) }));
      return null;
    } finally {
      isUninstalling.value = false;
    }
  }

  async function uninstallGameLegacy(gameUid: string, installPath: string): Promise<boolean> {
    isUninstalling.value = true;
    try {
      await invoke('uninstall_game', { gameUid, installPath });
      markUninstalled(gameUid);
      toasts.success(t('notices.uninstall.doneWithoutSize'));
      return true;
    } catch (error) {
      toasts.error(t('notices.uninstall.failed', { error: rejectionText(error) }));
      return false;
    } finally {
      isUninstalling.value = false;
    }
  }

  return { isLoadingInfo, isUninstalling, getUninstallInfo, uninstallGame, uninstallGameLegacy };
}
