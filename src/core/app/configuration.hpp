#pragma once

// The launcher's own application configuration.

#include "core/shell/app_context.hpp"

namespace kestro::app {

// The launcher's configuration: product "Kestro Launcher", version "3.2.3", identifier
// "com.kestro.launcher", the window "main" (hidden, centred, frameless, 1400 x 900, at least
// 1200 x 720), the permission set of that window, `assets` as its page's files, and the updater's
// endpoint and public key from the build settings.
shell::AppContext build_app_context(webview::AssetTable assets = {});

// The 32 x 32 RGBA emblem windows get when they set no icon of their own.
shell::IconImage default_window_icon();

}  // namespace kestro::app
