// Whether an installed game has an update pending, and what it would cost.
import { computed, ref } from 'vue';
import { errorText, invoke } from '@/bridge';
import type { UpdateCheckInfo } from '@/bridge/native-commands';

export type { UpdateCheckInfo };

export function useGameUpdateCheck() {
  const isLoading = ref(false);
  const error = ref<string | null>(null);
  const updateInfo = ref<UpdateCheckInfo | null>(null);

  async function checkForUpdate(gameUid: string): Promise<boolean> {
    error.value = null;
    try {
      return Boolean(await invoke('check_game_update', { gameUid }));
    } catch (e) {
      error.value = errorText(e);
      return false;
    }
  }

  async function getUpdateInfo(gameUid: string): Promise<UpdateCheckInfo | null> {
    isLoading.value = true;
    error.value = null;
    updateInfo.value = null;
    try {
      const info = await invoke('get_update_info', { gameUid });
      updateInfo.value = info;
      return info;
    } catch (e) {
      error.value = errorText(e);
      return null;
    } finally {
      isLoading.value = false;
    }
  }

  function clearUpdateInfo(): void {
    updateInfo.value = null;
    error.value = null;
  }

  return {
    isLoading,
    error,
    updateInfo,
    hasUpdate: computed(() => updateInfo.value?.updateAvailable ?? false),
    updateSizeDisplay: computed(() => updateInfo.value?.updateSizeDisplay ?? ''),
    filesToUpdate: computed(() => updateInfo.value?.filesToUpdate ?? 0),
    checkForUpdate,
    getUpdateInfo,
    clearUpdateInfo,
  };
}
