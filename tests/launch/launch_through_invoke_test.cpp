// The launch commands through kestro-invoke, as a user runs them: a game installed from the
// loopback content repository, played by the stand-in game, with accounts in the account file.

#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/accounts/account.hpp"
#include "core/json/json.hpp"
#include "core/settings/settings.hpp"
#include "core/settings/settings_store.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/fake_content_repository.hpp"
#include "support/run_command.hpp"
#include "support/sandbox.hpp"
#include "support/wait.hpp"

namespace kestro::launch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// The answer and event lines of one run, in order.
std::vector<std::string> output_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    lines.push_back(out.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> lines_starting(const std::string& out, const std::string& prefix) {
  std::vector<std::string> kept;
  for (const auto& line : output_lines(out)) {
    if (line.starts_with(prefix)) kept.push_back(line.substr(prefix.size()));
  }
  return kept;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool process_running(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

class LaunchThroughInvoke : public ::testing::Test {
 protected:
  LaunchThroughInvoke() {
    test::serve_to_child_launchers(sandbox, content);
    settings::Settings s = settings::settings_default();
    s.install_path = games_root;
    EXPECT_TRUE(settings::save_settings_blocking(s).has_value());
    content.set_index(R"({"version":1,"name":"main","games":{)"
                      R"("vizoz":{"name":"Vizoz","platforms":{"windows":{"main":"2.0"}}},)"
                      R"("river":{"name":"River","platforms":{"windows":{"main":"1.0"}}}}})");
    install_vizoz();
    write_accounts();
  }

  ~LaunchThroughInvoke() override {
    // The games outlive the launcher that started them.
    for (const int pid : game_pids) ::kill(pid, SIGKILL);
  }

  // Installs the release as a user does, then points the game at the stand-in, which sleeps
  // until it is stopped.
  void install_vizoz() {
    test::ReleaseBuilder release(content, "vizoz");
    release.file("base", "data/a.txt", "alpha");
    content.add_manifest("vizoz", "windows", "2.0", release.manifest_json());
    const Json args = {{"gameUid", "vizoz"}, {"installPath", install_dir.string()}};
    const auto o = invoke({"--wait", "download-complete", "refresh_games", "{}", "download_game", args.dump()});
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    ASSERT_NE(o.out.find(R"("success":true)"), std::string::npos) << o.out;

    const fs::path settings_file = sandbox.data_dir() / "repositories" / "vizoz" / "settings.json";
    Json game_settings = Json::parse(test::read_file(settings_file));
    game_settings["customExecutable"] = test::stand_in_game_path();
    test::write_file(settings_file, game_settings.dump(2));
    test::write_file(install_dir / "stand-in-game.control", "sleep\n");
  }

  void write_accounts() {
    accounts::AccountsFile file;
    for (const char* id : {"a1", "a2", "a3"}) {
      accounts::Account a;
      a.id = id;
      a.username = std::string("player-") + id;
      a.game_uid = "vizoz";
      a.token = std::string("token-") + id;
      file.accounts.push_back(a);
    }
    test::write_file(sandbox.config_dir() / "accounts.json", json::to_pretty(file));
  }

  // kestro-invoke with events, after the given options and calls.
  test::CommandOutcome invoke(const std::vector<std::string>& words) {
    std::string command = std::string("'") + test::invoke_path() + "' --events --timeout 20";
    for (const auto& w : words) command += " '" + w + "'";
    return test::run_command(sandbox.root(), command);
  }

  // Remembers the processes of the instances in the answers, for the clean-up.
  void note_games(const std::string& out) {
    for (const auto& line : output_lines(out)) {
      for (auto at = line.find(R"("pid":)"); at != std::string::npos; at = line.find(R"("pid":)", at + 1)) {
        game_pids.insert(std::stoi(line.substr(at + 6)));
      }
    }
  }

  Json stored_account(const std::string& id) {
    const Json file = Json::parse(test::read_file(sandbox.config_dir() / "accounts.json"));
    for (const auto& a : file["accounts"]) {
      if (a["id"] == id) return a;
    }
    return nullptr;
  }

  test::Sandbox sandbox;
  test::FakeContentRepository content;
  fs::path games_root = sandbox.root() / "games";
  fs::path install_dir = games_root / "Vizoz";
  std::set<int> game_pids;
};

TEST_F(LaunchThroughInvoke, RefusalsAndThePreflightAreWhatThePlayerSees) {
  auto o = invoke({"refresh_games", "{}", "preflight_check", R"({"gameUid":"vizoz","checkFiles":true})", "launch_game",
                   R"({"gameUid":"river"})"});
  ASSERT_EQ(o.status, 0) << o.err;
  auto answers = lines_starting(o.out, "OK ");
  auto errors = lines_starting(o.out, "ERR ");
  ASSERT_EQ(answers.size(), 2u) << o.out;
  EXPECT_EQ(Json::parse(answers[1]), Json::parse(std::string(R"({"success":true,"error":null,"executablePath":")") +
                                                 test::stand_in_game_path() + R"(","warnings":[]})"));
  // Accounts exist, but none for this game.
  ASSERT_EQ(errors.size(), 1u) << o.out;
  EXPECT_EQ(Json::parse(errors[0]).get<std::string>(),
            R"({"code":"NO_ACCOUNTS","message":"No accounts available","tip":"No launch profile is currently )"
            R"(available for this game.","suggestedAction":null})");

  // An update that failed stays queued, paused: the files are not complete until it is resumed.
  content.set_index(
      R"({"version":1,"name":"main","games":{"vizoz":{"name":"Vizoz","platforms":{"windows":{"main":"3.0"}}}}})");
  const Json args = {{"gameUid", "vizoz"}, {"installPath", install_dir.string()}};
  o = invoke({"--wait", "download-complete", "refresh_games", "{}", "download_game", args.dump()});
  ASSERT_NE(o.out.find(R"("success":false)"), std::string::npos) << o.out;
  o = invoke({"refresh_games", "{}", "launch_game", R"({"gameUid":"vizoz","accountId":"a1"})"});
  errors = lines_starting(o.out, "ERR ");
  ASSERT_EQ(errors.size(), 1u) << o.out << o.err;
  const Json busy = Json::parse(Json::parse(errors[0]).get<std::string>());
  EXPECT_EQ(busy["code"], "GAME_BUSY");
  EXPECT_EQ(busy["suggestedAction"], "resume");
}

TEST_F(LaunchThroughInvoke, ALaunchStartsTheGameRecordsItAndClosesTheLauncherWhenAsked) {
  settings::Settings s = settings::settings_default();
  s.install_path = games_root;
  s.close_on_launch = true;
  ASSERT_TRUE(settings::save_settings_blocking(s).has_value());

  // The wait never ends by itself: the launcher's own exit ends the run (had it run out, the
  // status would be 3).
  const auto o = invoke(
      {"--wait", "no-such-event", "refresh_games", "{}", "launch_game", R"({"gameUid":"vizoz","accountId":"a2"})"});
  note_games(o.out);
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  const auto answers = lines_starting(o.out, "OK ");
  ASSERT_EQ(answers.size(), 2u) << o.out << o.err;
  const Json result = Json::parse(answers[1]);
  EXPECT_EQ(result["shouldCloseLauncher"], true);
  EXPECT_EQ(result["instance"]["accountId"], "a2");
  EXPECT_EQ(result["instance"]["gameUid"], "vizoz");
  EXPECT_NE(o.err.find("Closing launcher after game launch (close_on_launch enabled)"), std::string::npos) << o.err;

  // The game runs the stand-in in the install folder.
  const int pid = result["instance"]["pid"].get<int>();
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), install_dir);

  EXPECT_EQ(stored_account("a2")["lastUsedAt"], result["instance"]["startedAt"]);
  const std::string history = test::read_file(sandbox.config_dir() / "activity_events.json");
  EXPECT_EQ(occurrences(history, "game_launched"), 1u) << history;
}

TEST_F(LaunchThroughInvoke, ABatchStartsEachAccountOnceWithProgress) {
  const auto started = std::chrono::steady_clock::now();
  const auto o =
      invoke({"refresh_games", "{}", "batch_launch_game",
              R"({"gameUid":"vizoz","accountIds":["a1","a2","a1","nobody","a3"],)"
              R"("config":{"maxConcurrent":0,"staggerDelayMs":0}})",
              "batch_launch_game", R"({"gameUid":"vizoz","accountIds":["nobody","r1"]})", "stop_all_instances", "{}"});
  const auto took = std::chrono::steady_clock::now() - started;
  note_games(o.out);
  ASSERT_EQ(o.status, 0) << o.err;
  const auto answers = lines_starting(o.out, "OK ");
  ASSERT_EQ(answers.size(), 3u) << o.out << o.err;
  const Json result = Json::parse(answers[1]);
  EXPECT_EQ(result["gameUid"], "vizoz");
  EXPECT_EQ(result["total"], 3);
  EXPECT_EQ(result["succeeded"], 3);
  EXPECT_EQ(result["failed"], 0);
  std::set<std::string> launched;
  for (const auto& r : result["results"]) launched.insert(r["accountId"].get<std::string>());
  EXPECT_EQ(launched, (std::set<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(answers[2], "3");
  // Two waits of at least half a second between the three starts.
  EXPECT_GE(took, 1s);

  const auto progress = lines_starting(o.out, "EVENT batch-launch-progress ");
  ASSERT_EQ(progress.size(), 4u) << o.out;
  for (std::size_t i = 0; i < progress.size(); ++i) {
    const Json p = Json::parse(progress[i]);
    EXPECT_EQ(p["completed"], i);
    EXPECT_EQ(p["total"], 3);
    EXPECT_EQ(p.contains("result"), i > 0) << progress[i];
  }

  const auto errors = lines_starting(o.out, "ERR ");
  ASSERT_EQ(errors.size(), 1u) << o.out;
  EXPECT_EQ(errors[0], R"({"code":"NO_LAUNCHABLE_ACCOUNT","message":"No available accounts for this game"})");
  EXPECT_EQ(occurrences(o.err, "not found for game vizoz, skipping in batch"), 3u) << o.err;
  EXPECT_EQ(occurrences(o.err, "is listed more than once"), 1u) << o.err;
}

// The games of a launcher killed with SIGKILL run on; its next start lists them again, can stop
// them and records their play, drops the stored ones whose process is gone (or is another
// process under the same pid) and frees their accounts.
TEST_F(LaunchThroughInvoke, GamesOfAKilledLauncherAreTakenBackAtItsNextStart) {
  const fs::path store = sandbox.config_dir() / "running_instances.json";
  Json stored;
  {
    test::ChildProcess launcher({test::invoke_path(), "--timeout", "60", "--wait", "no-such-event", "refresh_games",
                                 "{}", "launch_game", R"({"gameUid":"vizoz","accountId":"a1"})", "launch_game",
                                 R"({"gameUid":"vizoz","accountId":"a2"})"});
    ASSERT_TRUE(test::eventually(
        [&] {
          if (!fs::exists(store)) return false;
          stored = Json::parse(test::read_file(store), nullptr, false);
          return stored.is_object() && stored["instances"].size() == 2;
        },
        test::kProcessWait))
        << stored.dump();
    ::kill(launcher.pid(), SIGKILL);
    (void)launcher.wait();
  }
  std::map<std::string, Json> by_account;
  for (const auto& entry : stored["instances"]) {
    by_account[entry["accountId"].get<std::string>()] = entry;
    game_pids.insert(entry["pid"].get<int>());
  }
  const int kept_pid = by_account["a1"]["pid"].get<int>();
  const int ended_pid = by_account["a2"]["pid"].get<int>();
  ASSERT_TRUE(process_running(kept_pid) && process_running(ended_pid));
  // One game ends while no launcher runs; and a stale entry names a live process that is not
  // the game it says (this test, under another start time).
  ::kill(ended_pid, SIGKILL);
  ASSERT_TRUE(test::eventually([&] { return !process_running(ended_pid); }, test::kProcessWait));
  // Each was seen running when it was stored; the ended one, say, ten minutes after its start.
  const std::uint64_t a2_started = by_account["a2"]["startedAt"].get<std::uint64_t>();
  for (auto& entry : stored["instances"]) {
    EXPECT_GE(entry["lastSeenAt"].get<std::uint64_t>(), entry["startedAt"].get<std::uint64_t>()) << entry.dump();
    if (entry["accountId"] == "a2") entry["lastSeenAt"] = a2_started + 600;
  }
  // A stale entry of an older launcher (no time it was seen) that names a live process which is
  // not the game it says (this test, under another start time): dropped, nothing recorded.
  Json stranger = by_account["a1"];
  stranger["instanceId"] = "00000000-0000-4000-8000-000000000000";
  stranger["accountId"] = "a3";
  stranger["pid"] = ::getpid();
  stranger["processStartTime"] = 1;
  stranger.erase("lastSeenAt");
  stored["instances"].push_back(stranger);
  test::write_file(store, stored.dump(2));

  auto o =
      invoke({"refresh_games", "{}", "get_running_instances", "{}", "launch_game",
              R"({"gameUid":"vizoz","accountId":"a1"})", "launch_game", R"({"gameUid":"vizoz","accountId":"a3"})"});
  note_games(o.out);
  auto answers = lines_starting(o.out, "OK ");
  ASSERT_EQ(answers.size(), 3u) << o.out << o.err;
  const Json listed = Json::parse(answers[1]);
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["instanceId"], by_account["a1"]["instanceId"]);
  EXPECT_EQ(listed[0]["pid"], kept_pid);
  EXPECT_EQ(listed[0]["startedAt"], by_account["a1"]["startedAt"]);
  // a1 still plays: a second game of it is refused. a3's stale entry held nothing.
  EXPECT_EQ(lines_starting(o.out, "ERR ").size(), 1u) << o.out;
  EXPECT_EQ(Json::parse(answers[2])["instance"]["accountId"], "a3");
  EXPECT_TRUE(process_running(::getpid()));
  EXPECT_EQ(stored_account("a2")["isInUse"], false);
  // The game that ended meanwhile left its session, until it was last seen; the store forgot it.
  Json sessions = Json::parse(test::read_file(sandbox.config_dir() / "play_sessions.json"));
  ASSERT_EQ(sessions["sessions"].size(), 1u) << sessions.dump();
  EXPECT_EQ(sessions["sessions"][0]["accountId"], "a2");
  EXPECT_EQ(sessions["sessions"][0]["startedAt"], a2_started);
  EXPECT_EQ(sessions["sessions"][0]["endedAt"], a2_started + 600);
  EXPECT_EQ(sessions["sessions"][0]["durationSecs"], 600);
  const Json kept = Json::parse(test::read_file(store));
  for (const auto& entry : kept["instances"]) EXPECT_NE(entry["accountId"], "a2");

  const std::string stop = Json{{"instanceId", by_account["a1"]["instanceId"]}}.dump();
  o = invoke({"--wait", "instance-exited", "stop_instance", stop, "get_running_games", "{}"});
  answers = lines_starting(o.out, "OK ");
  ASSERT_EQ(answers.size(), 2u) << o.out << o.err;
  EXPECT_EQ(answers[0], "null");
  EXPECT_TRUE(test::eventually([&] { return !process_running(kept_pid); }, test::kProcessWait));
  sessions = Json::parse(test::read_file(sandbox.config_dir() / "play_sessions.json"));
  ASSERT_EQ(sessions["sessions"].size(), 2u) << sessions.dump();
  EXPECT_EQ(sessions["sessions"][1]["accountId"], "a1");
  EXPECT_EQ(sessions["sessions"][1]["startedAt"], by_account["a1"]["startedAt"]);
}

}  // namespace
}  // namespace kestro::launch
