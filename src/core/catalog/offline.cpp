#include "core/catalog/offline.hpp"

#include <algorithm>
#include <string>

#include "core/settings/settings_store.hpp"
#include "core/util/env.hpp"

namespace kestro::catalog {

namespace {

bool switch_on(const char* name) {
  auto value = unicode_env(name);
  if (!value) return false;
  std::string v(trim_unicode(*value));
  std::transform(v.begin(), v.end(), v.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

}  // namespace

bool is_offline_mode() { return load_settings_or_default().offline_mode || switch_on("KESTRO_LAUNCHER_OFFLINE_MODE"); }

}  // namespace kestro::catalog
