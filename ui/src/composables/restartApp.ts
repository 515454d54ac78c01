// Restarts the launcher after clearing the cache or resetting the settings: through the core
// first, else through the shell's process plug-in. Neither comes back when it works.
import { invoke } from '@/bridge';

export async function restartApp(reason: string): Promise<void> {
  try {
    await invoke('restart_app');
    return;
  } catch (error) {
    console.error(`Failed to restart app after ${reason}:`, error);
  }
  try {
    await invoke('plugin:process|restart');
  } catch (error) {
    console.error(`Failed to relaunch app after ${reason}:`, error);
  }
}
