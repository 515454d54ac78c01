/*
 * Describes two groups of dashboard preferences as plain value types and maps each to JSON for the
 * codec. Every struct or enum is paired with a json_record or json_enum overload picked by pointer
 * type; the pointer is unnamed and never read, so it serves only as a tag. The two preference
 * structs at the top hold the smaller ones by value, so copying or comparing one takes in its
 * whole tree. The types check nothing themselves: unique ids, distinct order values and existing
 * targets are left to whoever fills them.
 */
#pragma once

// The dashboard's layout and the quick actions with their keyboard shortcuts. The core only
// stores and returns them; the web UI gives them meaning.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/codec.hpp"

namespace kestro::settings {

enum class DashboardLayoutPreset : std::uint8_t { Gaming, Minimal, Pro, Custom };
// The return type is deduced, so the body has to be visible wherever the mapping is used, which is
// why these functions are defined in the header.
constexpr auto json_enum(const DashboardLayoutPreset*) {
  using E = DashboardLayoutPreset;
  return json::enumeration<E>("DashboardLayoutPreset", std::pair{"gaming", E::Gaming}, std::pair{"minimal", E::Minimal},
                              std::pair{"pro", E::Pro}, std::pair{"custom", E::Custom});
}

// A new enumerator also needs a pair in the table below, since the JSON text is not derived from
// the C++ name. There are twelve types and a fresh dashboard has ten widgets, so at least two
// types are absent from it.
enum class DashboardWidgetType : std::uint8_t {
  Hero,
  QuickActions,
  Favorites,
  Spotlight,
  ContinuePlaying,
  Stats,
  ActivityGraph,
  Badges,
  Timeline,
  Downloads,
  News,
  Health,
};
constexpr auto json_enum(const DashboardWidgetType*) {
  using E = DashboardWidgetType;
  // The texts are the JSON form, and multi-word ones are hyphenated: QuickActions is
  // "quick-actions". Changing a text breaks the match with JSON already written, while renaming an
  // enumerator does not.
  return json::enumeration<E>(
      "DashboardWidgetType", std::pair{"hero", E::Hero}, std::pair{"quick-actions", E::QuickActions},
      std::pair{"favorites", E::Favorites}, std::pair{"spotlight", E::Spotlight},
      std::pair{"continue-playing", E::ContinuePlaying}, std::pair{"stats", E::Stats},
      std::pair{"activity-graph", E::ActivityGraph}, std::pair{"badges", E::Badges}, std::pair{"timeline", E::Timeline},
      std::pair{"downloads", E::Downloads}, std::pair{"news", E::News}, std::pair{"health", E::Health});
}

enum class DashboardWidgetSize : std::uint8_t { Small, Medium, Large, Full };
constexpr auto json_enum(const DashboardWidgetSize*) {
  using E = DashboardWidgetSize;
  return json::enumeration<E>("DashboardWidgetSize", std::pair{"small", E::Small}, std::pair{"medium", E::Medium},
                              std::pair{"large", E::Large}, std::pair{"full", E::Full});
}

enum class QuickActionType : std::uint8_t { Game, Account, Group };
constexpr auto json_enum(const QuickActionType*) {
  using E = QuickActionType;
  return json::enumeration<E>("QuickActionType", std::pair{"game", E::Game}, std::pair{"account", E::Account},
                              std::pair{"group", E::Group});
}

struct DashboardWidget {
  std::string id;
  DashboardWidgetType type = DashboardWidgetType::Hero;
  // Separate from the widget's index in its vector; nothing here keeps the two in step, and
  // widgets left at the default all tie at 0.
  std::uint32_t order = 0;
  bool visible = true;
  DashboardWidgetSize size = DashboardWidgetSize::Medium;
  std::optional<std::string> title;
  // Free-form options, kept as given: the top-level names in the order they arrived, nested
  // objects sorted by name.
  std::optional<json::OrderedMap<nlohmann::json>> settings;
  bool operator==(const DashboardWidget&) const = default;
};
constexpr auto json_record(const DashboardWidget*) {
  using R = DashboardWidget;
  // id and type are the two fields not marked defaulted(), so the Hero initialiser above serves
  // objects built in C++.
  return json::record<R>("DashboardWidget", json::field("id", &R::id), json::field("type", &R::type),
                         json::field("order", &R::order).defaulted(), json::field("visible", &R::visible).defaulted(),
                         json::field("size", &R::size).defaulted(), json::field("title", &R::title).defaulted(),
                         json::field("settings", &R::settings).defaulted())
      .write_nulls();
}

// The ten widgets of a fresh dashboard ("health" stands before "timeline").
std::vector<DashboardWidget> default_dashboard_widgets();

struct DashboardWidgetPreferences {
  DashboardLayoutPreset layout_preset = DashboardLayoutPreset::Gaming;
  // Runs for each default-constructed object, so a fresh value has the full starting set and an
  // empty dashboard must be assigned explicitly. default_dashboard_widgets() must not
  // default-construct this struct itself, or the two would call each other without end.
  std::vector<DashboardWidget> widgets = default_dashboard_widgets();
  bool edit_mode = false;
  bool operator==(const DashboardWidgetPreferences&) const = default;
};
constexpr auto json_record(const DashboardWidgetPreferences*) {
  using R = DashboardWidgetPreferences;
  return json::record<R>("DashboardWidgetPreferences", json::field("layoutPreset", &R::layout_preset).defaulted(),
                         json::field("widgets", &R::widgets).defaulted(),
                         json::field("editMode", &R::edit_mode).defaulted());
}

// Each modifier: held (true), not held (false) or unspecified (none).
struct ShortcutModifiers {
  // Testing the optional itself asks whether the modifier is specified, not whether it is held.
  // Equality keeps the three states apart: none and false compare unequal.
  std::optional<bool> ctrl;
  std::optional<bool> alt;
  std::optional<bool> shift;
  bool operator==(const ShortcutModifiers&) const = default;
};
constexpr auto json_record(const ShortcutModifiers*) {
  using R = ShortcutModifiers;
  return json::record<R>("ShortcutModifiers", json::field("ctrl", &R::ctrl).defaulted(),
                         json::field("alt", &R::alt).defaulted(), json::field("shift", &R::shift).defaulted())
      .write_nulls();
}

struct KeyboardShortcutConfig {
  bool enabled = true;
  std::string key;
  ShortcutModifiers modifiers;
  bool operator==(const KeyboardShortcutConfig&) const = default;
};
constexpr auto json_record(const KeyboardShortcutConfig*) {
  using R = KeyboardShortcutConfig;
  return json::record<R>("KeyboardShortcutConfig", json::field("enabled", &R::enabled).defaulted(),
                         json::field("key", &R::key), json::field("modifiers", &R::modifiers).defaulted());
}

struct QuickAction {
  std::string id;
  QuickActionType type = QuickActionType::Game;
  std::string target_id;
  // None and an empty string are different values here and compare unequal; the same holds for
  // label.
  std::optional<std::string> game_uid;
  std::optional<std::string> label;
  std::uint32_t order = 0;
  bool operator==(const QuickAction&) const = default;
};
constexpr auto json_record(const QuickAction*) {
  using R = QuickAction;
  return json::record<R>("QuickAction", json::field("id", &R::id), json::field("type", &R::type),
                         json::field("targetId", &R::target_id), json::field("gameUid", &R::game_uid).defaulted(),
                         json::field("label", &R::label).defaulted(), json::field("order", &R::order).defaulted())
      .write_nulls();
}

struct QuickActionsPreferences {
  std::vector<std::string> pinned_games;
  std::vector<QuickAction> actions;
  // Independent of the enabled flag in each shortcut: turning this one off leaves those flags as
  // they were.
  bool keyboard_shortcuts_enabled = true;
  // One shortcut per action name, written back in the order the names arrived.
  json::OrderedMap<KeyboardShortcutConfig> shortcuts;
  bool operator==(const QuickActionsPreferences&) const = default;
};
constexpr auto json_record(const QuickActionsPreferences*) {
  using R = QuickActionsPreferences;
  return json::record<R>("QuickActionsPreferences", json::field("pinnedGames", &R::pinned_games).defaulted(),
                         json::field("actions", &R::actions).defaulted(),
                         json::field("keyboardShortcutsEnabled", &R::keyboard_shortcuts_enabled).defaulted(),
                         json::field("shortcuts", &R::shortcuts).defaulted());
}

}  // namespace kestro::settings
