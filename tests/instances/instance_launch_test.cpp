#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/accounts/accounts_state.hpp"
#include "core/catalog/game.hpp"
#include "core/catalog/repo_state.hpp"
#include "core/instances/air_descriptor.hpp"
#include "core/instances/game_processes.hpp"
#include "core/instances/instance_launch.hpp"
#include "core/instances/running_instances.hpp"
#include "core/playtime/play_session.hpp"
#include "core/settings/settings.hpp"
#include "core/settings/settings_store.hpp"
#include "core/util/folder_fd.hpp"
#include "support/app_harness.hpp"
#include "support/build_paths.hpp"
#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "support/wait.hpp"

namespace kestro::instances {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether the process has ended: no longer in /proc, or a zombie waiting for its parent.
bool process_gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return true;
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The state letter of a thread of this process ('R' running, 'S' asleep, ...).
char thread_state(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}

class InstanceLaunch : public ::testing::Test {
 protected:
  InstanceLaunch() : ctx(*instance_context(h.app())) {
    h.app().runtime().block_on(ctx.accounts->wait_loaded());
    // The games' folders lie in the install location, as a download leaves them.
    settings::Settings s = settings::settings_default();
    s.install_path = sandbox.root() / "games";
    EXPECT_TRUE(settings::save_settings_blocking(s).has_value());
  }

  ~InstanceLaunch() override { (void)stop_all_instances(ctx.state, ctx.processes, ctx.accounts, std::nullopt); }

  // A game played by the stand-in in its own install folder, doing the control file's steps.
  catalog::Game game(const std::string& uid, const std::string& control, bool auth_url = true,
                     std::uint32_t game_id = 2) {
    const fs::path folder = sandbox.root() / "games" / ("install-" + uid);
    fs::create_directories(folder);
    test::write_file(folder / "stand-in-game.control", control);
    catalog::Game g;
    g.uid = uid;
    g.game_id = game_id;
    g.name = uid;
    if (auth_url) g.auth_url = "https://auth.example";
    g.settings.install_path = folder.string();
    g.settings.custom_executable = test::stand_in_game_path();
    return g;
  }

  accounts::Account account(const std::string& id) {
    accounts::Account a;
    a.id = id;
    a.username = "player " + id;
    a.token = "token-of-" + id;
    a.game_account_id = "77";
    a.game_uid = "vizoz";
    ctx.accounts->write_accounts([&](std::vector<accounts::Account>& list) { list.push_back(a); });
    (void)ctx.accounts->set_account_in_use(id, true);
    return a;
  }

  Expected<launch::RunningInstance, launch::LaunchError> launch(const catalog::Game& g, const accounts::Account& a,
                                                                std::uint64_t timeout_secs = 30) {
    return h.app().runtime().block_on(launch_game_instance(ctx, std::string("launcher-jwt"), g, a, timeout_secs));
  }

  static nlohmann::json record(const catalog::Game& g) {
    const fs::path file = fs::path(g.settings.install_path) / "stand-in-game.record.json";
    if (!fs::exists(file)) return nlohmann::json::object();
    return nlohmann::json::parse(test::read_file(file), nullptr, false);
  }
  static nlohmann::json wait_record(const catalog::Game& g, const std::string& key) {
    nlohmann::json r;
    EXPECT_TRUE(test::eventually(
        [&] {
          r = record(g);
          return r.is_object() && r.contains(key);
        },
        test::kProcessWait))
        << key;
    return r;
  }

  std::size_t events_named(const std::string& name) {
    std::size_t n = 0;
    for (const auto& e : h.shell().emitted()) n += e.name == name ? 1 : 0;
    return n;
  }
  std::string event_payload(const std::string& name) {
    for (const auto& e : h.shell().emitted()) {
      if (e.name == name) return e.payload;
    }
    return {};
  }

  bool account_in_use(const std::string& id) const { return ctx.accounts->find_account(id).value().is_in_use; }

  test::Sandbox sandbox;
  test::AppHarness h;
  InstanceContext ctx;
};

TEST_F(InstanceLaunch, StandardGameConnectsWithItsSessionAndInheritsOnlyTheStandardDescriptors) {
  // The launcher's secrets in its environment: the game gets none of them.
  sandbox.env().set("KESTRO_INTERNAL_SECRET", "internal");
  sandbox.env().set("KESTRO_UPDATE_SIGNING_PRIVATE_KEY", "signing key");
  sandbox.env().set("KESTRO_UPDATE_SIGNING_PRIVATE_KEY_PASSWORD", "signing password");
  sandbox.env().set("KESTRO_TEST_PASSED_ON", "kept");
  const auto g = game("vizoz", "rpc\nsleep\n");
  const auto a = account("acc-1");
  const auto started = launch(g, a);
  ASSERT_TRUE(started.has_value()) << launch::diagnostic_form(started.error());
  const auto& instance = *started;
  EXPECT_EQ(instance.game_uid, "vizoz");
  EXPECT_EQ(instance.account_id, "acc-1");
  EXPECT_NE(instance.thrift_port, 0);

  EXPECT_TRUE(test::eventually(
      [&] {
        return h.call("get_running_instances").json.find("\"connectionStatus\":\"connected\"") != std::string::npos;
      },
      test::kProcessWait));

  // Asleep: the record written, no descriptor of its own open any more.
  const auto r = wait_record(g, "asleep");
  const std::string session = r["env"].value("KESTRO_RPC_SESSION", "");
  ASSERT_EQ(session.size(), 32u);
  const auto& args = r["args"];
  EXPECT_NE(std::find(args.begin(), args.end(), "--hash=" + session), args.end()) << args.dump();
  EXPECT_EQ(r["rpc"].value("token", ""), "token-of-acc-1|77");
  EXPECT_EQ(r["pgid"], r["pid"]);  // a process group of its own
  EXPECT_EQ(r["fds"], nlohmann::json::parse("[0,1,2]"));
  EXPECT_EQ(r["env"].value("KESTRO_TEST_PASSED_ON", ""), "kept");
  for (const char* secret :
       {"KESTRO_INTERNAL_SECRET", "KESTRO_UPDATE_SIGNING_PRIVATE_KEY", "KESTRO_UPDATE_SIGNING_PRIVATE_KEY_PASSWORD"}) {
    EXPECT_FALSE(r["env"].contains(secret)) << secret;
  }

  std::vector<std::string> fds;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(instance.pid) + "/fd")) {
    fds.push_back(e.path().filename().string());
  }
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  for (const char* fd : {"0", "1", "2"}) {
    EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(instance.pid) / "fd" / fd), "/dev/null");
  }

  // Moving or removing the folder of a running game is refused.
  EXPECT_EQ(h.app().try_state<catalog::RepoState>()->use_checks().current_use("vizoz"), catalog::GameUse::Running);
  EXPECT_EQ(h.call("get_running_games").json, fmt::format("{{\"vizoz\":[{}]}}", instance.pid));
}

TEST_F(InstanceLaunch, ThePeerCheckWaitsForTheStartsUnderWayOnly) {
  auto& processes = ctx.processes;
  EXPECT_FALSE(processes.wait_for_starts(test::kProcessWait.limit));  // none under way: at once

  processes.begin_start("first");
  std::atomic<bool> first_ended{false};
  const pid_t checking = ::gettid();
  std::thread starts([&] {
    // Once the check waits (its thread asleep: it has nothing else to sleep on), not before:
    // on a busy machine the check may begin late.
    ASSERT_TRUE(test::eventually([&] { return thread_state(checking) == 'S'; }));
    processes.begin_start("later");  // begun while the check waits: not waited for
    first_ended = true;
    processes.end_start("first");
  });
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(processes.wait_for_starts(test::kProcessWait.limit));
  const auto waited = std::chrono::steady_clock::now() - began;
  starts.join();
  EXPECT_TRUE(first_ended);
  EXPECT_LT(waited, test::kProcessWait.limit) << "waited for the start begun meanwhile";
  processes.end_start("later");
}

TEST_F(InstanceLaunch, RetroGameConnectsOverTheTextProtocol) {
  const auto g = game("vizoz-retro", "retro\nsleep\n", true, 1);
  const auto started = launch(g, account("acc-r"));
  ASSERT_TRUE(started.has_value()) << launch::diagnostic_form(started.error());
  // Asleep: the record written, no descriptor of its own open any more.
  const auto r = wait_record(g, "asleep");
  const std::string session = r["env"].value("KESTRO_RPC_SESSION", "");
  EXPECT_EQ(r["rpc"].value("connect", ""), "connect " + session);
  EXPECT_EQ(r["rpc"].value("auth_getGameToken", ""), "auth_getGameToken token-of-acc-r|77");
  EXPECT_TRUE(test::eventually([&] {
    return ctx.state.find_instance(started->instance_id)->connection_status == launch::ConnectionStatus::Connected;
  }));
}

TEST_F(InstanceLaunch, SilentGameTimesOutOnceAndIsLeftRunning) {
  const auto g = game("vizoz", "sleep\n");
  const auto started = launch(g, account("acc-1"), 1);
  ASSERT_TRUE(started.has_value());
  ASSERT_TRUE(h.shell().wait_for_event("instance-timeout", test::kProcessWait.limit));
  // No second time-out: a look for what must not come, so a short one cannot fail on a slow
  // machine.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(events_named("instance-timeout"), 1u);
  EXPECT_EQ(event_payload("instance-timeout"),
            fmt::format(R"({{"instanceId":"{}","gameUid":"vizoz","accountId":"acc-1"}})", started->instance_id));
  EXPECT_FALSE(process_gone(static_cast<pid_t>(started->pid)));
  EXPECT_NE(h.call("get_running_instances").json.find("\"connectionStatus\":\"timedOut\""), std::string::npos);
}

TEST_F(InstanceLaunch, GameThatExitsIsLoggedRecordedAndReported) {
  test::LogCapture logs(log::Level::Info);
  const auto g = game("vizoz", "exit 3\n");
  const auto started = launch(g, account("acc-1"));
  ASSERT_TRUE(started.has_value());
  ASSERT_TRUE(h.shell().wait_for_event("instance-exited", test::kProcessWait.limit));
  EXPECT_EQ(event_payload("instance-exited"),
            fmt::format(R"({{"instanceId":"{}","gameUid":"vizoz","accountId":"acc-1"}})", started->instance_id));
  EXPECT_EQ(logs.messages_containing("exited with status"),
            std::vector<std::string>{fmt::format("Instance {} exited with status exit code: 3", started->instance_id)});
  const auto sessions = ctx.play_sessions->read([](const auto& history) { return history.sessions; });
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].game_uid, "vizoz");
  EXPECT_EQ(sessions[0].account_id, "acc-1");
  EXPECT_EQ(sessions[0].started_at, started->started_at);
  EXPECT_TRUE(sessions[0].ended_at.has_value());
  EXPECT_FALSE(account_in_use("acc-1"));
  EXPECT_EQ(h.call("get_running_instances").json, "[]");
  EXPECT_TRUE(test::eventually([&] { return process_gone(static_cast<pid_t>(started->pid)); }, test::kProcessWait));
}

// Every save of the running-instance store (at each launch and exit, and the heartbeat's while
// games run) says when each running game was last seen: a later start dates the end of a game
// that ended while no launcher ran by it.
TEST_F(InstanceLaunch, EachSaveOfTheStoreMarksTheRunningGamesSeen) {
  const auto started = launch(game("vizoz", "sleep\n"), account("acc-1"));
  ASSERT_TRUE(started.has_value());
  const fs::path store = sandbox.config_dir() / "running_instances.json";
  const auto last_seen = [&] {
    return nlohmann::json::parse(test::read_file(store))["instances"][0]["lastSeenAt"].get<std::uint64_t>();
  };
  EXPECT_GE(last_seen(), started->started_at);
  auto file = nlohmann::json::parse(test::read_file(store));
  file["instances"][0]["lastSeenAt"] = 1;
  test::write_file(store, file.dump());
  ctx.processes.save_registry();
  EXPECT_GE(last_seen(), started->started_at);
}

TEST_F(InstanceLaunch, ChattyGameNeverBlocksOnItsOutput) {
  const auto g = game("vizoz", "stdout 1048576\nexit 0\n");
  ASSERT_TRUE(launch(g, account("acc-1")).has_value());
  EXPECT_TRUE(h.shell().wait_for_event("instance-exited", test::kProcessWait.limit));
  EXPECT_EQ(record(g).value("stdout_written", 0), 1048576);
}

TEST_F(InstanceLaunch, StopEndsTheWholeTreeAndASecondStopIsHarmless) {
  const auto g = game("vizoz", "grandchild\nsleep\n");
  const auto started = launch(g, account("acc-1"));
  ASSERT_TRUE(started.has_value());
  const auto r = wait_record(g, "grandchild");
  const pid_t grandchild = r["grandchild"].get<pid_t>();
  ASSERT_FALSE(process_gone(grandchild));

  const std::string args = fmt::format(R"({{"instanceId":"{}"}})", started->instance_id);
  const auto stopped = h.call("stop_instance", args);
  EXPECT_TRUE(stopped.ok) << stopped.json;
  EXPECT_EQ(stopped.json, "null");
  EXPECT_TRUE(test::eventually(
      [&] { return process_gone(static_cast<pid_t>(started->pid)) && process_gone(grandchild); }, test::kProcessWait));
  EXPECT_FALSE(account_in_use("acc-1"));
  EXPECT_FALSE(ctx.state.find_instance(started->instance_id));

  const auto again = h.call("stop_instance", args);
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.json, "null");
  // The exit monitor still reports the end it saw.
  EXPECT_TRUE(h.shell().wait_for_event("instance-exited", test::kProcessWait.limit));
}

// A double fork leaves the sleeper with another parent and a session of its own: neither the
// game's tree nor its process group holds it any longer, yet it still belongs to the game.
TEST_F(InstanceLaunch, StopReachesADescendantWhoseParentHasLeft) {
  const auto g = game("vizoz", "daemon\nsleep\n", false);
  const auto started = launch(g, account("acc-1"));
  ASSERT_TRUE(started.has_value());
  const pid_t daemon = wait_record(g, "daemon")["daemon"].get<pid_t>();
  ASSERT_GT(daemon, 0);
  ASSERT_FALSE(process_gone(daemon));

  EXPECT_EQ(h.call("stop_all_instances").json, "1");
  EXPECT_TRUE(test::eventually([&] { return process_gone(static_cast<pid_t>(started->pid)) && process_gone(daemon); },
                               test::kProcessWait));
}

TEST_F(InstanceLaunch, StopAllCountsByGameAndTheListsGroupByGame) {
  EXPECT_EQ(h.call("get_running_instances").json, "[]");
  EXPECT_EQ(h.call("get_running_games").json, "{}");
  EXPECT_EQ(h.call("stop_all_instances").json, "0");

  const auto vizoz = launch(game("vizoz", "sleep\n", false), account("acc-1"));
  const auto river = launch(game("river", "sleep\n", false), account("acc-2"));
  ASSERT_TRUE(vizoz.has_value() && river.has_value());
  EXPECT_EQ(vizoz->thrift_port, river->thrift_port);  // one shared listener
  const auto games = nlohmann::json::parse(h.call("get_running_games").json);
  EXPECT_EQ(games["vizoz"], nlohmann::json::array({vizoz->pid}));
  EXPECT_EQ(games["river"], nlohmann::json::array({river->pid}));
  // Without a sign-in URL: no session, so connecting for the instance's whole life.
  EXPECT_EQ(h.call("get_running_instances").json.find("\"connected\""), std::string::npos);

  EXPECT_EQ(h.call("stop_all_instances", R"({"gameUid":"nobody"})").json, "0");
  EXPECT_EQ(h.call("stop_all_instances", R"({"gameUid":"river"})").json, "1");
  EXPECT_TRUE(ctx.state.find_instance(vizoz->instance_id).has_value());
  EXPECT_FALSE(account_in_use("acc-2"));
  EXPECT_TRUE(account_in_use("acc-1"));
  EXPECT_EQ(h.call("stop_all_instances").json, "1");
  EXPECT_EQ(h.call("get_running_games").json, "{}");
}

TEST_F(InstanceLaunch, BusyAccountIsRefusedBeforeAnythingStarts) {
  const auto a = account("acc-1");
  ASSERT_TRUE(launch(game("vizoz", "sleep\n"), a).has_value());
  const auto second = launch(game("river", "sleep\n"), a);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(launch::diagnostic_form(second.error()), "SpawnFailed(\"Account acc-1 is already in use\")");
  EXPECT_EQ(ctx.state.instances().size(), 1u);
}

TEST_F(InstanceLaunch, WorkingDirectoryThatIsAFileRegistersNothing) {
  test::LogCapture logs(log::Level::Info);
  auto g = game("vizoz", "sleep\n");
  const fs::path file = sandbox.root() / "not-a-folder";
  test::write_file(file, "x");
  g.settings.install_path = file.string();
  const auto result = launch(g, account("acc-1"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(launch::diagnostic_form(result.error()),
            fmt::format("InvalidWorkingDirectory(\"Working directory does not exist or is not a directory: {}\")",
                        file.string()));
  EXPECT_TRUE(ctx.state.instances().empty());
  // The session registered on the way was taken back.
  std::string instance_id;
  for (const auto& line : logs.lines()) {
    if (line.message != "rpc_session_registered") continue;
    for (const auto& f : line.fields) {
      if (f.name == "instance_id") instance_id = f.value;
    }
  }
  ASSERT_FALSE(instance_id.empty());
  EXPECT_FALSE(ctx.state.instance_session(instance_id).has_value());
}

TEST_F(InstanceLaunch, MissingProgramFailsToSpawnAndTakesTheSessionBack) {
  auto g = game("vizoz", "sleep\n");
  const fs::path missing = sandbox.root() / "gone.exe";
  test::write_file(missing, "");
  fs::permissions(missing, fs::perms::owner_all);
  g.settings.custom_executable = missing.string();  // executable but not a program
  const auto result = launch(g, account("acc-1"));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(std::holds_alternative<launch::SpawnFailed>(result.error()));
  EXPECT_TRUE(std::get<launch::SpawnFailed>(result.error())
                  .message.starts_with(fmt::format("Failed to spawn process '{}': ", missing.string())))
      << launch::diagnostic_form(result.error());
  EXPECT_TRUE(ctx.state.instances().empty());
}

TEST_F(InstanceLaunch, DescriptorGetsTheInstanceNumberAndTheTimeoutCanBeOff) {
  test::LogCapture logs(log::Level::Debug);
  const auto g = game("vizoz", "sleep\n");
  const fs::path descriptor = descriptor_path(g.settings.install_path);
  fs::create_directories(descriptor.parent_path());
  test::write_file(descriptor, "<application><id>com.game.app-1</id><name>x</name></application>");
  const auto started = launch(g, account("acc-1"), 0);
  ASSERT_TRUE(started.has_value());
  const auto r = wait_record(g, "args");
  std::uint32_t number = 0;
  for (const auto& arg : r["args"]) {
    const std::string text = arg.get<std::string>();
    if (text.starts_with("--instanceId=")) number = static_cast<std::uint32_t>(std::stoul(text.substr(13)));
  }
  ASSERT_GT(number, 0u);
  const std::string expected_id = number == 1 ? "com.game.app" : fmt::format("com.game.app-{}", number);
  EXPECT_EQ(test::read_file(descriptor),
            fmt::format("<application><id>{}</id><name>x</name></application>", expected_id));
  EXPECT_FALSE(ctx.state.has_timeout_monitor(started->instance_id));
  EXPECT_EQ(logs.messages_containing("RPC timeout disabled").size(), 1u);
}

// The descriptor is rewritten only in the game's own folder: a game folder replaced by a link to a
// folder of the player's holding a descriptor (elsewhere, or in the install location), or a folder
// whose records name another game, keeps its descriptor as it was (the launch says why in its
// log), and the game still starts.
TEST_F(InstanceLaunch, ADescriptorIsRewrittenOnlyInTheGamesOwnFolder) {
  test::LogCapture logs(log::Level::Warn);
  const std::string text = "<application><id>com.player.tool-4294967295</id></application>";
  const fs::path folder = sandbox.root() / "games" / "install-vizoz";
  const struct {
    const char* name;
    fs::path holder;  // the folder holding the descriptor: the game's folder is a link to it, or is it
    const char* why;
  } cases[] = {
      {"a link to the player's folder elsewhere", sandbox.root() / "Documents" / "Tool",
       "outside allowed install roots"},
      {"a link to the player's folder in the location", sandbox.root() / "games" / "PlayersTool", "it is a link"},
      {"a folder whose records name another game", folder, "is the folder of tide"},
  };
  std::size_t round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    fs::remove_all(folder);
    auto g = game("vizoz", "sleep\n");
    if (c.holder != folder) {
      fs::remove_all(folder);
      fs::create_directories(c.holder);
      fs::create_directory_symlink(c.holder, folder);
    } else {
      test::write_file(folder / ".version.json",
                       R"({"version":"1","installedAt":1,"platform":"windows","gameUid":"tide"})");
    }
    fs::create_directories(descriptor_path(c.holder).parent_path());
    test::write_file(descriptor_path(c.holder), text);
    test::write_file(c.holder / "stand-in-game.control", "sleep\n");
    const auto started = launch(g, account(fmt::format("acc-{}", round)), 0);
    ASSERT_TRUE(started.has_value()) << launch::diagnostic_form(started.error());
    EXPECT_EQ(test::read_file(descriptor_path(c.holder)), text);
    const auto warned = logs.messages_containing("Failed to write AIR descriptor: " + folder.string());
    ASSERT_EQ(warned.size(), round);
    EXPECT_NE(warned.back().find(c.why), std::string::npos) << warned.back();
    (void)stop_all_instances(ctx.state, ctx.processes, ctx.accounts, std::nullopt);
  }
}

// A game stays playable from a location the player removed since it was installed there: its
// folder, outside every location now, is still its own while its stored path leads to it through
// no link and its records name it, and its descriptor is rewritten as ever. A copy of the player's
// reached through a linked folder on the way is not, whatever its records say.
TEST_F(InstanceLaunch, ADescriptorIsRewrittenInTheGamesFolderOutsideTheLocations) {
  const std::string text = "<application><id>com.game.app-4294967295</id></application>";
  const auto plant = [&](const fs::path& folder) {
    fs::create_directories(descriptor_path(folder).parent_path());
    test::write_file(folder / ".version.json",
                     R"({"version":"1","installedAt":1,"platform":"windows","gameUid":"vizoz"})");
    test::write_file(folder / "stand-in-game.control", "sleep\n");
    test::write_file(descriptor_path(folder), text);
  };
  const fs::path own = sandbox.root() / "removed-location" / "Vizoz";
  const fs::path backup = sandbox.root() / "Backups" / "Vizoz";
  plant(own);
  plant(backup);
  fs::create_directory_symlink(sandbox.root() / "Backups", sandbox.root() / "old-location");
  const struct {
    fs::path stored;
    fs::path holder;
    bool rewritten;
  } cases[] = {
      {own, own, true},
      {sandbox.root() / "old-location" / "Vizoz", backup, false},
  };
  std::size_t round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.string());
    auto g = game("vizoz", "sleep\n");
    g.settings.install_path = c.stored.string();
    const auto started = launch(g, account(fmt::format("acc-{}", ++round)), 0);
    ASSERT_TRUE(started.has_value()) << launch::diagnostic_form(started.error());
    const std::string now = test::read_file(descriptor_path(c.holder));
    if (c.rewritten) {
      EXPECT_NE(now, text);
      EXPECT_TRUE(now.starts_with("<application><id>com.game.app")) << now;
    } else {
      EXPECT_EQ(now, text);
    }
    (void)stop_all_instances(ctx.state, ctx.processes, ctx.accounts, std::nullopt);
  }
}

TEST_F(InstanceLaunch, PruningDropsInstancesWhoseProcessIsGone) {
  launch::RunningInstance ghost;
  ghost.instance_id = "ghost";
  ghost.game_uid = "vizoz";
  ghost.account_id = "acc-9";
  ctx.state.insert_instance(ghost);  // pid 0, no process
  EXPECT_FALSE(is_account_running(ctx.state, ctx.processes, "acc-9"));
  EXPECT_FALSE(ctx.state.find_instance("ghost"));
}

// The end of an account's game, by a stop or on its own, keeps the account in use while a newer
// game of the account is registered (the user started it again in between).
TEST_F(InstanceLaunch, AnEndingGameKeepsItsAccountForANewerGameOfIt) {
  const auto a = account("acc-again");
  launch::RunningInstance newer;
  newer.instance_id = "newer";
  newer.game_uid = "river";
  newer.account_id = a.id;

  const auto stopped = launch(game("vizoz", "sleep\n", false), a);
  ASSERT_TRUE(stopped.has_value());
  ctx.state.insert_instance(newer);
  ASSERT_TRUE(stop_instance(ctx.state, ctx.processes, ctx.accounts, stopped->instance_id).has_value());
  EXPECT_TRUE(account_in_use(a.id));
  (void)unregister_instance(ctx.state, ctx.processes, "newer");

  (void)ctx.accounts->set_account_in_use(a.id, true);
  const auto ends = launch(game("vizoz", "sleep\n", false), a);
  ASSERT_TRUE(ends.has_value());
  ctx.state.insert_instance(newer);
  ASSERT_EQ(::kill(static_cast<pid_t>(ends->pid), SIGKILL), 0);
  // Its exit event comes after its account was dealt with.
  const auto exited = [&] {
    for (const auto& e : h.shell().emitted()) {
      if (e.name == "instance-exited" && e.payload.find(ends->instance_id) != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(test::eventually(exited, test::kProcessWait));
  EXPECT_TRUE(account_in_use(a.id));
  (void)unregister_instance(ctx.state, ctx.processes, "newer");

  // With no newer game the end frees it.
  (void)ctx.accounts->set_account_in_use(a.id, true);
  const auto last = launch(game("vizoz", "sleep\n", false), a);
  ASSERT_TRUE(last.has_value());
  ASSERT_TRUE(stop_instance(ctx.state, ctx.processes, ctx.accounts, last->instance_id).has_value());
  EXPECT_FALSE(account_in_use(a.id));
}

TEST(DescriptorId, FollowsTheInstanceNumber) {
  struct Case {
    const char* old_id;
    std::uint32_t number;
    const char* expected;
  };
  const Case cases[] = {
      {"com.game.app", 3, "com.game.app-3"},
      {"com.game.app-2", 1, "com.game.app"},
      {"com.game.app-beta", 2, "com.game.app-beta-2"},
      {"app-99999999999", 2, "app-99999999999-2"},
      {"app-+7", 2, "app-2"},
      {"app-4294967295", 0, "app"},
      {"app-", 2, "app--2"},
      {"app", 1, "app"},
  };
  for (const auto& c : cases) EXPECT_EQ(descriptor_id_for_instance(c.old_id, c.number), c.expected) << c.old_id;
}

// The exit of a stopped game never frees its account once a newer game of the account runs.
TEST_F(InstanceLaunch, AStoppedGamesExitLeavesTheAccountOfItsSuccessorInUse) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const auto a = account("acc-" + std::to_string(round));
    const auto first = launch(game("vizoz", "sleep\n", false), a);
    ASSERT_TRUE(first.has_value());
    const std::size_t exited_before = events_named("instance-exited");
    ASSERT_TRUE(stop_instance(ctx.state, ctx.processes, ctx.accounts, first->instance_id).has_value());
    // The launch command marks the account again and starts another game with it.
    (void)ctx.accounts->set_account_in_use(a.id, true);
    const auto second = launch(game("river", "sleep\n", false), a);
    ASSERT_TRUE(second.has_value());
    ASSERT_TRUE(test::eventually([&] { return events_named("instance-exited") > exited_before; }, test::kProcessWait));
    EXPECT_TRUE(account_in_use(a.id));
    (void)stop_all_instances(ctx.state, ctx.processes, ctx.accounts, std::nullopt);
  }
}

// Two launches of one account at once: one starts, the other finds the account in use.
TEST_F(InstanceLaunch, TwoLaunchesOfOneAccountAtOnceStartOneGame) {
  const auto a = account("acc-twice");
  const auto first_game = game("vizoz", "sleep\n", false);
  const auto second_game = game("river", "sleep\n", false);
  std::optional<Expected<launch::RunningInstance, launch::LaunchError>> first, second;
  std::thread one([&] { first = launch(first_game, a); });
  std::thread two([&] { second = launch(second_game, a); });
  one.join();
  two.join();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->has_value(), second->has_value());
  EXPECT_EQ(ctx.state.instances().size(), 1u);
}

// An install folder given relative to where the launcher runs still starts its program.
TEST_F(InstanceLaunch, ARelativeInstallFolderStartsItsOwnProgram) {
  auto g = game("vizoz", "sleep\n", false);
  const fs::path folder = g.settings.install_path;
  fs::copy_file(test::stand_in_game_path(), folder / "game-bin");
  g.settings.custom_executable.reset();
  g.executable_metadata = "game-bin";
  const fs::path was = fs::current_path();
  fs::current_path(folder.parent_path());
  g.settings.install_path = folder.filename().string();
  const auto started = launch(g, account("acc-rel"));
  fs::current_path(was);
  ASSERT_TRUE(started.has_value()) << launch::diagnostic_form(started.error());
}

// A launcher killed after it saved the session of a game that ended, but before it saved the
// store without the game, finds the game ended at its next start: the session is there already
// and is not recorded a second time.
TEST(InstanceTakeBack, AGameWhoseSessionWasSavedIsNotRecordedAgain) {
  test::Sandbox sandbox;
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const std::uint64_t started_at = 1'700'000'000;
  const auto instance = [&](const std::string& id, const std::string& account) {
    return nlohmann::json{
        {"instanceId", id},      {"gameUid", "vizoz"},      {"accountId", account}, {"pid", ended},
        {"processStartTime", 1}, {"startedAt", started_at}, {"thriftPort", 0},      {"lastSeenAt", started_at + 600}};
  };
  test::write_file(
      sandbox.config_dir() / "running_instances.json",
      nlohmann::json{{"version", 1}, {"instances", {instance("saved", "acc-1"), instance("unsaved", "acc-2")}}}.dump());
  test::write_file(sandbox.config_dir() / "play_sessions.json", nlohmann::json{{"version", 1},
                                                                               {"sessions",
                                                                                {{{"id", "s-1"},
                                                                                  {"gameUid", "vizoz"},
                                                                                  {"accountId", "acc-1"},
                                                                                  {"startedAt", started_at},
                                                                                  {"endedAt", started_at + 900},
                                                                                  {"durationSecs", 900}}}}}
                                                                    .dump());
  test::AppHarness h;
  const auto sessions = nlohmann::json::parse(test::read_file(sandbox.config_dir() / "play_sessions.json"));
  ASSERT_EQ(sessions["sessions"].size(), 2u) << sessions.dump();
  EXPECT_EQ(sessions["sessions"][0]["id"], "s-1");
  EXPECT_EQ(sessions["sessions"][0]["durationSecs"], 900);
  EXPECT_EQ(sessions["sessions"][1]["accountId"], "acc-2");
  EXPECT_EQ(sessions["sessions"][1]["durationSecs"], 600);
  EXPECT_EQ(nlohmann::json::parse(test::read_file(sandbox.config_dir() / "running_instances.json"))["instances"],
            nlohmann::json::array());
}

// A launch rewrites the descriptor without waiting for the game list: the folder gate is all that
// keeps it from a folder whose records claim the game while another game stores it. Before the
// games' stored records are read at start the gate claims no folder (the folder's records alone
// would let it through); once they are, the folder is the other game's.
TEST(DescriptorRewrite, NotBeforeTheStoredRecordsSayWhoseFolderItIs) {
  test::Sandbox sandbox;
  test::LogCapture logs(log::Level::Warn);
  const fs::path folder = sandbox.root() / "games" / "Tide";
  settings::Settings s = settings::settings_default();
  s.install_path = sandbox.root() / "games";
  ASSERT_TRUE(settings::save_settings_blocking(s));
  const std::string text = "<application><id>com.tide.app-4294967295</id></application>";
  fs::create_directories(descriptor_path(folder).parent_path());
  test::write_file(descriptor_path(folder), text);
  test::write_file(folder / ".version.json",
                   R"({"version":"1","installedAt":1,"platform":"windows","gameUid":"vizoz"})");
  catalog::RepoState repo;
  auto read = repo.begin_stored_records_read();
  const struct {
    const char* when;
    const char* why;
  } cases[] = {
      {"while the stored records are read", "before the games' stored records are read"},
      {"once they are read", "is the folder of Tide Runner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    if (std::string_view(c.when) == "once they are read") {
      repo.set_stored_records({catalog::StoredFolder{"tide", "Tide Runner", folder.string()}});
      read.finish();
    }
    prepare_descriptor(&repo, "vizoz", folder, 3);
    EXPECT_EQ(test::read_file(descriptor_path(folder)), text);
    const auto warned = logs.messages_containing("Failed to write AIR descriptor: " + folder.string());
    ASSERT_FALSE(warned.empty());
    EXPECT_NE(warned.back().find(c.why), std::string::npos) << warned.back();
  }
}

TEST(DescriptorRewrite, ChangesOnlyTheFirstWellOrderedId) {
  auto r = rewrite_descriptor("a<id>com.game.app</id>b<id>x</id>", 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "a<id>com.game.app-3</id>b<id>x</id>");
  EXPECT_EQ(r->old_id, "com.game.app");
  EXPECT_FALSE(rewrite_descriptor("</id><id>com.game.app", 3));  // closing tag first
  EXPECT_FALSE(rewrite_descriptor("<id>com.game.app", 3));
  EXPECT_FALSE(rewrite_descriptor("<id>com.game.app-3</id>", 3));  // already right: untouched
  EXPECT_FALSE(rewrite_descriptor("<id></id>", 1));
}

// The descriptor is rewritten only inside the game's folder: a link standing at one of its
// folders (or at the descriptor itself) leads the rewrite nowhere, and the file it points to stays.
TEST(DescriptorRewrite, ALinkInsideTheGameFolderLeadsItNowhere) {
  test::Sandbox sandbox;
  const fs::path game = sandbox.root() / "games" / "Vizoz";
  const fs::path elsewhere = sandbox.root() / "Documents";
  const std::string text = "<application><id>com.player.tool</id></application>";
  fs::create_directories(elsewhere / "META-INF" / "AIR");
  test::write_file(elsewhere / "META-INF" / "AIR" / "application.xml", text);
  const struct {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"META-INF", [&] { fs::create_directory_symlink(elsewhere / "META-INF", game / "META-INF"); }},
      {"AIR",
       [&] {
         fs::create_directories(game / "META-INF");
         fs::create_directory_symlink(elsewhere / "META-INF" / "AIR", game / "META-INF" / "AIR");
       }},
      {"application.xml",
       [&] {
         fs::create_directories(game / "META-INF" / "AIR");
         fs::create_symlink(elsewhere / "META-INF" / "AIR" / "application.xml",
                            game / "META-INF" / "AIR" / "application.xml");
       }},
      // Not a link, but opening it to read would wait for a writer for ever (the launch with it).
      {"a named pipe",
       [&] {
         fs::create_directories(game / "META-INF" / "AIR");
         ASSERT_EQ(::mkfifo((game / "META-INF" / "AIR" / "application.xml").c_str(), 0600), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game);
    fs::create_directories(game);
    c.plant();
    const util::UniqueFd folder(::open(game.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    rewrite_descriptor_in(folder.get(), 3);
    EXPECT_EQ(test::read_file(elsewhere / "META-INF" / "AIR" / "application.xml"), text);
  }
}

}  // namespace
}  // namespace kestro::instances
