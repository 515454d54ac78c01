// From launch_game_instance to the stand-in game's completed RPC handshake (its connect call
// answered and its instance marked connected), 50 launches, each stopped before the next.
// Reference, taking turns with it in the same run: the bare start of the same program (spawned,
// run and ended with nothing asked of it), the floor any launch pays. Goal: a median under 50 ms.
// The same again for a game with an AIR descriptor, which every launch rewrites before the start.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/accounts/accounts_state.hpp"
#include "core/catalog/game.hpp"
#include "core/instances/game_process.hpp"
#include "core/instances/game_processes.hpp"
#include "core/instances/instance_launch.hpp"
#include "core/instances/running_instances.hpp"
#include "core/launch/launch_plan.hpp"
#include "paired.hpp"
#include "support/app_harness.hpp"
#include "support/build_paths.hpp"
#include "support/sandbox.hpp"

namespace launch_bench {

namespace fs = std::filesystem;
using namespace kestro;

double median_ms(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct LaunchFixture {
  test::Sandbox sandbox;
  test::AppHarness harness;
  instances::InstanceContext ctx{*instances::instance_context(harness.app())};
  catalog::Game game;
  accounts::Account account;
  fs::path bare_folder;

  explicit LaunchFixture(bool air_descriptor) {
    const fs::path folder = sandbox.root() / "install";
    fs::create_directories(folder);
    test::write_file(folder / "stand-in-game.control", "rpc\nsleep\n");
    if (air_descriptor) {
      fs::create_directories(folder / "META-INF" / "AIR");
      test::write_file(folder / "META-INF" / "AIR" / "application.xml",
                       "<application><id>com.game.app</id></application>\n");
    }
    game.uid = "vizoz";
    game.game_id = 2;
    game.auth_url = "https://auth.example";
    game.settings.install_path = folder.string();
    game.settings.custom_executable = test::stand_in_game_path();
    account.id = "bench-account";
    account.token = "bench-token";
    bare_folder = sandbox.root() / "bare";
    fs::create_directories(bare_folder);
    test::write_file(bare_folder / "stand-in-game.control", "exit 0\n");
  }

  // One launch until the handshake, timed; then stopped (untimed).
  bool launch_once(std::vector<double>& times) {
    const auto start = std::chrono::steady_clock::now();
    auto started =
        harness.app().runtime().block_on(instances::launch_game_instance(ctx, std::nullopt, game, account, 30));
    if (!started) return false;
    bool connected = false;
    const auto deadline = start + std::chrono::seconds(10);
    while (!connected && std::chrono::steady_clock::now() < deadline) {
      connected = instances::is_instance_connected(ctx.state, started->instance_id);
      if (!connected) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    (void)instances::stop_instance(ctx.state, ctx.processes, nullptr, started->instance_id);
    return connected;
  }

  // The same program started and waited for, with nothing of the launch around it.
  bool bare_start(std::vector<double>& times) {
    const auto start = std::chrono::steady_clock::now();
    auto process = instances::GameProcess::spawn(
        {test::stand_in_game_path(), {}, bare_folder.string(), launch::process_environment(launch::LaunchPlan{}), {}});
    if (!process) return false;
    while (!(*process)->exited()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    (*process)->finish();
    return true;
  }
};

void BM_LaunchToHandshake(benchmark::State& state, bool air_descriptor) {
  LaunchFixture f(air_descriptor);
  std::vector<double> ours, reference;
  bench::run_paired(
      state, 50, [&] { return f.launch_once(ours); }, [&] { return f.bare_start(reference); });
  state.counters["launch_to_handshake_p50_ms"] = median_ms(ours);
  state.counters["bare_start_p50_ms"] = median_ms(reference);
}
BENCHMARK_CAPTURE(BM_LaunchToHandshake, plain, false)
    ->Name("instance_launch_to_handshake/paired")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_LaunchToHandshake, air, true)
    ->Name("instance_launch_to_handshake_air_descriptor/paired")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace launch_bench
