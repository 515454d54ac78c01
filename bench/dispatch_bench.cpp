// The command dispatcher. Goal: a task command costs the calling (main) thread under 5 µs: the
// name match and the start of one task; decoding, the handler and the answer run on the workers.
//
//   dispatch_task/ours       main-thread time to dispatch one task command with one argument
//   dispatch_task/reference  main-thread time to start one bare coroutine on the same runtime
//   dispatch_round_trip      dispatch of a trivial command until its answer has arrived
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <vector>

#include <boost/asio/detached.hpp>

#include "core/app/configuration.hpp"
#include "core/dispatch/app.hpp"
#include "tools/headless_shell.hpp"

namespace {

using namespace kestro;

std::string get_game(std::string game_uid) { return game_uid; }

dispatch::CommandTable bench_table() {
  dispatch::CommandTable t;
  t.add(dispatch::task_command("get_game", &get_game, dispatch::arg("gameUid")));
  return t;
}

struct Bench {
  tools::HeadlessShell shell;
  dispatch::App app{shell, app::build_app_context(), bench_table(), {.workers = 4, .blocking_threads = 1}};
  std::atomic<long> answered{0};

  shell::CommandCall make_call() {
    shell::CommandCall call;
    call.name = "get_game";
    call.payload = nlohmann::json{{"gameUid", "vizoz"}};
    call.reply = shell::Reply([this](shell::Answer) { answered.fetch_add(1, std::memory_order_relaxed); });
    return call;
  }
  void wait_for(long n) {
    while (answered.load() < n) std::this_thread::yield();
  }
};

constexpr int kBatch = 1000;

void BM_dispatch_task_ours(benchmark::State& state) {
  Bench b;
  std::vector<shell::CommandCall> calls;
  long sent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    b.wait_for(sent);  // keep the queue short: measure dispatch, not a backlog
    calls.clear();
    for (int i = 0; i < kBatch; ++i) calls.push_back(b.make_call());
    state.ResumeTiming();
    for (auto& c : calls) b.app.invoke_handler(c);
    sent += kBatch;
  }
  b.wait_for(sent);
  state.SetItemsProcessed(sent);
  state.counters["per_call"] =
      benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_dispatch_task_ours)->Name("dispatch_task/ours")->Unit(benchmark::kMicrosecond);

Task<void> bare(std::atomic<long>* answered) {
  answered->fetch_add(1, std::memory_order_relaxed);
  co_return;
}

void BM_dispatch_task_reference(benchmark::State& state) {
  Bench b;
  long sent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    b.wait_for(sent);
    state.ResumeTiming();
    for (int i = 0; i < kBatch; ++i) asio::co_spawn(b.app.runtime().executor(), bare(&b.answered), asio::detached);
    sent += kBatch;
  }
  b.wait_for(sent);
  state.SetItemsProcessed(sent);
  state.counters["per_call"] =
      benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_dispatch_task_reference)->Name("dispatch_task/reference")->Unit(benchmark::kMicrosecond);

void BM_dispatch_round_trip(benchmark::State& state) {
  Bench b;
  long sent = 0;
  for (auto _ : state) {
    b.app.dispatch(b.make_call());
    b.wait_for(++sent);
  }
  state.SetItemsProcessed(sent);
}
BENCHMARK(BM_dispatch_round_trip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
