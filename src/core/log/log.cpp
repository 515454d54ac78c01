#include "core/log/log.hpp"

#include <atomic>
#include <mutex>

namespace kestro::log {

namespace {

struct Pipeline {
  std::shared_ptr<const Filter> filter;
  std::vector<std::shared_ptr<Sink>> sinks;
};

// Readers take a reference-counted snapshot, so a replacement never pulls a sink from under a
// thread that is writing to it.
std::atomic<std::shared_ptr<const Pipeline>>& current() {
  static std::atomic<std::shared_ptr<const Pipeline>> pipeline;
  return pipeline;
}

}  // namespace

void install(std::shared_ptr<const Filter> filter, std::vector<std::shared_ptr<Sink>> sinks) {
  current().store(std::make_shared<const Pipeline>(Pipeline{std::move(filter), std::move(sinks)}));
}

void uninstall() { current().store(nullptr); }

bool enabled(Level level, std::string_view target) noexcept {
  const auto p = current().load();
  return p && p->filter && p->filter->enabled(level, target);
}

void emit(Event event) {
  const auto p = current().load();
  if (!p) return;
  for (const auto& sink : p->sinks) sink->write(event);
}

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

}  // namespace kestro::log
