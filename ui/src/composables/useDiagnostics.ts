// The settings dialog's tools around the log file: the viewer of recent lines, the exports of
// the logs and of the configuration, and the diagnostic bundle, each written where the user
// chooses in the save dialog.
import { ref } from 'vue';
import { invoke } from '@/bridge';
import { exportStamp } from '@/components/settings/settingsForm';
import { t } from '@/i18n';
import { useToastsStore } from '@/stores/toasts';
import { rejectionText } from '@/utils/coreText';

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
    doneKey: string,
    failedKey: string,
  ): Promise<void> {
    if (flag.value) return;
    flag.value = true;
    try {
      const destination = await invoke('plugin:dialog|save', { options: target });
      if (typeof destination !== 'string' || destination === '') return;
      await write(destination);
      toasts.success(t(doneKey));
    } catch (error) {
      toasts.error(t(failedKey, { error: rejectionText(error) }));
    } finally {
      flag.value = false;
    }
  }

  const json = () => [{ name: t('notices.export.jsonFiles'), extensions: ['json'] }];

  const exportLogs = () =>
    saveTo(
      {
        title: t('notices.export.logsTitle'),
        defaultPath: `kestro-launcher-logs_${exportStamp()}.log`,
        filters: [{ name: t('notices.export.logFiles'), extensions: ['log', 'txt'] }],
      },
      exporting,
      (destination) => invoke('export_logs_to_file', { destination }),
      'notices.export.logsDone',
      'notices.export.logsFailed',
    );

  const exportConfig = () =>
    saveTo(
      { title: t('notices.export.configTitle'), defaultPath: `kestro-launcher-config_${exportStamp()}.json`, filters: json() },
      exporting,
      (destination) => invoke('export_config_to_file', { destination, redactSensitive: true }),
      'notices.export.configDone',
      'notices.export.configFailed',
    );

  const generateDiagnostic = () =>
    saveTo(
      { title: t('notices.export.bundleTitle'), defaultPath: `kestro-diagnostic_${exportStamp()}.json`, filters: json() },
      collecting,
      (destination) => invoke('generate_diagnostic_file', { destination }),
      'notices.export.bundleDone',
      'notices.export.bundleFailed',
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
