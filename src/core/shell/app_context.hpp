#pragma once

// The application configuration the shell is built from: identity and version, the windows it
// creates before the setup hook runs, the page's security settings, the plug-in settings, the
// package information, the permission set of the UI window, the embedded web assets and the
// default window icon. It is built once at start, on a thread of its own (core/app/run.hpp),
// and is read-only afterwards.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/webview/assets.hpp"
#include "core/webview/permissions.hpp"

namespace kestro::shell {

inline constexpr const char* kMainWindowLabel = "main";

struct IconImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// One window the shell creates at start. Sizes are logical pixels; none means no bound.
struct WindowConfig {
  std::string label;
  std::string url = "index.html";
  std::string title{};
  int width = 800;
  int height = 600;
  std::optional<int> min_width{};
  std::optional<int> min_height{};
  std::optional<int> max_width{};
  std::optional<int> max_height{};
  bool center = false;
  bool visible = true;
  bool decorations = true;
  bool shadow = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool focus = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  // The web view keeps its storage between runs unless this is set.
  bool incognito = false;
  // Developer tools: none follows the build kind (on in debug builds).
  std::optional<bool> devtools{};
};

struct SecurityConfig {
  // The policy sent with every document of the app's own scheme.
  std::string content_security_policy;
  // Where the local-file scheme may read: "$APPDATA/**", the data directory and everything below.
  std::vector<std::string> asset_protocol_scope;
};

struct UpdaterPluginConfig {
  std::vector<std::string> endpoints;
  // Base64 of a minisign public-key file (comment line and key line).
  std::string pubkey;
};

struct ShellPluginConfig {
  bool open = true;
  // Targets the page may hand to the system's default handler.
  std::string open_pattern;
};

struct PluginConfig {
  bool fs_require_literal_leading_dot = false;
  UpdaterPluginConfig updater;
  ShellPluginConfig shell;
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  PluginConfig plugins;
  PackageInfo package;
  webview::PermissionSet permissions;
  webview::AssetTable assets;
  IconImage default_window_icon;
};

}  // namespace kestro::shell
