#include "core/catalog/offline.hpp"

#include "core/net/env_rules.hpp"
#include "core/settings/settings_store.hpp"

namespace kestro::catalog {

bool is_offline_mode() {
  return settings::load_settings_or_default().offline_mode || net::env_flag_enabled("KESTRO_LAUNCHER_OFFLINE_MODE");
}

}  // namespace kestro::catalog
