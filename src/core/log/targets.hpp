#pragma once

// Log targets that are not a module of the launcher's own code. The default filter matches
// targets by plain text prefix, so none of these may begin with "kestro_launcher".

#include <string_view>

namespace kestro::log {

// Every target of the launcher's own code begins with this ("kestro_launcher_lib::runtime", ...).
inline constexpr std::string_view kLauncherTarget = "kestro_launcher";

// The desktop shell framework layer (the GTK/WebKit window, web view, tray and the messages that
// toolkit itself reports). Its events pass the default filter from info. Code of that layer logs
// under this name or a sub-target of it ("webview_shell::tray", "webview_shell::webkit").
inline constexpr std::string_view kShellTarget = "webview_shell";

// Messages of the Thrift library's own error output, bridged into the pipeline. Dropped by the
// default filter like every other foreign library.
inline constexpr std::string_view kThriftTarget = "thrift";

}  // namespace kestro::log
