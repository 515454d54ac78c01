/*
 * Holds the launcher's command table to a list kept by hand, and the page's bridge files to the
 * table. The list is flattened by all_commands() and compared both ways, names and modes, with
 * what a constructed App holds; a second test walks the unflattened list for what flattening would
 * hide. The last test leaves the list aside: it renders the bridge files in memory from freshly
 * built tables and compares them with those in the source tree. A new command therefore needs both
 * an entry in the list and bridge files written anew.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/app/command_list.hpp"
#include "core/app/configuration.hpp"
#include "core/dispatch/app.hpp"
#include "core/dispatch/command_shapes.hpp"
#include "core/dispatch/plugins.hpp"
#include "support/build_paths.hpp"
#include "support/sandbox.hpp"
#include "tools/headless_shell.hpp"

namespace kestro::app {
namespace {

constexpr dispatch::CommandMode kTask = dispatch::CommandMode::Task;
constexpr dispatch::CommandMode kInline = dispatch::CommandMode::Inline;

// The grouping is for reading: the tests run through the groups one after another, so moving a
// command to another group changes no result.
struct Subsystem {
  const char* name;
  std::vector<std::pair<std::string, dispatch::CommandMode>> commands;
};

// Every command the web UI may call, with its mode, by owning subsystem: the launcher's table
// holds exactly these.
const Subsystem kSubsystems[] = {
    {"Application shell",
     {{"restart_app", kTask},
      {"show_tray_notification", kTask},
      {"minimize_to_tray", kTask},
      {"show_from_tray", kTask},
      {"is_window_visible", kTask},
      {"open_folder", kTask},
      {"get_folder_size", kTask},
      {"get_disk_space", kTask}}},
    {"Settings store",
     {{"get_settings", kTask},
      {"update_settings", kTask},
      {"set_settings", kTask},
      {"reset_settings", kTask},
      {"get_install_path", kTask},
      {"select_install_folder", kTask},
      {"clear_assets_cache", kTask},
      {"get_install_locations", kTask},
      {"check_install_location", kTask},
      {"add_install_location", kTask},
      {"remove_install_location", kTask},
      {"set_default_install_location", kTask},
      {"update_install_location_name", kTask},
      {"get_default_install_location", kTask},
      {"take_settings_notice", kTask}}},
    {"Backend session and accounts",
     {{"browser_login", kTask},
      {"cancel_browser_login", kTask},
      {"logout", kTask},
      {"get_auth_status", kTask},
      {"sync_game_accounts", kTask},
      {"create_game_account", kTask},
      {"remove_game_account", kTask},
      {"get_accounts", kTask},
      {"get_accounts_for_game", kTask},
      {"select_account", kTask},
      {"select_accounts", kTask},
      {"deselect_all_accounts", kTask},
      {"update_account_character", kTask},
      {"update_account_nickname", kTask},
      {"set_account_pinned", kTask},
      {"update_account_tags", kTask},
      {"get_tags_for_game", kTask},
      {"create_account_group", kTask},
      {"rename_account_group", kTask},
      {"delete_account_group", kTask},
      {"reorder_account_groups", kTask},
      {"set_account_group", kTask},
      {"get_network_status", kTask},
      {"check_connectivity", kTask},
      {"set_offline_mode", kTask}}},
    {"Game catalog",
     {{"get_games", kTask},
      {"refresh_games", kTask},
      {"select_game", kTask},
      {"acknowledge_new_game", kTask},
      {"get_release_info", kTask},
      {"get_game_news", kTask},
      {"get_game_news_with_cache", kTask},
      {"get_news_cache_metadata", kTask},
      {"get_game_status", kTask},
      {"get_game_status_with_cache", kTask},
      {"get_server_status_cache_metadata", kTask},
      {"get_pre_release_access", kTask},
      {"check_game_update", kTask},
      {"get_install_size", kTask},
      {"get_update_info", kTask},
      {"update_game_graphics_settings", kTask},
      {"update_game_accent_color", kTask},
      {"update_game_auto_update", kTask},
      {"update_game_auto_connect_type", kTask},
      {"update_game_selected_server", kTask},
      {"update_game_language", kTask},
      {"move_game", kTask},
      {"get_uninstall_info", kTask},
      {"uninstall_game_clean", kTask},
      {"uninstall_game", kTask},
      {"get_asset_path", kInline}}},
    {"Game launching",
     {{"preflight_check", kTask},
      {"launch_game", kTask},
      {"batch_launch_game", kTask},
      {"get_running_games", kTask},
      {"get_running_instances", kTask},
      {"stop_instance", kTask},
      {"stop_all_instances", kTask}}},
    {"Game files",
     {{"download_game", kTask},
      {"repair_game", kTask},
      {"pause_download", kTask},
      {"resume_download", kTask},
      {"cancel_download", kTask},
      {"get_pending_downloads", kTask},
      {"resume_persisted_download", kTask},
      {"load_download_queue", kTask},
      {"check_disk_space_for_download", kTask},
      {"verify_game", kTask},
      {"verify_game_quick", kTask},
      {"verify_game_deep", kTask},
      {"cancel_verify", kTask},
      {"get_verify_progress", kTask},
      {"is_verifying", kTask},
      {"repair_corrupted", kTask},
      {"repair_specific_files", kTask},
      {"cancel_repair", kTask},
      {"get_repair_progress", kTask},
      {"is_repairing", kTask}}},
    {"Activity history and play sessions",
     {{"get_activity_event_types", kInline},
      {"get_recent_activity_events", kTask},
      {"get_activity_events_filtered", kTask},
      {"get_activity_events_by_type", kTask},
      {"get_activity_events_for_game", kTask},
      {"get_activity_events_in_range", kTask},
      {"get_activity_event_counts", kTask},
      {"get_activity_events_count", kTask},
      {"export_activity_events_json", kTask},
      {"export_activity_events_csv", kTask},
      {"export_activity_events_to_file", kTask},
      {"get_play_stats_for_game", kTask},
      {"get_total_play_stats", kTask},
      {"get_extended_play_stats", kTask},
      {"get_recent_play_sessions", kTask},
      {"get_play_sessions_for_game", kTask},
      {"get_activity_graph", kTask},
      {"get_play_badges", kTask},
      {"record_play_session", kTask}}},
    {"Launcher services",
     {{"get_update_state", kTask},
      {"check_for_updates", kTask},
      {"download_update", kTask},
      {"install_update", kTask},
      {"download_and_install_update", kTask},
      {"reset_update_state", kTask},
      {"get_log_file_path", kInline},
      {"get_recent_logs", kTask},
      {"get_diagnostic_bundle", kTask},
      {"generate_diagnostic_file", kTask},
      {"export_logs_to_file", kTask},
      {"export_config_to_file", kTask},
      {"get_discord_state", kTask},
      {"set_discord_enabled", kTask},
      {"set_discord_activity", kTask},
      {"clear_discord_activity", kTask},
      {"update_discord_state", kTask},
      {"get_discord_elapsed_time", kTask},
      {"get_discord_elapsed_time_formatted", kTask},
      {"get_signing_status", kInline},
      {"get_signing_env_docs", kInline},
      {"check_signing_env_var", kInline}}},
};

// Insertion into a map keeps the entry already there, so a command listed twice, even with two
// different modes, would come out once with its first mode and no complaint.
// TheListNamesEachCommandOnceSixOfThemInline catches that by walking kSubsystems itself.
std::map<std::string, dispatch::CommandMode> all_commands() {
  std::map<std::string, dispatch::CommandMode> all;
  for (const auto& s : kSubsystems) all.insert(s.commands.begin(), s.commands.end());
  return all;
}

// The table the launcher dispatches with (and kestro-invoke lists) holds every command of the
// list, with its mode, and nothing else; the shell's plug-in commands stay apart under their prefix.
TEST(CommandNames, TheTableHoldsTheListedCommandsWithTheirModes) {
  const auto listed = all_commands();
  // Declared before the app that is given it, so it is destroyed after the app.
  tools::HeadlessShell shell;
  // One thread of each kind is enough, as the test reads the tables and calls no command.
  const dispatch::App app(shell, build_app_context(), build_command_table(), {.workers = 1, .blocking_threads = 1});
  std::map<std::string, dispatch::CommandMode> registered;
  for (const dispatch::Command& c : app.commands().rows()) registered.emplace(c.name, c.mode);
  // This direction finds commands missing from the list and modes that differ; the loop after it
  // finds listed commands the table lacks. The checks are non-fatal, so one run reports every
  // difference.
  for (const auto& [name, mode] : registered) {
    const auto it = listed.find(name);
    if (it == listed.end()) {
      ADD_FAILURE() << "command " << name << " is registered but not listed here";
    } else {
      // Compared by name, so a mismatch is reported as two mode names.
      EXPECT_EQ(dispatch::command_mode_name(mode), dispatch::command_mode_name(it->second)) << "mode of " << name;
    }
  }
  for (const auto& [name, mode] : listed)
    EXPECT_TRUE(registered.contains(name)) << name << " is listed but not registered";
  // Plug-in commands sit in a table of their own, which is why the comparison above never meets
  // them. The second check also fails if one of them is added to kSubsystems by mistake.
  for (const dispatch::Command& c : app.plugin_commands().rows()) {
    EXPECT_TRUE(c.name.starts_with("plugin:")) << c.name;
    EXPECT_FALSE(listed.contains(std::string(c.name))) << c.name;
  }
}

TEST(CommandNames, TheListNamesEachCommandOnceSixOfThemInline) {
  std::set<std::string> names;
  std::set<std::string> inline_names;
  for (const auto& s : kSubsystems) {
    for (const auto& [name, mode] : s.commands) {
      // insert reports false in second when the name is already in the set, whichever group it
      // first stood in.
      EXPECT_TRUE(names.insert(name).second) << name << " twice";
      if (mode == kInline) inline_names.insert(name);
    }
  }
  // The inline commands are spelled out a second time on purpose: a mode changed in both the table
  // and kSubsystems satisfies the comparison between those two but still fails here.
  EXPECT_EQ(inline_names,
            (std::set<std::string>{"get_asset_path", "get_activity_event_types", "get_signing_status",
                                   "get_signing_env_docs", "check_signing_env_var", "get_log_file_path"}));
}

// The first line where two texts part, for a failure that names it rather than printing both.
std::string first_difference(const std::string& kept, const std::string& now) {
  std::istringstream a(kept);
  std::istringstream b(now);
  std::string la;
  std::string lb;
  for (int line = 1;; ++line) {
    const bool more_a = static_cast<bool>(std::getline(a, la));
    const bool more_b = static_cast<bool>(std::getline(b, lb));
    // Both texts ran out together with every line equal. getline drops the line feed and accepts a
    // last line without one, so "a\nb" and "a\nb\n" read alike, and for texts known to differ only
    // that final line feed is left.
    if (!more_a && !more_b) return "the same lines, other line ends";
    // The flags are needed beside the comparison of lines: "a\n" against "a\n\n" leaves both
    // strings empty on the second turn, yet only one text still has a line. The result then shows
    // "<end>" for the one that stopped.
    if (!more_a || !more_b || la != lb) {
      return "line " + std::to_string(line) + ": kept \"" + (more_a ? la : "<end>") + "\", now \"" +
             (more_b ? lb : "<end>") + "\"";
    }
  }
}

// The page's description of the commands (their arguments and answers) is the one the table gives
// now, and its list of failure codes the core's: a command or a code added, removed or changed
// without them fails here until they are written anew.
TEST(CommandNames, ThePageDescribesTheCommandsAsTheTableDoes) {
  // The plug-in table goes in as well, so a change to a plug-in command can also make the kept
  // files stale. No shell or App is needed for this.
  const auto description = dispatch::describe_commands(build_command_table(), dispatch::build_plugin_table());
  // The files are read from the source tree, so what is compared is the kept copy that has to be
  // written anew.
  const auto folder = std::filesystem::path(test::source_dir()) / "ui/src/bridge";
  // The first two texts come from the same description, so a changed command can fail both; the
  // failure codes are rendered without it.
  const std::pair<const char*, std::string> files[] = {
      {"native-commands.json", dispatch::command_shapes_file(description)},
      {"native-commands.ts", dispatch::command_types_module(description)},
      {"native-codes.ts", dispatch::refusal_codes_module()},
  };
  for (const auto& [name, text] : files) {
    const std::string kept = test::read_file(folder / name);
    // The whole text must match, byte for byte. EXPECT_TRUE on the comparison keeps both files out
    // of the failure output, and the message is built only on failure, so first_difference is
    // called just for texts that differ. A mismatch does not end the loop: all stale files are
    // named in one run.
    EXPECT_TRUE(kept == text) << "ui/src/bridge/" << name << " is not the table's description ("
                              << first_difference(kept, text)
                              << "): write it anew with `build/src/kestro-invoke --command-types ui/src/bridge`";
  }
}

}  // namespace
}  // namespace kestro::app
