/*
 * Answers from environment variables, with both folder lookups sharing one helper that checks the
 * automation gate before it reads their own variable.
 */
#include "app/test_switches.hpp"

#include "core/util/env.hpp"

namespace kestro::desktop {

bool test_automation_requested() {
  const auto on = util::env_if_not_blank("KESTRO_LAUNCHER_TEST_AUTOMATION");
  const auto inspector = util::env_if_not_blank("WEBKIT_INSPECTOR_SERVER");
  return on && *on == "1" && inspector && inspector->starts_with("127.0.0.1:");
}

namespace {

// An absolute folder named by a test-only variable, under test automation only.
std::optional<std::filesystem::path> test_folder(const char* variable) {
  if (!test_automation_requested()) return std::nullopt;
  const auto folder = util::env_if_not_blank(variable);
  if (!folder) return std::nullopt;
  std::filesystem::path path(*folder);
  // A relative path such as out/saves gives the same empty answer as an unset variable, so the
  // result never depends on the working directory.
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

std::optional<std::filesystem::path> test_save_folder() { return test_folder("KESTRO_LAUNCHER_TEST_SAVE_DIR"); }

std::optional<std::filesystem::path> test_picked_folder() { return test_folder("KESTRO_LAUNCHER_TEST_PICK_DIR"); }

}  // namespace kestro::desktop
