/*
 * Checks how the settings file is exported, as a plain copy or in a redacted form. Each test puts
 * settings in a sandbox, either as raw text or through the settings store, and then runs the
 * export command by name through a harness. The plain form is compared byte for byte, while the
 * redacted one is searched for text that must be gone and then parsed to see what took its place.
 * A settings file has to exist before an export can succeed, and the last test walks through the
 * failures.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/diagnostics/config_export.hpp"
#include "core/diagnostics/diagnostics_commands.hpp"
#include "core/settings/settings_store.hpp"
#include "support/app_harness.hpp"
#include "support/sandbox.hpp"

namespace kestro::diagnostics {
namespace {

namespace fs = std::filesystem;

dispatch::CommandTable diagnostics_table() {
  dispatch::CommandTable table;
  register_diagnostics_commands(table);
  return table;
}

// An export's failure as the page receives it (with the values it words it from), and the text of
// one received.
std::string export_failed(const std::string& text, const nlohmann::json& params = nullptr) {
  // `dump` writes the members in sorted order: code, message, params. Callers compare the whole
  // text, so the answer must have its members in that order too.
  nlohmann::json failure{{"code", "EXPORT_FAILED"}, {"message", text}};
  // Without params the member is left out altogether, not written as null.
  if (!params.is_null()) failure["params"] = params;
  return failure.dump();
}
// For failures whose message ends in wording that is not fixed, such as a parser's: the code is
// checked here, and the caller looks at the start of the message.
std::string failure_text(const shell::Answer& answer) {
  const auto failure = nlohmann::json::parse(answer.json);
  EXPECT_EQ(failure.value("code", ""), "EXPORT_FAILED") << answer.json;
  return failure.value("message", "");
}

std::string export_args(const fs::path& destination, bool redact) {
  return nlohmann::json{{"destination", destination.string()}, {"redactSensitive", redact}}.dump();
}

// The sandbox is declared before the harness, so it is set up first and torn down last.
class ConfigExport : public ::testing::Test {
 protected:
  fs::path settings_file() const { return sandbox_.config_dir() / "settings.json"; }
  // The answered path, after checking that the call succeeded.
  fs::path exported(const fs::path& destination, bool redact) {
    // When the call fails, the answer is an object and not a string, so reading the path throws
    // and ends the test after the failure has been recorded.
    const auto answer = harness_.call("export_config_to_file", export_args(destination, redact));
    EXPECT_TRUE(answer.ok) << answer.json;
    return fs::path(nlohmann::json::parse(answer.json).get<std::string>());
  }

  test::Sandbox sandbox_;
  test::AppHarness harness_{diagnostics_table()};
};

TEST_F(ConfigExport, PlainCopyIsByteForByte) {
  // An unknown key, odd spacing and no final line break all survive.
  const std::string original = "{\"language\":\"en\",  \"someFutureKey\": [1,2],\n\"installPath\": \"/games\"}";
  test::write_file(settings_file(), original);
  // Neither "a" nor "b" exists yet; the export has to create them.
  const fs::path target = sandbox_.root() / "a" / "b" / "settings-copy.json";
  EXPECT_EQ(exported(target, false), target);
  EXPECT_EQ(test::read_file(target), original);
}

// The redacted form is written from the parsed settings record and not from the file's text. That
// is why the unknown key disappears and the settings missing from the input show up.
TEST_F(ConfigExport, RedactedExportIsRebuiltSortedStampedAndHidesInstallFolders) {
  test::write_file(settings_file(),
                   R"({"language":"en","someFutureKey":1,"installPath":"/home/me/Games",)"
                   R"("installLocations":[{"id":"default","name":"Main","path":"/home/me/Games","isDefault":true}]})");
  const fs::path folder = sandbox_.root() / "exports";
  fs::create_directories(folder);
  // The destination is an existing folder, so the export picks the file name itself.
  const fs::path target = exported(folder, true);
  const std::string name = target.filename().string();
  EXPECT_EQ(target.parent_path(), folder);
  EXPECT_TRUE(name.starts_with("kestro-launcher-config_") && name.ends_with(".json")) << name;

  const std::string text = test::read_file(target);
  // The stamp comes first because the keys are sorted and the underscore precedes the lower-case
  // letters.
  EXPECT_TRUE(text.starts_with("{\n  \"_exported\": {\n    \"redacted\": true,\n    \"timestamp\": \"")) << text;
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_EQ(text.find("/home/me"), std::string::npos) << text;
  EXPECT_EQ(text.find("someFutureKey"), std::string::npos) << text;
  const auto doc = nlohmann::json::parse(text);
  // The input had three known keys; the others are filled in from the defaults, giving 35 settings
  // plus the stamp.
  EXPECT_EQ(doc.size(), 36u);  // every settings key and the stamp
  EXPECT_EQ(doc["language"], "en");
  EXPECT_EQ(doc["installPath"], "<redacted>");
  EXPECT_EQ(doc["installLocations"][0],
            (nlohmann::json{{"id", "default"}, {"isDefault", true}, {"name", "Main"}, {"path", "<redacted>"}}));
  const std::string stamp = doc["_exported"]["timestamp"];
  EXPECT_TRUE(stamp.ends_with("+00:00")) << stamp;
  // Nested records list their keys sorted too.
  EXPECT_LT(text.find("\"enabled\""), text.find("\"endHour\"")) << text;
  // Parsing into this JSON type sorts the keys at every level, so writing the document again with
  // an indent of two gives the same text only if the export was sorted and indented that way
  // throughout.
  EXPECT_EQ(text, doc.dump(2));
}

// The redacted export hides what names the user beyond the install folders: the profile name,
// URLs with what they carry, the searches, and the home folder wherever it appears.
TEST_F(ConfigExport, RedactedExportHidesTheProfileUrlsAndSearches) {
  const std::string home = (sandbox_.root() / "home").string();
  settings::Settings settings = settings::settings_default();
  auto& profile_in = settings.theme_personalization_preferences.user_profile;
  profile_in.display_name = "Jane Player";
  profile_in.avatar_url = "https://cdn.example/u/42.png?sig=SECRET1&exp=9";
  settings.ui_preferences.library.search_query = "jane's alt";
  settings.ui_preferences.library.recent_searches = {"river jane", "vizoz"};
  settings.install_path = home + "/Games";
  // The values must be saved before the export, which reads the settings file and fails without
  // one.
  ASSERT_TRUE(settings::save_settings_blocking(settings));
  const std::string text = test::read_file(exported(sandbox_.root() / "out.json", true));
  // The search is case-sensitive, so both spellings of the name are listed: one from the profile,
  // one from the searches.
  for (const char* hidden : {"Jane", "jane", "SECRET1", "/u/42.png", "vizoz"}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden << " in " << text;
  }
  EXPECT_EQ(text.find(home), std::string::npos) << text;
  const auto doc = nlohmann::json::parse(text);
  const auto& profile = doc["themePersonalizationPreferences"]["userProfile"];
  EXPECT_EQ(profile["displayName"], "<redacted>");
  // A URL keeps its scheme and host; the path and the query, with the signature in it, shrink to
  // three dots.
  EXPECT_EQ(profile["avatarUrl"], "https://cdn.example/...");
  // Each search is masked in its place, so the list keeps its length of two.
  EXPECT_EQ(doc["uiPreferences"]["library"]["recentSearches"], nlohmann::json({"<redacted>", "<redacted>"}));
  EXPECT_EQ(doc["uiPreferences"]["library"]["searchQuery"], "<redacted>");
  EXPECT_EQ(doc["uiPreferences"]["library"]["categoryFilter"], "all") << "what names no one stays";
}

// Member names are hidden like any other text: a widget's free-form options are a map whose keys
// the page chose, and two keys that differ only in their secret both stay.
TEST_F(ConfigExport, RedactedExportHidesSecretsInMemberNames) {
  settings::Settings settings = settings::settings_default();
  json::OrderedMap<nlohmann::json> options;
  options.insert_or_assign("token=abc123", 1);
  options.insert_or_assign("token=def456", 2);
  options.insert_or_assign("https://cdn.example/a?sig=SIG1", "x");
  options.insert_or_assign("columns", 3);
  // Taking the first widget relies on the default settings having at least one.
  settings.dashboard_widget_preferences.widgets.front().settings = std::move(options);
  ASSERT_TRUE(settings::save_settings_blocking(settings));
  const std::string text = test::read_file(exported(sandbox_.root() / "out.json", true));
  for (const char* hidden : {"abc123", "def456", "SIG1"}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden << " in " << text;
  }
  const auto doc = nlohmann::json::parse(text);
  // Once masked, both token keys read token=<redacted>. The first inserted keeps that name with
  // its value 1, and the second gets " (2)" added and keeps its value 2, so neither overwrites the
  // other.
  EXPECT_EQ(
      doc["dashboardWidgetPreferences"]["widgets"][0]["settings"],
      (nlohmann::json{
          {"columns", 3}, {"https://cdn.example/...", "x"}, {"token=<redacted>", 1}, {"token=<redacted> (2)", 2}}));
}

TEST_F(ConfigExport, Failures) {
  const fs::path target = sandbox_.root() / "new" / "x.json";
  // No settings file has been written yet, and both forms must fail with the same answer.
  for (bool redact : {false, true}) {
    const auto answer = harness_.call("export_config_to_file", export_args(target, redact));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, export_failed("IO error: Config file does not exist", {{"variant", "noConfigFile"}}));
  }
  // The missing settings file is noticed before any folder is made for the target, so a failed
  // export leaves nothing behind.
  EXPECT_FALSE(fs::exists(sandbox_.root() / "new"));

  test::write_file(settings_file(), "{\"language\": ");
  // The redacted form has to parse the settings, so a file that breaks off halfway stops it.
  auto answer = harness_.call("export_config_to_file", export_args(target, true));
  EXPECT_FALSE(answer.ok);
  EXPECT_TRUE(failure_text(answer).starts_with("Settings error: JSON error: ")) << answer.json;

  test::write_file(sandbox_.root() / "a-file", "");
  // The parent of this target is a regular file. The message names that parent, while the params
  // carry the full path that was asked for.
  const fs::path under_file = sandbox_.root() / "a-file" / "x.json";
  answer = harness_.call("export_config_to_file", export_args(under_file, false));
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, export_failed("IO error: cannot create a file in " + under_file.parent_path().string() +
                                           ": Not a directory (os error 20)",
                                       {{"variant", "notFolder"}, {"path", under_file.string()}}));

  // With all three variables gone there is nowhere to look for the settings. This case comes last
  // because it takes the config folder away from whatever would follow.
  sandbox_.env().unset("KESTRO_LAUNCHER_CONFIG_DIR");
  sandbox_.env().unset("XDG_CONFIG_HOME");
  sandbox_.env().unset("HOME");
  answer = harness_.call("export_config_to_file", export_args(target, false));
  EXPECT_EQ(answer.json, export_failed("Settings error: Config directory not found"));
}

}  // namespace
}  // namespace kestro::diagnostics
