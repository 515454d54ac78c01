/*
 * Decides offline mode from the settings or the environment: either one is enough, and neither can
 * overrule the other.
 */
#include "core/catalog/offline.hpp"

#include "core/net/env_rules.hpp"
#include "core/settings/settings_store.hpp"

namespace kestro::catalog {

bool is_offline_mode() { return offline_mode_enabled(settings::load_settings_or_default()); }

bool offline_mode_enabled(const settings::Settings& settings) {
  return settings.offline_mode || net::env_flag_enabled("KESTRO_LAUNCHER_OFFLINE_MODE");
}

}  // namespace kestro::catalog
