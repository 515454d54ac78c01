/*
 * Checks that offline mode can be switched on by an environment variable or by the settings file.
 */
#include <gtest/gtest.h>

#include "core/catalog/offline.hpp"
#include "support/sandbox.hpp"

namespace kestro::catalog {
namespace {

TEST(OfflineMode, SettingOrSwitchVariable) {
  test::Sandbox sandbox;
  const char* var = "KESTRO_LAUNCHER_OFFLINE_MODE";
  // Case and surrounding spaces are ignored, yet "2" and "enabled" do not count as on.
  const std::pair<const char*, bool> cases[] = {
      {" TRUE ", true}, {"Yes", true}, {"1", true}, {"on", true}, {"2", false}, {"enabled", false}, {"", false},
  };
  for (const auto& [value, on] : cases) {
    sandbox.env().set(var, value);
    EXPECT_EQ(is_offline_mode(), on) << '"' << value << '"';
  }
  // With the variable gone, the settings file alone decides the checks below.
  sandbox.env().unset(var);
  EXPECT_FALSE(is_offline_mode());

  // The settings file is read again on every call.
  test::write_file(sandbox.config_dir() / "settings.json", R"({"offlineMode": true})");
  EXPECT_TRUE(is_offline_mode());
  // Unparsable settings read as off; the earlier true is not kept.
  test::write_file(sandbox.config_dir() / "settings.json", "{broken");
  EXPECT_FALSE(is_offline_mode());
}

}  // namespace
}  // namespace kestro::catalog
