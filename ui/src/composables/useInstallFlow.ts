// The library's install flow: resolve the base folder, feed the install dialog with the target
// folder and the two sizes, and on confirm make the chosen folder the default install location,
// then start the download or queue it behind the running transfer. A folder the player browses to
// is put to the core first: one that can never hold games is refused in the dialog, with the
// core's reason, and nothing is saved.
import { computed, ref } from 'vue';
import { CODES, errorCode, invoke } from '@/bridge';
import { t } from '@/i18n';
import { useGamesStore } from '@/stores/games';
import { useSettingsStore } from '@/stores/settings';
import { useToastsStore } from '@/stores/toasts';
import type { DownloadProgress, Game } from '@/types/game';
import type { InstallLocation } from '@/types/settings';
import { rejectionText } from '@/utils/coreText';
import {
  DEFAULT_REQUIRED_SPACE,
  defaultLocationOf,
  joinInstallPath,
  locationNameOf,
  locationsWithChosen,
  samePath,
} from '@/utils/installPath';

// The refusals that say a folder can never be an install location (as against a location that
// could not be created or saved).
const UNFIT_FOLDER: ReadonlySet<string> = new Set([
  CODES.LOCATION_NOT_ABSOLUTE,
  CODES.LOCATION_TRAVERSAL,
  CODES.LOCATION_NOT_FOLDER,
  CODES.LOCATION_IS_ROOT,
  CODES.LOCATION_HOLDS_HOME,
  CODES.LOCATION_HOLDS_SYSTEM,
  CODES.LOCATION_IN_SYSTEM,
  CODES.LOCATION_HOLDS_TEMP,
  CODES.LOCATION_IN_GAME_FOLDER,
]);

export const zeroProgress = (): DownloadProgress => ({ progress: 0, speed: 0, downloaded: 0, total: 0, eta: 0 });

// Another game is moving bytes: a new transfer waits in the page's queue.
export function otherTransferRunning(games: readonly Game[], uid: string): boolean {
  return games.some((g) => g.uid !== uid && (g.status === 'downloading' || g.status === 'updating'));
}

// The free bytes of an answer of get_disk_space, or none when it holds no number.
function freeBytes(answer: unknown): number | null {
  if (typeof answer === 'number' && Number.isFinite(answer)) return answer;
  if (answer && typeof answer === 'object') {
    const available = (answer as { available?: unknown }).available;
    if (typeof available === 'number' && Number.isFinite(available)) return available;
  }
  return null;
}

export function useInstallFlow() {
  const games = useGamesStore();
  const settingsStore = useSettingsStore();
  const toasts = useToastsStore();

  const dialogOpen = ref(false);
  const target = ref<Game | null>(null);
  const chosenBase = ref('');
  const dialogLocations = ref<InstallLocation[]>([]);
  // None while it is being asked: the dialog then says it is calculating and warns of nothing.
  const requiredSpace = ref<number | null>(null);
  const availableSpace = ref<number | null>(null);
  // The free space of the chosen folder could not be measured: the dialog says so, never that the
  // drive is full.
  const spaceUnmeasured = ref(false);
  const targetPath = computed(() => (target.value ? joinInstallPath(chosenBase.value, target.value.name) : ''));
  // The folder last browsed to that the core refused, with its reason in the page's language.
  const refusal = ref<{ folder: string; reason: string } | null>(null);
  // Size answers of an older path are dropped, so the dialog always shows the current folder's.
  let sizeSerial = 0;
  // Counts the dialog's choices (a folder chosen, browsed to, the dialog opened or closed): the
  // core's answer about a folder browsed to is dropped once the player chose anew meanwhile.
  let choiceSerial = 0;

  const withChosen = (folder: string) =>
    locationsWithChosen(settingsStore.settings.installLocations ?? [], folder, t('library.defaultLocation'));

  async function installSize(game: Game | null): Promise<number> {
    if (!game) return DEFAULT_REQUIRED_SPACE;
    try {
      const size = await invoke('get_install_size', { gameUid: game.uid });
      if (typeof size === 'number' && Number.isFinite(size) && size > 0) return size;
    } catch (error) {
      console.warn('Failed to fetch install size:', error);
    }
    return DEFAULT_REQUIRED_SPACE;
  }

  // None when the space could not be measured.
  async function diskSpace(base: string): Promise<number | null> {
    if (base === '') return 0;
    try {
      return freeBytes(await invoke('get_disk_space', { path: base }));
    } catch (error) {
      console.warn('Failed to fetch disk space for install modal:', error);
      return null;
    }
  }

  // Both asked side by side (the size can take long when the content server is slow); each is
  // shown once known, and the dialog compares them only when both are.
  async function refreshSpace(base: string, game: Game | null): Promise<void> {
    const serial = ++sizeSerial;
    requiredSpace.value = null;
    availableSpace.value = null;
    spaceUnmeasured.value = false;
    await Promise.all([
      installSize(game).then((size) => {
        if (serial === sizeSerial) requiredSpace.value = size;
      }),
      diskSpace(base).then((free) => {
        if (serial !== sizeSerial) return;
        spaceUnmeasured.value = free === null;
        availableSpace.value = free;
      }),
    ]);
  }

  function choosePath(folder: string): void {
    choiceSerial++;
    refusal.value = null;
    chosenBase.value = String(folder ?? '').trim();
    void refreshSpace(chosenBase.value, target.value);
  }

  async function resolveBase(): Promise<string> {
    const settings = settingsStore.settings;
    const fromLocation = (defaultLocationOf(settings.installLocations ?? [])?.path ?? '').trim();
    if (fromLocation) return fromLocation;
    const fromSetting = String(settings.installPath ?? '').trim();
    if (fromSetting) return fromSetting;
    try {
      return String((await invoke('get_install_path')) ?? '').trim();
    } catch {
      return '';
    }
  }

  async function openInstall(game: Game): Promise<void> {
    target.value = game;
    const base = await resolveBase();
    if (base === '') {
      console.error('Cannot install game: install path is empty');
      target.value = null;
      return;
    }
    dialogLocations.value = withChosen(base);
    choosePath(defaultLocationOf(dialogLocations.value)?.path ?? base);
    dialogOpen.value = true;
  }

  // A refused folder leaves the dialog's choice as it was and says why.
  async function browse(): Promise<void> {
    const serial = ++choiceSerial;
    let folder: string;
    try {
      folder = String((await invoke('select_install_folder')) ?? '').trim();
    } catch {
      return;
    }
    if (folder === '' || serial !== choiceSerial) return;
    try {
      await invoke('check_install_location', { path: folder });
    } catch (error) {
      console.warn('Install folder refused:', error);
      if (serial === choiceSerial) refusal.value = { folder, reason: rejectionText(error) };
      return;
    }
    if (serial !== choiceSerial) return;
    dialogLocations.value = withChosen(folder);
    choosePath(folder);
  }

  function close(): void {
    choiceSerial++;
    dialogOpen.value = false;
    target.value = null;
    refusal.value = null;
  }

  // The chosen folder becomes the default install location (and the install folder): a listed
  // location is made the default, another folder is added as a location of its own. The locations
  // the player has keep their folders, so that the games installed in them stay reachable.
  async function makeDefaultLocation(folder: string): Promise<void> {
    const listed = () => (settingsStore.settings.installLocations ?? []).find((l) => samePath(l.path, folder));
    let location = listed();
    if (!location) {
      try {
        location = await invoke('add_install_location', { name: locationNameOf(folder), path: folder });
      } catch (error) {
        // The page's list was older than the core's.
        if (errorCode(error) !== CODES.LOCATION_EXISTS) throw error;
        await settingsStore.refreshSettings();
        location = listed();
        if (!location) throw error;
      }
    }
    if (!location.isDefault || !samePath(String(settingsStore.settings.installPath ?? ''), folder)) {
      await invoke('set_default_install_location', { locationId: location.id });
    }
    await settingsStore.refreshSettings();
  }

  async function confirm(): Promise<void> {
    const game = target.value;
    const path = targetPath.value.trim();
    const base = chosenBase.value.trim();
    close();
    if (!game || path === '' || base === '') return;

    try {
      await makeDefaultLocation(base);
    } catch (error) {
      console.error('Failed to save the install location:', error);
      const unfit = UNFIT_FOLDER.has(errorCode(error) ?? '');
      toasts.error(rejectionText(error), { title: t(unfit ? 'game.install.folderRefused' : 'game.install.locationNotSaved') });
      return;
    }
    const settings = { ...(games.gameByUid(game.uid)?.settings ?? game.settings), installPath: path };
    if (otherTransferRunning(games.games, game.uid)) {
      games.updateGame(game.uid, { status: 'paused', downloadInfo: zeroProgress(), settings });
      games.enqueueQueuedDownload(game.uid, 'download');
      toasts.info(t('library.addedToQueue', { game: game.name }), { title: t('library.queued') });
      return;
    }
    games.updateGame(game.uid, { status: 'downloading', downloadInfo: zeroProgress(), settings });
    try {
      await invoke('download_game', { gameUid: game.uid, installPath: path });
    } catch (error) {
      const current = games.gameByUid(game.uid);
      if (current) {
        const rolledBack: Partial<Game> = { status: 'not-installed', downloadInfo: undefined };
        games.updateGame(game.uid, rolledBack);
      }
      console.error('Failed to start download:', error);
      toasts.error(t('notices.gameAction.startDownload', { error: rejectionText(error) }));
    }
  }

  return {
    dialogOpen,
    target,
    chosenBase,
    targetPath,
    dialogLocations,
    refusal,
    requiredSpace,
    availableSpace,
    spaceUnmeasured,
    openInstall,
    choosePath,
    browse,
    close,
    confirm,
  };
}
