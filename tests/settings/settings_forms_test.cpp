/*
 * Checks, row by row, how a settings document is read: a row names a document, then either the
 * value expected at a JSON pointer or the exact error message. A row normally goes through two
 * readers, once as raw text and once as a tree already parsed by nlohmann::json, and a row can
 * state a different outcome for the second. The document goes through read_in, which reduces
 * success and failure alike to one string, and expect_reads compares that string with the row.
 * Small builders wrap fragments into full documents so that rows show just the part under test.
 * One parameterized test body serves the suites, so a new check is usually just a new row.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/settings/settings.hpp"
#include "support/sandbox.hpp"

namespace kestro::settings {
namespace {

using nlohmann::json;

// How a document reads: "ERR " and the reader's message (no position), or the export form of
// the value found at `pointer` in the record read.
std::string read_in(const std::string& doc, bool value_form, const std::string& pointer) {
  // The value form runs json::parse first, and this has two effects on the tables. Malformed text
  // such as `{}\n x` throws there instead of giving an Expected, so rows like that are marked
  // kTextOnly. A repeated member has already collapsed to its last value before
  // settings_from_value sees it, which is why `{"sortAscending":true,"sortAscending":false}` is a
  // duplicate-field error as text but reads as false as a value.
  Expected<Settings, kestro::json::Error> s =
      value_form ? settings_from_value(json::parse(doc)) : parse_settings_json(doc);
  // The prefix is what expect_reads uses to tell a failure from a value, so both places must spell
  // it the same way. The pointer is not looked at on this path, so rows that expect an error can
  // leave it empty.
  if (!s) return "ERR " + s.error().message();
  // The value is looked up in the exported record rather than in the input, so defaults filled in
  // by the reader show up too: `{"bandwidthSchedule":{}}` yields startHour 22. An empty pointer
  // selects the whole record. A pointer to something absent makes at() throw, which fails the test
  // instead of comparing. Because dump() keeps the quotes of a string, a row writes `"fr"` with
  // its quotes, and a dumped string can't be mistaken for an error.
  return settings_to_export(*s).value().at(json::json_pointer(pointer)).dump();
}

// Gives a JSON array of that many nulls, with a comma before every element but the first: 3 gives
// `[null,null,null]` and 0 gives `[]`. The rows use it on either side of the record's length: 34
// is too short, 35 reads with defaults (fontScale is 100), and 36 is too long.
std::string nulls(int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += i ? ",null" : "null";
  return out + "]";
}

// An array form of 35 nulls with one position filled.
std::string array_with(int index, const std::string& value) {
  // The index counts from zero, and the value is pasted in as raw JSON text. With 18 and "90" the
  // result is 18 nulls, then 90, then 16 nulls, and the row expects 90 at /fontScale, which ties
  // that position to that field. An index outside 0 to 34 would fill nothing. The length 35 has to
  // match the element count in the expected message "with 35 elements", so adding a field to the
  // record means changing both.
  std::string out = "[";
  for (int i = 0; i < 35; ++i) {
    if (i) out += ",";
    out += i == index ? value : "null";
  }
  return out + "]";
}

constexpr const char* kSame = "";
// Compared by content, since one side is a std::string. The text is neither valid JSON nor
// prefixed with "ERR ", so it can't collide with a real expectation.
constexpr const char* kTextOnly = "text only";

// Rows are written as aggregates, so the order of these members is the order of the arguments in
// each table, and a new member belongs at the end with a default, as value_form_expected has. The
// document is held as a std::string because many rows build theirs with helpers such as widget or
// ui_with.
struct Case {
  // Becomes the last part of the test's name through case_name. GoogleTest accepts just letters,
  // digits and underscores there and wants the names unique within one instantiation, so two rows
  // of the same table can't share a name.
  const char* name;
  std::string doc;
  // Used when the read succeeds. A row may expect an error from the text form and still need a
  // pointer, because its value form succeeds: accounts_duplicate is one, with
  // `/accountsPreferences/sortAscending` for the value false.
  std::string pointer;
  std::string expected;  // JSON text of the value at `pointer`, or "ERR " and the message
  // kSame: the value form gives the same; kTextOnly: not a document the value form can get.
  std::string value_form_expected = kSame;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Case. Without it, a failing parameter would be printed as a dump of the object's raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// GoogleTest builds a new fixture object for each row, so each one gets its own sandbox, made
// before the body runs and destroyed after it. The test body never refers to the sandbox; holding
// it as a member is what keeps it alive for the length of the test.
class SettingsReading : public ::testing::TestWithParam<Case> {
 protected:
  test::Sandbox sandbox_;
};

// Compares two results from read_in or a table. When either side is an error the strings must
// match exactly, so an error where a value was expected is reported with both texts rather than
// throwing from json::parse. Two values are compared as parsed JSON, so spacing and member order
// don't matter while the order of array elements does. That comparison treats 100 and 100.0 as
// equal, so it can't tell an integer from a float of the same value.
void expect_reads(const std::string& actual, const std::string& expected) {
  // Searching backwards from position 0 can match just at the start, which makes rfind a prefix
  // test. An "ERR " further inside a text doesn't count.
  if (expected.rfind("ERR ", 0) == 0 || actual.rfind("ERR ", 0) == 0) {
    EXPECT_EQ(actual, expected);
  } else {
    EXPECT_EQ(json::parse(actual), json::parse(expected)) << actual;
  }
}

// The expectations used here don't stop the test, so a mismatch in the text form still lets the
// value form run and one run reports both. Each trace lives in its own block so that a failure
// names the form it came from and not the other.
TEST_P(SettingsReading, TextAndValueForms) {
  const Case& c = GetParam();
  {
    SCOPED_TRACE("text form");
    expect_reads(read_in(c.doc, false, c.pointer), c.expected);
  }
  // Must come before the call to read_in: for a row with malformed text the value form would throw
  // inside json::parse, before there was any result to compare.
  if (c.value_form_expected != kTextOnly) {
    SCOPED_TRACE("value form");
    // Rows without a fifth entry expect the same from both forms. The others record where the two
    // readers word or judge things differently. An array of 36 elements is "trailing characters"
    // as text but "invalid length 36, expected fewer elements in array" as a value, since the text
    // reader stops at the first surplus element while the value reader knows the full length.
    // Likewise a widget type of 5 gives "expected value" as text and "invalid type: integer `5`,
    // expected string or map" as a value.
    expect_reads(read_in(c.doc, true, c.pointer), c.value_form_expected.empty() ? c.expected : c.value_form_expected);
  }
}

// The tail of the unknown-variant message for a widget type. The message is compared letter for
// letter, so adding, renaming or reordering a type in the reader's list means changing this text
// too. The names use hyphens, which is why `quick_actions` is refused.
const char* const kWidgetTypes =
    "one of `hero`, `quick-actions`, `favorites`, `spotlight`, `continue-playing`, `stats`, `activity-graph`, "
    "`badges`, `timeline`, `downloads`, `news`, `health`";
// Makes the argument the sole entry of the widget list, so rows look for the result under
// `/dashboardWidgetPreferences/widgets/0`. The argument is a complete JSON value pasted in
// unchanged, braces or brackets included: rows pass objects as well as arrays such as
// `["a","hero"]`. Repeated members survive for the text reader to see.
std::string widget(const std::string& members) {
  return R"({"dashboardWidgetPreferences":{"widgets":[)" + members + "]}}";
}
// Puts one shortcut under the name `a`, so rows look under `/quickActionsPreferences/shortcuts/a`.
// The argument is raw JSON and needn't be an object; one row passes `[]`. The row that repeats a
// shortcut name writes its document out in full, because this builds a single entry.
std::string shortcut(const std::string& config) {
  return R"({"quickActionsPreferences":{"shortcuts":{"a":)" + config + "}}}";
}

// The top-level record.
INSTANTIATE_TEST_SUITE_P(
    Record, SettingsReading,
    ::testing::Values(
        Case{"language_null_is_default", R"({"language":null})", "/language", R"("fr")"},
        Case{"language_empty_kept", R"({"language":""})", "/language", R"("")"},
        Case{"u8_zero_kept", R"({"concurrentDownloads":0,"logMaxFiles":0,"fontScale":0})", "/concurrentDownloads", "0"},
        Case{"u8_too_large", R"({"concurrentDownloads":300})", "", "ERR invalid value: integer `300`, expected u8"},
        Case{"u8_negative", R"({"concurrentDownloads":-1})", "", "ERR invalid value: integer `-1`, expected u8"},
        Case{"u8_float", R"({"fontScale":100.0})", "", "ERR invalid type: floating point `100.0`, expected u8"},
        Case{"u64_max", R"({"logMaxSizeMb":18446744073709551615})", "/logMaxSizeMb", "18446744073709551615"},
        Case{"u64_one_more", R"({"logMaxSizeMb":18446744073709551616})", "",
             "ERR invalid type: floating point `1.8446744073709552e19`, expected u64"},
        Case{"speed_zero_is_not_null", R"({"maxDownloadSpeed":0})", "/maxDownloadSpeed", "0"},
        Case{"speed_null", R"({"maxDownloadSpeed":null})", "/maxDownloadSpeed", "null"},
        Case{"bool_wrong_type", R"({"debugMode":1})", "", "ERR invalid type: integer `1`, expected a boolean"},
        Case{"path_wrong_type", R"({"installPath":5})", "", "ERR invalid type: integer `5`, expected path string"},
        Case{"enum_exact", R"({"accountsPanelMode":"split"})", "/accountsPanelMode", R"("split")"},
        Case{"enum_one_member_object", R"({"accountsPanelMode":{"split":null}})", "/accountsPanelMode", R"("split")"},
        Case{"enum_case_sensitive", R"({"accountsPanelMode":"Split"})", "",
             "ERR unknown variant `Split`, expected `single` or `split`"},
        Case{"log_format", R"({"logFormat":"json"})", "/logFormat", R"("json")"},
        Case{"log_format_unknown", R"({"logFormat":"xml"})", "",
             "ERR unknown variant `xml`, expected `text` or `json`"},
        Case{"unknown_member_skipped", R"({"colour":{"deep":[1,{"x":null}]},"language":"de"})", "/language", R"("de")"},
        Case{"duplicate_after_null", R"({"language":null,"language":"de"})", "", "ERR duplicate field `language`",
             kTextOnly},
        Case{"nested_record_not_merged", R"({"bandwidthSchedule":{"enabled":true}})", "/bandwidthSchedule",
             R"({"enabled":true,"startHour":22,"endHour":6,"limitKbps":null})"},
        Case{"null_document", "null", "", "ERR invalid type: null, expected struct SettingsWire"},
        Case{"string_document", R"("x")", "", R"(ERR invalid type: string "x", expected struct SettingsWire)"},
        Case{"empty_text", "", "", "ERR EOF while parsing a value", kTextOnly},
        Case{"trailing_white_space", "{}\n   \r\n", "/language", R"("fr")"},
        Case{"trailing_characters", "{}\n x", "", "ERR trailing characters", kTextOnly},
        Case{"array_35_nulls", nulls(35), "/fontScale", "100"},
        Case{"array_by_position", array_with(18, "90"), "/fontScale", "90"},
        Case{"array_short", R"(["de",true])", "",
             "ERR invalid length 2, expected struct SettingsWire with 35 elements"},
        Case{"array_34", nulls(34), "", "ERR invalid length 34, expected struct SettingsWire with 35 elements"},
        Case{"array_36", nulls(36), "", "ERR trailing characters",
             "ERR invalid length 36, expected fewer elements in array"},
        Case{"location_missing_id", R"({"installLocations":[{"name":"n","path":"/g","isDefault":true}]})", "",
             "ERR missing field `id`"},
        Case{"location_as_array", R"({"installLocations":[["x","n","/g",true]]})", "/installLocations/0",
             R"({"id":"x","name":"n","path":"/g","isDefault":true})"},
        Case{"location_short_array", R"({"installLocations":[["x","n","/g"]]})", "",
             "ERR invalid length 3, expected struct InstallLocation with 4 elements"},
        Case{"location_wrong_type", R"({"installLocations":[5]})", "",
             "ERR invalid type: integer `5`, expected struct InstallLocation"}),
    case_name);

// The preference records, theme, profile and onboarding.
INSTANTIATE_TEST_SUITE_P(
    Preferences, SettingsReading,
    ::testing::Values(
        Case{"schedule_empty", R"({"bandwidthSchedule":{}})", "/bandwidthSchedule",
             R"({"enabled":false,"startHour":22,"endHour":6,"limitKbps":null})"},
        Case{"schedule_hour_24_kept", R"({"bandwidthSchedule":{"startHour":24}})", "/bandwidthSchedule/startHour",
             "24"},
        Case{"schedule_hour_300", R"({"bandwidthSchedule":{"startHour":300}})", "",
             "ERR invalid value: integer `300`, expected u8"},
        Case{"schedule_hour_float", R"({"bandwidthSchedule":{"startHour":22.0}})", "",
             "ERR invalid type: floating point `22.0`, expected u8"},
        Case{"schedule_limit_negative", R"({"bandwidthSchedule":{"limitKbps":-1}})", "",
             "ERR invalid value: integer `-1`, expected u64"},
        Case{"schedule_enabled_null", R"({"bandwidthSchedule":{"enabled":null}})", "",
             "ERR invalid type: null, expected a boolean"},
        Case{"schedule_wrong_type", R"({"bandwidthSchedule":true})", "",
             "ERR invalid type: boolean `true`, expected struct BandwidthSchedule"},
        Case{
            "notifications_null", R"({"notificationPreferences":null})", "/notificationPreferences",
            R"({"onDownloadComplete":true,"onUpdateAvailable":true,"enableTrayNotifications":true,"onGameLaunch":true})"},
        Case{
            "notifications_game_launch_kept", R"({"notificationPreferences":{"onGameLaunch":false}})",
            "/notificationPreferences",
            R"({"onDownloadComplete":true,"onUpdateAvailable":true,"enableTrayNotifications":true,"onGameLaunch":false})"},
        Case{
            "notifications_array_form_of_three", R"({"notificationPreferences":[false,true,false]})",
            "/notificationPreferences",
            R"({"onDownloadComplete":false,"onUpdateAvailable":true,"enableTrayNotifications":false,"onGameLaunch":true})"},
        Case{
            "notifications_unknown_member", R"({"notificationPreferences":{"onGameStart":false}})",
            "/notificationPreferences",
            R"({"onDownloadComplete":true,"onUpdateAvailable":true,"enableTrayNotifications":true,"onGameLaunch":true})"},
        Case{"library_without_view_mode", R"({"libraryPreferences":{"sortBy":"size"}})", "/libraryPreferences",
             R"({"statusFilters":[],"sortBy":"size","sortAscending":true,"viewMode":"large"})"},
        Case{"library_view_mode_kept", R"({"libraryPreferences":{"viewMode":"list","sortBy":"mostPlayed"}})",
             "/libraryPreferences",
             R"({"statusFilters":[],"sortBy":"mostPlayed","sortAscending":true,"viewMode":"list"})"},
        Case{"library_view_mode_unknown", R"({"libraryPreferences":{"viewMode":"huge"}})", "",
             "ERR unknown variant `huge`, expected one of `large`, `compact`, `list`"},
        Case{"library_unknown_member", R"({"libraryPreferences":{"layout":"large"}})", "/libraryPreferences",
             R"({"statusFilters":[],"sortBy":"alpha","sortAscending":true,"viewMode":"large"})"},
        Case{"status_filters_null", R"({"libraryPreferences":{"statusFilters":null}})", "",
             "ERR invalid type: null, expected a sequence"},
        Case{"status_filters_case", R"({"libraryPreferences":{"statusFilters":["Installed"]}})", "",
             "ERR unknown variant `Installed`, expected one of `installed`, `not-installed`, `downloading`, `paused`"},
        Case{"status_filters_repeat", R"({"libraryPreferences":{"statusFilters":["paused","paused"]}})",
             "/libraryPreferences/statusFilters", R"(["paused","paused"])"},
        Case{"accounts_sort", R"({"accountsPreferences":{"sortBy":"inUse"}})", "/accountsPreferences",
             R"({"sortBy":"inUse","sortAscending":false})"},
        Case{"accounts_duplicate", R"({"accountsPreferences":{"sortAscending":true,"sortAscending":false}})",
             "/accountsPreferences/sortAscending", "ERR duplicate field `sortAscending`", "false"},
        Case{"telemetry_short_array", R"({"telemetryPreferences":[true]})", "/telemetryPreferences",
             R"({"enableUsageMetrics":true,"enableCrashReports":false})"},
        Case{"telemetry_long_array", R"({"telemetryPreferences":[true,true,true]})", "", "ERR trailing characters",
             "ERR invalid length 3, expected fewer elements in array"},
        Case{"theme_partial", R"({"themePersonalizationPreferences":{"immersiveMode":true}})",
             "/themePersonalizationPreferences",
             R"({"immersiveMode":true,"autoExtractThemes":true,)"
             R"("userProfile":{"displayName":"Player","avatarUrl":null,"avatarBgColor":"#D4AF37"}})"},
        Case{"profile_null", R"({"themePersonalizationPreferences":{"userProfile":null}})", "",
             "ERR invalid type: null, expected struct UserProfile"},
        Case{"profile_empty", R"({"themePersonalizationPreferences":{"userProfile":{}}})",
             "/themePersonalizationPreferences/userProfile",
             R"({"displayName":"Player","avatarUrl":null,"avatarBgColor":"#D4AF37"})"},
        Case{"profile_name_null", R"({"themePersonalizationPreferences":{"userProfile":{"displayName":null}}})", "",
             "ERR invalid type: null, expected a string"},
        Case{"profile_name_empty", R"({"themePersonalizationPreferences":{"userProfile":{"displayName":""}}})",
             "/themePersonalizationPreferences/userProfile/displayName", R"("")"},
        Case{"tour_step", R"({"onboardingPreferences":{"currentTourStep":"game-details"}})",
             "/onboardingPreferences/currentTourStep", R"("game-details")"},
        Case{"tour_step_case", R"({"onboardingPreferences":{"currentTourStep":"Game-details"}})", "",
             "ERR unknown variant `Game-details`, expected one of `welcome`, `dashboard`, `library`, `game-details`, "
             "`accounts`, `settings`, `complete`"},
        Case{"timestamp_negative", R"({"onboardingPreferences":{"firstLaunchTimestamp":-5}})",
             "/onboardingPreferences/firstLaunchTimestamp", "-5"},
        Case{"timestamp_fraction", R"({"onboardingPreferences":{"firstLaunchTimestamp":1.5}})", "",
             "ERR invalid type: floating point `1.5`, expected i64"},
        Case{"timestamp_above_i64", R"({"onboardingPreferences":{"firstLaunchTimestamp":9223372036854775808}})", "",
             "ERR invalid value: integer `9223372036854775808`, expected i64"},
        Case{"tips_element_number", R"({"onboardingPreferences":{"dismissedTips":[1]}})", "",
             "ERR invalid type: integer `1`, expected a string"},
        Case{"tips_repeat", R"({"onboardingPreferences":{"dismissedTips":["t","t"]}})",
             "/onboardingPreferences/dismissedTips", R"(["t","t"])"},
        Case{
            "onboarding_empty", R"({"onboardingPreferences":{}})", "/onboardingPreferences",
            R"({"hasCompletedOnboarding":false,"hasSeenWelcome":false,"hasCompletedTour":false,"currentTourStep":null,)"
            R"("dismissedTips":[],"showContextualTips":true,"firstLaunchTimestamp":null,"preferredGameVersions":[],)"
            R"("preferredGameUids":[]})"},
        Case{
            "onboarding_nine", R"({"onboardingPreferences":[true,true,false,"complete",["x"],false,7,["v"],["g"]]})",
            "/onboardingPreferences",
            R"({"hasCompletedOnboarding":true,"hasSeenWelcome":true,"hasCompletedTour":false,"currentTourStep":"complete",)"
            R"("dismissedTips":["x"],"showContextualTips":false,"firstLaunchTimestamp":7,"preferredGameVersions":["v"],)"
            R"("preferredGameUids":["g"]})"},
        Case{"onboarding_ten", R"({"onboardingPreferences":[true,true,false,null,[],false,7,[],[],1]})", "",
             "ERR trailing characters", "ERR invalid length 10, expected fewer elements in array"}),
    case_name);

// Dashboard widgets, quick actions and shortcuts.
INSTANTIATE_TEST_SUITE_P(
    Dashboard, SettingsReading,
    ::testing::Values(
        Case{"empty_object_default_widgets", R"({"dashboardWidgetPreferences":{}})",
             "/dashboardWidgetPreferences/widgets/9/id", R"("timeline")"},
        Case{"empty_widget_list_kept", R"({"dashboardWidgetPreferences":{"widgets":[]}})",
             "/dashboardWidgetPreferences/widgets", "[]"},
        Case{"preset_derives_nothing", R"({"dashboardWidgetPreferences":{"layoutPreset":"pro"}})",
             "/dashboardWidgetPreferences/widgets/8/id", R"("health")"},
        Case{"widget_defaults", widget(R"({"id":"a","type":"news"})"), "/dashboardWidgetPreferences/widgets/0",
             R"({"id":"a","type":"news","order":0,"visible":true,"size":"medium","title":null,"settings":null})"},
        Case{"widget_missing_id_and_type", widget(R"({"order":1})"), "", "ERR missing field `id`"},
        Case{"widget_unknown_type", widget(R"({"id":"a","type":"quick_actions"})"), "",
             std::string("ERR unknown variant `quick_actions`, expected ") + kWidgetTypes},
        Case{"widget_type_object_form", widget(R"({"id":"a","type":{"stats":null}})"),
             "/dashboardWidgetPreferences/widgets/0/type", R"("stats")"},
        Case{"widget_type_object_value", widget(R"({"id":"a","type":{"stats":1}})"), "",
             "ERR invalid type: integer `1`, expected unit variant"},
        Case{"widget_type_object_two_members", widget(R"({"id":"a","type":{"news":null,"stats":null}})"), "",
             "ERR expected `}`", "ERR invalid value: map, expected map with a single key"},
        Case{"widget_type_object_empty", widget(R"({"id":"a","type":{}})"), "",
             "ERR invalid type: map, expected enum DashboardWidgetType",
             "ERR invalid value: map, expected map with a single key"},
        Case{"widget_type_number", widget(R"({"id":"a","type":5})"), "", "ERR expected value",
             "ERR invalid type: integer `5`, expected string or map"},
        Case{"widget_size_null", widget(R"({"id":"a","type":"news","size":null})"), "", "ERR expected value",
             "ERR invalid type: null, expected string or map"},
        Case{"widget_order_max", widget(R"({"id":"a","type":"news","order":4294967295})"),
             "/dashboardWidgetPreferences/widgets/0/order", "4294967295"},
        Case{"widget_order_too_large", widget(R"({"id":"a","type":"news","order":4294967296})"), "",
             "ERR invalid value: integer `4294967296`, expected u32"},
        Case{"widget_order_fraction", widget(R"({"id":"a","type":"news","order":1.5})"), "",
             "ERR invalid type: floating point `1.5`, expected u32"},
        Case{"widget_visible_null", widget(R"({"id":"a","type":"news","visible":null})"), "",
             "ERR invalid type: null, expected a boolean"},
        Case{"widget_title_null", widget(R"({"id":"a","type":"news","title":null,"settings":null})"),
             "/dashboardWidgetPreferences/widgets/0/title", "null"},
        Case{"widget_settings_array", widget(R"({"id":"a","type":"news","settings":[]})"), "",
             "ERR invalid type: sequence, expected a map"},
        Case{"widget_duplicate_member", widget(R"({"id":"a","type":"news","visible":true,"visible":false})"),
             "/dashboardWidgetPreferences/widgets/0/visible", "ERR duplicate field `visible`", "false"},
        Case{"widget_array_form", widget(R"(["a","hero"])"), "/dashboardWidgetPreferences/widgets/0",
             R"({"id":"a","type":"hero","order":0,"visible":true,"size":"medium","title":null,"settings":null})"},
        Case{"widget_short_array", widget(R"(["a"])"), "",
             "ERR invalid length 1, expected struct DashboardWidget with 7 elements"},
        Case{"quick_actions_empty", R"({"quickActionsPreferences":{}})", "/quickActionsPreferences",
             R"({"pinnedGames":[],"actions":[],"keyboardShortcutsEnabled":true,"shortcuts":{}})"},
        Case{"quick_action_defaults",
             R"({"quickActionsPreferences":{"actions":[{"id":"q","type":"account","targetId":"t"}]}})",
             "/quickActionsPreferences/actions/0",
             R"({"id":"q","type":"account","targetId":"t","gameUid":null,"label":null,"order":0})"},
        Case{"quick_action_missing_type_and_target", R"({"quickActionsPreferences":{"actions":[{"id":"q"}]}})", "",
             "ERR missing field `type`"},
        Case{"quick_action_type_case",
             R"({"quickActionsPreferences":{"actions":[{"id":"q","type":"Game","targetId":"t"}]}})", "",
             "ERR unknown variant `Game`, expected one of `game`, `account`, `group`"},
        Case{"shortcut_defaults", shortcut(R"({"key":"K"})"), "/quickActionsPreferences/shortcuts/a",
             R"({"enabled":true,"key":"K","modifiers":{"ctrl":null,"alt":null,"shift":null}})"},
        Case{"shortcut_missing_key", shortcut(R"({"enabled":false})"), "", "ERR missing field `key`"},
        Case{"shortcut_partial_modifiers", shortcut(R"({"key":"K","modifiers":{"ctrl":true}})"),
             "/quickActionsPreferences/shortcuts/a/modifiers", R"({"ctrl":true,"alt":null,"shift":null})"},
        Case{"shortcut_modifiers_null", shortcut(R"({"key":"K","modifiers":null})"), "",
             "ERR invalid type: null, expected struct ShortcutModifiers"},
        Case{"shortcut_empty_array", shortcut("[]"), "",
             "ERR invalid length 1, expected struct KeyboardShortcutConfig with 3 elements"},
        Case{"shortcut_name_repeated", R"({"quickActionsPreferences":{"shortcuts":{"a":{"key":"1"},"a":{"key":"2"}}}})",
             "/quickActionsPreferences/shortcuts",
             R"({"a":{"enabled":true,"key":"2","modifiers":{"ctrl":null,"alt":null,"shift":null}}})"},
        Case{"shortcuts_array", R"({"quickActionsPreferences":{"shortcuts":[]}})", "",
             "ERR invalid type: sequence, expected a map"}),
    case_name);

// The per-view preferences of the UI.
const std::string kLibrary = R"({"searchQuery":"","categoryFilter":"all","showFilters":true,"recentSearches":[]})";
// Names every member of the accounts record, and the required_only row expects it back unchanged.
// The library text above differs: it leaves out selectedPanelGameUid and dismissedEmptyState,
// which that row expects to be filled in as null and false.
const std::string kAccounts =
    R"({"searchQuery":"","statusFilter":"ready","groupBy":"status","density":"compact","collapsedGroupsByGame":{},)"
    R"("selectedAccountByGame":{},"mainPanelViewByGameId":{}})";

// A settings document whose uiPreferences holds the required keys, with `key` set to `value`
// (added when it is not one of them).
std::string ui_with(const std::string& key, const std::string& value) {
  // Kept as pairs of text rather than as a json object so that values reach the reader exactly as
  // written. A json object would merge the repeated isCollapsed in the sidebar_duplicate row
  // before the text reader could refuse it. The downloads member is left out on purpose of the
  // seven listed here: it may be absent, and required_only expects it to come back as an empty
  // queueOrder.
  std::vector<std::pair<std::string, std::string>> members = {
      {"version", "1"},
      {"library", kLibrary},
      {"accounts", kAccounts},
      {"gameView", R"({"lastSubPanelByGame":{}})"},
      {"dashboard", R"({"collapsedWidgets":[]})"},
      {"settings", R"({"activeTab":"general","collapsedSections":[]})"},
      {"sidebar", R"({"isCollapsed":false})"},
  };
  bool found = false;
  for (auto& [k, v] : members) {
    if (k == key) {
      // Replaces the value in place, through a reference into the vector. Appending a second
      // member of the same name instead would make the text form fail with a duplicate field
      // rather than with the error the row is about.
      v = value;
      found = true;
    }
  }
  // A key outside the list, such as "downloads", goes at the end as an eighth member. An empty key
  // means no change, which is how required_only gets the plain document; without that check
  // ui_with("", "") would add a nameless member with no value and the text would no longer be
  // JSON.
  if (!found && !key.empty()) members.emplace_back(key, value);
  std::string out = R"({"uiPreferences":{)";
  for (std::size_t i = 0; i < members.size(); ++i) {
    // The name goes through json and dump() to gain its quotes and any escaping, while the value
    // is added as it stands and must already be JSON text. The first rounds give `"version":1` and
    // then `,"library":{...}`.
    out += (i ? "," : "") + json(members[i].first).dump() + ":" + members[i].second;
  }
  return out + "}}";
}

// Several rows here fix the order and limits of reading. Missing members are reported one at a
// time in record order: `{}` names version, and with version present the message names library. In
// array form a trailing element with a default may be left off, so seven of the eight elements
// read but six don't, though the message still says 8; the library record likewise takes five of
// six but not four. A repeated key inside a map is no error in either form and the last one wins,
// unlike a repeated record member.
INSTANTIATE_TEST_SUITE_P(
    Views, SettingsReading,
    ::testing::Values(
        Case{"empty_object_reports_version", R"({"uiPreferences":{}})", "", "ERR missing field `version`"},
        Case{"version_only_reports_library", R"({"uiPreferences":{"version":1}})", "", "ERR missing field `library`"},
        Case{"wrong_type", R"({"uiPreferences":"x"})", "",
             R"(ERR invalid type: string "x", expected struct UiPreferences)"},
        Case{
            "required_only", ui_with("", ""), "/uiPreferences",
            R"({"version":1,"library":{"searchQuery":"","categoryFilter":"all","showFilters":true,"recentSearches":[],)"
            R"("selectedPanelGameUid":null,"dismissedEmptyState":false},"accounts":{"searchQuery":"",)"
            R"("statusFilter":"ready","groupBy":"status","density":"compact","collapsedGroupsByGame":{},)"
            R"("selectedAccountByGame":{},"mainPanelViewByGameId":{}},"gameView":{"lastSubPanelByGame":{}},)"
            R"("dashboard":{"collapsedWidgets":[]},"settings":{"activeTab":"general","collapsedSections":[]},)"
            R"("sidebar":{"isCollapsed":false},"downloads":{"queueOrder":[]}})"},
        Case{"downloads_empty", ui_with("downloads", "{}"), "", "ERR missing field `queueOrder`"},
        Case{"downloads_null", ui_with("downloads", "null"), "",
             "ERR invalid type: null, expected struct DownloadsUiPreferences"},
        Case{"panel_uid_null",
             ui_with("library", R"({"searchQuery":"","categoryFilter":"all","showFilters":true,)"
                                R"("recentSearches":[],"selectedPanelGameUid":null})"),
             "/uiPreferences/library/selectedPanelGameUid", "null"},
        Case{"dismissed_null",
             ui_with("library", R"({"searchQuery":"","categoryFilter":"all","showFilters":true,)"
                                R"("recentSearches":[],"dismissedEmptyState":null})"),
             "", "ERR invalid type: null, expected a boolean"},
        Case{"version_zero_kept", ui_with("version", "0"), "/uiPreferences/version", "0"},
        Case{"version_seven_kept", ui_with("version", "7"), "/uiPreferences/version", "7"},
        Case{"version_negative", ui_with("version", "-1"), "", "ERR invalid value: integer `-1`, expected u32"},
        Case{"version_fraction", ui_with("version", "1.5"), "", "ERR invalid type: floating point `1.5`, expected u32"},
        Case{"version_too_large", ui_with("version", "4294967296"), "",
             "ERR invalid value: integer `4294967296`, expected u32"},
        Case{"free_strings_kept", ui_with("settings", R"({"activeTab":"nope","collapsedSections":["a","a"]})"),
             "/uiPreferences/settings", R"({"activeTab":"nope","collapsedSections":["a","a"]})"},
        Case{"density_number", ui_with("accounts", R"({"density":3})"), "",
             "ERR invalid type: integer `3`, expected a string"},
        Case{"map_value_null", ui_with("accounts", R"({"selectedAccountByGame":{"g":null}})"), "",
             "ERR invalid type: null, expected a string"},
        Case{"sidebar_unknown_member", ui_with("sidebar", R"({"isCollapsed":true,"width":3})"),
             "/uiPreferences/sidebar", R"({"isCollapsed":true})"},
        Case{"sidebar_duplicate", ui_with("sidebar", R"({"isCollapsed":false,"isCollapsed":true})"),
             "/uiPreferences/sidebar/isCollapsed", "ERR duplicate field `isCollapsed`", "true"},
        Case{"sidebar_array", ui_with("sidebar", "[true]"), "/uiPreferences/sidebar/isCollapsed", "true"},
        Case{"sidebar_empty_array", ui_with("sidebar", "[]"), "",
             "ERR invalid length 0, expected struct SidebarUiPreferences with 1 element"},
        Case{"seven_element_array",
             R"({"uiPreferences":[1,["","all",true,[],null],["","ready","status","compact",{},{},{}],[{}],[[]],)"
             R"(["general",[]],[false]]})",
             "/uiPreferences/downloads", R"({"queueOrder":[]})"},
        Case{"six_element_array",
             R"({"uiPreferences":[1,["","all",true,[],null],["","ready","status","compact",{},{},{}],[{}],[[]],)"
             R"(["general",[]]]})",
             "", "ERR invalid length 6, expected struct UiPreferences with 8 elements"},
        Case{"library_five_elements", ui_with("library", R"(["q","all",true,[],null])"),
             "/uiPreferences/library/dismissedEmptyState", "false"},
        Case{"library_four_elements", ui_with("library", R"(["q","all",true,[]])"), "",
             "ERR invalid length 4, expected struct LibraryUiPreferences with 6 elements"},
        Case{"sub_panel_repeated", ui_with("gameView", R"({"lastSubPanelByGame":{"g":"a","h":"x","g":"b"}})"),
             "/uiPreferences/gameView/lastSubPanelByGame", R"({"g":"b","h":"x"})"},
        Case{"map_given_as_array", ui_with("gameView", R"({"lastSubPanelByGame":[]})"), "",
             "ERR invalid type: sequence, expected a map"}),
    case_name);

}  // namespace
}  // namespace kestro::settings
