// The install-location operations of the settings dialog. Each runs its command, then fetches
// the settings record again (the core changed it); a failure keeps its text in `error` and is
// passed on to the caller.
import { ref } from 'vue';
import { invoke } from '@/bridge';
import { rejectionText } from '@/utils/coreText';
import { useSettingsStore } from '@/stores/settings';

export function useInstallLocations() {
  const store = useSettingsStore();
  const busy = ref(false);
  const error = ref<string | null>(null);

  async function run(action: () => Promise<unknown>): Promise<void> {
    busy.value = true;
    error.value = null;
    try {
      await action();
      await store.refreshSettings();
    } catch (e) {
      error.value = rejectionText(e);
      throw e;
    } finally {
      busy.value = false;
    }
  }

  // The folder the user picked, or null when the picker was cancelled or failed.
  async function browse(): Promise<string | null> {
    try {
      const folder = await invoke('select_install_folder');
      return typeof folder === 'string' && folder !== '' ? folder : null;
    } catch (e) {
      console.error('Failed to select folder:', e);
      return null;
    }
  }

  return {
    busy,
    error,
    browse,
    add: (name: string, path: string) => run(() => invoke('add_install_location', { name: name.trim(), path: path.trim() })),
    setDefault: (locationId: string) => run(() => invoke('set_default_install_location', { locationId })),
    remove: (locationId: string) => run(() => invoke('remove_install_location', { locationId })),
    rename: (locationId: string, name: string) =>
      run(() => invoke('update_install_location_name', { locationId, name: name.trim() })),
  };
}
