import { afterEach, describe, expect, it } from 'vitest';
import { CODES } from '@/bridge/native-codes';
import { catalogues, setLanguage, t } from './index';

type Tree = { readonly [key: string]: string | Tree };

function keysOf(tree: Tree, prefix = ''): Map<string, string> {
  const out = new Map<string, string>();
  for (const [name, value] of Object.entries(tree)) {
    const key = prefix ? `${prefix}.${name}` : name;
    if (typeof value === 'string') out.set(key, value);
    else for (const [k, v] of keysOf(value, key)) out.set(k, v);
  }
  return out;
}

const en = keysOf(catalogues.en);
const fr = keysOf(catalogues.fr);

// The launcher's texts by group, plus the keys that views use beyond
// them (the dashboard's empty banner and empty "continue playing", the self-update dialog's heading and progress, the
// settings dialog's failures, the game page's running instances and move, the install dialog's free
// space that could not be measured, the activity graph's and the downloads charts' text alternatives).
const GROUP_SIZES: Record<string, number> = {
  common: 17,
  time: 17,
  nav: 4,
  titlebar: 4,
  sidebar: 16,
  auth: 10,
  splash: 6,
  app: 10,
  dashboard: 50,
  library: 74,
  game: 92,
  downloads: 36,
  settingsView: 6,
  accounts: 36,
  settings: 127,
  onboarding: 18,
  toast: 15,
  launcher: 1,
  languages: 2,
};
const EXTRA_KEYS = [
  'dashboard.empty.title',
  'dashboard.empty.browseLibrary',
  'dashboard.continueSection.empty',
  'game.update.version',
  'game.update.downloading',
  'game.update.installing',
  'game.update.failed',
  'game.move.moving',
  'game.move.moved',
  'game.move.kept',
  'game.move.keptWithMore',
  'game.update.unverified',
  'auth.browserUnavailable',
  'auth.openAddress',
  'auth.copyAddress',
  'auth.addressCopied',
  'auth.copyByHand',
  'settings.download.renameLocation',
  'settings.download.addLocationFailed',
  'settings.download.setDefaultFailed',
  'settings.download.removeLocationFailed',
  'settings.download.renameLocationFailed',
  'settings.actions.saveFailed',
  'settings.actions.discardChanges',
  'settings.validation.wholeNumber',
  'settings.startNotice.title',
  'settings.startNotice.keptAside',
  'settings.startNotice.leftInPlace',
  'game.running.title',
  'game.running.connected',
  'game.running.connecting',
  'game.running.stop',
  'game.running.stopAll',
  'game.running.timedOut',
  'game.running.disconnected',
  'game.install.unmeasured',
  'game.install.spaceUnmeasured',
  'game.install.spaceUnmeasuredDescription',
  'dashboard.graph.summary',
  'dashboard.graph.title',
  'downloads.chartSummary',
  'game.actions.downloadFailed',
  'downloads.failed',
  'downloads.retryDownload',
  // A folder the install dialog refuses, and the built-in install location's name as shown.
  'game.install.folderRefused',
  'settings.download.defaultLocationName',
  // The account deletion's confirmation and the character line's level.
  'accounts.deleteConfirm.',
  'accounts.characterLevel',
  'accounts.tagExists',
  // A Play that found no account to start with.
  'game.noAccounts.',
  // The texts that were English in every language: units of play time, toasts and file dialogs,
  // the launch issues' texts by code, the dashboard's widgets, graph, badges and activity log,
  // the tips, the base components' own labels and the sidebar's status of a game.
  'units.',
  'notices.',
  'launchIssues.',
  'widgets.',
  'graph.',
  'badges.',
  'activity.',
  'tips.',
  'base.',
  'gameStatus.',
  'graphicsPresets.',
  // A command's refusal and a download's failure by their codes.
  'commandErrors.',
  'downloadErrors.',
];
// An entry ending with "." stands for every key under it.
const isExtra = (key: string) => EXTRA_KEYS.some((extra) => (extra.endsWith('.') ? key.startsWith(extra) : key === extra));

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

afterEach(() => setLanguage('fr'));

describe('catalogues', () => {
  it('hold the same keys, group by group, with the expected counts', () => {
    expect([...fr.keys()].sort()).toEqual([...en.keys()].sort());
    const perGroup = new Map<string, number>();
    for (const key of en.keys()) {
      if (isExtra(key)) continue;
      const group = key.split('.')[0]!;
      perGroup.set(group, (perGroup.get(group) ?? 0) + 1);
    }
    expect(Object.fromEntries(perGroup)).toEqual(GROUP_SIZES);
    for (const extra of EXTRA_KEYS) expect([...en.keys()].some((key) => isExtra(key) && (key === extra || key.startsWith(extra))), extra).toBe(true);
  });

  it('use the same placeholders and plural shape in both languages, and no reserved characters', () => {
    for (const [key, english] of en) {
      const french = fr.get(key)!;
      // The core's own English text: the French one words the same facts from the values sent
      // beside it, never the English text itself.
      if (english === '{coreText}') expect(french, key).not.toMatch(/\{coreText\}/);
      else expect(placeholders(french), key).toEqual(placeholders(english));
      expect(french.split(' | ').length, key).toBe(english.split(' | ').length);
      for (const text of [english, french]) {
        expect(text, key).not.toMatch(/@/);
        expect(text.replace(/\{\w+\}/g, '').replace(/ \| /, ''), key).not.toMatch(/[{}|]/);
      }
    }
  });

  // The groups the page looks a failure's code up in are keyed by the core's codes: a key the core
  // never sends (misspelt, or a code renamed in the core) would leave its failure in the core's words.
  it('word the failures by codes the core sends', () => {
    const known = new Set<string>(Object.keys(CODES));
    for (const group of ['launchIssues', 'commandErrors', 'downloadErrors'] as const) {
      for (const code of Object.keys(catalogues.en[group] as Tree)) expect(known.has(code), `${group}.${code}`).toBe(true);
    }
  });

  // Every code the install locations, downloads, moves, uninstalls, verifications and exports
  // refuse with has words of the page's own: a code without them would show the core's English in
  // every language.
  it('word every refusal of the file and location commands and of a batch launch in both languages', () => {
    const prefixes = ['LOCATION_', 'SETTINGS_', 'FOLDER_', 'MOVE_', 'UNINSTALL_', 'DOWNLOAD_', 'VERIFY_', 'EXPORT_'];
    // A batch launch's own refusals too (a refused check's code is a launch issue's).
    const own = ['GAME_NOT_FOUND', 'INSTALL_PATH_NOT_SAVED', 'NO_ACCOUNTS_PROVIDED', 'NO_LAUNCHABLE_ACCOUNT'];
    const refused = [...Object.keys(CODES).filter((code) => prefixes.some((prefix) => code.startsWith(prefix))), ...own];
    for (const catalogue of [en, fr]) {
      const worded = new Set([...catalogue.keys()].filter((key) => /^(commandErrors|downloadErrors)\./.test(key)).map((key) => key.split('.')[1]));
      expect(refused.filter((code) => !worded.has(code))).toEqual([]);
    }
  });

  // French names the launcher one way, « lanceur », as the timeline does; "Launcher" stays only in
  // the product's name.
  it('call the launcher « lanceur » in French, but in the product name', () => {
    const english = [...fr].filter(([, text]) => /launcher/i.test(text.replaceAll('Kestro Launcher', '')));
    expect(english.map(([key]) => key)).toEqual([]);
  });
});

describe('t', () => {
  it.each([
    ['en', 0, '0 events'],
    ['en', 1, '1 event'],
    ['en', -1, '-1 event'],
    ['en', 2, '2 events'],
    ['en', -5, '-5 events'],
    ['fr', 0, '0 événement'],
    ['fr', 1, '1 événement'],
    ['fr', -5, '-5 événement'],
    ['fr', 2, '2 événements'],
  ])('chooses the %s plural form for %d', (language, count, text) => {
    setLanguage(language);
    expect(t('dashboard.activity.events', { count })).toBe(text);
  });

  it('fills placeholders and takes the count from `count`, then `n`, then the plural number', () => {
    expect(t('time.minutesAgo', { count: 5 })).toBe('il y a 5 minutes');
    setLanguage('en');
    expect(t('settings.validation.cpuRange', { min: 10, max: 100 })).toBe('CPU usage must be between 10% and 100%');
    expect(t('settings.about.appName', { version: '3.2.3' })).toBe('Kestro Launcher 3.2.3');
    expect(t('dashboard.hero.playersOnline', { count: '2,500' }, 2500)).toBe('2,500 players online');
    expect(t('dashboard.hero.playersOnline', { count: '1' }, 1)).toBe('1 player online');
    expect(t('dashboard.activity.events', { n: 1 })).toBe(' event');
    expect(t('dashboard.activity.events', {}, 3)).toBe('3 events');
    // Without any number the first form is taken.
    expect(t('dashboard.activity.events')).toBe(' event');
  });

  it('shows a missing key as the key and a missing parameter as empty text', () => {
    expect(t('library.nothing.here')).toBe('library.nothing.here');
    expect(t('library')).toBe('library');
    expect(t('game.install.title')).toBe('Installer ');
    expect(t('game.install.title', { game: null })).toBe('Installer ');
  });

  it('falls back to English for a key French lacks', () => {
    const french = catalogues.fr as unknown as { toast: Record<string, unknown> };
    const saved = french.toast.rpcErrorTitle;
    delete french.toast.rpcErrorTitle;
    try {
      expect(t('toast.rpcErrorTitle')).toBe('RPC Error');
    } finally {
      french.toast.rpcErrorTitle = saved;
    }
  });

  it('switches language only to a known code and marks the document', () => {
    document.documentElement.setAttribute('lang', 'en');
    setLanguage('de');
    expect(document.documentElement.lang).toBe('en');
    expect(t('common.cancel')).toBe('Annuler');
    setLanguage('en');
    expect(t('common.cancel')).toBe('Cancel');
    setLanguage('fr');
    expect(document.documentElement.lang).toBe('fr');
  });
});
