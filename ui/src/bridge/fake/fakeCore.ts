// A stand-in for the desktop shell and the core, for the development server, the component
// gallery and the end-to-end tests (the page with "?fake=1"). It installs a bridge object of the
// real shape on the page and answers commands the way the native handlers do, unless a test has
// scripted an answer, a failure or a hold. Every call is logged; tests emit native events through
// it. Tests reach it as `window.__KESTRO_FAKE__`; a `window.__KESTRO_FAKE_SCRIPT__` function set
// before the page loads runs on it before the page's first call.
import type { Game, GameSettings, PersistedDownload, ReleaseInfo, RunningInstance } from '@/types/game';
import type { SettingsNotice, SettingsWire } from '@/types/settings';
import type { ResultOf } from '../commands';
import { CODES } from '../native-codes';
import type { EventName } from '../events';
import type { EventMessage, KestroBridge, ListenOptions, UnlistenFn } from '../types';
import { FakeAccounts } from './fakeAccounts';
import { FakePlaySessions } from './fakeStats';
import { FakeActivity } from './fakeActivity';
import nativeDefaults from './nativeDefaults.json';
import { answerMisfit } from './answerShapes';
import type { FakeHandlers } from './handlers';
import { toolHandlers } from './settingsTools';
import { catalogues } from '@/i18n';

export interface FakeCall {
  cmd: string;
  args: Record<string, unknown>;
}

type Handler = (args: Record<string, unknown>, core: FakeCore) => unknown;

const VERSION = '3.2.3';
function clone<T>(value: T): T {
  return value === undefined ? value : (JSON.parse(JSON.stringify(value)) as T);
}

function welcomed(record: SettingsWire): SettingsWire {
  const onboarding = record.onboardingPreferences;
  onboarding.hasSeenWelcome = true;
  onboarding.hasCompletedOnboarding = true;
  onboarding.dismissedTips = ['dashboard-customize', 'game-quick-launch'];
  return record;
}

// A size as the core writes it: "1.50 GB", "12.00 MB", "3.00 KB", "512 bytes".
function sizeText(bytes: number): string {
  for (const [unit, size] of [['GB', 1024 ** 3], ['MB', 1024 ** 2], ['KB', 1024]] as const) {
    if (bytes >= size) return `${(bytes / size).toFixed(2)} ${unit}`;
  }
  return `${bytes} bytes`;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export class FakeCore {
  readonly calls: FakeCall[] = [];
  // A launcher that has welcomed its user already, so that the welcome screen and the tips stay
  // out of tests of other views; tests of the welcome screen start from a first start.
  settings: SettingsWire = welcomed(clone(nativeDefaults) as SettingsWire);
  maximized = false;
  // The catalogue as the core holds it: what `get_games` and `refresh_games` answer and the
  // per-game commands change. Tests put games here or emit the list events themselves.
  games: Game[] = [];
  // As the core keeps it: the error of the last failed load, answered by `get_games` in place of
  // a list until a list was stored (`storeList`).
  loadError: string | null = null;
  // What the core found at start of an unreadable settings file; handed out once.
  settingsNotice: SettingsNotice | null = null;
  listStored = false;
  preReleaseAccess = false;
  network = { isOnline: true, offlineModeEnabled: false, usingCachedData: false, lastCheckAt: null, lastErrorKind: null };
  // Release information by game uid; a game without any answers as one whose asset files are
  // not there yet.
  releaseInfo: Record<string, ReleaseInfo> = {};
  private transfers = new Set<string>();
  // The core's download queue as get_pending_downloads lists it: paused, failed, or left by an
  // earlier run.
  pendingDownloads: PersistedDownload[] = [];
  // The sign-in session and the game accounts.
  readonly accounts = new FakeAccounts((uid) => this.games.some((g) => g.uid === uid));
  // The finished play sessions behind the statistics, graph and badges (fakeStats.ts).
  readonly playSessions = new FakePlaySessions();
  // The activity log (fakeActivity.ts).
  readonly activity = new FakeActivity();
  // The settings dialog's tools and the self-update state (settingsTools.ts).
  pickedFolder: string | null = '/home/player/Games';
  homeFolder = '/home/player';
  savePath: string | null = '/home/player/export.json';
  logPath: string | null = '/home/player/.local/share/com.kestro.launcher/logs/kestro-launcher.log';
  logLines: string[] = [];
  updateState: ResultOf<'get_update_state'> = {
    status: 'idle',
    updateInfo: null,
    downloadProgress: null,
    lastError: null,
  };
  // What the file-system commands answer: free bytes of every folder, a game's download size by
  // uid (a game without one answers as the core does when its manifest is unknown) and play
  // statistics by uid.
  freeSpace = 500 * 1024 ** 3;
  installSizes: Record<string, number> = {};
  playStats: Record<string, Partial<ResultOf<'get_play_stats_for_game'>>> = {};
  // The running game instances; launches add one per account (connecting), stops remove them.
  instances: RunningInstance[] = [];
  // What an uninstall of any folder frees, as the core writes it.
  uninstallFreed = '1.5 GB';
  private nextInstance = 1;
  // The games whose verification is under way: from the call of verify_game to its answer.
  private verifying = new Set<string>();

  private scripted = new Map<string, Handler>();
  private holds = new Map<string, (() => void)[] | null>();
  private callbacks = new Map<number, { fn: (data: unknown) => void; once: boolean }>();
  private nextCallback = 1;
  private subscriptions = new Map<number, { event: string; handler: number }>();
  private nextEventId = 1;

  private builtins: FakeHandlers = {
    ...this.accounts.handlers(),
    ...this.playSessions.handlers(),
    ...this.activity.handlers(),
    get_settings: () => this.settings,
    update_settings: (args) => {
      if (!isObject(args.settings)) {
        throw 'invalid args `settings` for command `update_settings`: command update_settings missing required key settings';
      }
      this.settings = this.normalise(args.settings);
      return null;
    },
    reset_settings: () => {
      this.settings = clone(nativeDefaults) as SettingsWire;
      return this.settings;
    },
    get_install_path: () => this.settings.installPath,
    get_install_locations: () => this.settings.installLocations,
    take_settings_notice: () => {
      const notice = this.settingsNotice;
      this.settingsNotice = null;
      return notice;
    },
    show_tray_notification: () => null,
    get_games: () => {
      if (this.loadError !== null && !this.listStored) throw this.loadError;
      return this.games;
    },
    refresh_games: () => {
      if (this.loadError !== null && !this.listStored) throw this.loadError;
      return this.games;
    },
    get_pre_release_access: () => this.preReleaseAccess,
    acknowledge_new_game: (args) => {
      const game = this.games.find((g) => g.uid === args.gameUid);
      if (game) game.isNew = false;
      return null;
    },
    get_release_info: (args) => {
      const info = this.releaseInfo[String(args.gameUid)];
      if (info === undefined) throw 'No such file or directory (os error 2)';
      return info;
    },
    // Never refused: a game the fake does not hold answers as one whose feed failed with nothing
    // cached (empty and stale), as the core answers it.
    get_game_news_with_cache: (args) => {
      const known = this.games.some((g) => g.uid === args.gameUid);
      const cache = { lastFetched: Math.floor(Date.now() / 1000), isStale: !known, ageSecs: 0, itemCount: 0 };
      return { items: [], cache, isFallback: false };
    },
    get_game_status_with_cache: (args) => {
      const known = this.games.some((g) => g.uid === args.gameUid);
      return {
        status: { online: known, players: 0, maintenance: false },
        cache: { lastFetched: Math.floor(Date.now() / 1000), isStale: !known, ageSecs: 0 },
        isFallback: false,
      };
    },
    update_game_language: (args) => {
      const language = String(args.language ?? '').trim();
      if (!language) throw 'Language is empty';
      return this.changeSetting(args, { language });
    },
    update_game_selected_server: (args) => {
      const server = String(args.server ?? '').trim();
      if (!server) throw 'Server key is empty';
      return this.changeSetting(args, { selectedServer: server });
    },
    update_game_auto_connect_type: (args) =>
      this.changeSetting(args, { autoConnectType: Math.min(2, Math.max(0, Math.trunc(Number(args.autoConnectType)))) }),
    update_game_auto_update: (args) => this.changeSetting(args, { autoUpdate: args.autoUpdate === true }),
    update_game_accent_color: (args) =>
      this.changeSetting(args, { accentColorOverride: (args.accentColor as string | null) ?? null }),
    update_game_graphics_settings: (args) =>
      this.changeSetting(args, { graphics: args.graphics as GameSettings['graphics'] }),
    download_game: (args) => {
      const game = this.gameOf(args, 'Game not found');
      const installPath = String(args.installPath ?? '').trim();
      if (!installPath) throw { code: CODES.DOWNLOAD_PATH_REFUSED, message: 'Install path is empty' };
      if (this.transfers.has(game.uid)) throw { code: CODES.DOWNLOAD_IN_PROGRESS, message: 'Download already in progress' };
      this.transfers.add(game.uid);
      game.settings = { ...game.settings, installPath };
      return null;
    },
    get_install_size: (args) => {
      this.gameOf(args, 'Game not found');
      const size = this.installSizes[String(args.gameUid)];
      if (size === undefined) throw 'Manifest not found';
      return size;
    },
    get_disk_space: () => ({ available: this.freeSpace, total: this.freeSpace * 2, used: this.freeSpace }),
    get_folder_size: () => ({ size: 0, fileCount: 0, dirCount: 0 }),
    repair_game: (args) => {
      this.gameOf(args, 'Game not found');
      return null;
    },
    verify_game: (args) => ({
      gameUid: this.gameOf(args, 'Game not found').uid,
      mode: args.mode,
      success: true,
      totalFiles: 1,
      passed: 1,
      failed: 0,
      missing: 0,
      hashMismatches: 0,
      issues: [],
      durationMs: 1,
    }),
    cancel_verify: (args) => this.verifying.has(args.gameUid),
    is_verifying: (args) => this.verifying.has(args.gameUid),
    check_game_update: (args) => {
      const game = this.gameOf(args, 'Game not found');
      return Boolean(game.installedVersion && game.latestVersion && game.installedVersion !== game.latestVersion);
    },
    // A game's update costs its download size (`installSizes`), in one file.
    get_update_info: (args) => {
      const game = this.gameOf(args, `Game not found: ${args.gameUid}`);
      if (!game.settings?.installPath?.trim()) throw 'Game is not installed';
      if (!game.latestVersion) throw 'Latest version not available';
      if (!game.installedVersion) throw 'Game not installed';
      const latestVersion = game.latestVersion;
      const size = game.installedVersion === latestVersion ? 0 : (this.installSizes[game.uid] ?? 0);
      return {
        installedVersion: game.installedVersion,
        latestVersion,
        updateAvailable: game.installedVersion !== latestVersion,
        updateSize: size,
        updateSizeDisplay: sizeText(size),
        fullSize: size,
        filesToUpdate: size > 0 ? 1 : 0,
      };
    },
    launch_game: (args) => {
      const game = this.gameOf(args, 'Game not found');
      if (game.status === 'not-installed') throw 'Game is not installed';
      const instance = this.startInstance(game.uid, String(args.accountId ?? 'account-1'));
      return { instance, shouldCloseLauncher: this.settings.closeOnLaunch };
    },
    // Refused as the core refuses it, with a code beside the text; accounts in use (stored so, or
    // playing an instance) and accounts of another game are skipped. Ids the fake does not store
    // are launched: tests launch accounts they never stored.
    batch_launch_game: (args) => {
      const ids = Array.isArray(args.accountIds) ? args.accountIds.map(String) : [];
      if (ids.length === 0) throw { code: CODES.NO_ACCOUNTS_PROVIDED, message: 'No accounts provided for batch launch' };
      const game = this.games.find((g) => g.uid === args.gameUid);
      if (!game) throw { code: CODES.GAME_NOT_FOUND, message: `Game not found: ${String(args.gameUid)}` };
      if (game.status === 'not-installed') throw { code: CODES.GAME_NOT_INSTALLED, message: 'Preflight failed: GameNotInstalled' };
      const launchable = ids.filter((id) => {
        const stored = this.accounts.stored.find((a) => a.id === id);
        if (stored && (stored.gameUid !== game.uid || stored.isInUse)) return false;
        return !this.instances.some((i) => i.accountId === id);
      });
      if (launchable.length === 0) throw { code: CODES.NO_LAUNCHABLE_ACCOUNT, message: 'No available accounts for this game' };
      const results = launchable.map((accountId) => ({ accountId, success: true, instance: this.startInstance(game.uid, accountId) }));
      return { gameUid: game.uid, total: launchable.length, succeeded: launchable.length, failed: 0, results };
    },
    get_uninstall_info: () => this.freed(),
    uninstall_game_clean: (args) => {
      this.uninstall(this.gameOf(args, 'Game not found'));
      return this.freed();
    },
    uninstall_game: (args) => {
      this.uninstall(this.gameOf(args, 'Game not found'));
      return null;
    },
    move_game: (args) => {
      const game = this.gameOf(args, 'Game not found');
      if (!this.insideInstallRoots(String(args.fromPath)) || !this.insideInstallRoots(String(args.toPath))) {
        throw { code: CODES.MOVE_PATH_REFUSED, message: 'Path is outside allowed install roots.' };
      }
      game.settings = { ...game.settings, installPath: String(args.toPath) };
      return null;
    },
    open_folder: (args) => {
      if (!this.insideInstallRoots(args.path)) throw 'Path is outside allowed install roots.';
      return null;
    },
    stop_instance: (args) => {
      this.instances = this.instances.filter((i) => i.instanceId !== args.instanceId);
      return null;
    },
    stop_all_instances: (args) => {
      const before = this.instances.length;
      this.instances = args.gameUid == null ? [] : this.instances.filter((i) => i.gameUid !== args.gameUid);
      return before - this.instances.length;
    },
    get_play_stats_for_game: (args) => ({
      totalSecs: 0,
      todaySecs: 0,
      weekSecs: 0,
      monthSecs: 0,
      sessionCount: 0,
      sessionsToday: 0,
      lastSessionDurationSecs: 0,
      gameUid: args.gameUid,
      ...this.playStats[String(args.gameUid)],
    }),
    resume_download: () => null,
    pause_download: () => null,
    cancel_download: (args) => {
      this.transfers.delete(String(args.gameUid));
      this.pendingDownloads = this.pendingDownloads.filter((d) => d.gameUid !== args.gameUid);
      return null;
    },
    get_pending_downloads: () => this.pendingDownloads,
    resume_persisted_download: (args) => {
      const uid = String(args.gameUid);
      if (!this.pendingDownloads.some((d) => d.gameUid === uid)) throw { code: CODES.DOWNLOAD_NOT_FOUND, message: `Download not found for game: ${uid}` };
      if (this.transfers.has(uid)) throw { code: CODES.DOWNLOAD_IN_PROGRESS, message: 'Download already in progress' };
      this.transfers.add(uid);
      return null;
    },
    get_running_instances: () => this.instances,
    get_network_status: () => this.network,
    'plugin:app|version': () => VERSION,
    'plugin:event|listen': (args) => {
      const id = this.nextEventId++;
      this.subscriptions.set(id, { event: String(args.event), handler: Number(args.handler) });
      return id;
    },
    'plugin:event|unlisten': (args) => {
      this.subscriptions.delete(Number(args.eventId));
      return null;
    },
    'plugin:event|emit': (args) => {
      queueMicrotask(() => this.deliver(String(args.event), args.payload));
      return null;
    },
    'plugin:event|emit_to': (args) => {
      queueMicrotask(() => this.deliver(String(args.event), args.payload));
      return null;
    },
    'plugin:window|is_maximized': () => this.maximized,
    'plugin:window|maximize': () => ((this.maximized = true), null),
    'plugin:window|unmaximize': () => ((this.maximized = false), null),
    'plugin:window|minimize': () => null,
    'plugin:window|close': () => null,
    'plugin:window|start_dragging': () => null,
    'plugin:window|internal_toggle_maximize': () => ((this.maximized = !this.maximized), null),
    'plugin:shell|open': () => null,
    ...toolHandlers(this),
  };

  // Scripted answers that did not fit the core's answer when they were given (a function's
  // result, known only at the call), for whoever runs the tests to fail on.
  static readonly misfits: string[] = [];

  // The answer of `cmd` from now on: a value, or a function of the arguments whose result (or
  // thrown value) is the answer. Either must fit the core's answer to `cmd`, as the fake's own
  // answers do: a value that does not is refused here, a function's result that does not fails
  // the call and is kept in `FakeCore.misfits`.
  answer(cmd: string, value: unknown): void {
    if (typeof value === 'function') {
      const handler = value as Handler;
      const checked = (answer: unknown) => {
        const found = answerMisfit(cmd, answer);
        if (found === null) return answer;
        FakeCore.misfits.push(found);
        console.error(`Scripted answer unlike the core's: ${found}`);
        throw new TypeError(`Scripted answer unlike the core's: ${found}`);
      };
      this.scripted.set(cmd, (args, core) => {
        const answer = handler(args, core);
        return answer instanceof Promise ? answer.then(checked) : checked(answer);
      });
      return;
    }
    const found = answerMisfit(cmd, value);
    if (found !== null) throw new TypeError(`Scripted answer unlike the core's: ${found}`);
    this.scripted.set(cmd, () => value);
  }

  // Whether the fake answers `cmd` of its own (not only when a test scripted it).
  implements(cmd: string): boolean {
    return cmd in this.builtins;
  }

  // `cmd` rejects with `error` (the native side rejects with a text) from now on.
  fail(cmd: string, error: unknown): void {
    this.scripted.set(cmd, () => {
      throw error;
    });
  }

  // `cmd` answers as the native handler does again.
  restore(cmd: string): void {
    this.scripted.delete(cmd);
  }

  // Calls of `cmd` stay pending until `release`.
  hold(cmd: string): void {
    if (!this.holds.get(cmd)) this.holds.set(cmd, []);
  }

  release(cmd: string): void {
    const waiting = this.holds.get(cmd);
    this.holds.delete(cmd);
    for (const go of waiting ?? []) go();
  }

  // The core's load of the list failed: the error is kept and sent as games-error (to whoever
  // listens by then).
  failLoad(error: string): void {
    this.loadError = error;
    this.emit('games-error', error);
  }

  // The core stored a list and sent it as `event` ("games-loaded" at start, "games-updated" by
  // a later refresh).
  storeList(games: Game[], event: 'games-loaded' | 'games-updated'): void {
    this.games = clone(games);
    this.listStored = true;
    this.loadError = null;
    this.emit(event, games);
  }

  callsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  clearCalls(): void {
    this.calls.length = 0;
  }

  listenerCount(event: string): number {
    return [...this.subscriptions.values()].filter((s) => s.event === event).length;
  }

  // A native event: delivered to every subscription of that name, as the shell does. Answers
  // how many subscriptions it reached. The name is one the page listens to; the payload is free,
  // so that tests can send what a broken or older core might.
  emit(event: EventName, payload?: unknown): number {
    return this.deliver(event, payload);
  }

  // Any event, the page's own included (the bridge's emit carries names of the page's choosing).
  private deliver(event: string, payload?: unknown): number {
    let reached = 0;
    for (const [id, sub] of [...this.subscriptions]) {
      if (sub.event !== event) continue;
      reached++;
      const message: EventMessage = { event, id, payload: clone(payload) };
      try {
        this.runCallback(sub.handler, message);
      } catch (error) {
        console.error(error);
      }
    }
    return reached;
  }

  async invoke(cmd: string, args: unknown): Promise<unknown> {
    const sent = clone((args ?? {}) as Record<string, unknown>);
    this.calls.push({ cmd, args: sent });
    const verified = cmd === 'verify_game' ? String(sent.gameUid) : null;
    if (verified !== null) this.verifying.add(verified);
    try {
      const waiting = this.holds.get(cmd);
      if (waiting) await new Promise<void>((go) => waiting.push(go));
      const handler = this.scripted.get(cmd) ?? (this.builtins as Record<string, Handler | undefined>)[cmd];
      if (!handler) throw `Command ${cmd} not found`;
      return clone(await handler(sent, this));
    } finally {
      if (verified !== null) this.verifying.delete(verified);
    }
  }

  private startInstance(gameUid: string, accountId: string): ResultOf<'launch_game'>['instance'] {
    const instance: ResultOf<'launch_game'>['instance'] = {
      instanceId: `instance-${this.nextInstance++}`,
      gameUid,
      accountId,
      pid: 4000 + this.nextInstance,
      thriftPort: 0,
      startedAt: Math.floor(Date.now() / 1000),
      connectionStatus: 'connecting',
    };
    this.instances.push(instance);
    return instance;
  }

  // What an uninstall of any folder frees, as the core answers it.
  private freed(): ResultOf<'get_uninstall_info'> {
    return { success: true, bytesFreed: 1610612736, sizeFreedDisplay: this.uninstallFreed, filesRemoved: 0, dirsRemoved: 0, warnings: [], itemsKept: 0, keptExamples: [] };
  }

  private uninstall(game: Game): void {
    game.status = 'not-installed';
    game.settings = { ...game.settings, installPath: '' };
  }

  // As the install-root guard: the folder lies inside an install location or the install folder.
  private insideInstallRoots(path: string): boolean {
    const roots = [...this.settings.installLocations.map((l) => l.path), this.settings.installPath];
    return roots.some((root) => path === root || path.startsWith(`${root.replace(/\/+$/, '')}/`));
  }

  private gameOf(args: Record<string, unknown>, missing: string): Game {
    const game = this.games.find((g) => g.uid === args.gameUid);
    if (!game) throw missing;
    return game;
  }

  // The per-game setting commands change the game in the list and answer nothing.
  private changeSetting(args: Record<string, unknown>, change: GameSettings): null {
    const game = this.gameOf(args, 'IO error: Game not found');
    game.settings = { ...game.settings, ...change };
    if (change.accentColorOverride === null) delete game.settings.accentColorOverride;
    return null;
  }

  private normalise(record: Record<string, unknown>): SettingsWire {
    const defaults = nativeDefaults as Record<string, unknown>;
    const out: Record<string, unknown> = {};
    for (const key of Object.keys(defaults)) {
      const value = record[key];
      out[key] = clone(value === undefined || value === null ? defaults[key] : value);
    }
    return out as unknown as SettingsWire;
  }

  private runCallback(id: number, data: unknown): void {
    const cb = this.callbacks.get(id);
    if (!cb) return;
    if (cb.once) this.callbacks.delete(id);
    cb.fn(data);
  }

  // The bridge object, of the same shape and behaviour as the shell's.
  bridge(): KestroBridge {
    const transformCallback = (fn: (data: unknown) => void, once?: boolean): number => {
      const id = this.nextCallback++;
      this.callbacks.set(id, { fn, once: once === true });
      return id;
    };
    const unregisterCallback = (id: number) => void this.callbacks.delete(id);
    const invoke = (cmd: string, args?: unknown) => this.invoke(cmd, args);
    const handlerOfEvent = new Map<number, number>();
    const unlistenById = async (event: string, eventId: number) => {
      const handler = handlerOfEvent.get(eventId);
      if (handler !== undefined) {
        unregisterCallback(handler);
        handlerOfEvent.delete(eventId);
      }
      await invoke('plugin:event|unlisten', { event, eventId });
    };
    const targetOf = (options?: ListenOptions) => {
      const t = options?.target;
      if (typeof t === 'string') return { kind: 'AnyLabel', label: t };
      return t ?? { kind: 'Any' };
    };
    const listen = async (event: string, handler: (m: EventMessage) => void, options?: ListenOptions): Promise<UnlistenFn> => {
      const handlerId = transformCallback(handler as (data: unknown) => void);
      let eventId: number;
      try {
        eventId = (await invoke('plugin:event|listen', { event, target: targetOf(options), handler: handlerId })) as number;
      } catch (e) {
        unregisterCallback(handlerId);
        throw e;
      }
      handlerOfEvent.set(eventId, handlerId);
      return () => unlistenById(event, eventId);
    };
    const once = (event: string, handler: (m: EventMessage) => void, options?: ListenOptions) =>
      listen(
        event,
        (message) => {
          unlistenById(event, message.id).catch(() => {});
          handler(message);
        },
        options,
      );
    const convertFileSrc = (path: string, protocol?: string) =>
      `${protocol || 'asset'}://localhost/${encodeURIComponent(String(path))}`;
    return Object.freeze({
      invoke,
      transformCallback,
      unregisterCallback,
      convertFileSrc,
      fileUrlToAssetUrl: (url: string, protocol?: string) => {
        if (!url.startsWith('file://')) throw new TypeError(`Not a file:// URL: ${url}`);
        let path = url.slice('file://'.length);
        try {
          path = decodeURIComponent(path);
        } catch {
          // Text that does not decode is taken as it stands, as the shell does.
        }
        return convertFileSrc(path, protocol);
      },
      windowLabel: 'main',
      event: Object.freeze({
        listen,
        once,
        emit: (event: string, payload?: unknown) => invoke('plugin:event|emit', { event, payload }),
        emitTo: (target: unknown, event: string, payload?: unknown) =>
          invoke('plugin:event|emit_to', { target, event, payload }),
      }),
    });
  }
}

declare global {
  interface Window {
    __KESTRO_FAKE__?: FakeCore;
    // The message catalogues, for the browser tests that look for words of one language in the other.
    __KESTRO_CATALOGUES__?: typeof catalogues;
    __KESTRO_FAKE_SCRIPT__?: (core: FakeCore) => void;
  }
}

export function installFakeCore(): FakeCore {
  // "?compositing=off" marks the root as the shell does when it draws the page without layer
  // compositing.
  if (new URLSearchParams(location.search).get('compositing') === 'off') document.documentElement.dataset.compositing = 'off';
  const core = new FakeCore();
  window.__KESTRO_FAKE_SCRIPT__?.(core);
  Object.defineProperty(window, '__KESTRO_BRIDGE__', { value: core.bridge(), configurable: true });
  window.__KESTRO_FAKE__ = core;
  window.__KESTRO_CATALOGUES__ = catalogues;
  return core;
}
