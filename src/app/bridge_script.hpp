#pragma once

#include <string>
#include <string_view>

namespace kestro::desktop {

// The script put into the app's own page before any of its scripts run: the bridge object
// `window.__KESTRO_BRIDGE__` (invoke, callbacks, event subscriptions, local-file URLs from a path
// or from a "file://" URL), the drag region of the frameless window, and the forwarding of the
// page's console and first paint to the native side. `token` proves to the native side that a message comes from this
// script.
std::string bridge_script(std::string_view token, std::string_view window_label, std::string_view handler_name);

}  // namespace kestro::desktop
