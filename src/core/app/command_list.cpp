/*
 * Builds the launcher's command table by handing one empty table to the subsystems' registration
 * functions in turn and returning it filled. It holds no command logic itself: what a command does
 * stays with the subsystem that registers it. A registration function that is not called here adds
 * nothing to this table, so a new group needs both its include and its call.
 */
#include "core/app/command_list.hpp"

#include "core/accounts/account_commands.hpp"
#include "core/activity/activity_commands.hpp"
#include "core/app/lifecycle.hpp"
#include "core/catalog/cache_commands.hpp"
#include "core/catalog/feed_commands.hpp"
#include "core/catalog/install_commands.hpp"
#include "core/diagnostics/diagnostics_commands.hpp"
#include "core/folders/folder_utils.hpp"
#include "core/gamefiles/download_commands.hpp"
#include "core/gamefiles/download_manager.hpp"
#include "core/gamefiles/repair_commands.hpp"
#include "core/gamefiles/update_commands.hpp"
#include "core/gamefiles/verify_commands.hpp"
#include "core/games/info_commands.hpp"
#include "core/games/list_commands.hpp"
#include "core/games/settings_commands.hpp"
#include "core/instances/instance_commands.hpp"
#include "core/launch/commands/launch_commands.hpp"
#include "core/playtime/play_session_commands.hpp"
#include "core/session/auth_commands.hpp"
#include "core/session/network_commands.hpp"
#include "core/settings/settings_commands.hpp"
#include "core/tray/tray_commands.hpp"
#include "core/updater/updater_commands.hpp"

namespace kestro::app {

// One line per subsystem: its register_*_commands(table), declared in its commands header.
dispatch::CommandTable build_command_table() {
  // A fresh local table on each call; nothing is cached between calls, so two calls give two
  // separate tables.
  dispatch::CommandTable table;
  register_lifecycle_commands(table);
  tray::register_tray_commands(table);
  folders::register_utility_commands(table);
  settings::register_settings_commands(table);
  session::register_auth_commands(table);
  session::register_network_commands(table);
  // One of three calls into games; the list and info groups are registered further down, after the
  // gamefiles ones.
  games::register_games_commands(table);
  catalog::register_feed_commands(table);
  catalog::register_cache_commands(table);
  catalog::register_install_commands(table);
  gamefiles::register_update_commands(table);
  gamefiles::register_download_queue_commands(table);
  gamefiles::register_verify_commands(table);
  gamefiles::register_repair_commands(table);
  gamefiles::register_download_commands(table);
  games::register_game_list_commands(table);
  games::register_game_info_commands(table);
  accounts::register_account_commands(table);
  activity::register_activity_commands(table);
  updater::register_updater_commands(table);
  playtime::register_play_session_commands(table);
  // The diagnostics subsystem fills the table in three calls, so dropping one line removes one
  // group and leaves the other two.
  diagnostics::register_diagnostics_commands(table);
  diagnostics::register_presence_commands(table);
  diagnostics::register_signing_commands(table);
  launch::register_play_commands(table);
  instances::register_instance_commands(table);
  // Returned by value, so the caller owns the table.
  return table;
}

}  // namespace kestro::app
