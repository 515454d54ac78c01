#pragma once

// The process-wide log filter: a list of directives "target=level" or a bare "level", separated
// by commas. A directive applies to every event whose target begins with its target text (a bare
// level to every target); the one with the longest target text decides, and an event no directive
// applies to is dropped.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/log.hpp"

namespace kestro::log {

// The filter environment variable, named after the convention of the logging library we use.
inline constexpr const char* kFilterEnvVar = "SPDLOG_LEVEL";

// The least severe level a directive lets through; Off lets nothing through.
enum class LevelFilter : unsigned char { Trace, Debug, Info, Warn, Error, Off };

struct Directive {
  std::string target;  // empty: every target
  LevelFilter level;
  bool operator==(const Directive&) const = default;
};

class DirectiveFilter final : public Filter {
 public:
  explicit DirectiveFilter(std::vector<Directive> directives);
  bool enabled(Level level, std::string_view target) const noexcept override;
  // In the order the filter tries them: longest target first, later before earlier.
  const std::vector<Directive>& directives() const noexcept { return ordered_; }

 private:
  std::vector<Directive> ordered_;
  LevelFilter most_verbose_ = LevelFilter::Off;
};

// Level names are case-insensitive: trace, debug, info, warn (warning), error (err), critical,
// off. None when any directive does not parse; an empty or blank text gives no directive at all.
std::optional<std::vector<Directive>> parse_directives(std::string_view text);

// The launcher's own targets from info (from debug in debug mode) and the shell framework's from
// info.
std::vector<Directive> default_directives(bool debug_mode);

// The filter variable's directives when it is set to UTF-8 text that parses whole, else the
// default directives.
std::vector<Directive> directives_from_env(bool debug_mode);

}  // namespace kestro::log
