/*
 * Checks how the log filter is built and how it decides. A text is parsed into directives, each a
 * target prefix with a level, and a DirectiveFilter made from them answers whether a line of a
 * given level and target passes. The directives come from an environment variable or, if that is
 * unset or does not parse, from the defaults, which depend on debug mode. The tests follow that
 * path: parsing, matching, the defaults, then the choice between variable and defaults.
 */
#include "core/log/filter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/log/targets.hpp"
#include "support/sandbox.hpp"

namespace kestro::log {
namespace {

TEST(LogDirectives, ParseTargetsAndBareLevels) {
  using D = std::vector<Directive>;
  // No expected value means the text is refused as a whole, which is not the same as a text that
  // parses to an empty list.
  struct Case {
    const char* text;
    std::optional<D> expected;
  };
  // Blank pieces between commas are skipped, spaces are trimmed and level names may be in any
  // case. One bad piece spoils the whole text: "info" is not kept when "kestro_launcher=loud"
  // follows it.
  const Case cases[] = {
      {"", D{}},
      {" , ", D{}},
      {"info", D{{"", LevelFilter::Info}}},
      {"kestro_launcher=trace", D{{"kestro_launcher", LevelFilter::Trace}}},
      {" a=DEBUG , b = Warning,c=err,d=off,e=critical ", D{{"a", LevelFilter::Debug},
                                                           {"b", LevelFilter::Warn},
                                                           {"c", LevelFilter::Error},
                                                           {"d", LevelFilter::Off},
                                                           {"e", LevelFilter::Off}}},
      {"a=info,,warn,", D{{"a", LevelFilter::Info}, {"", LevelFilter::Warn}}},
      {"kestro_launcher=loud", std::nullopt},
      {"info,kestro_launcher=loud", std::nullopt},
      {"kestro_launcher", std::nullopt},
      {"=info", std::nullopt},
      {"a=", std::nullopt},
      {"a=b=info", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_directives(c.text), c.expected) << c.text;
}

TEST(LogDirectives, TheLongestMatchingPrefixDecides) {
  // The bare "warn" applies where no named prefix matches. The last two directives have equal
  // targets, to show which of them counts.
  const DirectiveFilter f(
      *parse_directives("warn,kestro_launcher=info,kestro_launcher_lib::rpc=error,kestro_launcher_lib::rpc=off"));
  struct Case {
    Level level;
    const char* target;
    bool enabled;
  };
  // For "hyper::client" only the bare level fits, so Warn passes and Info does not. The services
  // target starts with "kestro_launcher", whose longer prefix wins and lets Info through.
  const Case cases[] = {
      {Level::Warn, "hyper::client", true},
      {Level::Info, "hyper::client", false},
      {Level::Info, "kestro_launcher_lib::services::accounts", true},
      {Level::Debug, "kestro_launcher_lib::services::accounts", false},
      {Level::Info, "kestro_launcher_lib::settings", true},       // raw text prefix, not a module boundary
      {Level::Error, "kestro_launcher_lib::rpc::thrift", false},  // the later of two equal targets wins
  };
  for (const auto& c : cases)
    EXPECT_EQ(f.enabled(c.level, c.target), c.enabled) << c.target << " " << level_name(c.level);
}

TEST(LogDirectives, TheDefaultKeepsTheLauncherAndTheShellAndDropsEveryoneElse) {
  struct Case {
    bool debug_mode;
    Level level;
    std::string_view target;
    bool enabled;
  };
  // Debug mode lowers the launcher's own level from Info to Debug and leaves the shell at Info.
  // Targets outside these two are refused even at Error, since the defaults hold no level for the
  // rest.
  const Case cases[] = {
      {false, Level::Info, "kestro_launcher_lib::shell", true},
      {false, Level::Debug, "kestro_launcher_lib::shell", false},
      {true, Level::Debug, "kestro_launcher_lib::shell", true},
      {true, Level::Trace, "kestro_launcher_lib::shell", false},
      {false, Level::Info, kShellTarget, true},
      {true, Level::Info, "webview_shell::webkit", true},
      {true, Level::Debug, "webview_shell::webkit", false},
      {false, Level::Error, "rpc", false},
      {false, Level::Error, kThriftTarget, false},
      {false, Level::Error, "hyper::proto", false},
      {false, Level::Error, "curl", false},
  };
  for (const auto& c : cases) {
    const DirectiveFilter f(default_directives(c.debug_mode));
    EXPECT_EQ(f.enabled(c.level, c.target), c.enabled)
        << c.target << " " << level_name(c.level) << " debug " << c.debug_mode;
  }
}

TEST(LogDirectives, TheVariableReplacesTheDefaultOnlyWhenItParsesWhole) {
  test::ScopedEnv env;
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::vector<Directive> expected;
  };
  const auto defaults = default_directives(false);
  // The variable is taken whole or not at all: an unknown level or an invalid byte brings back the
  // full defaults, not the part that could be read.
  const Case cases[] = {
      {"unset", std::nullopt, defaults},
      {"empty drops everything", "", {}},
      {"launcher trace only", "kestro_launcher=trace", {{"kestro_launcher", LevelFilter::Trace}}},
      {"unknown level", "kestro_launcher=verbose", defaults},
      {"not UTF-8", "kestro_launcher=trace\xff", defaults},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure, as the compared lists would not show which value led to
    // them.
    SCOPED_TRACE(c.name);
    if (c.value) {
      env.set(kFilterEnvVar, *c.value);
    } else {
      env.unset(kFilterEnvVar);
    }
    EXPECT_EQ(directives_from_env(false), c.expected);
  }

  env.set(kFilterEnvVar, "");
  const DirectiveFilter none(directives_from_env(false));
  // With no directive to match, even an Error from the launcher is refused.
  EXPECT_FALSE(none.enabled(Level::Error, "kestro_launcher_lib::shell"));

  env.set(kFilterEnvVar, "kestro_launcher=trace");
  const DirectiveFilter trace(directives_from_env(false));
  EXPECT_TRUE(trace.enabled(Level::Trace, "kestro_launcher_lib::services::launcher"));
  // The variable replaces the defaults and is not added to them, so the shell, which they would
  // let through, no longer has a matching directive.
  EXPECT_FALSE(trace.enabled(Level::Error, kShellTarget));
}

}  // namespace
}  // namespace kestro::log
