/*
 * Pins the JSON forms of the settings record and the rules for reading them back. A record becomes
 * compact text, indented text or an export value, and is read again from text by
 * parse_settings_json or from a parsed value by settings_from_value; the tests compare these
 * routes with one another. default_compact supplies the exact text of the defaults, and
 * rich_settings a record far away from them. The last test covers the repair of the install
 * locations, both called directly and as part of reading. Default paths come from the environment,
 * so a sandbox must exist before a record is built.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/settings/settings.hpp"
#include "support/expected_of.hpp"
#include "support/sandbox.hpp"

namespace kestro::settings {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Builds one default widget. Doubled braces are literal ones to fmt, and the id also fills the
// type, so ("hero", 0, "full") starts with {"id":"hero","type":"hero","order":0.
std::string widget_json(const char* id, int order, const char* size) {
  return fmt::format(
      R"({{"id":"{0}","type":"{0}","order":{1},"visible":true,"size":"{2}","title":null,"settings":null}})", id, order,
      size);
}

// The compact form of the defaults, keys in declaration order, `dir` the default install folder.
std::string default_compact(const std::string& dir) {
  std::string widgets;
  const char* ids[] = {"hero",  "quick-actions",  "favorites", "spotlight", "continue-playing",
                       "stats", "activity-graph", "badges",    "health",    "timeline"};
  // Runs parallel to ids by index: entries 5 to 8, stats to health, are medium and the others
  // full.
  const char* sizes[] = {"full", "full", "full", "full", "full", "medium", "medium", "medium", "medium", "full"};
  // The index doubles as the widget's order, and a comma goes before each widget but the first.
  for (int i = 0; i < 10; ++i) widgets += (i ? "," : "") + widget_json(ids[i], i, sizes[i]);
  // The folder is pasted in twice without JSON escaping, as the install path and as the path of
  // the single default location, so it must hold no quotes or backslashes.
  return R"({"language":"fr","startOnBoot":false,"minimizeToTray":true,"checkUpdatesOnStart":true,"installPath":")" +
         dir +
         R"(","maxDownloadSpeed":null,"concurrentDownloads":4,"maxDownloadCpuUsage":100,)"
         R"("bandwidthSchedule":{"enabled":false,"startHour":22,"endHour":6,"limitKbps":null},)"
         R"("installLocations":[{"id":"default","name":"Default","path":")" +
         dir +
         R"(","isDefault":true}],)"
         R"("closeOnLaunch":false,"maxConcurrentAccounts":8,"enableAnimations":true,"reducedMotion":false,)"
         R"("compactSidebar":false,"compactPanels":false,"preReleaseViewEnabled":true,"highContrast":false,)"
         R"("fontScale":100,"accountsPanelMode":"single","accountsPreferences":{"sortBy":"lastUsed","sortAscending":false},)"
         R"("debugMode":false,"hardwareAcceleration":true,"logFormat":"text","logMaxSizeMb":10,"logMaxFiles":5,)"
         R"("offlineMode":false,"libraryPreferences":{"statusFilters":[],"sortBy":"alpha","sortAscending":true,"viewMode":"large"},)"
         R"("notificationPreferences":{"onDownloadComplete":true,"onUpdateAvailable":true,"enableTrayNotifications":true,)"
         R"("onGameLaunch":true},)"
         R"("telemetryPreferences":{"enableUsageMetrics":false,"enableCrashReports":false},)"
         R"("quickActionsPreferences":{"pinnedGames":[],"actions":[],"keyboardShortcutsEnabled":true,"shortcuts":{}},)"
         R"("dashboardWidgetPreferences":{"layoutPreset":"gaming","widgets":[)" +
         widgets +
         R"(],"editMode":false},)"
         R"("themePersonalizationPreferences":{"immersiveMode":false,"autoExtractThemes":true,)"
         R"("userProfile":{"displayName":"Player","avatarUrl":null,"avatarBgColor":"#D4AF37"}},)"
         R"("onboardingPreferences":{"hasCompletedOnboarding":false,"hasSeenWelcome":false,"hasCompletedTour":false,)"
         R"("currentTourStep":null,"dismissedTips":[],"showContextualTips":true,"firstLaunchTimestamp":null,)"
         R"("preferredGameVersions":[],"preferredGameUids":[]},)"
         R"("uiPreferences":{"version":1,"library":{"searchQuery":"","categoryFilter":"all","showFilters":true,)"
         R"("recentSearches":[],"selectedPanelGameUid":null,"dismissedEmptyState":false},"accounts":{"searchQuery":"",)"
         R"("statusFilter":"ready","groupBy":"status","density":"compact","collapsedGroupsByGame":{},)"
         R"("selectedAccountByGame":{},"mainPanelViewByGameId":{}},"gameView":{"lastSubPanelByGame":{}},)"
         R"("dashboard":{"collapsedWidgets":[]},"settings":{"activeTab":"general","collapsedSections":[]},)"
         R"("sidebar":{"isCollapsed":false},"downloads":{"queueOrder":[]}}})";
}

// A record with a non-default value in every kind of member.
Settings rich_settings() {
  Settings s = settings_default();
  // Mixes a two-byte character, quotes, a backslash and a control character, which the writer has
  // to escape or pass through correctly.
  s.language = "d\xC3\xA9 \"q\" \\ \x01";
  s.install_path = "/games/\xE6\x97\xA5";
  // The largest 64-bit value would lose its exact digits if it passed through a double.
  s.max_download_speed = std::numeric_limits<std::uint64_t>::max();
  s.concurrent_downloads = 0;
  // Hour 30 is out of range on purpose: reading keeps it as stored, and the speed limit code
  // treats it as 23 when it is used.
  s.bandwidth_schedule = {true, 30, 23, 0};
  // Exactly one location is marked default and no path is empty, so the normalisation done while
  // reading changes nothing and the round trip can compare equal.
  s.install_locations = {{"default", "Default", "/games/\xE6\x97\xA5", true}, {"b7", "", "/other", false}};
  s.accounts_panel_mode = AccountsPanelMode::Split;
  s.log_format = LogFormat::Json;
  s.log_max_size_mb = 0;
  // The repeated filter must stay: this is a list, not a set. The same holds for the repeated
  // pinned games and dismissed tips below.
  s.library_preferences = {
      {LibraryStatusFilter::Paused, LibraryStatusFilter::Paused}, LibrarySortBy::Size, false, LibraryViewMode::List};
  s.accounts_preferences = {AccountsSortBy::Pinned, true};
  s.telemetry_preferences = {true, true};
  s.quick_actions_preferences.pinned_games = {"g1", "g1"};
  s.quick_actions_preferences.actions = {{"q", QuickActionType::Group, "t", "g", std::nullopt, 3}};
  // "zeta" goes in before "alpha" so that forms keeping arrival order can be told from those that
  // sort. The modifiers cover the three states true, unset and false.
  s.quick_actions_preferences.shortcuts.insert_or_assign("zeta", {false, "K", {true, std::nullopt, false}});
  s.quick_actions_preferences.shortcuts.insert_or_assign("alpha", {true, "L", {}});
  auto& dash = s.dashboard_widget_preferences;
  dash.layout_preset = DashboardLayoutPreset::Custom;
  dash.edit_mode = true;
  // Keeps the first two default widgets, so index 1 below is valid.
  dash.widgets.resize(2);
  dash.widgets[1].title = "T";
  // The map is optional and must be created before anything can be inserted through it.
  dash.widgets[1].settings.emplace();
  dash.widgets[1].settings->insert_or_assign("b", json::array({1, "x", nullptr}));
  // Pairs that start with a string become an object in nlohmann::json, so this is
  // {"y":false,"z":1.5}. It follows "b" to make the arrival order differ from the sorted one.
  dash.widgets[1].settings->insert_or_assign("a", json{{"y", false}, {"z", 1.5}});
  s.theme_personalization_preferences.user_profile.avatar_url = "https://a.example/p.png";
  s.onboarding_preferences.current_tour_step = TourStep::GameDetails;
  s.onboarding_preferences.first_launch_timestamp = std::numeric_limits<std::int64_t>::min();
  s.onboarding_preferences.dismissed_tips = {"x", "x"};
  auto& ui = s.ui_preferences;
  ui.version = 4294967295u;
  ui.library.selected_panel_game_uid = "g";
  ui.library.dismissed_empty_state = true;
  ui.accounts.collapsed_groups_by_game.insert_or_assign("z", {"g2", "g1"});
  // A group with an empty list is still an entry of its own and must not vanish.
  ui.accounts.collapsed_groups_by_game.insert_or_assign("a", {});
  ui.accounts.selected_account_by_game.insert_or_assign("g", "acc");
  ui.game_view.last_sub_panel_by_game.insert_or_assign("g", "news");
  ui.downloads.queue_order = {"u2", "u1"};
  return s;
}

TEST(SettingsWritten, DefaultCompactFormIsExact) {
  test::Sandbox sb;
  const std::string dir = (sb.root() / "local" / "Kestro").string();
  // Compares the whole text, so a renamed, moved or added member fails here.
  EXPECT_EQ(settings_to_ipc_json(settings_default()).value(), default_compact(dir));
  // An empty document, 35 nulls and an array of 35 nulls all read as the defaults.
  std::string all_null = "{";
  std::string array = "[";
  // The member names are taken from the expected text, so the document of nulls follows it when a
  // member is added. Their order does not matter, as each value is null.
  const json defaults = json::parse(default_compact(dir));
  for (const auto& [key, _] : defaults.items()) {
    // A length above 1 means something follows the opening bracket, so a comma is due. The closing
    // brackets are added where the documents are listed below.
    all_null += (all_null.size() > 1 ? ",\"" : "\"") + key + "\":null";
    array += array.size() > 1 ? ",null" : "null";
  }
  for (const std::string& doc : {std::string("{}"), all_null + "}", array + "]"}) {
    SCOPED_TRACE(doc);
    // Text and parsed value are separate ways in, and both must treat null and absence alike.
    const auto text_form = parse_settings_json(doc);
    ASSERT_TRUE(text_form) << text_form.error().text();
    EXPECT_EQ(*text_form, settings_default());
    const auto value_form = settings_from_value(json::parse(doc));
    ASSERT_TRUE(value_form) << value_form.error().text();
    EXPECT_EQ(*value_form, settings_default());
  }
}

TEST(SettingsWritten, DefaultInstallFolderIsComputedOnEveryCall) {
  test::Sandbox sb;
  EXPECT_EQ(default_install_dir(), sb.root() / "local" / "Kestro");
  // Without the variable the folder moves under the home folder, and the next call must already
  // see that: a value cached by the first call would fail here.
  sb.env().unset("XDG_DATA_HOME");
  EXPECT_EQ(settings_default().install_path, sb.root() / "home" / ".local/share" / "Kestro");
  // Without a data folder there is no install folder: never one in the shared temporary folder,
  // where every user of the machine could replace the games' files.
  sb.env().unset("HOME");
  // Offers a temporary folder, so that a fallback to it would show up as a path that is not empty.
  sb.env().set("TMPDIR", (sb.root() / "tmp").string());
  const Settings s = settings_default();
  EXPECT_EQ(s.install_path, fs::path());
  ASSERT_EQ(s.install_locations.size(), 1u);
  // The list still holds its one default entry, only with an empty path.
  EXPECT_EQ(s.install_locations[0], (InstallLocation{"default", "Default", fs::path(), true}));
}

TEST(SettingsWritten, PrettyFormIsTheCompactFormIndented) {
  test::Sandbox sb;
  // The defaults bring empty lists and maps, the rich record filled and nested ones.
  for (const Settings& s : {settings_default(), rich_settings()}) {
    const std::string compact = settings_to_ipc_json(s).value();
    // The comparison below parses with ordered_json, which keeps members in the order of the
    // compact text. Plain json would sort them, and the two texts would differ.
    const std::string pretty = settings_to_pretty_json(s).value();
    // Two-space indent, ": " after names, "[]" and "{}" for empty ones, no final line break.
    EXPECT_EQ(pretty, nlohmann::ordered_json::parse(compact).dump(2));
    EXPECT_EQ(pretty.rfind("{\n  \"language\": ", 0), 0u);
    EXPECT_NE(pretty.back(), '\n');
  }
}

TEST(SettingsWritten, EveryFormReadsBackEqual) {
  test::Sandbox sb;
  const Settings s = rich_settings();
  EXPECT_EQ(parse_settings_json(settings_to_ipc_json(s).value()).value(), s);
  EXPECT_EQ(parse_settings_json(settings_to_pretty_json(s).value()).value(), s);
  // The export form sorts the names inside maps; the rest reads back the same.
  Settings sorted = s;
  // Emptied and refilled so that "alpha" comes first, as it does in the export. The values are
  // fetched from s, since this map no longer has them.
  sorted.quick_actions_preferences.shortcuts.clear();
  sorted.quick_actions_preferences.shortcuts.insert_or_assign("alpha",
                                                              *s.quick_actions_preferences.shortcuts.find("alpha"));
  sorted.quick_actions_preferences.shortcuts.insert_or_assign("zeta",
                                                              *s.quick_actions_preferences.shortcuts.find("zeta"));
  // The same reordering for the widget's own settings, which were inserted as "b", then "a".
  sorted.dashboard_widget_preferences.widgets[1].settings->clear();
  sorted.dashboard_widget_preferences.widgets[1].settings->insert_or_assign("a", json{{"y", false}, {"z", 1.5}});
  sorted.dashboard_widget_preferences.widgets[1].settings->insert_or_assign("b", json::array({1, "x", nullptr}));
  // The remaining maps of the record hold a single entry each and need no reordering.
  auto& groups = sorted.ui_preferences.accounts.collapsed_groups_by_game;
  groups.clear();
  groups.insert_or_assign("a", {});
  groups.insert_or_assign("z", {"g2", "g1"});
  EXPECT_EQ(settings_from_value(settings_to_export(s).value()).value(), sorted);
}

TEST(SettingsWritten, MapsKeepArrivalOrderAndNestedObjectsAreSorted) {
  test::Sandbox sb;
  // The names arrive as b, a and z, a, and the object inside "a" as z, y, so sorting at either
  // level would be visible. Members left out of the text take their defaults.
  const auto s = parse_settings_json(
      R"({"dashboardWidgetPreferences":{"widgets":[{"id":"w","type":"news","settings":{"b":1,"a":{"z":true,"y":false}}}]},)"
      R"("quickActionsPreferences":{"shortcuts":{"z":{"key":"1"},"a":{"key":"2"}}}})");
  ASSERT_TRUE(s) << s.error().text();
  const std::string compact = settings_to_ipc_json(*s).value();
  // The outer names keep their order, b before a, while the nested object comes out as y, z.
  EXPECT_NE(compact.find(R"("settings":{"b":1,"a":{"y":false,"z":true}})"), std::string::npos);
  // The shortcut gave only its key: enabled is filled in as true and the three modifiers as null.
  EXPECT_NE(
      compact.find(
          R"("shortcuts":{"z":{"enabled":true,"key":"1","modifiers":{"ctrl":null,"alt":null,"shift":null}},"a":)"),
      std::string::npos);
}

TEST(SettingsWritten, ExportListsMembersByName) {
  test::Sandbox sb;
  // Plain json keeps object members sorted by name, so iterating over it yields byte order instead
  // of declaration order.
  const json exported = settings_to_export(settings_default()).value();
  std::vector<std::string> keys;
  for (const auto& [key, _] : exported.items()) keys.push_back(key);
  // Stops the test before front and back would touch an empty list.
  ASSERT_EQ(keys.size(), 35u);
  EXPECT_EQ(keys.front(), "accountsPanelMode");
  EXPECT_EQ(keys.back(), "uiPreferences");
  // In the compact form startHour comes before endHour; here the names decide, so endHour moves
  // ahead and startHour goes last.
  EXPECT_EQ(exported["bandwidthSchedule"].dump(), R"({"enabled":false,"endHour":6,"limitKbps":null,"startHour":22})");
  EXPECT_EQ(exported["dashboardWidgetPreferences"]["widgets"][0].dump(),
            R"({"id":"hero","order":0,"settings":null,"size":"full","title":null,"type":"hero","visible":true})");
  // Thirty characters reach just into the value of isDefault. That is enough to show it ahead of
  // name, and it stops before the path, which differs from one sandbox to the next.
  EXPECT_EQ(exported["installLocations"][0].dump().substr(0, 30), R"({"id":"default","isDefault":tr)");
  const std::string onboarding = exported["onboardingPreferences"].dump();
  EXPECT_EQ(onboarding.rfind(R"({"currentTourStep":null,)", 0), 0u);
  // The closing brace in the pattern proves that this member is the last one.
  EXPECT_NE(onboarding.find(R"("showContextualTips":true})"), std::string::npos);
  std::vector<std::string> ui_keys;
  for (const auto& [key, _] : exported["uiPreferences"].items()) ui_keys.push_back(key);
  EXPECT_EQ(ui_keys, (std::vector<std::string>{"accounts", "dashboard", "downloads", "gameView", "library", "settings",
                                               "sidebar", "version"}));
}

TEST(SettingsWritten, PathThatIsNotUtf8CannotBeWritten) {
  test::Sandbox sb;
  // Two places hold a path, and each gets its own record. FF is never valid in UTF-8, and C3 opens
  // a two-byte character that the end of the string cuts short.
  Settings in_path = settings_default();
  in_path.install_path = "/games/\xFF";
  Settings in_location = settings_default();
  in_location.install_locations[0].path = "/games/\xC3";
  // All three writers must refuse the record with the same text, with no position in it.
  for (const Settings& s : {in_path, in_location}) {
    EXPECT_EQ(test::error_of(settings_to_ipc_json(s)).text(), "path contains invalid UTF-8 characters");
    EXPECT_EQ(test::error_of(settings_to_pretty_json(s)).text(), "path contains invalid UTF-8 characters");
    EXPECT_EQ(test::error_of(settings_to_export(s)).text(), "path contains invalid UTF-8 characters");
  }
}

TEST(SettingsWritten, TextErrorsCarryTheirPosition) {
  test::Sandbox sb;
  // text() gives the bare message; display(), used in the store tests, puts "JSON error: " in
  // front of it.
  EXPECT_EQ(test::error_of(parse_settings_json("{\n  \"fontScale\": 300\n}")).text(),
            "invalid value: integer `300`, expected u8 at line 2 column 18");
  // A parsed value no longer knows where its members stood, so the same mistake is reported
  // without line and column.
  EXPECT_EQ(test::error_of(settings_from_value(json::parse(R"({"fontScale":300})"))).text(),
            "invalid value: integer `300`, expected u8");
  // The value form meets members in byte order of their names.
  EXPECT_EQ(test::error_of(settings_from_value(json::parse(R"({"language":1,"debugMode":1})"))).text(),
            "invalid type: integer `1`, expected a boolean");
}

// One record before and after normalize_install_locations. The "@" marker also works in the paths
// of both expected results, as the real folder is known only once the sandbox exists.
struct NormalizeCase {
  const char* name;
  std::string install_path;
  std::vector<InstallLocation> locations;
  std::string expected_path;  // "@" stands for the default install folder
  std::vector<InstallLocation> expected_locations;
};

TEST(InstallLocations, NormalizationRestoresTheInvariants) {
  test::Sandbox sb;
  const std::string dflt = default_install_dir().string();
  const auto at = [&](std::string p) { return p == "@" ? dflt : p; };
  // The rows follow these rules: an empty list gets one default entry; the first marked location
  // stays default, or the first of all if none is marked; an empty install path and an empty
  // default path fill each other, and both fall back to the default folder. Two different
  // non-empty paths are left alone. In "install path empty" the result is "/e", from the marked B,
  // not "/x" from the first entry.
  const NormalizeCase cases[] = {
      {"no list, no path", "", {}, "@", {{"default", "Default", "@", true}}},
      {"no list, a path", "/d/games", {}, "/d/games", {{"default", "Default", "/d/games", true}}},
      {"two marked",
       "/a",
       {{"1", "A", "/a", true}, {"2", "B", "/b", true}},
       "/a",
       {{"1", "A", "/a", true}, {"2", "B", "/b", false}}},
      {"none marked",
       "/a",
       {{"1", "A", "/a", false}, {"2", "B", "/b", false}},
       "/a",
       {{"1", "A", "/a", true}, {"2", "B", "/b", false}}},
      {"default path empty", "/d", {{"1", "A", "", true}}, "/d", {{"1", "A", "/d", true}}},
      {"both set and different", "/d", {{"1", "A", "/e", true}}, "/d", {{"1", "A", "/e", true}}},
      {"install path empty",
       "",
       {{"1", "A", "/x", false}, {"2", "B", "/e", true}},
       "/e",
       {{"1", "A", "/x", false}, {"2", "B", "/e", true}}},
      {"both empty",
       "",
       {{"1", "A", "", true}, {"2", "B", "/b", false}},
       "@",
       {{"1", "A", "@", true}, {"2", "B", "/b", false}}},
      {"blank is not empty", " ", {{"1", "A", "", true}}, " ", {{"1", "A", " ", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = settings_default();
    s.install_path = c.install_path;
    s.install_locations = c.locations;
    // Works in place on the record, so both the install path and the list are compared afterwards.
    normalize_install_locations(s);
    EXPECT_EQ(s.install_path, at(c.expected_path));
    std::vector<InstallLocation> expected = c.expected_locations;
    // Only the "@" paths change here; other paths pass through as they are.
    for (auto& l : expected) l.path = at(l.path.string());
    EXPECT_EQ(s.install_locations, expected);
  }
  // Reading applies it; a document without installPath keeps the default folder there.
  const auto read =
      parse_settings_json(R"({"installLocations":[["1","A","",false],["2","B","/b",true],["3","C","/c",true]]})");
  ASSERT_TRUE(read);
  // The document marks both B and C. B comes first and stays default, so C loses its mark, and B's
  // "/b" does not replace the install folder, which was already filled with the default.
  EXPECT_EQ(read->install_path, fs::path(dflt));
  EXPECT_EQ(read->install_locations[1].path, fs::path("/b"));
  EXPECT_FALSE(read->install_locations[2].is_default);
  const auto from_path = parse_settings_json(R"({"installPath":"/d","installLocations":[["1","A","",true]]})");
  ASSERT_TRUE(from_path);
  // Here the document gives the install path, and the default location's empty path is filled from
  // it.
  EXPECT_EQ(from_path->install_locations[0].path, fs::path("/d"));
}

}  // namespace
}  // namespace kestro::settings
