// The fake core's answers for the settings dialog's tools (install locations, logs, exports,
// cache, reset, restart) and the self-update commands, as the native handlers give them. Tests
// read what happened from the call log and the fields below.
import type { InstallLocation, SettingsWire } from '@/types/settings';
import type { ResultOf } from '../commands';
import { CODES } from '../native-codes';
import type { FakeHandlers } from './handlers';

type Args = Record<string, unknown>;

export interface ToolsCore {
  settings: SettingsWire;
  // What the folder picker answers (null: cancelled).
  pickedFolder: string | null;
  // The player's home folder, which no location may be or hold.
  homeFolder: string;
  // What the save dialog answers (null: cancelled).
  savePath: string | null;
  logPath: string | null;
  logLines: string[];
  updateState: ResultOf<'get_update_state'>;
  emit(event: string, payload?: unknown): number;
}

function locationOf(core: ToolsCore, args: Args): InstallLocation {
  const found = core.settings.installLocations.find((l) => l.id === args.locationId);
  if (!found) throw { code: CODES.LOCATION_NOT_FOUND, message: 'Install location not found' };
  return found;
}

let nextLocation = 1;

// The updater's commands each start from one status and refuse any other, naming it.
function updateStatusIs(core: ToolsCore, wanted: ResultOf<'get_update_state'>['status'], what: string): void {
  const status = core.updateState.status;
  if (status !== wanted) throw { code: CODES.UPDATE_WRONG_STATUS, message: `${what}: current status is ${status}` };
}

const SYSTEM_FOLDER = /^\/(etc|usr|bin|sbin|lib[^/]*|boot|proc|sys|dev|var|run)(\/|$)/;

// Why a folder can never be an install location, as the core judges it (without following links).
function unfitLocation(core: ToolsCore, path: string): void {
  const folder = path.replace(/\/+$/, '') || (path.startsWith('/') ? '/' : '');
  if (!folder.startsWith('/')) throw { code: CODES.LOCATION_NOT_ABSOLUTE, message: 'Path must be absolute' };
  if (folder.split('/').includes('..')) throw { code: CODES.LOCATION_TRAVERSAL, message: 'Path contains parent directory traversal' };
  if (folder === '/') throw { code: CODES.LOCATION_IS_ROOT, message: 'Path must not be the file-system root' };
  if (core.homeFolder === folder || core.homeFolder.startsWith(`${folder}/`)) {
    throw { code: CODES.LOCATION_HOLDS_HOME, message: 'Path must not be or hold the home folder' };
  }
  // The removable drives under /run/media are the player's.
  if (SYSTEM_FOLDER.test(folder) && !/^\/run\/media\/./.test(folder)) {
    if (folder.split('/').length === 2) throw { code: CODES.LOCATION_HOLDS_SYSTEM, message: 'Path must not be or hold a system folder' };
    throw { code: CODES.LOCATION_IN_SYSTEM, message: 'Path must not be inside a system folder' };
  }
}

export function toolHandlers(core: ToolsCore): FakeHandlers {
  return {
    select_install_folder: () => {
      if (core.pickedFolder === null) throw 'No folder selected';
      return core.pickedFolder;
    },
    check_install_location: (args) => {
      unfitLocation(core, String(args.path ?? ''));
      return null;
    },
    add_install_location: (args) => {
      const path = String(args.path ?? '');
      unfitLocation(core, path);
      const list = core.settings.installLocations;
      if (list.some((l) => l.path === path)) throw { code: CODES.LOCATION_EXISTS, message: 'This location already exists' };
      const added = { id: `location-${nextLocation++}`, name: String(args.name ?? ''), path, isDefault: !list.some((l) => l.isDefault) };
      list.push(added);
      return added;
    },
    remove_install_location: (args) => {
      const list = core.settings.installLocations;
      if (list.length < 2) throw { code: CODES.LOCATION_LAST, message: 'Cannot remove the last install location' };
      const removed = list.find((l) => l.id === args.locationId);
      core.settings.installLocations = list.filter((l) => l.id !== args.locationId);
      if (removed?.isDefault) {
        core.settings.installLocations[0]!.isDefault = true;
        core.settings.installPath = core.settings.installLocations[0]!.path;
      }
      return null;
    },
    set_default_install_location: (args) => {
      const chosen = locationOf(core, args);
      for (const l of core.settings.installLocations) l.isDefault = l === chosen;
      core.settings.installPath = chosen.path;
      return null;
    },
    update_install_location_name: (args) => {
      locationOf(core, args).name = String(args.name ?? '');
      return null;
    },
    get_log_file_path: () => core.logPath,
    // Never refused: what went wrong is the answer's one line, as the core gives it.
    get_recent_logs: (args) => {
      if (core.logPath === null) return ['Log path not found'];
      return core.logLines.slice(-Math.min(Number(args.maxLines || 200), 2000));
    },
    'plugin:dialog|save': () => core.savePath,
    export_logs_to_file: (args) => args.destination,
    export_config_to_file: (args) => args.destination,
    generate_diagnostic_file: (args) => args.destination,
    clear_assets_cache: () => null,
    restart_app: () => null,
    'plugin:process|restart': () => null,
    get_update_state: () => core.updateState,
    reset_update_state: () => {
      core.updateState = { status: 'idle', updateInfo: null, downloadProgress: null, lastError: null };
      return null;
    },
    check_for_updates: () => {
      // The player's settings hold for every check: off, or offline, the feed is not asked.
      if (core.settings.checkUpdatesOnStart === false || core.settings.offlineMode === true) {
        return { available: false, update: null };
      }
      const info = core.updateState.updateInfo;
      core.updateState.status = info ? 'available' : 'upToDate';
      core.emit('update-checking');
      core.emit(info ? 'update-available' : 'update-not-available', info ?? undefined);
      return { available: info !== null, update: info };
    },
    download_and_install_update: () => {
      updateStatusIs(core, 'available', 'Cannot download and install');
      core.updateState.status = 'downloading';
      core.emit('update-downloading');
      // Stays downloading: tests send the progress and the end themselves.
      return new Promise(() => {});
    },
    install_update: () => {
      updateStatusIs(core, 'readyToInstall', 'Cannot install update');
      core.updateState.status = 'installing';
      core.emit('update-installing');
      // Stays installing: the launcher restarts into the new version, or tests send the end.
      return new Promise(() => {});
    },
  };
}
