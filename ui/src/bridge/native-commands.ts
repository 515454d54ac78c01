// Written by `kestro-invoke --command-types ui/src/bridge` from the core's command table: do not edit.
// What each command reads (args) and answers (result), as the core's records say.

export interface NativeCommands {
  acknowledge_new_game: {
    mode: 'task';
    args: { gameUid: string; };
    result: null;
  };
  add_install_location: {
    mode: 'task';
    args: { name: string; path: string; };
    result: InstallLocation;
  };
  batch_launch_game: {
    mode: 'task';
    args: { gameUid: string; accountIds: string[]; config?: BatchLaunchConfigInput | null; };
    result: BatchLaunchResult;
  };
  browser_login: {
    mode: 'task';
    args: { gameUid: string; };
    result: LoginResult;
  };
  cancel_browser_login: {
    mode: 'task';
    args: Record<string, never>;
    result: null;
  };
  cancel_download: {
    mode: 'task';
    args: { gameUid: string; };
    result: null;
  };
  cancel_repair: {
    mode: 'task';
    args: { gameUid: string; };
    result: boolean;
  };
  cancel_verify: {
    mode: 'task';
    args: { gameUid: string; };
    result: boolean;
  };
  check_connectivity: {
    mode: 'task';
    args: Record<string, never>;
    result: boolean;
  };
  check_disk_space_for_download: {
    mode: 'task';
    args: { installPath: string; requiredBytes: number; };
    result: DiskSpaceCheck;
  };
  check_for_updates: {
    mode: 'task';
    args: Record<string, never>;
    result: UpdateCheckResult;
  };
  check_game_update: {
    mode: 'task';
    args: { gameUid: string; };
    result: boolean;
  };
  check_install_location: {
    mode: 'task';
    args: { path: string; };
    result: null;
  };
  check_signing_env_var: {
    mode: 'inline';
    args: { name: string; };
    result: boolean;
  };
  clear_assets_cache: {
    mode: 'task';
    args: Record<string, never>;
    result: null;
  };
  clear_discord_activity: {
    mode: 'task';
    args: { gameUid?: string | null; };
    result: null;
  };
  create_account_group: {
    mode: 'task';
    args: { gameUid: string; name: string; };
    result: AccountGroup;
  };
  create_game_account: {
    mode: 'task';
    args: { username: string; gameUid: string; };
    result: Account;
  };
  delete_account_group: {
    mode: 'task';
    args: { groupId: string; };
    result: null;
  };
  deselect_all_accounts: {
    mode: 'task';
    args: { gameUid: string; };
    result: null;
  };
  download_and_install_update: {
    mode: 'task';
    args: Record<string, never>;
    result: null;
  };
  download_game: {
    mode: 'task';
    args: { gameUid: string; installPath: string; };
    result: null;
  };
  download_update: {
    mode: 'task';
    args: Record<string, never>;
    result: null;
  };
  export_activity_events_csv: {
    mode: 'task';
    args: Record<string, never>;
    result: string;
  };
  export_activity_events_json: {
    mode: 'task';
    args: Record<string, never>;
    result: string;
  };
  export_activity_events_to_file: {
    mode: 'task';
    args: { filePath: string; format?: string | null; };
    result: null;
  };
  export_config_to_file: {
    mode: 'task';
    args: { destination: string; redactSensitive: boolean; };
    result: string;
  };
  export_logs_to_file: {
    mode: 'task';
    args: { destination: string; };
    result: string;
  };
  generate_diagnostic_file: {
    mode: 'task';
    args: { destination: string; };
    result: string;
  };
  get_accounts: {
    mode: 'task';
    args: Record<string, never>;
    result: Account[];
  };
  get_accounts_for_game: {
    mode: 'task';
    args: { gameUid: string; };
    result: Account[];
  };
  get_activity_event_counts: {
    mode: 'task';
    args: Record<string, never>;
    result: Record<string, number>;
  };
  get_activity_event_types: {
    mode: 'inline';
    args: Record<string, never>;
    result: ActivityEventTypeInfo[];
  };
  get_activity_events_by_type: {
    mode: 'task';
    args: { eventType: string; limit?: number | null; };
    result: ActivityEvent[];
  };
  get_activity_events_count: {
    mode: 'task';
    args: Record<string, never>;
    result: number;
  };
  get_activity_events_filtered: {
    mode: 'task';
    args: { filter: ActivityEventFilterParamsInput; limit?: number | null; };
    result: ActivityEvent[];
  };
  get_activity_events_for_game: {
    mode: 'task';
    args: { gameUid: string; limit?: number | null; };
    result: ActivityEvent[];
  };
  get_activity_events_in_range: {
    mode: 'task';
    args: { after: number; before: number; limit?: number | null; };
    result: ActivityEvent[];
  };
  get_activity_graph: {
    mode: 'task';
    args: { days?: number | null; };
    result: ActivityGraphResult;
  };
  get_asset_path: {
    mode: 'inline';
    args: { gameUid: string; assetType: string; };
    result: string;
  };
  get_auth_status: {
    mode: 'task';
    args: Record<string, never>;
    result: AuthStatus;
  };
  get_default_install_location: {
    mode: 'task';
    args: Record<string, never>;
    result: InstallLocation;
  };
  get_diagnostic_bundle: {
    mode: 'task';
    args: Record<string, never>;
    result: DiagnosticBundle;
  };
  get_discord_elapsed_time: {
    mode: 'task';
    args: { gameUid: string; };
    result: number | null;
  };
  get_discord_elapsed_time_formatted: {
    mode: 'task';
    args: { gameUid: string; };
    result: string | null;
  };
  get_discord_state: {
    mode: 'task';
    args: Record<string, never>;
    result: DiscordPresence;
  };
  get_disk_space: {
    mode: 'task';
    args: { path: string; };
    result: DiskSpaceInfo;
  };
  get_extended_play_stats: {
    mode: 'task';
    args: Record<string, never>;
    result: ExtendedPlayStats;
  };
  get_folder_size: {
    mode: 'task';
    args: { path: string; };
    result: FolderSize;
  };
  get_game_news: {
    mode: 'task';
    args: { gameUid: string; forceRefresh?: boolean | null; };
    result: GameNews[];
  };
  get_game_news_with_cache: {
    mode: 'task';
    args: { gameUid: string; forceRefresh?: boolean | null; };
    result: CachedNewsResponse;
  };
  get_game_status: {
    mode: 'task';
    args: { gameUid: string; };
    result: GameServerStatus;
  };
  get_game_status_with_cache: {
    mode: 'task';
    args: { gameUid: string; forceRefresh?: boolean | null; };
    result: CachedStatusResponse;
  };
  get_games: {
    mode: 'task';
    args: Record<string, never>;
    result: Game[];
  };
  get_install_locations: {
    mode: 'task';
    args: Record<string, never>;
    result: InstallLocation[];
  };
  get_install_path: {
    mode: 'task';
    args: Record<string, never>;
    result: string;
  };
  get_install_size: {
    mode: 'task';
    args: { gameUid: string; };
    result: number;
  };
  get_log_file_path: {
    mode: 'inline';
    args: Record<string, never>;
    result: string | null;
  };
  get_network_status: {
    mode: 'task';
    args: Record<string, never>;
    result: NetworkStatus;
  };
  get_news_cache_metadata: {
    mode: 'task';
    args: { gameUid: string; };
    result: NewsCacheMetadata | null;
  };
  get_pending_downloads: {
    mode: 'task';
    args: Record<string, never>;
    result: PersistedDownload[];
  };
  get_play_badges: {
    mode: 'task';
    args: Record<string, never>;
    result: PlayBadge[];
  };
  get_play_sessions_for_game: {
    mode: 'task';
    args: { gameUid: string; };
    result: PlaySession[];
  };
  get_play_stats_for_game: {
    mode: 'task';
    args: { gameUid: string; };
    result: GamePlayStats;
  };
  get_pre_release_access: {
    mode: 'task';
    args: Record<string, never>;
    result: boolean;
  };
  get_recent_activity_events: {
    mode: 'task';
    args: { limit?: number | null; };
    result: ActivityEvent[];
  };
  get_recent_logs: {
    mode: 'task';
    args: { maxLines?: number | null; };
    result: string[];
  };
  get_recent_play_sessions: {
    mode: 'task';
    args: { limit?: number | null; };
    result: PlaySession[];
  };
  get_release_info: {
    mode: 'task';
    args: { gameUid: string; };
    result: ReleaseInfo;
  };
  get_repair_progress: {
    mode: 'task';
    args: { gameUid: string; };
    result: RepairProgress | null;
  };
  get_running_games: {
    mode: 'task';
    args: Record<string, never>;
    result: Record<string, number[]>;
  };
  get_running_instances: {
    mode: 'task';
    args: Record<string, never>;
    result: RunningInstance[];
  };
  get_server_status_cache_metadata: {
    mode: 'task';
    args: { gameUid: string; };
    result: StatusCacheMetadata | null;
  };
  get_settings: {
    mode: 'task';
    args: Record<string, never>;
    result: SettingsWire;
  };
  get_signing_env_docs: {
    mode: 'inline';
    args: Record<string, never>;
    result: SigningEnvVarDoc[];
  };
  get_signing_status: {
    mode: 'inline';
    args: Record<string, never>;
    result: SigningStatusReport;
  };
  get_tags_for_game: {
    mode: 'task';
    args: { gameUid: string; };
    result: string[];
  };
  get_total_play_stats: {
    mode: 'task';
    args: Record<string, never>;
    result: PlayStats;
  };
  get_uninstall_info: {
    mode: 'task';
    args: { installPath: string; };
    result: UninstallResult;
  };
  get_update_info: {
    mode: 'task';
    args: { gameUid: string; };
    result: UpdateCheckInfo;
  };
  get_update_state: {
    mode: 'task';
    args: Record<string, never>;
    result: UpdateState;
  };
  get_verify_progress: {
    mode: 'task';
    args: { gameUid: string; };
    result: VerifyProgress | null;
  };
  install_update: {
    mode: 'task';
    args: Record<string, never>;
    result: null;
  };
  is_repairing: {
    mode: 'task';
    args: { gameUid: string; };
    result: boolean;
  };
  is_verifying: {
    mode: 'task';
    args: { gameUid: string; };
    result: boolean;
  };
  is_window_visible: {
    mode: 'task';
    args: Record<string, never>;
    result: boolean;
  };
  launch_game: {
    mode: 'task';
    args: { gameUid: string; accountId?: string | null; };
    result: LaunchGameResult;
  };
  load_download_queue: {
    mode: 'task';
    args: Record<string, never>;
    result: null;
  };
  logout: {
    mode: 'task';
    args: Record<string, never>;
    result: null;
  };
  minimize_to_tray: {
    mode: 'task';
    args: Record<string, never>;
    result: null;
  };
  move_game: {
    mode: 'task';
    args: { gameUid: string; fromPath: string; toPath: string; };
    result: MoveResult | null;
  };
  open_folder: {
    mode: 'task';
    args: { path: string; };
    result: null;
  };
  pause_download: {
    mode: 'task';
    args: { gameUid: string; };
    result: null;
  };
  'plugin:app|identifier': {
    mode: 'inline';
    args: Record<string, never>;
    result: string;
  };
  'plugin:app|name': {
    mode: 'inline';
    args: Record<string, never>;
    result: string;
  };
  'plugin:app|version': {
    mode: 'inline';
    args: Record<string, never>;
    result: string;
  };
  'plugin:dialog|save': {
    mode: 'task';
    args: { options?: SaveDialogOptionsInput | null; };
    result: string | null;
  };
  'plugin:event|emit': {
    mode: 'task';
    args: { event: string; payload?: unknown; };
    result: null;
  };
  'plugin:event|emit_to': {
    mode: 'task';
    args: { target: unknown; event: string; payload?: unknown; };
    result: null;
  };
  'plugin:event|listen': {
    mode: 'inline';
    args: { event: string; target?: EventTargetInput | null; handler: number; };
    result: number;
  };
  'plugin:event|unlisten': {
    mode: 'inline';
    args: { event: string; eventId: number; };
    result: null;
  };
  'plugin:process|exit': {
    mode: 'inline';
    args: { code?: number | null; };
    result: null;
  };
  'plugin:process|restart': {
    mode: 'inline';
    args: Record<string, never>;
    result: null;
  };
  'plugin:resources|close': {
    mode: 'inline';
    args: { rid: number; };
    result: null;
  };
  'plugin:shell|open': {
    mode: 'inline';
    args: { path: string; with?: string | null; };
    result: null;
  };
  'plugin:window|close': {
    mode: 'inline';
    args: { label: string; };
    result: null;
  };
  'plugin:window|hide': {
    mode: 'inline';
    args: { label: string; };
    result: null;
  };
  'plugin:window|internal_toggle_maximize': {
    mode: 'inline';
    args: { label: string; };
    result: null;
  };
  'plugin:window|is_maximized': {
    mode: 'inline';
    args: { label: string; };
    result: boolean;
  };
  'plugin:window|is_visible': {
    mode: 'inline';
    args: { label: string; };
    result: boolean;
  };
  'plugin:window|maximize': {
    mode: 'inline';
    args: { label: string; };
    result: null;
  };
  'plugin:window|minimize': {
    mode: 'inline';
    args: { label: string; };
    result: null;
  };
  'plugin:window|set_focus': {
    mode: 'inline';
    args: { label: string; };
    result: null;
  };
  'plugin:window|show': {
    mode: 'inline';
    args: { label: string; };
    result: null;
  };
  'plugin:window|start_dragging': {
    mode: 'inline';
    args: { label: string; };
    result: null;
  };
  'plugin:window|unmaximize': {
    mode: 'inline';
    args: { label: string; };
    result: null;
  };
  preflight_check: {
    mode: 'task';
    args: { gameUid: string; checkFiles?: boolean | null; };
    result: PreflightResult;
  };
  record_play_session: {
    mode: 'task';
    args: { gameUid: string; accountId?: string | null; startedAt: number; endedAt: number; };
    result: null;
  };
  refresh_games: {
    mode: 'task';
    args: Record<string, never>;
    result: Game[];
  };
  remove_game_account: {
    mode: 'task';
    args: { accountId: string; gameUid: string; };
    result: null;
  };
  remove_install_location: {
    mode: 'task';
    args: { locationId: string; };
    result: null;
  };
  rename_account_group: {
    mode: 'task';
    args: { groupId: string; name: string; };
    result: null;
  };
  reorder_account_groups: {
    mode: 'task';
    args: { gameUid: string; groupIds: string[]; };
    result: null;
  };
  repair_corrupted: {
    mode: 'task';
    args: { gameUid: string; installPath: string; };
    result: RepairResult;
  };
  repair_game: {
    mode: 'task';
    args: { gameUid: string; installPath: string; };
    result: null;
  };
  repair_specific_files: {
    mode: 'task';
    args: { gameUid: string; installPath: string; files: FileToRepair[]; };
    result: RepairResult;
  };
  reset_settings: {
    mode: 'task';
    args: Record<string, never>;
    result: SettingsWire;
  };
  reset_update_state: {
    mode: 'task';
    args: Record<string, never>;
    result: null;
  };
  restart_app: {
    mode: 'task';
    args: Record<string, never>;
    result: null;
  };
  resume_download: {
    mode: 'task';
    args: { gameUid: string; };
    result: null;
  };
  resume_persisted_download: {
    mode: 'task';
    args: { gameUid: string; };
    result: null;
  };
  select_account: {
    mode: 'task';
    args: { accountId: string; gameUid: string; };
    result: null;
  };
  select_accounts: {
    mode: 'task';
    args: { accountIds: string[]; gameUid: string; };
    result: null;
  };
  select_game: {
    mode: 'task';
    args: { uid: string; };
    result: null;
  };
  select_install_folder: {
    mode: 'task';
    args: Record<string, never>;
    result: string;
  };
  set_account_group: {
    mode: 'task';
    args: { accountId: string; groupId?: string | null; };
    result: null;
  };
  set_account_pinned: {
    mode: 'task';
    args: { accountId: string; pinned: boolean; };
    result: null;
  };
  set_default_install_location: {
    mode: 'task';
    args: { locationId: string; };
    result: null;
  };
  set_discord_activity: {
    mode: 'task';
    args: { gameUid: string; gameName: string; customState?: string | null; };
    result: null;
  };
  set_discord_enabled: {
    mode: 'task';
    args: { enabled: boolean; };
    result: null;
  };
  set_offline_mode: {
    mode: 'task';
    args: { enabled: boolean; };
    result: null;
  };
  set_settings: {
    mode: 'task';
    args: { settings: SettingsWireInput; };
    result: null;
  };
  show_from_tray: {
    mode: 'task';
    args: Record<string, never>;
    result: null;
  };
  show_tray_notification: {
    mode: 'task';
    args: { title: string; body: string; };
    result: null;
  };
  stop_all_instances: {
    mode: 'task';
    args: { gameUid?: string | null; };
    result: number;
  };
  stop_instance: {
    mode: 'task';
    args: { instanceId: string; };
    result: null;
  };
  sync_game_accounts: {
    mode: 'task';
    args: { gameUid: string; };
    result: Account[];
  };
  take_settings_notice: {
    mode: 'task';
    args: Record<string, never>;
    result: SettingsNotice | null;
  };
  uninstall_game: {
    mode: 'task';
    args: { gameUid: string; installPath: string; };
    result: null;
  };
  uninstall_game_clean: {
    mode: 'task';
    args: { gameUid: string; installPath: string; options?: UninstallOptions | null; };
    result: UninstallResult;
  };
  update_account_character: {
    mode: 'task';
    args: { accountId: string; characterName?: string | null; characterLevel?: number | null; characterAvatarUrl?: string | null; };
    result: null;
  };
  update_account_nickname: {
    mode: 'task';
    args: { accountId: string; nickname?: string | null; };
    result: null;
  };
  update_account_tags: {
    mode: 'task';
    args: { accountId: string; tags: string[]; };
    result: null;
  };
  update_discord_state: {
    mode: 'task';
    args: { newState: string; };
    result: null;
  };
  update_game_accent_color: {
    mode: 'task';
    args: { gameUid: string; accentColor?: string | null; };
    result: null;
  };
  update_game_auto_connect_type: {
    mode: 'task';
    args: { gameUid: string; autoConnectType: number; };
    result: null;
  };
  update_game_auto_update: {
    mode: 'task';
    args: { gameUid: string; autoUpdate: boolean; };
    result: null;
  };
  update_game_graphics_settings: {
    mode: 'task';
    args: { gameUid: string; graphics: GameGraphicsSettings; };
    result: null;
  };
  update_game_language: {
    mode: 'task';
    args: { gameUid: string; language: string; };
    result: null;
  };
  update_game_selected_server: {
    mode: 'task';
    args: { gameUid: string; server: string; };
    result: null;
  };
  update_install_location_name: {
    mode: 'task';
    args: { locationId: string; name: string; };
    result: null;
  };
  update_settings: {
    mode: 'task';
    args: { settings: SettingsWireInput; };
    result: null;
  };
  verify_game: {
    mode: 'task';
    args: { gameUid: string; installPath: string; mode: VerifyMode; };
    result: VerifyResult;
  };
  verify_game_deep: {
    mode: 'task';
    args: { gameUid: string; installPath: string; };
    result: VerifyResult;
  };
  verify_game_quick: {
    mode: 'task';
    args: { gameUid: string; installPath: string; };
    result: VerifyResult;
  };
}

export type Account = {
  id: string;
  username: string;
  nickname?: string;
  notes?: string;
  tags?: string[];
  token: string;
  gameUid: string;
  isInUse: boolean;
  isSelected: boolean;
  lastUsedAt?: number;
  isPinned: boolean;
  pinnedAt?: number;
  manualGroupId?: string;
  groupOrder: number;
  webAccountId?: string;
  gameAccountId?: string;
  lastCharacterName?: string;
  lastCharacterLevel?: number;
  lastCharacterAvatarUrl?: string;
  isShared: boolean;
  sharedByWebAccountId?: string;
};

export type AccountGroup = {
  id: string;
  gameUid: string;
  name: string;
  color?: string;
  order: number;
  createdAt: number;
};

export type AccountsPanelMode =
  | 'single'
  | 'split';

export type AccountsPreferences = {
  sortBy: AccountsSortBy;
  sortAscending: boolean;
};

export type AccountsPreferencesInput = {
  sortBy?: AccountsSortBy;
  sortAscending?: boolean;
};

export type AccountsSortBy =
  | 'lastUsed'
  | 'name'
  | 'inUse'
  | 'pinned';

export type AccountsUiPreferences = {
  searchQuery: string;
  statusFilter: string;
  groupBy: string;
  density: string;
  collapsedGroupsByGame: Record<string, string[]>;
  selectedAccountByGame: Record<string, string>;
  mainPanelViewByGameId: Record<string, string>;
};

export type ActivityEvent = {
  id: string;
  eventType: ActivityEventType;
  timestamp: number;
  data: ActivityEventData;
};

export type ActivityEventData = {
  gameUid?: string;
  gameName?: string;
  accountId?: string;
  accountName?: string;
  durationSecs?: number;
  oldVersion?: string;
  newVersion?: string;
  sizeBytes?: number;
  filesCount?: number;
  message?: string;
};

export type ActivityEventFilterParamsInput = {
  eventTypes?: string[];
  gameUid?: string | null;
  afterTimestamp?: number | null;
  beforeTimestamp?: number | null;
};

export type ActivityEventType =
  | 'game_session'
  | 'game_launched'
  | 'game_installed'
  | 'game_updated'
  | 'game_repaired'
  | 'game_verified'
  | 'game_uninstalled'
  | 'account_added'
  | 'account_removed'
  | 'download_started'
  | 'download_completed'
  | 'launcher_started';

export type ActivityEventTypeInfo = {
  id: string;
  label: string;
  icon: string;
};

export type ActivityGraphDay = {
  date: string;
  totalSecs: number;
  sessionCount: number;
};

export type ActivityGraphResult = {
  days: ActivityGraphDay[];
  maxDaySecs: number;
  totalDays: number;
};

export type AppInfo = {
  version: string;
  logPath: string | null;
  configPath: string | null;
  debugMode: boolean;
  installPath: string;
};

export type AuthStatus = {
  isAuthenticated: boolean;
  email: string | null;
  webAccountId: string | null;
};

export type BandwidthSchedule = {
  enabled: boolean;
  startHour: number;
  endHour: number;
  limitKbps: number | null;
};

export type BandwidthScheduleInput = {
  enabled?: boolean;
  startHour?: number;
  endHour?: number;
  limitKbps?: number | null;
};

export type BatchAccountResult = {
  accountId: string;
  success: boolean;
  instance?: RunningInstance;
  error?: string;
};

export type BatchLaunchConfigInput = {
  maxConcurrent?: number;
  staggerDelayMs?: number;
};

export type BatchLaunchResult = {
  gameUid: string;
  total: number;
  succeeded: number;
  failed: number;
  results: BatchAccountResult[];
};

export type CachedNewsResponse = {
  items: GameNews[];
  cache: NewsCacheMetadata;
  isFallback: boolean;
};

export type CachedStatusResponse = {
  status: GameServerStatus;
  cache: StatusCacheMetadata;
  isFallback: boolean;
};

export type ConnectionStatus =
  | 'connecting'
  | 'connected'
  | 'timedOut'
  | 'disconnected';

export type DashboardLayoutPreset =
  | 'gaming'
  | 'minimal'
  | 'pro'
  | 'custom';

export type DashboardUiPreferences = {
  collapsedWidgets: string[];
};

export type DashboardWidget = {
  id: string;
  type: DashboardWidgetType;
  order: number;
  visible: boolean;
  size: DashboardWidgetSize;
  title: string | null;
  settings: Record<string, unknown> | null;
};

export type DashboardWidgetInput = {
  id: string;
  type: DashboardWidgetType;
  order?: number;
  visible?: boolean;
  size?: DashboardWidgetSize;
  title?: string | null;
  settings?: Record<string, unknown> | null;
};

export type DashboardWidgetPreferences = {
  layoutPreset: DashboardLayoutPreset;
  widgets: DashboardWidget[];
  editMode: boolean;
};

export type DashboardWidgetPreferencesInput = {
  layoutPreset?: DashboardLayoutPreset;
  widgets?: DashboardWidgetInput[];
  editMode?: boolean;
};

export type DashboardWidgetSize =
  | 'small'
  | 'medium'
  | 'large'
  | 'full';

export type DashboardWidgetType =
  | 'hero'
  | 'quick-actions'
  | 'favorites'
  | 'spotlight'
  | 'continue-playing'
  | 'stats'
  | 'activity-graph'
  | 'badges'
  | 'timeline'
  | 'downloads'
  | 'news'
  | 'health';

export type DiagnosticBundle = {
  timestamp: string;
  system: SystemInfo;
  app: AppInfo;
  gameHealth: GameHealth;
  installLocations: InstallLocationHealth[];
  recentLogs: string[];
  rpcLogs: string[];
  collectionErrors: string[];
};

export type DialogFilter = {
  name: string;
  extensions: string[];
};

export type DiscordActivity = {
  state?: string;
  details?: string;
  startTimestamp?: number;
  endTimestamp?: number;
  largeImageKey?: string;
  largeImageText?: string;
  smallImageKey?: string;
  smallImageText?: string;
  partyId?: string;
  partySize?: number;
  partyMax?: number;
  activityType: DiscordActivityType;
};

export type DiscordActivityType =
  | '0'
  | '1'
  | '2'
  | '3'
  | '4'
  | '5';

export type DiscordPresence = {
  status: DiscordStatus;
  enabled: boolean;
  currentActivity?: DiscordActivity;
  lastError?: string;
  currentGameUid?: string;
};

export type DiscordStatus =
  | 'disconnected'
  | 'connecting'
  | 'connected'
  | 'error';

export type DiskSpaceCheck = {
  sufficient: boolean;
  requiredBytes: number;
  availableBytes: number;
  requiredDisplay: string;
  availableDisplay: string;
};

export type DiskSpaceInfo = {
  available: number;
  total: number;
  used: number;
};

export type DownloadProgress = {
  progress: number;
  speed: number;
  downloaded: number;
  total: number;
  eta: number;
  retryCount: number;
  lastError?: string;
  lastErrorCode?: string;
  lastErrorStatus?: number;
};

export type DownloadsUiPreferences = {
  queueOrder: string[];
};

export type EventTargetInput = {
  kind: string;
  label?: string | null;
};

export type ExtendedPlayStats = {
  totalSecs: number;
  todaySecs: number;
  weekSecs: number;
  monthSecs: number;
  sessionCount: number;
  sessionsToday: number;
  lastWeekSecs: number;
  sessionsLastWeek: number;
  mostPlayedGameUid?: string;
  mostPlayedGameSecs: number;
  streakDays: number;
  longestStreakDays: number;
};

export type FileRepairResult = {
  path: string;
  expectedHash: string;
  success: boolean;
  error: string | null;
  retryCount: number;
};

export type FileStatus =
  | 'ok'
  | 'missing'
  | 'hashMismatch'
  | 'sizeMismatch';

export type FileToRepair = {
  path: string;
  expectedHash: string;
  expectedSize: number;
  status: FileStatus;
};

export type FolderSize = {
  size: number;
  fileCount: number;
  dirCount: number;
};

export type Game = {
  uid: string;
  gameId: number;
  name: string;
  order: number;
  version: string;
  icon?: string;
  background?: string;
  logo?: string;
  accentColor: string;
  authUrl?: string;
  configUrl?: string;
  isNew: boolean;
  status: GameStatus;
  downloadInfo?: DownloadProgress;
  news: GameNews[];
  serverStatus?: GameServerStatus;
  settings: GameSettings;
  releaseInfo?: ReleaseInfo;
  installedVersion?: string;
  latestVersion?: string;
  preRelease: boolean;
  assetsReady: boolean;
  servers?: Record<string, ServerEntry>;
  executableMetadata?: string;
  lastUpdated?: number;
};

export type GameGraphicsSettings = {
  preset: string;
  resolution: string;
  fullscreen: boolean;
  vsync: boolean;
};

export type GameHealth = {
  totalGames: number;
  installedGames: number;
  games: GameHealthEntry[];
};

export type GameHealthEntry = {
  gameUid: string;
  installed: boolean;
  installPath: string;
  pathExists: boolean;
  hashesExist: boolean;
  versionExists: boolean;
  installedVersion: string | null;
};

export type GameNews = {
  id: string;
  title: string;
  summary: string;
  imageUrl?: string;
  url: string;
  date?: string;
};

export type GamePlayStats = {
  gameUid: string;
  totalSecs: number;
  todaySecs: number;
  weekSecs: number;
  monthSecs: number;
  sessionCount: number;
  sessionsToday: number;
  lastPlayedAt?: number;
  lastSessionDurationSecs: number;
};

export type GameServerStatus = {
  online: boolean;
  players: number;
  maintenance: boolean;
  serverType?: string;
};

export type GameSettings = {
  installPath: string;
  platform: string;
  customExecutable?: string;
  language: string;
  autoUpdate: boolean;
  autoConnectType: number;
  graphics?: GameGraphicsSettings;
  accentColorOverride?: string;
  selectedServer?: string;
};

export type GameStatus =
  | 'not-installed'
  | 'installed'
  | 'downloading'
  | 'paused'
  | 'update-available'
  | 'updating'
  | 'running'
  | 'error';

export type GameViewUiPreferences = {
  lastSubPanelByGame: Record<string, string>;
};

export type GraphicsOptions = {
  presets: string[];
  resolutions: string[];
  allowFullscreen: boolean;
  allowVsync: boolean;
};

export type InstallLocation = {
  id: string;
  name: string;
  path: string;
  isDefault: boolean;
};

export type InstallLocationHealth = {
  id: string;
  name: string;
  path: string;
  isDefault: boolean;
  accessible: boolean;
  availableSpace: number | null;
  totalSpace: number | null;
};

export type KeyboardShortcutConfig = {
  enabled: boolean;
  key: string;
  modifiers: ShortcutModifiers;
};

export type KeyboardShortcutConfigInput = {
  enabled?: boolean;
  key: string;
  modifiers?: ShortcutModifiersInput;
};

export type LaunchGameResult = {
  instance: RunningInstance;
  shouldCloseLauncher: boolean;
};

export type LaunchIssue = {
  code: string;
  message: string;
  tip: string;
  suggestedAction: string | null;
  params?: Record<string, string>;
};

export type LibraryPreferences = {
  statusFilters: LibraryStatusFilter[];
  sortBy: LibrarySortBy;
  sortAscending: boolean;
  viewMode: LibraryViewMode;
};

export type LibraryPreferencesInput = {
  statusFilters?: LibraryStatusFilter[];
  sortBy?: LibrarySortBy;
  sortAscending?: boolean;
  viewMode?: LibraryViewMode;
};

export type LibrarySortBy =
  | 'alpha'
  | 'lastPlayed'
  | 'mostPlayed'
  | 'lastUpdated'
  | 'size';

export type LibraryStatusFilter =
  | 'installed'
  | 'not-installed'
  | 'downloading'
  | 'paused';

export type LibraryUiPreferences = {
  searchQuery: string;
  categoryFilter: string;
  showFilters: boolean;
  recentSearches: string[];
  selectedPanelGameUid: string | null;
  dismissedEmptyState: boolean;
};

export type LibraryUiPreferencesInput = {
  searchQuery: string;
  categoryFilter: string;
  showFilters: boolean;
  recentSearches: string[];
  selectedPanelGameUid?: string | null;
  dismissedEmptyState?: boolean;
};

export type LibraryViewMode =
  | 'large'
  | 'compact'
  | 'list';

export type LogFormat =
  | 'text'
  | 'json';

export type LoginResult = {
  success: boolean;
  email: string;
  webAccountId: string;
};

export type MoveResult = {
  itemsKept: number;
  keptExamples: string[];
  keptIn: string;
};

export type NetworkErrorKind =
  | 'connectivity'
  | 'serverError'
  | 'clientError'
  | 'timeout'
  | 'unknown';

export type NetworkStatus = {
  isOnline: boolean;
  offlineModeEnabled: boolean;
  usingCachedData: boolean;
  lastCheckAt: number | null;
  lastErrorKind: NetworkErrorKind | null;
};

export type NewsCacheMetadata = {
  lastFetched: number;
  isStale: boolean;
  ageSecs: number;
  itemCount: number;
};

export type NotificationPreferences = {
  onDownloadComplete: boolean;
  onUpdateAvailable: boolean;
  enableTrayNotifications: boolean;
  onGameLaunch: boolean;
};

export type NotificationPreferencesInput = {
  onDownloadComplete?: boolean;
  onUpdateAvailable?: boolean;
  enableTrayNotifications?: boolean;
  onGameLaunch?: boolean;
};

export type OnboardingPreferences = {
  hasCompletedOnboarding: boolean;
  hasSeenWelcome: boolean;
  hasCompletedTour: boolean;
  currentTourStep: TourStep | null;
  dismissedTips: string[];
  showContextualTips: boolean;
  firstLaunchTimestamp: number | null;
  preferredGameVersions: string[];
  preferredGameUids: string[];
};

export type OnboardingPreferencesInput = {
  hasCompletedOnboarding?: boolean;
  hasSeenWelcome?: boolean;
  hasCompletedTour?: boolean;
  currentTourStep?: TourStep | null;
  dismissedTips?: string[];
  showContextualTips?: boolean;
  firstLaunchTimestamp?: number | null;
  preferredGameVersions?: string[];
  preferredGameUids?: string[];
};

export type PersistedDownload = {
  gameUid: string;
  installPath: string;
  platform: string;
  version: string;
  totalBytes: number;
  downloadedBytes: number;
  completedFragments: string[];
  isPaused: boolean;
  maxSpeedBytes: number | null;
  retryCount: number;
  lastError: string | null;
  startedAt: number;
  updatedAt: number;
  lastErrorCode?: string;
  lastErrorStatus?: number;
  placedBytes?: number;
};

export type PlayBadge = {
  id: string;
  name: string;
  description: string;
  icon: string;
  earned: boolean;
  progress: number;
  currentValue: number;
  targetValue: number;
  earnedAt?: number;
};

export type PlaySession = {
  id: string;
  gameUid: string;
  accountId: string | null;
  startedAt: number;
  endedAt?: number;
  durationSecs: number;
};

export type PlayStats = {
  totalSecs: number;
  todaySecs: number;
  weekSecs: number;
  monthSecs: number;
  sessionCount: number;
  sessionsToday: number;
};

export type PreflightResult = {
  success: boolean;
  error: LaunchIssue | null;
  executablePath: string | null;
  warnings: string[];
};

export type QuickAction = {
  id: string;
  type: QuickActionType;
  targetId: string;
  gameUid: string | null;
  label: string | null;
  order: number;
};

export type QuickActionInput = {
  id: string;
  type: QuickActionType;
  targetId: string;
  gameUid?: string | null;
  label?: string | null;
  order?: number;
};

export type QuickActionType =
  | 'game'
  | 'account'
  | 'group';

export type QuickActionsPreferences = {
  pinnedGames: string[];
  actions: QuickAction[];
  keyboardShortcutsEnabled: boolean;
  shortcuts: Record<string, KeyboardShortcutConfig>;
};

export type QuickActionsPreferencesInput = {
  pinnedGames?: string[];
  actions?: QuickActionInput[];
  keyboardShortcutsEnabled?: boolean;
  shortcuts?: Record<string, KeyboardShortcutConfigInput>;
};

export type Rejection = {
  code: string;
  message: string;
  params?: Record<string, string>;
};

export type ReleaseInfo = {
  schemaVersion: number;
  displayName: string;
  news: string;
  style: ReleaseStyle;
  type: string;
  version: string;
  discord: string | null;
  website: string | null;
  discordClientId: string | null;
  discordAsset: string | null;
  graphicsOptions?: GraphicsOptions;
};

export type ReleaseStyle = {
  primaryColor: string;
  lightenPrimaryColor: string;
};

export type RepairProgress = {
  progress: number;
  filesRepaired: number;
  totalFiles: number;
  bytesDownloaded: number;
  totalBytes: number;
  eta: number;
  currentFile: string | null;
  failures: number;
};

export type RepairResult = {
  gameUid: string;
  success: boolean;
  totalFiles: number;
  repaired: number;
  failed: number;
  bytesDownloaded: number;
  results: FileRepairResult[];
  durationMs: number;
};

export type RunningInstance = {
  instanceId: string;
  gameUid: string;
  accountId: string;
  pid: number;
  thriftPort: number;
  startedAt: number;
  connectionStatus: ConnectionStatus;
};

export type SaveDialogOptionsInput = {
  title?: string | null;
  defaultPath?: string | null;
  filters?: DialogFilter[] | null;
};

export type ServerEntry = {
  host: string;
  port: number;
};

export type SettingsNotice = {
  file: string;
  reason: string;
  keptAs: string | null;
  asideError: string | null;
};

export type SettingsUiPreferences = {
  activeTab: string;
  collapsedSections: string[];
};

export type SettingsWire = {
  language: string;
  startOnBoot: boolean;
  minimizeToTray: boolean;
  checkUpdatesOnStart: boolean;
  installPath: string;
  maxDownloadSpeed: number | null;
  concurrentDownloads: number;
  maxDownloadCpuUsage: number;
  bandwidthSchedule: BandwidthSchedule;
  installLocations: InstallLocation[];
  closeOnLaunch: boolean;
  maxConcurrentAccounts: number;
  enableAnimations: boolean;
  reducedMotion: boolean;
  compactSidebar: boolean;
  compactPanels: boolean;
  preReleaseViewEnabled: boolean;
  highContrast: boolean;
  fontScale: number;
  accountsPanelMode: AccountsPanelMode;
  accountsPreferences: AccountsPreferences;
  debugMode: boolean;
  hardwareAcceleration: boolean;
  logFormat: LogFormat;
  logMaxSizeMb: number;
  logMaxFiles: number;
  offlineMode: boolean;
  libraryPreferences: LibraryPreferences;
  notificationPreferences: NotificationPreferences;
  telemetryPreferences: TelemetryPreferences;
  quickActionsPreferences: QuickActionsPreferences;
  dashboardWidgetPreferences: DashboardWidgetPreferences;
  themePersonalizationPreferences: ThemePersonalizationPreferences;
  onboardingPreferences: OnboardingPreferences;
  uiPreferences: UiPreferences;
};

export type SettingsWireInput = {
  language?: string | null;
  startOnBoot?: boolean | null;
  minimizeToTray?: boolean | null;
  checkUpdatesOnStart?: boolean | null;
  installPath?: string | null;
  maxDownloadSpeed?: number | null;
  concurrentDownloads?: number | null;
  maxDownloadCpuUsage?: number | null;
  bandwidthSchedule?: BandwidthScheduleInput | null;
  installLocations?: InstallLocation[] | null;
  closeOnLaunch?: boolean | null;
  maxConcurrentAccounts?: number | null;
  enableAnimations?: boolean | null;
  reducedMotion?: boolean | null;
  compactSidebar?: boolean | null;
  compactPanels?: boolean | null;
  preReleaseViewEnabled?: boolean | null;
  highContrast?: boolean | null;
  fontScale?: number | null;
  accountsPanelMode?: AccountsPanelMode | null;
  accountsPreferences?: AccountsPreferencesInput | null;
  debugMode?: boolean | null;
  hardwareAcceleration?: boolean | null;
  logFormat?: LogFormat | null;
  logMaxSizeMb?: number | null;
  logMaxFiles?: number | null;
  offlineMode?: boolean | null;
  libraryPreferences?: LibraryPreferencesInput | null;
  notificationPreferences?: NotificationPreferencesInput | null;
  telemetryPreferences?: TelemetryPreferencesInput | null;
  quickActionsPreferences?: QuickActionsPreferencesInput | null;
  dashboardWidgetPreferences?: DashboardWidgetPreferencesInput | null;
  themePersonalizationPreferences?: ThemePersonalizationPreferencesInput | null;
  onboardingPreferences?: OnboardingPreferencesInput | null;
  uiPreferences?: UiPreferencesInput | null;
};

export type ShortcutModifiers = {
  ctrl: boolean | null;
  alt: boolean | null;
  shift: boolean | null;
};

export type ShortcutModifiersInput = {
  ctrl?: boolean | null;
  alt?: boolean | null;
  shift?: boolean | null;
};

export type SidebarUiPreferences = {
  isCollapsed: boolean;
};

export type SigningEnvVarDoc = {
  name: string;
  platform: string;
  description: string;
};

export type SigningStatus = {
  windowsConfigured: boolean;
  macosConfigured: boolean;
  macosNotarizationConfigured: boolean;
  linuxConfigured: boolean;
  updateSigningConfigured: boolean;
};

export type SigningStatusReport = {
  status: SigningStatus;
  currentPlatform: string;
  currentPlatformConfigured: boolean;
  missingEnvVars: string[];
  unconfiguredItems: string[];
};

export type StatusCacheMetadata = {
  lastFetched: number;
  isStale: boolean;
  ageSecs: number;
};

export type SystemInfo = {
  os: string;
  osVersion: string;
  arch: string;
  cpuCores: number;
  totalMemory: number;
  availableMemory: number;
};

export type TelemetryPreferences = {
  enableUsageMetrics: boolean;
  enableCrashReports: boolean;
};

export type TelemetryPreferencesInput = {
  enableUsageMetrics?: boolean;
  enableCrashReports?: boolean;
};

export type ThemePersonalizationPreferences = {
  immersiveMode: boolean;
  autoExtractThemes: boolean;
  userProfile: UserProfile;
};

export type ThemePersonalizationPreferencesInput = {
  immersiveMode?: boolean;
  autoExtractThemes?: boolean;
  userProfile?: UserProfileInput;
};

export type TourStep =
  | 'welcome'
  | 'dashboard'
  | 'library'
  | 'game-details'
  | 'accounts'
  | 'settings'
  | 'complete';

export type UiPreferences = {
  version: number;
  library: LibraryUiPreferences;
  accounts: AccountsUiPreferences;
  gameView: GameViewUiPreferences;
  dashboard: DashboardUiPreferences;
  settings: SettingsUiPreferences;
  sidebar: SidebarUiPreferences;
  downloads: DownloadsUiPreferences;
};

export type UiPreferencesInput = {
  version: number;
  library: LibraryUiPreferencesInput;
  accounts: AccountsUiPreferences;
  gameView: GameViewUiPreferences;
  dashboard: DashboardUiPreferences;
  settings: SettingsUiPreferences;
  sidebar: SidebarUiPreferences;
  downloads?: DownloadsUiPreferences;
};

export type UninstallOptions = {
  removeLogs: boolean;
  removeCache: boolean;
};

export type UninstallResult = {
  success: boolean;
  bytesFreed: number;
  sizeFreedDisplay: string;
  filesRemoved: number;
  dirsRemoved: number;
  warnings: string[];
  itemsKept: number;
  keptExamples: string[];
};

export type UpdateCheckInfo = {
  installedVersion: string;
  latestVersion: string;
  updateAvailable: boolean;
  updateSize: number;
  updateSizeDisplay: string;
  fullSize: number;
  filesToUpdate: number;
};

export type UpdateCheckResult = {
  available: boolean;
  update: UpdateInfo | null;
};

export type UpdateDownloadProgress = {
  downloaded: number;
  total: number | null;
  progress: number;
};

export type UpdateInfo = {
  version: string;
  currentVersion: string;
  notes: string | null;
  date: string | null;
  downloadSize: number | null;
};

export type UpdateRejection = {
  code: string;
  message: string;
};

export type UpdateState = {
  status: UpdateStatus;
  updateInfo: UpdateInfo | null;
  downloadProgress: UpdateDownloadProgress | null;
  lastError: string | null;
};

export type UpdateStatus =
  | 'idle'
  | 'checking'
  | 'upToDate'
  | 'available'
  | 'downloading'
  | 'readyToInstall'
  | 'installing'
  | 'error';

export type UserProfile = {
  displayName: string;
  avatarUrl: string | null;
  avatarBgColor: string;
};

export type UserProfileInput = {
  displayName?: string;
  avatarUrl?: string | null;
  avatarBgColor?: string;
};

export type VerifyIssue = {
  path: string;
  expectedHash: string;
  actualHash: string | null;
  expectedSize: number;
  actualSize: number | null;
  status: FileStatus;
};

export type VerifyMode =
  | 'quick'
  | 'deep';

export type VerifyProgress = {
  mode: VerifyMode;
  progress: number;
  filesVerified: number;
  totalFiles: number;
  bytesVerified: number;
  totalBytes: number;
  eta: number;
  currentFile: string | null;
  issuesFound: number;
};

export type VerifyResult = {
  gameUid: string;
  mode: VerifyMode;
  success: boolean;
  totalFiles: number;
  passed: number;
  failed: number;
  missing: number;
  hashMismatches: number;
  issues: VerifyIssue[];
  durationMs: number;
};
