#pragma once

// The permission set of the UI window: which of the shell's plug-in commands ("plugin:NAME|CMD")
// a page may call, for which window and from which origin, and the file-system scope that goes
// with the file-system commands. The program's own commands are not plug-in commands and need
// no entry. The set is data, fixed when the application configuration is built.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/expected.hpp"

namespace kestro::webview {

// Where a call comes from: the label of the page's window, and whether the page is the app's
// own (served by its own scheme, in the main frame) rather than a remote one.
struct CallOrigin {
  std::string window_label;
  bool own_page = true;
};

struct Grant {
  // Only the app's own pages, never a remote URL.
  bool local_only = true;
  std::vector<std::string> windows;
};

// The folders the file-system scope's patterns name ("$APPDATA/**" and so on).
struct ScopeFolders {
  std::filesystem::path app_config;
  std::filesystem::path app_data;
  std::filesystem::path app_local_data;
  std::filesystem::path app_cache;
  std::filesystem::path app_log;
  std::filesystem::path home;
  std::filesystem::path download;
  std::filesystem::path desktop;
};

struct PermissionSet {
  std::map<std::string, Grant, std::less<>> allowed;
  // Path patterns with the folder variables above, allow entries only.
  std::vector<std::string> fs_scope;

  // "Command {key} not allowed by ACL" unless one grant of `key` matches the origin.
  Expected<void, std::string> authorize(std::string_view key, const CallOrigin& origin) const;
  // Whether a file-system command may touch `path` (an absolute, normalised path). "*" and "**"
  // also match names that begin with a dot.
  bool fs_allows(const std::filesystem::path& path, const ScopeFolders& folders) const;
};

// The set granted to the page of the window "main": 148 command keys and 16 folder patterns.
PermissionSet main_window_permissions();

bool is_plugin_command(std::string_view name) noexcept;

}  // namespace kestro::webview
