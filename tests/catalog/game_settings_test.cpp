/*
 * Checks how a game's settings are written as JSON and read back, and where their file lies for a
 * given environment. Reading covers partial objects, an older key, positional arrays and a full
 * round trip, while broken input is judged by a fragment of its error text. The path test changes
 * the sandbox's environment step by step, so each expectation depends on the variables set or
 * removed before it.
 */
#include <gtest/gtest.h>

#include "core/catalog/game_settings.hpp"
#include "core/json/json.hpp"
#include "support/expected_of.hpp"
#include "support/sandbox.hpp"

namespace kestro::catalog {
namespace {

TEST(GameSettings, DefaultRecordWritesOnlyTheAlwaysWrittenKeys) {
  EXPECT_EQ(settings_file_text(GameSettings{}),
            "{\n  \"installPath\": \"\",\n  \"platform\": \"x64\",\n  \"language\": \"fr\",\n  \"autoUpdate\": true,\n"
            "  \"autoConnectType\": 1\n}");
}

TEST(GameSettings, ReadsWithDefaultsAliasAndArrayForm) {
  // `location` is read as another name for installPath, and the keys that are absent keep their
  // defaults.
  GameSettings located;
  located.install_path = "/games/vizoz";
  EXPECT_EQ(json::parse<GameSettings>(R"({"location":"/games/vizoz"})").value(), located);

  GameSettings full = located;
  full.custom_executable = "v.exe";
  full.auto_connect_type = -3;
  full.graphics = GameGraphicsSettings{"low", "800x600", false, true};
  full.selected_server = "eu";
  const auto round_trip = json::parse<GameSettings>(settings_file_text(full));
  ASSERT_TRUE(round_trip) << round_trip.error().text();
  EXPECT_EQ(*round_trip, full);
  EXPECT_NE(settings_file_text(full).find("\"autoConnectType\": -3"), std::string::npos);

  // An array fills the fields by position, and the fields past its end keep their defaults.
  GameSettings from_array;
  from_array.install_path = "/p";
  from_array.platform = "x86";
  EXPECT_EQ(json::parse<GameSettings>(R"(["/p","x86"])").value(), from_array);
  // For an optional setting null means the same as absent, and an unknown key is skipped whatever
  // its value.
  EXPECT_EQ(json::parse<GameSettings>(R"({"graphics":null,"accentColorOverride":null,"other":[1]})").value(),
            GameSettings{});
}

TEST(GameSettings, RejectsBrokenFiles) {
  // The alias and installPath count as one field, so giving both is a duplicate. 2147483648 is one
  // more than a signed 32-bit number holds. Null is refused for installPath, which is not
  // optional, and the array row has one value more than the nine settings.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"location":"/a","installPath":"/b"})", "duplicate field `installPath`"},
      {R"({"language":"fr","language":"en"})", "duplicate field `language`"},
      {R"({"graphics":{"preset":"a","resolution":"b","fullscreen":true}})", "missing field `vsync`"},
      {R"({"autoConnectType":2147483648})", "expected i32"},
      {R"({"autoConnectType":1.5})", "expected i32"},
      {R"({"installPath":null})", "expected a string"},
      {R"({"autoUpdate":"yes"})", "expected a boolean"},
      {R"(["", "x64", null, "fr", true, 1, null, null, null, "extra"])", ""},
      {R"(7)", "struct GameSettings"},
  };
  for (const auto& [text, part] : cases) {
    const auto r = json::parse<GameSettings>(text);
    // Has to stop the test, because error() is read next and needs a failed result.
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().text().find(part), std::string::npos) << text << ": " << r.error().text();
  }
  // Graphics have no defaults to fall back on: three values of four are refused, where a short
  // settings array is accepted.
  const auto graphics = json::parse<GameGraphicsSettings>(R"(["a","b",true])");
  ASSERT_FALSE(graphics);
  EXPECT_NE(graphics.error().text().find("struct GameGraphicsSettings with 4 elements"), std::string::npos);
  const auto uninstall = json::parse<UninstallOptions>(R"({"removeLogs":true})");
  ASSERT_FALSE(uninstall);
  EXPECT_NE(uninstall.error().text().find("missing field `removeCache`"), std::string::npos);
}

TEST(GameSettings, PathsFollowTheDataDirectoryAsSet) {
  test::Sandbox sandbox;
  // The blanks around the value are trimmed, while the one inside the name stays.
  sandbox.env().set("KESTRO_LAUNCHER_DATA_DIR", " /spaced dir ");
  EXPECT_EQ(data_dir().value(), "/spaced dir");
  EXPECT_EQ(game_settings_path("vizoz").value(), std::filesystem::path("/spaced dir/repositories/vizoz/settings.json"));

  sandbox.env().unset("KESTRO_LAUNCHER_DATA_DIR");
  EXPECT_EQ(data_dir().value(), sandbox.root() / "roaming" / "com.kestro.launcher");
  sandbox.env().unset("XDG_CONFIG_HOME");
  sandbox.env().unset("HOME");
  EXPECT_EQ(test::error_of(game_settings_path("vizoz")).display(), "Data directory not found");

  // The uid becomes a single folder name, so empty names, dot names, separators and colons are
  // refused. No data directory can be found at this point, yet the error is EINVAL, so the uid
  // check comes before that lookup.
  for (const char* uid : {"", ".", "..", "a/b", "a\\b", "c:", "../x"}) {
    const auto r = game_settings_path(uid);
    ASSERT_FALSE(r) << uid;
    EXPECT_EQ(r.error().kind(), RepositoryError::Kind::Io) << uid;
    EXPECT_EQ(r.error().io()->os_code(), EINVAL) << uid;
  }
}

}  // namespace
}  // namespace kestro::catalog
