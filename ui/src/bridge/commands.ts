// Every native command the page calls, with the argument keys the command reads and, where the
// page relies on its shape, the result. `invoke` accepts only these names, so a misspelt command
// or argument key fails the type check instead of the call.
import type { Account, AccountGroup, AuthStatus, BrowserLoginResult } from '@/types/account';
import type { NetworkStatus } from '@/types/network';
import type { InstallLocation, SettingsNotice, SettingsWire } from '@/types/settings';

type None = Record<string, never>;
type Uid = { gameUid: string };

interface Command<A, R = unknown> {
  args: A;
  result: R;
}

export interface Commands {
  // Application shell
  get_disk_space: Command<{ path: string }, { available: number; total: number; used: number } | number>;
  get_folder_size: Command<{ path: string }, { size: number; fileCount: number; dirCount: number }>;
  open_folder: Command<{ path: string }, null>;
  restart_app: Command<None, null>;
  show_tray_notification: Command<{ title: string; body: string }, null>;
  // Settings store
  add_install_location: Command<{ name: string; path: string }, InstallLocation>;
  clear_assets_cache: Command<None, null>;
  get_install_locations: Command<None, InstallLocation[]>;
  get_install_path: Command<None, string>;
  get_settings: Command<None, SettingsWire>;
  remove_install_location: Command<{ locationId: string }, null>;
  reset_settings: Command<None, SettingsWire>;
  select_install_folder: Command<None, string>;
  set_default_install_location: Command<{ locationId: string }, null>;
  take_settings_notice: Command<None, SettingsNotice | null>;
  update_install_location_name: Command<{ locationId: string; name: string }, null>;
  update_settings: Command<{ settings: SettingsWire }, null>;
  // Backend session and accounts
  get_network_status: Command<None, NetworkStatus>;
  browser_login: Command<Uid, BrowserLoginResult>;
  cancel_browser_login: Command<None, null>;
  create_account_group: Command<{ gameUid: string; name: string }, AccountGroup>;
  create_game_account: Command<{ username: string; gameUid: string }, Account>;
  delete_account_group: Command<{ groupId: string }, null>;
  deselect_all_accounts: Command<Uid, null>;
  get_accounts: Command<None, Account[]>;
  get_accounts_for_game: Command<Uid, Account[]>;
  get_auth_status: Command<None, AuthStatus>;
  get_tags_for_game: Command<Uid, string[]>;
  logout: Command<None, null>;
  remove_game_account: Command<{ accountId: string; gameUid: string }, null>;
  rename_account_group: Command<{ groupId: string; name: string }, null>;
  reorder_account_groups: Command<{ gameUid: string; groupIds: string[] }, null>;
  select_account: Command<{ accountId: string; gameUid: string }, null>;
  select_accounts: Command<{ accountIds: string[]; gameUid: string }, null>;
  set_account_group: Command<{ accountId: string; groupId: string | null }, null>;
  set_account_pinned: Command<{ accountId: string; pinned: boolean }, null>;
  sync_game_accounts: Command<Uid, Account[]>;
  update_account_nickname: Command<{ accountId: string; nickname: string | null }, null>;
  update_account_tags: Command<{ accountId: string; tags: string[] }, null>;
  // Game catalog
  acknowledge_new_game: Command<Uid>;
  check_game_update: Command<Uid>;
  get_game_news_with_cache: Command<{ gameUid: string; forceRefresh: boolean }>;
  get_game_status_with_cache: Command<{ gameUid: string; forceRefresh: boolean }>;
  get_games: Command<None>;
  get_install_size: Command<Uid>;
  get_pre_release_access: Command<None>;
  get_release_info: Command<Uid>;
  get_uninstall_info: Command<{ installPath: string }>;
  get_update_info: Command<Uid>;
  move_game: Command<{ gameUid: string; fromPath: string; toPath: string }>;
  refresh_games: Command<None>;
  uninstall_game: Command<{ gameUid: string; installPath: string }>;
  uninstall_game_clean: Command<{ gameUid: string; installPath: string; options?: unknown }>;
  update_game_accent_color: Command<{ gameUid: string; accentColor: string | null }>;
  update_game_auto_connect_type: Command<{ gameUid: string; autoConnectType: number }>;
  update_game_auto_update: Command<{ gameUid: string; autoUpdate: boolean }>;
  update_game_graphics_settings: Command<{ gameUid: string; graphics: unknown }>;
  update_game_language: Command<{ gameUid: string; language: string }>;
  update_game_selected_server: Command<{ gameUid: string; server: string | null }>;
  // Game launching and game RPC
  batch_launch_game: Command<{ gameUid: string; accountIds: string[]; config?: unknown }>;
  get_running_instances: Command<None>;
  launch_game: Command<Uid>;
  stop_all_instances: Command<{ gameUid?: string }>;
  stop_instance: Command<{ instanceId: string }>;
  // Game files
  cancel_download: Command<Uid>;
  cancel_verify: Command<Uid>;
  download_game: Command<{ gameUid: string; installPath: string }>;
  get_pending_downloads: Command<None>;
  is_verifying: Command<Uid, boolean>;
  pause_download: Command<Uid>;
  repair_game: Command<{ gameUid: string; installPath: string }>;
  resume_download: Command<Uid>;
  resume_persisted_download: Command<Uid>;
  verify_game: Command<{ gameUid: string; installPath: string; mode: string }>;
  // Activity history and play sessions
  export_activity_events_csv: Command<None, string>;
  export_activity_events_json: Command<None, string>;
  export_activity_events_to_file: Command<{ filePath: string; format: string }>;
  get_activity_event_counts: Command<None>;
  get_activity_event_types: Command<None>;
  get_activity_events_by_type: Command<{ eventType: string; limit?: number }>;
  get_activity_events_count: Command<None, number>;
  get_activity_events_filtered: Command<{ filter: unknown; limit?: number }>;
  get_activity_events_for_game: Command<{ gameUid: string; limit?: number }>;
  get_activity_events_in_range: Command<{ after: number; before: number; limit?: number }>;
  get_activity_graph: Command<{ days: number }>;
  get_extended_play_stats: Command<None>;
  get_play_badges: Command<None>;
  get_play_sessions_for_game: Command<Uid>;
  get_play_stats_for_game: Command<Uid>;
  get_recent_activity_events: Command<{ limit?: number }>;
  get_recent_play_sessions: Command<{ limit?: number }>;
  get_total_play_stats: Command<None>;
  // Launcher services
  check_for_updates: Command<None>;
  download_and_install_update: Command<None>;
  download_update: Command<None>;
  export_config_to_file: Command<{ destination: string; redactSensitive: boolean }>;
  export_logs_to_file: Command<{ destination: string }>;
  generate_diagnostic_file: Command<{ destination: string }>;
  get_diagnostic_bundle: Command<None>;
  get_log_file_path: Command<None, string>;
  get_recent_logs: Command<{ maxLines: number }>;
  get_update_state: Command<None>;
  install_update: Command<None>;
  reset_update_state: Command<None>;

  // The shell's plug-in commands.
  'plugin:event|listen': Command<{ event: string; target: EventTargetRecord; handler: number }, number>;
  'plugin:event|unlisten': Command<{ event: string; eventId: number }, null>;
  'plugin:event|emit': Command<{ event: string; payload?: unknown }, null>;
  'plugin:event|emit_to': Command<{ target: string | EventTargetRecord; event: string; payload?: unknown }, null>;
  'plugin:window|minimize': Command<{ label: string }, null>;
  'plugin:window|is_maximized': Command<{ label: string }, boolean>;
  'plugin:window|maximize': Command<{ label: string }, null>;
  'plugin:window|unmaximize': Command<{ label: string }, null>;
  'plugin:window|close': Command<{ label: string }, null>;
  'plugin:shell|open': Command<{ path: string }, null>;
  'plugin:dialog|save': Command<
    { options: { title?: string; defaultPath?: string; filters?: { name: string; extensions: string[] }[] } },
    string | null
  >;
  'plugin:process|restart': Command<None, null>;
  'plugin:app|version': Command<None, string>;
}

export type EventTargetRecord = { kind: 'Any' } | { kind: 'AnyLabel'; label: string };

export type CommandName = keyof Commands;
export type ArgsOf<C extends CommandName> = Commands[C]['args'];
export type ResultOf<C extends CommandName> = Commands[C]['result'];
