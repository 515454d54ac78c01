// Every command of the launcher's table called with hostile arguments, as a page gone wrong (or a
// script through kestro-invoke) would: whatever a command refuses leaves every store as it was,
// and no command keeps a megabyte of text it was handed.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/accounts/accounts_state.hpp"
#include "core/catalog/repo_state.hpp"
#include "core/dispatch/app.hpp"
#include "core/json/json.hpp"
#include "support/app_harness.hpp"
#include "support/block_on.hpp"
#include "support/sandbox.hpp"

namespace kestro::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Commands that leave the launcher (a restart, the browser's sign-in that waits minutes for its
// callback, game processes, the self-update's install) or wipe a store whole whatever they are
// given: called with a harmless argument elsewhere, not fuzzed here.
const std::set<std::string> kNotFuzzed = {
    "restart_app",        "browser_login",  "launch_game",           "batch_launch_game",
    "clear_assets_cache", "reset_settings", "install_update",        "download_and_install_update",
    "download_update",    "open_folder",    "select_install_folder",
};

// A run of this is never a value a store keeps.
const std::string kMegabyte(1 << 20, 'Q');

std::vector<std::pair<std::string, Json>> hostile_values() {
  return {
      {"empty", ""},
      {"blank", "   "},
      {"NUL", std::string("a\0b", 3)},
      {"ESC", "\x1b[31mred"},
      {"line break", "a\nb"},
      {"parent folders", "../../../../etc/passwd"},
      {"a /proc file", "/proc/self/status"},
      {"1 MiB", kMegabyte},
      {"negative", -1},
      {"fraction", 2.5},
      {"huge", 1e308},
      {"past 64 bits", Json::parse("18446744073709551616")},
      {"boolean", true},
      {"null", nullptr},
      {"empty list", Json::array()},
      {"empty object", Json::object()},
      {"list of texts", Json::array({kMegabyte.substr(0, 5000), "x"})},
  };
}

// The table is walked in shards that run side by side: under the sanitizers on a busy machine the
// whole walk takes minutes, most of it in parsing and printing the megabyte of text.
constexpr std::size_t kShards = 8;

class CommandFuzz : public ::testing::TestWithParam<std::size_t> {
 protected:
  CommandFuzz() {
    harness.emplace();
    auto& app = harness->app();
    catalog::Game game;
    game.uid = "vizoz";
    game.name = "Vizoz";
    app.try_state<catalog::RepoState>()->replace_games({game});
    auto* accounts = app.try_state<accounts::AccountsState>();
    test::block_on(app.runtime(), accounts->wait_loaded());
    accounts->write_accounts([](std::vector<accounts::Account>& list) {
      accounts::Account a;
      a.id = "a1";
      a.username = "player";
      a.game_uid = "vizoz";
      list.push_back(a);
    });
    // Every store the commands write, each holding something.
    for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
             {"update_settings", R"({"settings":{"language":"en"}})"},
             {"update_game_language", R"({"gameUid":"vizoz","language":"de"})"},
             {"create_account_group", R"({"gameUid":"vizoz","name":"Farm"})"},
             {"update_account_nickname", R"({"accountId":"a1","nickname":"Nick"})"},
             {"record_play_session", R"({"gameUid":"vizoz","accountId":"a1","startedAt":100,"endedAt":160})"},
         }) {
      const auto a = harness->call(name, args);
      EXPECT_TRUE(a.ok) << name << ": " << a.json;
    }
  }

  // Every file of the configuration and data folders but the lock and write temporaries.
  std::map<std::string, std::string> stores() const {
    std::map<std::string, std::string> out;
    for (const fs::path& dir : {sandbox.config_dir(), sandbox.data_dir()}) {
      std::error_code ec;
      for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!it->is_regular_file() || name.starts_with(".") || name.ends_with(".lock")) continue;
        out[it->path().string()] = test::read_file(it->path());
      }
    }
    return out;
  }

  // The argument a key plausibly takes, so that a call reaches its checks past the others.
  Json plausible(std::string_view key) const {
    static const std::map<std::string, Json, std::less<>> kValues = {
        {"gameUid", "vizoz"},
        {"accountId", "a1"},
        {"language", "fr"},
        {"server", "eu"},
        {"name", "n"},
        {"limit", 5},
        {"days", 7},
        {"enabled", true},
        {"autoUpdate", true},
        {"autoConnectType", 1},
        {"forceRefresh", false},
    };
    if (auto it = kValues.find(key); it != kValues.end()) return it->second;
    if (key.ends_with("Path") || key == "path" || key == "destination") return (sandbox.root() / "elsewhere").string();
    return "x";
  }

  test::Sandbox sandbox;
  std::optional<test::AppHarness> harness;
};

TEST_P(CommandFuzz, RefusedHostileInputStoresNothing) {
  const auto values = hostile_values();
  std::size_t calls = 0;
  std::size_t refused = 0;
  const auto call = [&](const dispatch::Command& c, const Json& args, const std::string& what) {
    const auto before = stores();
    const std::string text = args.dump();
    const auto a = harness->call(std::string(c.name), text);
    ++calls;
    const auto after = stores();
    if (!a.ok) {
      ++refused;
      for (const auto& [path, content] : after) {
        const auto was = before.find(path);
        EXPECT_TRUE(was != before.end() && was->second == content)
            << c.name << " (" << what << ") refused with " << a.json.substr(0, 200) << " but changed " << path;
      }
      for (const auto& [path, content] : before) {
        EXPECT_TRUE(after.contains(path)) << c.name << " (" << what << ") refused but removed " << path;
      }
    }
    for (const auto& [path, content] : after) {
      EXPECT_EQ(content.find(kMegabyte.substr(0, 4096)), std::string::npos)
          << c.name << " (" << what << ") stored a megabyte of text in " << path;
    }
  };
  std::size_t index = 0;
  for (const dispatch::Command& c : harness->app().commands().rows()) {
    if (kNotFuzzed.contains(std::string(c.name))) continue;
    if (index++ % kShards != GetParam()) continue;
    SCOPED_TRACE(std::string(c.name));
    for (const auto& [what, value] : values) {
      if (c.arg_keys.empty()) {
        call(c, Json{{"unexpected", value}}, what);
        continue;
      }
      Json all;
      for (auto key : c.arg_keys) all[std::string(key)] = value;
      call(c, all, what + " everywhere");
      if (c.arg_keys.size() == 1) continue;
      for (auto hostile_key : c.arg_keys) {
        Json one;
        for (auto key : c.arg_keys) one[std::string(key)] = key == hostile_key ? value : plausible(key);
        call(c, one, what + " as " + std::string(hostile_key));
      }
    }
  }
  // The table was walked (its seeded stores are all there to compare), and most of what it was
  // handed was refused.
  EXPECT_GE(stores().size(), 6u);
  EXPECT_GT(calls, 2000u / kShards);
  EXPECT_GT(refused, calls / 2);
}

INSTANTIATE_TEST_SUITE_P(Shards, CommandFuzz, ::testing::Range<std::size_t>(0, kShards));

}  // namespace
}  // namespace kestro::app
