/*
 * Builds default settings, reads them from JSON text or a JSON value, and writes them back in
 * three forms. Both readers lay the input over a full default record and then repair the install
 * locations, so callers receive a record whose list and current folder agree on the basics. JSON
 * errors travel as exceptions inside and are turned into Expected results at each entry point. The
 * text check works on the exported JSON rather than on the members, so it follows the record as it
 * grows.
 */
#include "core/settings/settings.hpp"

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "core/util/known_folders.hpp"
#include "core/util/stored_text.hpp"

namespace kestro::settings {

std::filesystem::path default_install_dir() {
  // Never the shared temporary folder: games there would be readable and replaceable by every
  // user of the machine, and cleared at the next start.
  if (auto local = util::local_app_data_dir()) return *local / "Kestro";
  return {};
}

void normalize_install_locations(Settings& settings) {
  const std::filesystem::path fallback = default_install_dir();
  auto& locations = settings.install_locations;
  if (locations.empty()) {
    // A copy, taken before install_path is assigned, so that the new entry and the current folder
    // end up the same.
    const std::filesystem::path folder = settings.install_path.empty() ? fallback : settings.install_path;
    settings.install_path = folder;
    locations.push_back(InstallLocation{"default", "Default", folder, true});
    return;
  }
  InstallLocation* chosen = nullptr;
  // The first marked entry wins and later marks are cleared: false, true, true becomes false,
  // true, false. `chosen` points into the vector, so nothing may be added to or removed from it
  // below.
  for (auto& location : locations) {
    if (location.is_default && !chosen) {
      chosen = &location;
    } else {
      location.is_default = false;
    }
  }
  if (!chosen) {
    chosen = &locations.front();
    chosen->is_default = true;
  }
  if (!settings.install_path.empty()) {
    if (chosen->path.empty()) chosen->path = settings.install_path;
  } else if (!chosen->path.empty()) {
    settings.install_path = chosen->path;
  } else {
    // The fallback is itself empty when there is no local application-data folder; then both paths
    // stay empty.
    settings.install_path = fallback;
    chosen->path = fallback;
  }
}

std::vector<DashboardWidget> default_dashboard_widgets() {
  using T = DashboardWidgetType;
  using S = DashboardWidgetSize;
  struct Entry {
    const char* id;
    T type;
    S size;
  };
  static constexpr Entry kEntries[] = {
      {"hero", T::Hero, S::Full},
      {"quick-actions", T::QuickActions, S::Full},
      {"favorites", T::Favorites, S::Full},
      {"spotlight", T::Spotlight, S::Full},
      {"continue-playing", T::ContinuePlaying, S::Full},
      {"stats", T::Stats, S::Medium},
      {"activity-graph", T::ActivityGraph, S::Medium},
      {"badges", T::Badges, S::Medium},
      {"health", T::Health, S::Medium},
      {"timeline", T::Timeline, S::Full},
  };
  std::vector<DashboardWidget> widgets;
  widgets.reserve(std::size(kEntries));
  // The position in the table is the widget's order: "hero" gets 0 and "timeline" 9. Moving a row
  // therefore changes the default layout.
  std::uint32_t order = 0;
  for (const Entry& e : kEntries) {
    widgets.push_back(DashboardWidget{e.id, e.type, order++, true, e.size, std::nullopt, std::nullopt});
  }
  return widgets;
}

Settings settings_default() {
  Settings s;
  s.install_path = default_install_dir();
  // Same path as install_path and marked default, so a fresh record already satisfies
  // normalize_install_locations.
  s.install_locations.push_back(InstallLocation{"default", "Default", s.install_path, true});
  return s;
}

Settings json_default(const Settings*) { return settings_default(); }

namespace {

// Reads over the defaults directly, so the default record is built once per read.
Settings read_settings(json::Reader& r) {
  Settings s = settings_default();
  json::Codec<Settings>::read_into(r, s);
  return s;
}

// Only json::Error becomes a result; other exceptions, such as std::bad_alloc, pass through. The
// return type is spelled out because the two returns have different types.
template <class F>
auto catching(F f) -> Expected<decltype(f()), json::Error> {
  try {
    return f();
  } catch (const json::Error& e) {
    return unexpected(e);
  }
}

}  // namespace

Expected<Settings, json::Error> parse_settings_json(std::string_view text) {
  return catching([&] {
    json::Reader r(text, json::Mode::Text);
    Settings s = read_settings(r);
    r.finish();
    normalize_install_locations(s);
    return s;
  });
}

Expected<Settings, json::Error> settings_from_value(const nlohmann::json& value) {
  return catching([&] {
    // The value is turned into text so that both entry points share one reader. `text` stays in
    // scope until reading is done.
    const std::string text = json::value_text(value);
    json::Reader r(text, json::Mode::Value);
    Settings s = read_settings(r);
    normalize_install_locations(s);
    return s;
  });
}

namespace {

// The JSON pointer escape of one object key.
std::string pointer_token(std::string_view key) {
  // One pass over the key, so an added "~" is not escaped again: "a/b~c" becomes "a~1b~0c".
  std::string out;
  for (const char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> too_long(std::string_view what, const std::string& where, std::size_t size) {
  // The limit is inclusive and counts bytes, not characters.
  if (size <= kSettingsTextMaxBytes) return std::nullopt;
  return fmt::format("{} at {} is {} bytes, more than {}", what, where.empty() ? "/" : where, size,
                     kSettingsTextMaxBytes);
}

// Walks depth first and returns the first excess found, with its place: item 0 of member "a" is
// "/a/0". Numbers, booleans and null pass. Keys are measured before their values.
std::optional<std::string> long_text(const nlohmann::json& value, const std::string& where) {
  if (value.is_string()) return too_long("text", where, value.get_ref<const std::string&>().size());
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto found = long_text(value[i], fmt::format("{}/{}", where, i))) return found;
    }
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      const std::string at = where + "/" + pointer_token(key);
      if (auto found = too_long("key", at, key.size())) return found;
      if (auto found = long_text(member, at)) return found;
    }
  }
  return std::nullopt;
}

}  // namespace

Expected<void, std::string> check_settings_texts(const Settings& settings) {
  // A record that cannot be exported fails here with the JSON error's text, before lengths are
  // looked at.
  auto value = settings_to_export(settings);
  if (!value) return unexpected(value.error().text());
  if (auto found = long_text(*value, "")) return unexpected(std::move(*found));
  // Each game takes the language as its own until it is given one, and a game's language is a
  // single line of a name's length.
  if (auto checked = util::check_stored_text("language", settings.language, util::kStoredNameMaxBytes); !checked)
    return checked;
  return {};
}

Expected<std::string, json::Error> settings_to_ipc_json(const Settings& settings) {
  // The writers do not normalize: the record is written as it stands.
  return catching([&] { return json::to_compact(settings); });
}

Expected<std::string, json::Error> settings_to_pretty_json(const Settings& settings) {
  return catching([&] { return json::to_pretty(settings); });
}

Expected<nlohmann::json, json::Error> settings_to_export(const Settings& settings) {
  return catching([&] { return json::to_export(settings); });
}

}  // namespace kestro::settings
