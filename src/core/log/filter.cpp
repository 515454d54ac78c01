/*
 * Turns directive text into a list of target prefixes with levels and decides from it which log
 * events pass. Text is cut at commas and each piece parsed on its own; one bad piece discards the
 * whole text, and the environment path then falls back to the defaults. The filter sorts its list
 * once, in the constructor, so that enabled() only reads it and can stop at the first match.
 */
#include "core/log/filter.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/log/targets.hpp"
#include "core/util/env.hpp"

namespace kestro::log {

namespace {

std::optional<LevelFilter> parse_level(std::string_view name) noexcept {
  // "critical" is above every level the launcher logs at, so it lets nothing through.
  static constexpr std::array<std::pair<std::string_view, LevelFilter>, 9> kNames{{
      {"trace", LevelFilter::Trace},
      {"debug", LevelFilter::Debug},
      {"info", LevelFilter::Info},
      {"warn", LevelFilter::Warn},
      {"warning", LevelFilter::Warn},
      {"error", LevelFilter::Error},
      {"err", LevelFilter::Error},
      {"critical", LevelFilter::Off},
      {"off", LevelFilter::Off},
  }};
  for (const auto& [text, level] : kNames) {
    if (util::iequals_ascii(name, text)) return level;
  }
  return std::nullopt;
}

std::optional<Directive> parse_directive(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    auto level = parse_level(text);
    if (!level) return std::nullopt;
    return Directive{"", *level};
  }
  const std::string_view target = util::trim_ascii(text.substr(0, eq));
  auto level = parse_level(util::trim_ascii(text.substr(eq + 1)));
  // "=info" is refused here, because an empty target is how a bare level is stored.
  if (target.empty() || !level) return std::nullopt;
  return Directive{std::string(target), *level};
}

}  // namespace

DirectiveFilter::DirectiveFilter(std::vector<Directive> directives) {
  // Later directives first, then a stable sort by length: among equal targets the later wins.
  ordered_.assign(std::make_move_iterator(directives.rbegin()), std::make_move_iterator(directives.rend()));
  std::stable_sort(ordered_.begin(), ordered_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // Lower values are more verbose, so the minimum is the loosest level of the list. With no
  // directives it stays Off and enabled() refuses every event.
  for (const auto& d : ordered_) most_verbose_ = std::min(most_verbose_, d.level);
}

bool DirectiveFilter::enabled(Level level, std::string_view target) const noexcept {
  // The cast relies on Level numbering its values in the same order as LevelFilter.
  const auto wanted = static_cast<LevelFilter>(level);
  if (wanted < most_verbose_) return false;
  for (const auto& d : ordered_) {
    // The first match decides even when it refuses: with "core=error,info", an info event for
    // "core::x" is dropped although the bare level would let it through.
    if (target.starts_with(d.target)) return wanted >= d.level;
  }
  return false;
}

std::optional<std::vector<Directive>> parse_directives(std::string_view text) {
  std::vector<Directive> out;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view piece = util::trim_ascii(text.substr(0, comma));
    if (!piece.empty()) {
      auto directive = parse_directive(piece);
      if (!directive) return std::nullopt;
      out.push_back(std::move(*directive));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<Directive> default_directives(bool debug_mode) {
  return {
      {std::string(kLauncherTarget), debug_mode ? LevelFilter::Debug : LevelFilter::Info},
      {std::string(kShellTarget), LevelFilter::Info},
  };
}

std::vector<Directive> directives_from_env(bool debug_mode) {
  if (auto value = util::unicode_env(kFilterEnvVar)) {
    // Text such as "," parses to an empty list, which is returned as it is, not replaced by the
    // defaults.
    if (auto parsed = parse_directives(*value)) return std::move(*parsed);
  }
  return default_directives(debug_mode);
}

}  // namespace kestro::log
