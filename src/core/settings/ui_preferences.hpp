/*
 * Holds the page's view state as plain records that are read and written as JSON. Each record has
 * a json_record overload that ties its members to camelCase keys; the pointer parameter only
 * selects the overload and is never read. UiPreferences gathers the view records, so reading or
 * writing it goes through their tables as well. A new member needs a table entry too, or it is
 * neither stored nor restored.
 */
#pragma once

// The web UI's per-view preferences. Unlike the other preference records most members are
// required: a present record must carry them, and only the record as a whole has defaults.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/codec.hpp"

namespace kestro::settings {

struct LibraryUiPreferences {
  std::string search_query;
  std::string category_filter = "all";
  bool show_filters = true;
  std::vector<std::string> recent_searches;
  // Must be given (null allowed) in the array form; may be left out of the object form.
  std::optional<std::string> selected_panel_game_uid;
  bool dismissed_empty_state = false;
  bool operator==(const LibraryUiPreferences&) const = default;
};
constexpr auto json_record(const LibraryUiPreferences*) {
  using R = LibraryUiPreferences;
  // dismissedEmptyState may be absent and then stays false, while the other plain members must be
  // there. write_nulls puts an unset selectedPanelGameUid out as null instead of dropping the key.
  return json::record<R>("LibraryUiPreferences", json::field("searchQuery", &R::search_query),
                         json::field("categoryFilter", &R::category_filter),
                         json::field("showFilters", &R::show_filters),
                         json::field("recentSearches", &R::recent_searches),
                         json::field("selectedPanelGameUid", &R::selected_panel_game_uid),
                         json::field("dismissedEmptyState", &R::dismissed_empty_state).defaulted())
      .write_nulls();
}

struct AccountsUiPreferences {
  std::string search_query;
  std::string status_filter = "ready";
  std::string group_by = "status";
  std::string density = "compact";
  // The three maps are keyed by strings and start empty, so a game without an entry simply has no
  // stored choice.
  json::OrderedMap<std::vector<std::string>> collapsed_groups_by_game;
  json::OrderedMap<std::string> selected_account_by_game;
  json::OrderedMap<std::string> main_panel_view_by_game_id;
  bool operator==(const AccountsUiPreferences&) const = default;
};
constexpr auto json_record(const AccountsUiPreferences*) {
  using R = AccountsUiPreferences;
  // No key here is defaulted: a record that lacks even one of the maps is refused. A member added
  // later needs defaulted() if files written before it are still to be read.
  return json::record<R>("AccountsUiPreferences", json::field("searchQuery", &R::search_query),
                         json::field("statusFilter", &R::status_filter), json::field("groupBy", &R::group_by),
                         json::field("density", &R::density),
                         json::field("collapsedGroupsByGame", &R::collapsed_groups_by_game),
                         json::field("selectedAccountByGame", &R::selected_account_by_game),
                         json::field("mainPanelViewByGameId", &R::main_panel_view_by_game_id));
}

struct GameViewUiPreferences {
  // One string per game key; an absent key means nothing was stored for that game.
  json::OrderedMap<std::string> last_sub_panel_by_game;
  bool operator==(const GameViewUiPreferences&) const = default;
};
constexpr auto json_record(const GameViewUiPreferences*) {
  using R = GameViewUiPreferences;
  return json::record<R>("GameViewUiPreferences", json::field("lastSubPanelByGame", &R::last_sub_panel_by_game));
}

struct DashboardUiPreferences {
  std::vector<std::string> collapsed_widgets;
  bool operator==(const DashboardUiPreferences&) const = default;
};
constexpr auto json_record(const DashboardUiPreferences*) {
  using R = DashboardUiPreferences;
  // The key must be present even when nothing is collapsed; an empty list says so.
  return json::record<R>("DashboardUiPreferences", json::field("collapsedWidgets", &R::collapsed_widgets));
}

struct SettingsUiPreferences {
  // Applies only when the whole record is absent; a present record must name its tab.
  std::string active_tab = "general";
  std::vector<std::string> collapsed_sections;
  bool operator==(const SettingsUiPreferences&) const = default;
};
constexpr auto json_record(const SettingsUiPreferences*) {
  using R = SettingsUiPreferences;
  return json::record<R>("SettingsUiPreferences", json::field("activeTab", &R::active_tab),
                         json::field("collapsedSections", &R::collapsed_sections));
}

struct SidebarUiPreferences {
  bool is_collapsed = false;
  bool operator==(const SidebarUiPreferences&) const = default;
};
constexpr auto json_record(const SidebarUiPreferences*) {
  using R = SidebarUiPreferences;
  // A record without isCollapsed is an error, not an expanded sidebar.
  return json::record<R>("SidebarUiPreferences", json::field("isCollapsed", &R::is_collapsed));
}

struct DownloadsUiPreferences {
  // The position in the list carries the order, so two queues with the same entries in another
  // sequence compare unequal.
  std::vector<std::string> queue_order;
  bool operator==(const DownloadsUiPreferences&) const = default;
};
constexpr auto json_record(const DownloadsUiPreferences*) {
  using R = DownloadsUiPreferences;
  return json::record<R>("DownloadsUiPreferences", json::field("queueOrder", &R::queue_order));
}

struct UiPreferences {
  // Layout version of the record: stored and returned, never compared.
  std::uint32_t version = 1;
  LibraryUiPreferences library;
  AccountsUiPreferences accounts;
  GameViewUiPreferences game_view;
  DashboardUiPreferences dashboard;
  SettingsUiPreferences settings;
  SidebarUiPreferences sidebar;
  DownloadsUiPreferences downloads;
  bool operator==(const UiPreferences&) const = default;
};
constexpr auto json_record(const UiPreferences*) {
  using R = UiPreferences;
  // Only downloads may be left out, which gives an empty queue order; a record without one of the
  // other keys, version included, is refused.
  return json::record<R>("UiPreferences", json::field("version", &R::version), json::field("library", &R::library),
                         json::field("accounts", &R::accounts), json::field("gameView", &R::game_view),
                         json::field("dashboard", &R::dashboard), json::field("settings", &R::settings),
                         json::field("sidebar", &R::sidebar), json::field("downloads", &R::downloads).defaulted());
}

}  // namespace kestro::settings
