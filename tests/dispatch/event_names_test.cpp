#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/dispatch/events.hpp"
#include "support/build_paths.hpp"
#include "support/sandbox.hpp"

namespace kestro::dispatch {
namespace {

// An event is made only from a listed name at compile time: text never turns into one on the way
// to `App::emit`.
static_assert(!std::is_convertible_v<const char*, Event>);
static_assert(!std::is_convertible_v<std::string_view, Event>);
static_assert(!std::is_convertible_v<std::string, Event>);
static_assert(std::is_convertible_v<Event, std::string_view>);
static_assert(events::kDownloadProgress.name() == "download-progress");

// The page's list of the events it may hear from the core; the page's own test holds its typed
// event map to the same list.
std::set<std::string> page_list() {
  const auto path = std::filesystem::path(test::source_dir()) / "ui/src/bridge/native-events.json";
  const nlohmann::json names = nlohmann::json::parse(test::read_file(path));
  std::set<std::string> out;
  for (const auto& n : names) EXPECT_TRUE(out.insert(n.get<std::string>()).second) << "listed twice: " << n;
  return out;
}

// Adding, renaming or dropping an event changes what the page hears: this list and the page's
// change together.
TEST(EventNames, TheCoreAndThePageListTheSameEvents) {
  std::set<std::string> core;
  for (std::string_view n : kEventNames) EXPECT_TRUE(core.insert(std::string(n)).second) << "listed twice: " << n;
  const std::set<std::string> page = page_list();
  for (const auto& n : core) EXPECT_TRUE(page.contains(n)) << n << " is emitted by the core but not in the page's list";
  for (const auto& n : page) EXPECT_TRUE(core.contains(n)) << n << " is in the page's list but not emitted by the core";
}

}  // namespace
}  // namespace kestro::dispatch
