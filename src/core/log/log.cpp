#include "core/log/log.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

namespace kestro::log {

namespace {

struct Pipeline {
  std::shared_ptr<const Filter> filter;
  std::vector<std::shared_ptr<Sink>> sinks;
};

// The installed pipeline and a generation number that changes with every replacement. Never
// destroyed, so threads that still log while the process exits find it in place.
struct Installed {
  std::mutex mu;
  std::shared_ptr<const Pipeline> pipeline;
  std::atomic<std::uint64_t> generation{1};
};

Installed& installed() {
  static Installed* const state = new Installed;
  return *state;
}

// Each thread keeps its own reference to the pipeline and refreshes it when the generation
// moves, so the check that drops an event is one load of a rarely written counter rather than a
// reference-count update on a cache line that every logging thread shares.
thread_local bool cache_destroyed = false;
thread_local int emit_depth = 0;

struct ThreadCache {
  std::uint64_t generation = 0;
  std::shared_ptr<const Pipeline> pipeline;
  ~ThreadCache() { cache_destroyed = true; }
};
thread_local ThreadCache cache;

// The current pipeline, or null. `holder` keeps it alive when the thread's cache cannot (the
// thread is past its cache's destruction); otherwise the cache does until the next refresh.
const Pipeline* snapshot(std::shared_ptr<const Pipeline>& holder) {
  Installed& state = installed();
  if (cache_destroyed) {
    std::lock_guard lock(state.mu);
    holder = state.pipeline;
    return holder.get();
  }
  // A sink that logs while it writes must not drop the pipeline its caller is walking.
  if (emit_depth == 0 && cache.generation != state.generation.load(std::memory_order_acquire)) {
    std::lock_guard lock(state.mu);
    cache.pipeline = state.pipeline;
    cache.generation = state.generation.load(std::memory_order_relaxed);
  }
  return cache.pipeline.get();
}

void replace(std::shared_ptr<const Pipeline> next) {
  std::shared_ptr<const Pipeline> previous;
  Installed& state = installed();
  {
    std::lock_guard lock(state.mu);
    previous = std::exchange(state.pipeline, std::move(next));
    state.generation.fetch_add(1, std::memory_order_release);
  }
}

}  // namespace

void install(std::shared_ptr<const Filter> filter, std::vector<std::shared_ptr<Sink>> sinks) {
  replace(std::make_shared<const Pipeline>(Pipeline{std::move(filter), std::move(sinks)}));
}

void uninstall() { replace(nullptr); }

bool enabled(Level level, std::string_view target) noexcept {
  std::shared_ptr<const Pipeline> holder;
  const Pipeline* p = snapshot(holder);
  return p && p->filter && p->filter->enabled(level, target);
}

void emit(Event event) {
  std::shared_ptr<const Pipeline> holder;
  const Pipeline* p = snapshot(holder);
  if (!p) return;
  struct Depth {
    Depth() { ++emit_depth; }
    ~Depth() { --emit_depth; }
  } depth;
  for (const auto& sink : p->sinks) sink->write(event);
}

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

}  // namespace kestro::log
