#include "app/test_switches.hpp"

#include "core/util/env.hpp"

namespace kestro::desktop {

bool test_automation_requested() {
  const auto on = util::env_if_not_blank("KESTRO_LAUNCHER_TEST_AUTOMATION");
  const auto inspector = util::env_if_not_blank("WEBKIT_INSPECTOR_SERVER");
  return on && *on == "1" && inspector && inspector->starts_with("127.0.0.1:");
}

std::optional<std::filesystem::path> test_save_folder() {
  if (!test_automation_requested()) return std::nullopt;
  const auto folder = util::env_if_not_blank("KESTRO_LAUNCHER_TEST_SAVE_DIR");
  if (!folder) return std::nullopt;
  std::filesystem::path path(*folder);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace kestro::desktop
