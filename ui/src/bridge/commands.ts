// Every command the page may call, with the arguments it sends and the answer it gets. The core's
// table is the source: native-commands.ts, written from the table and held to it by the core's
// tests, types every command's arguments and answer by the core's records. Where the page reads
// an answer through a record of its own (@/types: the same members, some narrowed, some the page
// adds), it names that type in PageResults; the check at the end holds the core's answer to it.
// `invoke` accepts only these names and arguments, so a misspelt command or key fails the type
// check instead of the call.
import type { Account, AccountGroup, AuthStatus, BrowserLoginResult } from '@/types/account';
import type {
  BatchLaunchResult,
  Game,
  NewsWithCache,
  ReleaseInfo,
  RunningInstance,
  StatusWithCache,
  VerifyResult,
} from '@/types/game';
import type { NetworkStatus } from '@/types/network';
import type { InstallLocation, SettingsNotice, SettingsWire } from '@/types/settings';
import type { ActivityEvent } from '@/utils/activityFormat';
import type { NativeCommands } from './native-commands';

interface PageResults {
  add_install_location: InstallLocation;
  get_install_locations: InstallLocation[];
  get_settings: SettingsWire;
  reset_settings: SettingsWire;
  take_settings_notice: SettingsNotice | null;
  get_network_status: NetworkStatus;
  browser_login: BrowserLoginResult;
  create_account_group: AccountGroup;
  create_game_account: Account;
  get_accounts: Account[];
  get_accounts_for_game: Account[];
  get_auth_status: AuthStatus;
  sync_game_accounts: Account[];
  get_games: Game[];
  refresh_games: Game[];
  get_release_info: ReleaseInfo;
  get_game_news_with_cache: NewsWithCache;
  get_game_status_with_cache: StatusWithCache;
  verify_game: VerifyResult;
  batch_launch_game: BatchLaunchResult;
  get_running_instances: RunningInstance[];
  get_recent_activity_events: ActivityEvent[];
  get_activity_events_filtered: ActivityEvent[];
  get_activity_events_by_type: ActivityEvent[];
  get_activity_events_for_game: ActivityEvent[];
  get_activity_events_in_range: ActivityEvent[];
}

export type CommandName = keyof NativeCommands;
export type ArgsOf<C extends CommandName> = NativeCommands[C]['args'];
export type ResultOf<C extends CommandName> = C extends keyof PageResults ? PageResults[C] : NativeCommands[C]['result'];

export type EventTargetRecord = { kind: 'Any' } | { kind: 'AnyLabel'; label: string };

// The page's types that do not fit what the core answers (a command the core does not have, or an
// answer the page reads as something else), by command name; `never` when they all fit.
type Misfits = {
  [C in keyof PageResults]: C extends CommandName
    ? [NativeCommands[C]['result']] extends [PageResults[C]]
      ? never
      : C
    : C;
}[keyof PageResults];
// Fails the type check naming each misfit ("missing the following properties"); empty when all fit.
export const pageResultsFitTheCore: Record<Misfits, 'fits the core'> = {};
