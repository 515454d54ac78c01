/*
 * Checks how a game's release information is parsed and loaded, how its asset paths and file URLs
 * are built, and how numeric limits are read from the environment. The game's uid and the data
 * directory give the paths, the release file is read from there under the game's asset lock, and
 * asset_url turns a path into an encoded URL. The data directory follows the environment at each
 * call, so a test sets its variables before it asks for a path.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>

#include "core/catalog/assets.hpp"
#include "core/catalog/game_settings.hpp"
#include "core/json/json.hpp"
#include "core/net/env_rules.hpp"
#include "core/settings/app_dirs.hpp"
#include "support/block_on.hpp"
#include "support/expected_of.hpp"
#include "support/sandbox.hpp"

namespace kestro::catalog {
namespace {

TEST(ReleaseInfo, MinimalFileTakesDefaults) {
  const auto info = parse_release_info(R"({"displayName":"Vizoz","contents":{"news":"vizoz-site"}})");
  ASSERT_TRUE(info) << info.error().display();
  ReleaseInfo expected;
  expected.display_name = "Vizoz";
  // The whole struct is compared: the site inside "contents" must not end up in news, which stays
  // empty.
  EXPECT_EQ(*info, expected);
  // Written out again, unset optional texts appear as null, while unset graphics options are left
  // out altogether.
  EXPECT_EQ(
      json::to_compact(*info),
      R"({"schemaVersion":1,"displayName":"Vizoz","news":"","style":{"primaryColor":"","lightenPrimaryColor":""},)"
      R"("type":"","version":"","discord":null,"website":null,"discordClientId":null,"discordAsset":null})");

  const auto with_options = parse_release_info(R"({"displayName":"V","graphicsOptions":{"presets":["low"]}})");
  ASSERT_TRUE(with_options);
  EXPECT_EQ(with_options->graphics_options, (GraphicsOptions{{"low"}, {}, false, false}));
  // An explicit null counts as absent here, unlike for style, where the next test expects null to
  // be refused.
  EXPECT_FALSE(parse_release_info(R"({"displayName":"V","graphicsOptions":null})")->graphics_options);
  // An array is accepted as well, its values taken by position: 2 becomes the schema version, "V"
  // the display name.
  EXPECT_EQ(parse_release_info(R"([2, "V", "site"])")->schema_version, 2u);
}

TEST(ReleaseInfo, RefusesBrokenOrBlankFiles) {
  // Each text comes with a fragment its error must contain. A missing name reads the same as a
  // blank one, and a no-break space counts as blank. For schemaVersion, -1 and 4294967296 (one
  // more than 32 unsigned bits hold) are invalid values, but 1.0 is an invalid type.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"displayName":"   "})", "Invalid release info: displayName is required"},
      {R"({"displayName":"\u00a0\t"})", "Invalid release info: displayName is required"},
      {R"({"news":"x"})", "Invalid release info: displayName is required"},
      {R"({"displayName":"V","schemaVersion":-1})", "JSON error: invalid value"},
      {R"({"displayName":"V","schemaVersion":4294967296})", "JSON error: invalid value"},
      {R"({"displayName":"V","schemaVersion":1.0})", "JSON error: invalid type"},
      {R"({"displayName":"V","style":null})", "struct ReleaseStyle"},
      {R"({"displayName":"V","displayName":"W"})", "duplicate field `displayName`"},
      {R"({"displayName":"V","graphicsOptions":{"allowVsync":null}})", "expected a boolean"},
      {R"({"displayName":"V"} x)", "trailing characters"},
  };
  for (const auto& [text, part] : cases) {
    const auto r = parse_release_info(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().display().find(part), std::string::npos) << text << ": " << r.error().display();
  }
}

TEST(ReleaseInfo, LoadReadsTheGamesFileUnderItsLock) {
  test::Sandbox sandbox;
  Runtime rt({.workers = 2, .blocking_threads = 2});
  const auto paths = game_asset_paths("vizoz").value();
  EXPECT_EQ(paths.data_dir, sandbox.data_dir() / "repositories" / "vizoz" / "data");

  const auto missing = test::block_on(rt, load_release_info(rt, "vizoz"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "IO error: No such file or directory (os error 2)");

  test::write_file(paths.release_json, R"({"displayName":"Vizoz","style":{"primaryColor":"#123456"}})");
  // While the bundle is being replaced (lock held), the reader waits (a short look, as an answer
  // that must not come cannot be late).
  auto guard = acquire_asset_lock("vizoz")->try_lock();
  // Unless the test really holds the lock, the timeout expected below would prove nothing about
  // the reader.
  ASSERT_TRUE(guard.owns_lock());
  // Spawned instead of run through block_on, which would keep this thread waiting for a reader
  // that needs the guard released by this same thread.
  auto pending = asio::co_spawn(rt.io_context(), load_release_info(rt, "vizoz"), asio::use_future);
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  guard.release();
  const auto info = pending.get();
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->style.primary_color, "#123456");

  // A uid that would climb out of the repositories folder comes back as an IO error, not as a kind
  // of its own.
  EXPECT_EQ(test::error_of(test::block_on(rt, load_release_info(rt, "../x"))).kind(), AssetsError::Kind::Io);
}

// Without a data directory nothing is read from the shared temporary folder, where any local
// user could have planted a game's pictures and release information.
TEST(Assets, WithoutADataDirectoryNothingIsReadFromTheTemporaryFolder) {
  test::Sandbox sandbox;
  // The override and both variables that lead to the user's own folder go, so no data directory
  // can be worked out.
  sandbox.env().unset("KESTRO_LAUNCHER_DATA_DIR");
  sandbox.env().unset("XDG_CONFIG_HOME");
  sandbox.env().unset("HOME");
  sandbox.env().set("TMPDIR", (sandbox.root() / "tmp").string());
  // Well-formed files lie below TMPDIR, so a load that fell back there would succeed with the name
  // "Planted" instead of giving the expected error.
  const auto planted = sandbox.root() / "tmp/kestro-launcher/repositories/vizoz/data";
  test::write_file(planted / "logo.png", "png");
  test::write_file(planted / "release.json", R"({"displayName":"Planted","news":"elsewhere"})");
  Runtime rt({.workers = 1, .blocking_threads = 1});

  EXPECT_EQ(test::error_of(assets_data_dir()).display(), "Data directory not found");
  EXPECT_EQ(test::error_of(game_asset_paths("vizoz")).display(), "Data directory not found");
  EXPECT_EQ(test::error_of(asset_url("vizoz", "logo")), "Data directory not found");
  EXPECT_EQ(test::error_of(test::block_on(rt, load_release_info(rt, "vizoz"))).display(), "Data directory not found");
  // A uid that is no plain folder name is refused first.
  const AssetsError invalid = test::error_of(game_asset_paths("a/b"));
  // io() is null for an error of another kind, so this must hold before os_code() is read.
  ASSERT_NE(invalid.io(), nullptr) << invalid.display();
  EXPECT_EQ(invalid.io()->os_code(), EINVAL);
}

// The paths are joined as text; they must read exactly as the path library would join them,
// since their text ends up in the file URLs the UI gets.
TEST(Assets, PathsReadAsThePathLibraryJoinsThem) {
  test::Sandbox sandbox;
  for (const std::string value : {"/d", "/d/", "/d//", "/", "", "rel", "rel/.", "./x"}) {
    sandbox.env().set("KESTRO_LAUNCHER_DATA_DIR", value);
    // The folder as the variable names it (made absolute, the default when blank).
    const std::string base = settings::data_dir().value().native();
    // The expected path is built with the library's own operator/, which adds a separator only
    // where one is missing: "/d" and "/d/" both lead to "/d/repositories/vizoz/data".
    const std::filesystem::path data = std::filesystem::path(base) / "repositories" / "vizoz" / "data";
    const auto paths = game_asset_paths("vizoz").value();
    // native() compares the exact text. Comparing the path objects would go element by element and
    // let a doubled slash pass unnoticed.
    EXPECT_EQ(paths.data_dir.native(), data.native()) << base;
    EXPECT_EQ(paths.release_json.native(), (data / "release.json").native()) << base;
    EXPECT_EQ(game_settings_path("vizoz").value().native(),
              (std::filesystem::path(base) / "repositories" / "vizoz" / "settings.json").native())
        << base;
  }
}

TEST(Assets, AssetUrlNamesOnlyExistingFilesOfKnownTypes) {
  test::Sandbox sandbox;
  // The folder name has spaces and a # on purpose: in the expected URL they become %20 and %23.
  sandbox.env().set("KESTRO_LAUNCHER_DATA_DIR", (sandbox.root() / "data dir #1").string());
  const auto paths = game_asset_paths("vizoz").value();
  test::write_file(paths.logo, "png");
  test::write_file(paths.release_json, "{}");
  const std::string base = "file://" + sandbox.root().string() + "/data%20dir%20%231/repositories/vizoz/data/";

  EXPECT_EQ(asset_url("vizoz", "logo").value(), base + "logo.png");
  EXPECT_EQ(asset_url("vizoz", "release").value(), base + "release.json");
  EXPECT_EQ(asset_url("vizoz", "release_json").value(), base + "release.json");
  // A known type whose file was not written is "not found"; a name that is no type at all, such as
  // "Logo" with its capital, is "unknown".
  EXPECT_EQ(test::error_of(asset_url("vizoz", "icon")), "Asset not found: icon");
  EXPECT_EQ(test::error_of(asset_url("vizoz", "background")), "Asset not found: background");
  EXPECT_EQ(test::error_of(asset_url("vizoz", "Logo")), "Unknown asset type: Logo");
  EXPECT_EQ(test::error_of(asset_url("vizoz", "")), "Unknown asset type: ");
  EXPECT_NE(test::error_of(asset_url("..", "logo")).find("Invalid game uid"), std::string::npos);
}

TEST(Assets, FileUrlIsAbsoluteAndPercentEncoded) {
  // Encoding goes byte by byte: % becomes %25, ? becomes %3F, the two UTF-8 bytes of é become
  // %C3%A9 and the backslash %5C, while slashes and ~ stay as they are.
  EXPECT_EQ(file_url("/a b/%?#/\xC3\xA9\\x~.png"), "file:///a%20b/%25%3F%23/%C3%A9%5Cx~.png");
  const auto relative = file_url("rel/x");
  // A relative path is resolved against the working folder first, so the URL still begins with
  // three slashes.
  EXPECT_EQ(relative, file_url(std::filesystem::current_path() / "rel/x"));
  EXPECT_EQ(relative.rfind("file:///", 0), 0u);
}

TEST(Assets, SizeLimitVariablesAcceptOnlyPlainDecimals) {
  test::ScopedEnv env;
  const char* name = "KESTRO_LAUNCHER_ASSETS_MAX_FILE_SIZE";
  // One leading plus is allowed and the largest 64-bit value is still accepted; one more gives no
  // value instead of wrapping round to 0. Spaces, exponents, a minus, a lone plus and empty text
  // give none either.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"1000", 1000},
      {"+1000", 1000},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {" 1000", std::nullopt},
      {"1000 ", std::nullopt},
      {"1e3", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    env.set(name, value);
    EXPECT_EQ(net::env_u64(name), expected) << '"' << value << '"';
  }
  // An unset variable gives the same empty result as one that cannot be parsed, so a caller cannot
  // tell them apart by it.
  env.unset(name);
  EXPECT_EQ(net::env_u64(name), std::nullopt);
}

}  // namespace
}  // namespace kestro::catalog
