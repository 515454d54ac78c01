#include "core/settings/app_dirs.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string>

#include "support/sandbox.hpp"

namespace kestro::settings {
namespace {

namespace fs = std::filesystem;

struct DirCase {
  const char* name;
  std::optional<std::string> value;     // none: unset
  std::optional<std::string> expected;  // none: the roaming folder's default
};

// Runs every case with `variable` set (or unset) as it says and compares `resolve()`.
template <class Resolve>
void check_cases(const char* variable, const DirCase* begin, const DirCase* end,
                 const std::filesystem::path& fallback_name, Resolve resolve) {
  test::Sandbox sb;
  for (const DirCase* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->name);
    if (c->value) {
      sb.env().set(variable, *c->value);
    } else {
      sb.env().unset(variable);
    }
    const fs::path expected = c->expected ? fs::path(*c->expected) : sb.root() / "roaming" / fallback_name;
    EXPECT_EQ(resolve(), expected);
  }
}

// Both folder variables: trimmed, ignored when blank (never the working folder itself), and a
// relative value made absolute from the working folder, so that every user of the folder, the
// export guard among them, sees the one the stores are written into.
TEST(AppDirs, FolderVariablesAreTrimmedIgnoredWhenBlankAndMadeAbsolute) {
  const std::string here = fs::current_path().string();
  const DirCase cases[] = {
      {"unset", std::nullopt, std::nullopt},
      {"plain", "/srv/dir", "/srv/dir"},
      {"surrounded by blanks", " \t/srv/dir \n", "/srv/dir"},
      {"inner blanks kept", " /srv/my dir ", "/srv/my dir"},
      {"non-breaking and ideographic spaces", "\xC2\xA0/srv/dir\xE3\x80\x80", "/srv/dir"},
      {"relative", "  rel/dir", here + "/rel/dir"},
      {"relative with blanks inside", "my dir ", here + "/my dir"},
      {"empty", "", std::nullopt},
      {"blanks only", "  \t \xE2\x80\x83 ", std::nullopt},
      {"not valid UTF-8", "/srv/\xFF", std::nullopt},
  };
  check_cases("KESTRO_LAUNCHER_CONFIG_DIR", std::begin(cases), std::end(cases), "kestro-launcher",
              [] { return config_dir(); });
  check_cases("KESTRO_LAUNCHER_DATA_DIR", std::begin(cases), std::end(cases), "com.kestro.launcher",
              [] { return data_dir(); });
}

TEST(AppDirs, NoRoamingFolderGivesNone) {
  test::Sandbox sb;
  sb.env().unset("XDG_CONFIG_HOME");
  sb.env().unset("HOME");
  sb.env().set("KESTRO_LAUNCHER_CONFIG_DIR", "   ");
  sb.env().unset("KESTRO_LAUNCHER_DATA_DIR");
  EXPECT_EQ(config_dir(), std::nullopt);
  EXPECT_EQ(data_dir(), std::nullopt);
  // The variables still apply without a roaming folder.
  sb.env().set("KESTRO_LAUNCHER_CONFIG_DIR", "/c");
  sb.env().set("KESTRO_LAUNCHER_DATA_DIR", "/d");
  EXPECT_EQ(config_dir(), fs::path("/c"));
  EXPECT_EQ(data_dir(), fs::path("/d"));
}

}  // namespace
}  // namespace kestro::settings
