/*
 * Decides which plug-in commands a page may call and which paths lie in the file scope.
 * main_window_permissions builds the set from the tables here: command keys with a grant, and path
 * patterns that start with a folder variable. authorize looks up a key and checks the caller
 * against its grant; fs_allows resolves the patterns against the folders passed with each call.
 * The two checks are independent, and both refuse whatever no entry covers.
 */
#include "core/webview/permissions.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace kestro::webview {

namespace {

struct PluginCommands {
  std::string_view plugin;
  // The views point at string literals, which live as long as the program; a view of a temporary
  // string would dangle.
  std::vector<std::string_view> commands;
};

// The resolved set: the default sets of the core plug-ins, the extra window permissions, the
// default sets of dialog, HTTP, OS, process, shell and updater, the OS host name, and every
// file-system command. "scope-app-index" and "scope-app-recursive" are granted names that no
// command has.
const std::vector<PluginCommands>& granted_commands() {
  // Built once, on the first call, and initialized safely even when threads race for it. A name
  // added here is granted to the main window.
  static const std::vector<PluginCommands> list = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version", "shell_version"}},
      {"dialog", {"ask", "confirm", "message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"fs",
       {"copy_file",
        "create",
        "exists",
        "fstat",
        "ftruncate",
        "lstat",
        "mkdir",
        "open",
        "read",
        "read_dir",
        "read_file",
        "read_text_file",
        "read_text_file_lines",
        "read_text_file_lines_next",
        "remove",
        "rename",
        "seek",
        "size",
        "stat",
        "truncate",
        "unwatch",
        "watch",
        "write",
        "write_file",
        "write_text_file",
        "scope-app-index",
        "scope-app-recursive"}},
      {"http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"os", {"arch", "exe_extension", "family", "hostname", "locale", "os_type", "platform", "version"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"process", {"exit", "restart"}},
      {"resources", {"close"}},
      {"shell", {"open"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window", {"available_monitors", "close",           "current_monitor",
                  "cursor_position",    "get_all_windows", "hide",
                  "inner_position",     "inner_size",      "internal_toggle_maximize",
                  "is_always_on_top",   "is_closable",     "is_decorated",
                  "is_enabled",         "is_focused",      "is_fullscreen",
                  "is_maximizable",     "is_maximized",    "is_minimizable",
                  "is_minimized",       "is_resizable",    "is_visible",
                  "maximize",           "minimize",        "monitor_from_point",
                  "outer_position",     "outer_size",      "primary_monitor",
                  "scale_factor",       "set_focus",       "show",
                  "start_dragging",     "theme",           "title",
                  "unmaximize"}},
  };
  return list;
}

// Each variable needs a branch in folder_of; without one its patterns are skipped and match
// nothing.
constexpr std::array<std::string_view, 8> kScopeVariables = {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE",
                                                             "$APPLOG",    "$HOME",    "$DOWNLOAD",     "$DESKTOP"};

// The result points into `f` and must not outlive it. An unknown variable gives null, while a
// known one may still give an empty path, so the caller checks for both.
const std::filesystem::path* folder_of(std::string_view variable, const ScopeFolders& f) {
  if (variable == "$APPCONFIG") return &f.app_config;
  if (variable == "$APPDATA") return &f.app_data;
  if (variable == "$APPLOCALDATA") return &f.app_local_data;
  if (variable == "$APPCACHE") return &f.app_cache;
  if (variable == "$APPLOG") return &f.app_log;
  if (variable == "$HOME") return &f.home;
  if (variable == "$DOWNLOAD") return &f.download;
  if (variable == "$DESKTOP") return &f.desktop;
  return nullptr;
}

// Whether `path` is `folder` or lies below it, compared component by component.
bool within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  // An empty folder has no components to compare, so without this line the loop would accept every
  // path.
  if (folder.empty()) return false;
  // Comparing components keeps "/data/app2" out of "/data/app", which a plain text prefix would
  // let in. Dot-dot parts are not resolved here, so callers pass normalized paths.
  auto p = path.begin();
  for (const auto& part : folder) {
    if (part.empty()) continue;  // a trailing separator
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

}  // namespace

// Tests the prefix only; whether the command is granted is for authorize to say.
bool is_plugin_command(std::string_view name) noexcept { return name.starts_with("plugin:"); }

Expected<void, std::string> PermissionSet::authorize(std::string_view key, const CallOrigin& origin) const {
  if (const auto it = allowed.find(key); it != allowed.end()) {
    const Grant& g = it->second;
    // A local-only grant needs a call from the own page, even when the window label matches.
    if (origin.own_page || !g.local_only) {
      // The label must equal one in the list, so a grant with no windows admits no caller.
      for (const auto& w : g.windows) {
        if (w == origin.window_label) return {};
      }
    }
  }
  // An unknown key, a foreign page and a wrong window all end here with the same message.
  return unexpected(fmt::format("Command {} not allowed by ACL", key));
}

bool PermissionSet::fs_allows(const std::filesystem::path& path, const ScopeFolders& folders) const {
  if (!path.is_absolute()) return false;
  for (const auto& pattern : fs_scope) {
    const auto slash = pattern.find('/');
    const std::string_view variable = std::string_view(pattern).substr(0, slash);
    const std::string_view rest =
        slash == std::string::npos ? std::string_view{} : std::string_view(pattern).substr(slash);
    const std::filesystem::path* folder = folder_of(variable, folders);
    // An unset folder only drops its own pattern; a later one may still match.
    if (!folder || folder->empty()) continue;
    // A bare variable covers the folder itself and nothing below it. Normalizing first turns
    // "/data/x/../y" into "/data/y"; it works on the text alone, so the path need not exist.
    if (rest.empty()) {
      if (path.lexically_normal() == folder->lexically_normal()) return true;
    } else if (rest == "/**") {
      if (within(path.lexically_normal(), folder->lexically_normal())) return true;
    }
  }
  return false;
}

PermissionSet main_window_permissions() {
  PermissionSet set;
  const Grant grant{true, {"main"}};
  for (const auto& group : granted_commands()) {
    for (const auto command : group.commands) {
      // The key must have exactly the form authorize is asked for, such as "plugin:shell|open".
      set.allowed.emplace(fmt::format("plugin:{}|{}", group.plugin, command), grant);
    }
  }
  for (const auto variable : kScopeVariables) {
    set.fs_scope.emplace_back(variable);
    set.fs_scope.push_back(fmt::format("{}/**", variable));
  }
  return set;
}

}  // namespace kestro::webview
