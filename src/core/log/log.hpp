#pragma once

// The process-wide structured logging facade. An event has a level, a target (the module path of
// the code that logs, such as "kestro_launcher_lib::services::http_client"), a source file and line, a
// message and named fields. The pipeline behind it (filter and outputs) is installed once at
// start; until then, and for targets the filter drops, events cost one check.
//
//   KLOG_INFO(kTarget, "Downloaded {} bytes", n);
//   KLOG_EVENT(log::Level::Warn, kTarget, {{"url", redacted}}, "Request failed: {}", err);
//
// Never pass a token, secret or signed URL as a message argument or field.

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::log {

enum class Level : unsigned char { Trace, Debug, Info, Warn, Error };

struct Field {
  std::string name;
  std::string value;
};

struct Event {
  Level level;
  std::string_view target;
  const char* file;
  int line;
  std::string message;
  std::vector<Field> fields;
};

// Where passed events go (the console, the log file, a test's recorder). Called from any
// thread; implementations lock what they share.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Event& event) = 0;
};

// Decides which events pass.
class Filter {
 public:
  virtual ~Filter() = default;
  virtual bool enabled(Level level, std::string_view target) const noexcept = 0;
};

// Replaces the process-wide pipeline. Meant to be called once at start (and by tests).
void install(std::shared_ptr<const Filter> filter, std::vector<std::shared_ptr<Sink>> sinks);
// Removes the pipeline: every event is dropped.
void uninstall();

bool enabled(Level level, std::string_view target) noexcept;
void emit(Event event);

std::string_view level_name(Level level) noexcept;  // "TRACE" ... "ERROR"

}  // namespace kestro::log

#define KLOG_EVENT(level_, target_, fields_, ...)                                                                   \
  do {                                                                                                              \
    if (::kestro::log::enabled((level_), (target_))) {                                                              \
      ::kestro::log::emit(::kestro::log::Event{(level_), (target_), __FILE__, __LINE__, ::fmt::format(__VA_ARGS__), \
                                               std::vector<::kestro::log::Field> fields_});                         \
    }                                                                                                               \
  } while (0)

#define KLOG_TRACE(target_, ...) KLOG_EVENT(::kestro::log::Level::Trace, target_, {}, __VA_ARGS__)
#define KLOG_DEBUG(target_, ...) KLOG_EVENT(::kestro::log::Level::Debug, target_, {}, __VA_ARGS__)
#define KLOG_INFO(target_, ...) KLOG_EVENT(::kestro::log::Level::Info, target_, {}, __VA_ARGS__)
#define KLOG_WARN(target_, ...) KLOG_EVENT(::kestro::log::Level::Warn, target_, {}, __VA_ARGS__)
#define KLOG_ERROR(target_, ...) KLOG_EVENT(::kestro::log::Level::Error, target_, {}, __VA_ARGS__)
