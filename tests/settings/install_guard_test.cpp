#include "core/settings/install_guard.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/sandbox.hpp"

namespace kestro::settings {
namespace {

namespace fs = std::filesystem;

Settings with_roots(std::vector<fs::path> locations, fs::path install_path) {
  Settings s = settings_default();
  s.install_locations.clear();
  for (std::size_t i = 0; i < locations.size(); ++i) {
    s.install_locations.push_back(InstallLocation{"id" + std::to_string(i), "n", locations[i], i == 0});
  }
  s.install_path = std::move(install_path);
  return s;
}

std::string verdict(const fs::path& path, const Settings& settings) {
  auto r = validate_install_path(path, settings);
  return r ? "ok" : r.error();
}

TEST(InstallGuard, DecidesByTheResolvedPath) {
  test::Sandbox sb;
  const fs::path root = sb.root() / "games";
  const fs::path outside = sb.root() / "outside";
  fs::create_directories(root / "Vizoz");
  fs::create_directories(sb.root() / "games2");
  fs::create_directories(outside / "stuff");
  fs::create_directory_symlink(outside, root / "out");
  fs::create_directory_symlink(root / "Vizoz", root / "alias");
  fs::create_symlink(sb.root() / "nowhere", root / "dangling");
  fs::create_symlink(root / "loop", root / "loop");
  const Settings settings = with_roots({root}, root);

  const std::string not_found = "Failed to resolve path: No such file or directory (os error 2)";
  struct Case {
    fs::path path;
    std::string expected;
  } cases[] = {
      {root, "ok"},
      {root / "Vizoz", "ok"},
      {root / "./Vizoz", "ok"},
      {root / "New" / "Sub", "ok"},
      {root / "alias" / "new", "ok"},
      {sb.root() / "games2", "Path is outside allowed install roots."},
      {sb.root() / "games2" / "missing", "Path is outside allowed install roots."},
      {root / ".." / "games" / "Vizoz", "Path contains parent directory traversal."},
      {root / "Vizoz" / "..", "Path contains parent directory traversal."},
      {"games/Vizoz", "Path must be absolute."},
      {"", "Path must be absolute."},
      {root / "out", "Path is outside allowed install roots."},
      {root / "out" / "stuff", "Path is outside allowed install roots."},
      {root / "out" / "new" / "deeper", "Path is outside allowed install roots."},
      // Missing names behind a link that leads nowhere: a create would follow the link.
      {root / "dangling", not_found},
      {root / "dangling" / "new", not_found},
      {root / "loop" / "new", "Failed to resolve path: Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.path, settings), c.expected) << c.path;
}

TEST(InstallGuard, RootsComeFromTheLocationsAndTheInstallPath) {
  test::Sandbox sb;
  const fs::path a = sb.root() / "a";
  const fs::path b = sb.root() / "b";
  fs::create_directories(a);
  fs::create_directories(b);

  // No roots at all: refused before the path is looked at, even a relative one.
  const Settings none = with_roots({}, "");
  EXPECT_EQ(verdict("relative", none), "No install roots configured.");
  EXPECT_EQ(verdict(a, none), "No install roots configured.");

  // The install path is a root of its own unless it is the same path as a location.
  EXPECT_EQ(verdict(b / "x", with_roots({a}, b)), "ok");
  EXPECT_EQ(install_roots(with_roots({a}, a.string() + "/")), std::vector<fs::path>{a});
  EXPECT_EQ(install_roots(with_roots({a}, a.string() + "//.")), std::vector<fs::path>{a});
  EXPECT_EQ(install_roots(with_roots({sb.root() / "A"}, a)), (std::vector<fs::path>{sb.root() / "A", a}));
  EXPECT_EQ(install_roots(with_roots({a, a}, "")), (std::vector<fs::path>{a, a}));

  // Relative roots and roots with ".." are skipped, so nothing matches.
  EXPECT_EQ(verdict(a / "x", with_roots({}, "relative/root")), "Path is outside allowed install roots.");
  EXPECT_EQ(verdict(a / "x", with_roots({sb.root() / "b" / ".." / "a"}, "")), "Path is outside allowed install roots.");

  // The file-system root is no install root, however it is spelled or reached: settings stored
  // with it must not open every folder of the machine.
  fs::create_directory_symlink("/", sb.root() / "link-to-root");
  for (const fs::path& everything : {fs::path("/"), fs::path("//."), sb.root() / "link-to-root"}) {
    EXPECT_EQ(verdict("/etc", with_roots({everything}, "")), "Path is outside allowed install roots.") << everything;
    EXPECT_EQ(verdict(a / "x", with_roots({everything}, everything)), "Path is outside allowed install roots.")
        << everything;
  }
  EXPECT_EQ(verdict(a / "x", with_roots({"/", a}, "")), "ok");

  // Nor are the home folder, the system folders and the temporary folder, which settings written
  // by hand or by an older launcher may name: nothing under them is admitted.
  const fs::path home = sb.root() / "home";
  fs::create_directories(home / ".ssh");
  for (const fs::path& refused : {home, fs::path("/etc"), fs::path("/usr"), fs::path("/tmp")}) {
    EXPECT_EQ(verdict(refused / ".ssh", with_roots({refused}, refused)), "Path is outside allowed install roots.")
        << refused;
  }
  EXPECT_EQ(verdict(home / "Games" / "x", with_roots({home / "Games"}, "")), "ok");

  // A root that does not exist yet resolves like a missing path, so paths below it pass.
  EXPECT_EQ(verdict(sb.root() / "later" / "game", with_roots({sb.root() / "later"}, "")), "ok");
  // A root reached through a link matches the path spelled through its target.
  fs::create_directory_symlink(a, sb.root() / "link-to-a");
  EXPECT_EQ(verdict(a / "x", with_roots({sb.root() / "link-to-a"}, "")), "ok");
}

// Where the system keeps its own files no location may lie, however deep; the shared temporary
// folders are no location themselves but a folder made inside one is, and removable and data
// drives stay allowed.
TEST(InstallGuard, LocationsInsideSystemFoldersAreRefused) {
  test::Sandbox sb;
  fs::create_directory_symlink("/etc/ssl", sb.root() / "to-ssl");
  const std::string inside = "Path must not be inside a system folder";
  const std::string temp = "Path must not be or hold the temporary folder";
  struct Case {
    fs::path path;
    std::optional<std::string> refusal;
  } cases[] = {
      {"/etc/ssl", inside},
      {sb.root() / "to-ssl" / "games", inside},
      {"/var/lib/dpkg", inside},
      {"/var/games", inside},
      {"/boot/grub", inside},
      {"/proc/self", inside},
      {"/sys/fs/cgroup", inside},
      {"/lib/x86_64-linux-gnu", inside},
      {"/usr/local/games", inside},
      {"/run/lock", inside},
      {"/run/user/1000/games", inside},
      {"/dev/mqueue", inside},
      {"/run/media", inside},
      {"/var/tmp", temp},
      {"/dev/shm", temp},
      {"/var/tmp/kestro-games", std::nullopt},
      {"/dev/shm/kestro-games", std::nullopt},
      {sb.root() / "games", std::nullopt},
      {"/run/media/player/disk/Games", std::nullopt},
      {"/media/player/disk", std::nullopt},
      {"/mnt/data/Games", std::nullopt},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_path(c.path);
    ASSERT_TRUE(resolved) << c.path << ": " << resolved.error();
    EXPECT_EQ(refused_install_location(*resolved), c.refusal) << c.path;
  }

  // Settings that name such a folder as a location admit nothing below it.
  EXPECT_EQ(verdict("/etc/ssl/private", with_roots({"/etc/ssl"}, "/etc/ssl")),
            "Path is outside allowed install roots.");
  EXPECT_EQ(verdict("/var/lib/dpkg/info", with_roots({"/var/lib"}, "")), "Path is outside allowed install roots.");
}

// Some systems keep the home folders inside /var (/home leading to /var/home): the folders of
// the user's home stay locations there, as everywhere; nothing else in /var does.
TEST(InstallGuard, AHomeInsideASystemFolderKeepsItsFoldersAllowed) {
  test::Sandbox sb;
  const fs::path home = "/var/home/kestro-guard-test";
  sb.env().set("HOME", home.string());
  const std::string inside = "Path must not be inside a system folder";
  const std::string home_reason = "Path must not be or hold the home folder";
  struct Case {
    fs::path path;
    std::optional<std::string> refusal;
  } cases[] = {
      {home / ".local" / "share" / "Kestro", std::nullopt},
      {home / "Games", std::nullopt},
      {home, home_reason},
      {"/var/home", home_reason},
      {"/var/home/someone-else/Games", inside},
      {"/var/lib/dpkg", inside},
  };
  for (const auto& c : cases) EXPECT_EQ(refused_install_location(c.path), c.refusal) << c.path;
  EXPECT_EQ(verdict(home / ".local" / "share" / "Kestro" / "Vizoz",
                    with_roots({home / ".local" / "share" / "Kestro"}, home / ".local" / "share" / "Kestro")),
            "ok");

  // A home that is a system folder opens nothing inside it.
  sb.env().set("HOME", "/var");
  EXPECT_EQ(refused_install_location("/var/lib/dpkg"), inside);
}

// $TMPDIR opens the folders inside it only when it names one: an absolute folder that neither is
// nor holds a system folder. Relative, it would name a folder of wherever the launcher started.
TEST(InstallGuard, OnlyAnAbsoluteTmpdirOpensTheFoldersInsideIt) {
  test::Sandbox sb;
  const std::string inside = "Path must not be inside a system folder";
  const fs::path started_in = fs::current_path();
  fs::current_path("/var/lib");
  std::vector<std::pair<std::string, std::optional<std::string>>> verdicts;
  for (const char* tmpdir : {".", "dpkg", "/var", "/"}) {
    sb.env().set("TMPDIR", tmpdir);
    verdicts.emplace_back(tmpdir, refused_install_location("/var/lib/dpkg/games"));
  }
  fs::current_path(started_in);
  for (const auto& [tmpdir, verdict] : verdicts) EXPECT_EQ(verdict, inside) << "TMPDIR=" << tmpdir;
}

TEST(InstallGuard, ResolvesTheExistingPartAndKeepsTheMissingNames) {
  test::Sandbox sb;
  const fs::path real = sb.root() / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, sb.root() / "link");
  EXPECT_EQ(resolve_path(sb.root() / "link" / "new" / "sub").value(), fs::canonical(real) / "new" / "sub");
  EXPECT_EQ(resolve_path(sb.root() / "link").value(), fs::canonical(real));
  EXPECT_TRUE(has_parent_traversal("/a/../b"));
  EXPECT_FALSE(has_parent_traversal("/a/./b/..c"));
}

}  // namespace
}  // namespace kestro::settings
