// The diagnostics exports' failures, as the core answers them (its code, what the export met and
// where), told with their whole reason in both languages.
import { beforeEach, describe, expect, it } from 'vitest';
import type { FakeCore } from '@/bridge/fake/fakeCore';
import { setLanguage } from '@/i18n';
import { useToastsStore } from '@/stores/toasts';
import { freshPinia, useFakeCore } from '@/test/helpers';
import { useDiagnostics } from './useDiagnostics';

let core: FakeCore;
beforeEach(() => {
  core = useFakeCore();
  core.savePath = '/home/player/exports/launcher.log';
  freshPinia();
});

const FULL = {
  code: 'EXPORT_FAILED',
  message: 'IO error: No space left on device (os error 28)',
  params: { variant: 'diskFull', path: '/home/player/exports/launcher.log' },
};
const NOT_A_FOLDER = {
  code: 'EXPORT_FAILED',
  message: 'IO error: cannot create a file in /home/player/a-file: Not a directory (os error 20)',
  params: { variant: 'notFolder', path: '/home/player/a-file/config.json' },
};
const NO_LOG = { code: 'EXPORT_FAILED', message: 'IO error: Log file does not exist', params: { variant: 'noLogFile' } };
const NO_CONFIG = { code: 'EXPORT_FAILED', message: 'IO error: Config file does not exist', params: { variant: 'noConfigFile' } };

type Export = 'exportLogs' | 'exportConfig' | 'generateDiagnostic';
const COMMAND: Record<Export, string> = {
  exportLogs: 'export_logs_to_file',
  exportConfig: 'export_config_to_file',
  generateDiagnostic: 'generate_diagnostic_file',
};

async function failedToast(run: Export, refusal: object): Promise<string | undefined> {
  core.fail(COMMAND[run], refusal);
  await useDiagnostics()[run]();
  const shown = useToastsStore().toasts.at(-1);
  expect(shown?.type).toBe('error');
  return shown?.message;
}

describe('a failed diagnostics export', () => {
  it.each<[Export, object, string]>([
    ['exportLogs', FULL, "Échec de l'export des journaux : Le fichier /home/player/exports/launcher.log n'a pas pu être écrit : le disque est plein."],
    ['exportLogs', NO_LOG, "Échec de l'export des journaux : Le lanceur n'a encore écrit aucun journal dans un fichier."],
    [
      'exportConfig',
      NOT_A_FOLDER,
      "Échec de l'export de la configuration : Le fichier /home/player/a-file/config.json n'a pas pu être écrit : un élément de son chemin est un fichier, pas un dossier.",
    ],
    [
      'exportConfig',
      NO_CONFIG,
      "Échec de l'export de la configuration : Aucun paramètre n'a encore été enregistré : il n'y a pas de configuration à exporter.",
    ],
    ['generateDiagnostic', FULL, 'Échec de la génération du rapport de diagnostic : Le fichier /home/player/exports/launcher.log n\'a pas pu être écrit : le disque est plein.'],
  ])('%s is told in French with its reason (%#)', async (run, refusal, expected) => {
    setLanguage('fr');
    expect(await failedToast(run, refusal)).toBe(expected);
  });

  it.each<[Export, { message: string }, string]>([
    ['exportLogs', FULL, 'Failed to export logs: '],
    ['exportLogs', NO_LOG, 'Failed to export logs: '],
    ['exportConfig', NO_CONFIG, 'Failed to export config: '],
  ])('%s is told in English in the core own words (%#)', async (run, refusal, prefix) => {
    setLanguage('en');
    expect(await failedToast(run, refusal)).toBe(prefix + refusal.message);
  });
});
