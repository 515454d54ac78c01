// kestro-shell-bench: the page-to-core round trip of the desktop shell. It opens the GTK window
// with a blank page, and once the page has painted, the page calls a trivial command one call
// after the other (inline on the main thread, then as a task on the runtime). The page's clock
// is coarsened to whole milliseconds, so each round trip is timed on the native side: as every
// call waits for the answer of the one before, the time between two arrivals is one full round
// trip (page, bridge, dispatcher, answer, page). The same calls dispatched in-process, without
// the bridge, are the reference. Run it under a display: bench/desktop_bench.sh starts it in
// xvfb-run.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <vector>

#include "app/gtk_shell.hpp"
#include "core/app/configuration.hpp"
#include "core/dispatch/app.hpp"

namespace {

using namespace kestro;

constexpr unsigned char kPage[] = "<!doctype html><html><head><title>bench</title></head><body>bench</body></html>";
const std::array<webview::EmbeddedFile, 1> kAssets{{{"/index.html", {kPage, sizeof kPage - 1}}}};

constexpr const char* kScript = R"JS(
const bridge = window.__KESTRO_BRIDGE__;
for (let i = 0; i < 100; i++) await bridge.invoke('bench_warm');
for (const cmd of ['bench_inline', 'bench_task']) {
  for (let i = 0; i <= 1000; i++) await bridge.invoke(cmd);
}
return true;
)JS";

// The same command dispatched in-process 1,000 times, each after the previous answer.
double reference_mean_ms(dispatch::App& app, const char* name) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) {
    std::promise<void> done;
    shell::CommandCall call;
    call.name = name;
    call.reply = shell::Reply([&done](shell::Answer) { done.set_value(); });
    app.dispatch(std::move(call));
    done.get_future().wait();
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / 1000;
}

struct Arrivals {
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> times;
  void mark() {
    std::lock_guard lock(mu);
    times.push_back(std::chrono::steady_clock::now());
  }
  void report(const char* name) {
    std::vector<double> gaps;
    for (std::size_t i = 1; i < times.size(); ++i) {
      gaps.push_back(std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
    }
    if (gaps.empty()) return;
    std::sort(gaps.begin(), gaps.end());
    std::printf("bridge round trip %-12s over %zu calls: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", name, gaps.size(),
                gaps[gaps.size() / 2], gaps[gaps.size() * 99 / 100], gaps.back());
  }
};

}  // namespace

int main() {
  Arrivals inline_calls, task_calls;
  desktop::GtkShell shell({"kestro-shell-bench"});
  dispatch::CommandTable table;
  table.add(dispatch::inline_command("bench_warm", [] { return 1; }));
  table.add(dispatch::inline_command("bench_inline", [&inline_calls] {
    inline_calls.mark();
    return 1;
  }));
  table.add(dispatch::task_command("bench_task", [&task_calls] {
    task_calls.mark();
    return 1;
  }));
  dispatch::App app(shell, app::build_app_context(kAssets), std::move(table), {.workers = 4, .blocking_threads = 2});
  shell.use_runtime(app.runtime());

  int status = 1;
  shell::ShellHooks hooks;
  hooks.invoke_handler = [&app](shell::CommandCall& call) { return app.invoke_handler(call); };
  hooks.setup = [&]() -> shell::ShellResult {
    shell.when_page_painted(shell::kMainWindowLabel, [&] {
      shell.run_page_script(shell::kMainWindowLabel, kScript, [&](Expected<std::string, std::string> result) {
        if (result) {
          inline_calls.report("inline");
          task_calls.report("task");
          status = 0;
        } else {
          std::fprintf(stderr, "bench script failed: %s\n", result.error().c_str());
        }
        shell.exit(status);
      });
    });
    return app.get_main_window()->show();
  };
  const int code = shell.run(app.context(), std::move(hooks));
  std::printf("reference, in-process dispatch without the bridge: inline %.4f ms, task %.4f ms (mean)\n",
              reference_mean_ms(app, "bench_warm"), reference_mean_ms(app, "bench_task"));
  return code;
}
