// The settings dialog's tools around the log file: the viewer of recent lines, the exports of
// the logs and of the configuration, and the diagnostic bundle, each written where the user
// chooses in the save dialog.
import { ref } from 'vue';
import { errorText, invoke } from '@/bridge';
import { exportStamp } from '@/components/settings/settingsForm';
import { useToastsStore } from '@/stores/toasts';

interface SaveTarget {
  title: string;
  defaultPath: string;
  filters: { name: string; extensions: string[] }[];
}

const RECENT_LOG_LINES = 200;

export function useDiagnostics() {
  const toasts = useToastsStore();
  const logLines = ref<string[]>([]);
  const logPath = ref<string | null>(null);
  const loadingLogs = ref(false);
  const logsLoaded = ref(false);
  const exporting = ref(false);
  const collecting = ref(false);

  async function refreshLogs(): Promise<void> {
    if (loadingLogs.value) return;
    loadingLogs.value = true;
    try {
      try {
        const path = await invoke('get_log_file_path');
        logPath.value = typeof path === 'string' && path !== '' ? path : null;
      } catch (error) {
        logPath.value = null;
        console.error('Failed to get log path:', error);
      }
      try {
        const lines = await invoke('get_recent_logs', { maxLines: RECENT_LOG_LINES });
        logLines.value = Array.isArray(lines) ? lines.map(String) : [];
      } catch (error) {
        logLines.value = [];
        console.error('Failed to get recent logs:', error);
      }
      logsLoaded.value = true;
    } finally {
      loadingLogs.value = false;
    }
  }

  // Asks for a file, then writes it with `write`; a cancelled dialog does nothing more.
  async function saveTo(
    target: SaveTarget,
    flag: typeof exporting,
    write: (destination: string) => Promise<unknown>,
    done: string,
    failed: string,
  ): Promise<void> {
    if (flag.value) return;
    flag.value = true;
    try {
      const destination = await invoke('plugin:dialog|save', { options: target });
      if (typeof destination !== 'string' || destination === '') return;
      await write(destination);
      toasts.success(done);
    } catch (error) {
      toasts.error(`${failed}: ${errorText(error)}`);
    } finally {
      flag.value = false;
    }
  }

  const json = [{ name: 'JSON Files', extensions: ['json'] }];

  const exportLogs = () =>
    saveTo(
      {
        title: 'Export Logs',
        defaultPath: `kestro-launcher-logs_${exportStamp()}.log`,
        filters: [{ name: 'Log Files', extensions: ['log', 'txt'] }],
      },
      exporting,
      (destination) => invoke('export_logs_to_file', { destination }),
      'Logs exported successfully',
      'Failed to export logs',
    );

  const exportConfig = () =>
    saveTo(
      { title: 'Export Config', defaultPath: `kestro-launcher-config_${exportStamp()}.json`, filters: json },
      exporting,
      (destination) => invoke('export_config_to_file', { destination, redactSensitive: true }),
      'Config exported successfully',
      'Failed to export config',
    );

  const generateDiagnostic = () =>
    saveTo(
      { title: 'Save Diagnostic Bundle', defaultPath: `kestro-diagnostic_${exportStamp()}.json`, filters: json },
      collecting,
      (destination) => invoke('generate_diagnostic_file', { destination }),
      'Diagnostic bundle generated successfully',
      'Failed to generate diagnostic bundle',
    );

  return {
    logLines,
    logPath,
    loadingLogs,
    logsLoaded,
    exporting,
    collecting,
    refreshLogs,
    exportLogs,
    exportConfig,
    generateDiagnostic,
  };
}
