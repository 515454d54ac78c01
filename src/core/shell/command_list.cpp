/*
 * Assembles the launcher's command table by handing one local table to each subsystem's
 * registration function in turn and returning it by value.
 */
#include "core/shell/command_list.hpp"

#include "core/accounts/account_commands.hpp"
#include "core/catalog/feed_commands.hpp"
#include "core/catalog/games_commands.hpp"
#include "core/session/auth_commands.hpp"
#include "core/session/network_commands.hpp"
#include "core/settings/settings_commands.hpp"
#include "core/shell/folder_utils.hpp"
#include "core/shell/lifecycle.hpp"
#include "core/shell/tray_commands.hpp"

namespace kestro {

// One line per subsystem: its register_*_commands(table), declared in its commands header.
CommandTable build_command_table() {
  CommandTable table;
  // The table goes in by non-const reference, so entries land in this same object; a subsystem
  // whose call is missing here contributes no commands to the result.
  register_lifecycle_commands(table);
  register_tray_commands(table);
  register_utility_commands(table);
  register_settings_commands(table);
  session::register_auth_commands(table);
  session::register_network_commands(table);
  catalog::register_games_commands(table);
  catalog::register_feed_commands(table);
  accounts::register_account_commands(table);
  // Nothing is cached: a second call runs every registration again on a new table.
  return table;
}

}  // namespace kestro
