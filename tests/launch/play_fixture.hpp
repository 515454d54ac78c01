/*
 * Wires the stores, a recording event sink and a fake instance gateway into one LaunchServices
 * value that a test hands to the code it runs. A launch goes through FakeInstances, which notes
 * when it began, waits if told to, then fails or adds an instance to the same LauncherState that
 * the services use. Tests steer it through its public fields and read back starts, events and exit
 * requests. Locks guard the records that launches and callbacks write, and the order of the
 * fixture's members matters, since later ones are built from earlier ones.
 */
#pragma once

// The launch commands' world for tests: real stores in a sandbox, and an instance launch that
// registers instances without starting processes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/accounts/accounts_state.hpp"
#include "core/activity/activity_store.hpp"
#include "core/catalog/repo_state.hpp"
#include "core/dispatch/events.hpp"
#include "core/gamefiles/download_manager.hpp"
#include "core/launch/commands/launch_services.hpp"
#include "core/launch/launcher_state.hpp"
#include "core/runtime/runtime.hpp"
#include "core/telemetry/telemetry_store.hpp"
#include "support/sandbox.hpp"

namespace kestro::launch::testing {

using Clock = std::chrono::steady_clock;

// The fields that steer a launch are read without the lock, so set them before launches begin. The
// lock covers only the records and the two counters behind them.
class FakeInstances final : public InstanceGateway {
 public:
  FakeInstances(Runtime& rt, launch::LauncherState& state) : rt_(rt), state_(state) {}

  // Launches of these accounts fail with the error.
  std::map<std::string, launch::LaunchError> failures;
  // How long each launch takes before it answers.
  std::chrono::milliseconds launch_time{0};
  // Accounts whose instance the busy test sees although the registry showed none a moment before.
  std::set<std::string> running_anyway;
  // Another launch of these accounts registers its instance while this one runs, so this one fails.
  std::set<std::string> raced;
  // Called as each launch begins, before its instance is registered.
  std::function<void()> while_launching;

  void prune_stale_instances() override { ++prunes; }

  // Prunes before it looks, so each busy test adds one to prunes, including the one at the end of
  // a launch.
  bool is_account_running(std::string_view account_id) override {
    prune_stale_instances();
    if (running_anyway.contains(std::string(account_id))) return true;
    for (const auto& i : state_.instances()) {
      if (i.account_id == account_id) return true;
    }
    return false;
  }

  // The order decides which outcome wins: a set failure comes before a race, and a race before the
  // busy test. The instance is registered only when none of them applies.
  Task<Expected<launch::RunningInstance, launch::LaunchError>> launch_instance(
      std::optional<std::string> launcher_jwt, catalog::Game game, accounts::Account account,
      std::uint64_t handshake_timeout_secs) override {
    // Kept outside the locked block, as the number is needed again after the wait to name the
    // instance.
    std::uint64_t number = 0;
    {
      // The lock ends with this block. Held across the co_await, it could be released on a
      // different thread from the one that took it.
      std::lock_guard lock(mu_);
      number = ++started_;
      starts.push_back({account.id, Clock::now()});
      jwts.push_back(launcher_jwt);
      timeouts.push_back(handshake_timeout_secs);
      // Keeps the highest number of launches under way at once: launches that overlap give 2 or
      // more, launches run one after another give 1.
      max_in_flight = std::max(max_in_flight, ++in_flight_);
    }
    // Runs without the lock, so the callback may call starts_copy.
    if (while_launching) while_launching();
    if (launch_time.count() > 0) co_await rt_.sleep(launch_time);
    {
      std::lock_guard lock(mu_);
      --in_flight_;
    }
    if (auto it = failures.find(account.id); it != failures.end()) co_return unexpected(it->second);
    if (raced.contains(account.id)) {
      // The winner has the same account, so the busy test just below finds it and this launch
      // fails the way a lost race does.
      state_.insert_instance(launch::RunningInstance{"winner-" + account.id, game.uid, account.id, 99, 41000, 1});
    }
    if (is_account_running(account.id)) {
      co_return unexpected(launch::SpawnFailed{fmt::format("Account {} is already in use", account.id)});
    }
    // Everything that differs comes from the launch number: the first launch gives "instance-1",
    // pid 4001 and start time 1700000001.
    launch::RunningInstance instance{fmt::format("instance-{}", number),        game.uid, account.id,
                                     static_cast<std::uint32_t>(4000 + number), 41000,    1700000000 + number,
                                     launch::ConnectionStatus::Connecting};
    state_.insert_instance(instance);
    co_return instance;
  }

  struct Start {
    std::string account_id;
    Clock::time_point at;
  };
  // Use this while launches may still be running; the plain vectors are only fit to read once they
  // are done.
  std::vector<Start> starts_copy() const {
    std::lock_guard lock(mu_);
    return starts;
  }

  // Atomic because pruning is counted without the lock.
  std::atomic<int> prunes{0};
  std::vector<Start> starts;
  std::vector<std::optional<std::string>> jwts;
  std::vector<std::uint64_t> timeouts;
  int max_in_flight = 0;

 private:
  Runtime& rt_;
  launch::LauncherState& state_;
  mutable std::mutex mu_;
  std::uint64_t started_ = 0;
  int in_flight_ = 0;
};

// Installed game "vizoz" in the sandbox, three of its accounts and one of "river".
struct PlayFixture : ::testing::Test {
  // Stays the first member, so that it is set up before the stores are built and outlives them
  // all.
  test::Sandbox sandbox;
  Runtime rt{Runtime::Options{.workers = 4, .blocking_threads = 4}};
  catalog::RepoState repo;
  accounts::AccountsState accounts;
  launch::LauncherState launcher;
  activity::ActivityEventsState activity;
  telemetry::TelemetryState telemetry{telemetry::load_telemetry_snapshot()};
  gamefiles::DownloadManager downloads{gamefiles::new_game_updater()};
  // Keeps references to rt and launcher, so both must be declared above it.
  FakeInstances instances{rt, launcher};
  std::filesystem::path install = sandbox.root() / "games" / "Vizoz";

  struct Event {
    std::string name;
    std::string payload;
    Clock::time_point at;
  };
  mutable std::mutex events_mu;
  std::vector<Event> events;
  std::atomic<int> exit_requests{0};
  std::optional<Clock::time_point> exit_at;

  // Declared after all that it is built from. Its callbacks capture this, so the fixture must stay
  // where it was constructed.
  LaunchServices services{
      .runtime = rt,
      .repo = repo,
      .accounts = accounts,
      .launcher = launcher,
      .activity = activity,
      .telemetry = telemetry,
      .instances = instances,
      .auth = nullptr,
      .downloads = &downloads,
      .emit =
          [this](std::string_view name, std::string payload) {
            std::lock_guard lock(events_mu);
            events.push_back({std::string(name), std::move(payload), Clock::now()});
          },
      .request_exit =
          [this] {
            // The time is stored before the count goes up, so whoever sees a count above zero
            // finds exit_at set. A repeated request overwrites the time.
            std::lock_guard lock(events_mu);
            exit_at = Clock::now();
            ++exit_requests;
          },
  };

  PlayFixture() {
    std::filesystem::create_directories(install);
    catalog::Game game;
    game.uid = "vizoz";
    game.game_id = 2;
    game.name = "Vizoz";
    game.status = catalog::GameStatus::Installed;
    game.settings.install_path = install.string();
    // The copy shares the game id and install path with "vizoz"; only uid and name differ.
    catalog::Game other = game;
    other.uid = "river";
    other.name = "River";
    // "vizoz" goes first because set_game changes the front entry.
    repo.replace_games({game, other});
    reset_accounts();
  }

  // Replaces the whole list, so changes a test made to the accounts are gone afterwards.
  void reset_accounts() {
    accounts.write_accounts([](std::vector<accounts::Account>& list) {
      list = {account("a1", "vizoz", "pilot"), account("a2", "vizoz", "scout"), account("a3", "vizoz", "ranger"),
              account("r1", "river", "sailor")};
    });
  }

  static accounts::Account account(std::string id, std::string game, std::string username) {
    accounts::Account a;
    a.id = std::move(id);
    a.game_uid = std::move(game);
    a.username = std::move(username);
    return a;
  }

  // Works on a copy and puts the whole list back, so the change reaches the store only through
  // replace_games.
  void set_game(const std::function<void(catalog::Game&)>& change) {
    auto games = repo.games();
    change(games.front());
    repo.replace_games(std::move(games));
  }

  void write_settings(const std::string& json) { test::write_file(sandbox.config_dir() / "settings.json", json); }

  std::optional<accounts::Account> stored(const std::string& id) const { return accounts.find_account(id); }

  // Returns copies in the order of emission, which stay valid while further events arrive.
  std::vector<Event> events_named(const std::string& name) const {
    std::lock_guard lock(events_mu);
    std::vector<Event> out;
    for (const Event& e : events) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }

  std::vector<activity::ActivityEvent> activity_events() const {
    return activity.read([](const auto& list) { return list; });
  }

  template <class T>
  T run(Task<T> task) {
    // Blocks the test's thread until the task is done; the task is moved in and cannot be run
    // twice.
    return rt.block_on(std::move(task));
  }
};

}  // namespace kestro::launch::testing
