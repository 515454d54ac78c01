// The library's install flow: resolve the base folder, feed the install dialog with the target
// folder and the two sizes, and on confirm store the chosen folder, then start the download or
// queue it behind the running transfer.
import { computed, ref } from 'vue';
import { invoke } from '@/bridge';
import { t } from '@/i18n';
import { useGamesStore } from '@/stores/games';
import { useSettingsStore } from '@/stores/settings';
import { useToastsStore } from '@/stores/toasts';
import type { DownloadProgress, Game } from '@/types/game';
import type { InstallLocation } from '@/types/settings';
import { alignLocationsToBase, DEFAULT_REQUIRED_SPACE, defaultLocationOf, joinInstallPath } from '@/utils/installPath';

export const zeroProgress = (): DownloadProgress => ({ progress: 0, speed: 0, downloaded: 0, total: 0, eta: 0 });

// Another game is moving bytes: a new transfer waits in the page's queue.
export function otherTransferRunning(games: readonly Game[], uid: string): boolean {
  return games.some((g) => g.uid !== uid && (g.status === 'downloading' || g.status === 'updating'));
}

function freeBytes(answer: unknown): number {
  if (typeof answer === 'number' && Number.isFinite(answer)) return answer;
  if (answer && typeof answer === 'object') {
    const available = (answer as { available?: unknown }).available;
    if (typeof available === 'number' && Number.isFinite(available)) return available;
  }
  return 0;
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
  const targetPath = computed(() => (target.value ? joinInstallPath(chosenBase.value, target.value.name) : ''));
  // Size answers of an older path are dropped, so the dialog always shows the current folder's.
  let sizeSerial = 0;

  const align = (base: string) =>
    alignLocationsToBase(settingsStore.settings.installLocations ?? [], base, t('library.defaultLocation'));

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

  async function diskSpace(base: string): Promise<number> {
    if (base === '') return 0;
    try {
      return freeBytes(await invoke('get_disk_space', { path: base }));
    } catch (error) {
      console.warn('Failed to fetch disk space for install modal:', error);
      return 0;
    }
  }

  // Both asked side by side (the size can take long when the content server is slow); each is
  // shown once known, and the dialog compares them only when both are.
  async function refreshSpace(base: string, game: Game | null): Promise<void> {
    const serial = ++sizeSerial;
    requiredSpace.value = null;
    availableSpace.value = null;
    await Promise.all([
      installSize(game).then((size) => {
        if (serial === sizeSerial) requiredSpace.value = size;
      }),
      diskSpace(base).then((free) => {
        if (serial === sizeSerial) availableSpace.value = free;
      }),
    ]);
  }

  function choosePath(folder: string): void {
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
    dialogLocations.value = align(base).locations;
    choosePath(defaultLocationOf(dialogLocations.value)?.path ?? base);
    dialogOpen.value = true;
  }

  async function browse(): Promise<void> {
    let folder: string;
    try {
      folder = String((await invoke('select_install_folder')) ?? '').trim();
    } catch {
      return;
    }
    if (folder === '') return;
    choosePath(folder);
    dialogLocations.value = align(folder).locations;
  }

  function close(): void {
    dialogOpen.value = false;
    target.value = null;
  }

  async function confirm(): Promise<void> {
    const game = target.value;
    const path = targetPath.value.trim();
    const base = chosenBase.value.trim();
    close();
    if (!game || path === '' || base === '') return;

    const aligned = align(base);
    if (String(settingsStore.settings.installPath ?? '').trim() !== base || aligned.changed) {
      await settingsStore.updateSettings({ installPath: base, installLocations: aligned.locations });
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
    }
  }

  return {
    dialogOpen,
    target,
    chosenBase,
    targetPath,
    dialogLocations,
    requiredSpace,
    availableSpace,
    openInstall,
    choosePath,
    browse,
    close,
    confirm,
  };
}
