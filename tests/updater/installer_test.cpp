/*
 * Builds update packages in memory and checks how the launcher program is taken out of one, put in
 * place of the installed program and how the remains of interrupted updates are swept up. Packages
 * come from the shared helper, or from a local archive writer when a case needs an unusual entry
 * name or a link. The tests that touch files work below a Sandbox root, so the program, its backup
 * and the temporary folders all lie there. The sweep test needs its order of steps: TMPDIR is set
 * first, then the leftovers are laid out, and only then does the sweep run.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/updater/installer.hpp"
#include "support/sandbox.hpp"
#include "support/update_feed.hpp"

namespace kestro::updater {
namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string name;
  unsigned type;
  std::string bytes;
};

// A .tar.gz of these entries (a link entry points at "elsewhere").
std::string tar_gz(const std::vector<Entry>& entries) {
  // libarchive writes straight into this 1 MiB buffer and counts the bytes in used, so the
  // compressed entries have to fit in it.
  std::string out(1u << 20, '\0');
  std::size_t used = 0;
  archive* a = ::archive_write_new();
  ::archive_write_add_filter_gzip(a);
  ::archive_write_set_format_pax_restricted(a);
  ::archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = ::archive_entry_new();
    ::archive_entry_set_pathname(entry, e.name.c_str());
    ::archive_entry_set_filetype(entry, e.type);
    ::archive_entry_set_perm(entry, 0755);
    if (e.type == AE_IFLNK) ::archive_entry_set_symlink(entry, "elsewhere");
    ::archive_entry_set_size(entry, e.type == AE_IFREG ? static_cast<la_int64_t>(e.bytes.size()) : 0);
    ::archive_write_header(a, entry);
    // Only a regular file has a body. Its length was set in the header before, so header and data
    // agree, and a link is written with size 0.
    if (e.type == AE_IFREG) ::archive_write_data(a, e.bytes.data(), e.bytes.size());
    ::archive_entry_free(entry);
  }
  ::archive_write_close(a);
  ::archive_write_free(a);
  // The count is complete only once the close has flushed the gzip filter. Without the cut the
  // package would carry the rest of the buffer as zero bytes.
  out.resize(used);
  return out;
}

// The fixed seed gives the same bytes on every run. Random bytes hardly compress, so a package
// holding 100000 of them is far longer than the 2000 bytes the "cut short" case keeps.
std::string noise(std::size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(Installer, TakesOnlyTheProgramEntryOutOfAPackage) {
  struct Case {
    const char* name;
    std::string package;
    std::string program;  // empty: refused
    std::string error;
  };
  const Case cases[] = {
      {"plain", test::make_launcher_package("new"), "new", ""},
      {"dot slash", tar_gz({{"./kestro-launcher", AE_IFREG, "dotted"}}), "dotted", ""},
      {"in a folder", tar_gz({{"bin/kestro-launcher", AE_IFREG, "x"}}), "",
       "the package holds no program named kestro-launcher"},
      {"a link", tar_gz({{"kestro-launcher", AE_IFLNK, ""}}), "", "the package holds no program named kestro-launcher"},
      {"not an archive", "plain text, not gzip", "", "the package cannot be read: "},
      {"cut short", test::make_launcher_package(noise(100000)).substr(0, 2000), "", "the package cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = program_from_package(c.package);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.program);
    } else {
      ASSERT_FALSE(r);
      // The expected text is a prefix, because a message such as "the package cannot be read: "
      // goes on with a detail that the test does not pin down.
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
  }
}

TEST(Installer, ReplacesThroughALinkAndRefusesAMissingProgram) {
  test::Sandbox sandbox;
  const auto real = sandbox.root() / "opt" / "kestro-launcher";
  const auto link = sandbox.root() / "bin" / "kestro-launcher";
  test::write_file(real, "old");
  fs::create_directories(link.parent_path());
  fs::create_symlink(real, link);
  // The call is given the link, but the file rewritten is its target. The backup therefore lies
  // beside the real program in opt, not beside the link in bin.
  ASSERT_TRUE(replace_program(link, "new"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(test::read_file(real), "new");
  EXPECT_EQ(test::read_file(real.string() + ".backup"), "old");
  // A second install replaces the backup with the program it replaces.
  ASSERT_TRUE(replace_program(real, "newer"));
  EXPECT_EQ(test::read_file(real.string() + ".backup"), "new");

  const auto missing = replace_program(sandbox.root() / "nowhere" / "kestro-launcher", "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("cannot find the installed program")) << missing.error();
  // A failed install must not create the missing folder on its way.
  EXPECT_FALSE(fs::exists(sandbox.root() / "nowhere"));
}

}  // namespace
}  // namespace kestro::updater

namespace kestro::updater {
namespace {

// What killed updates left goes at the next check; what an update of a live process still
// uses stays.
TEST(Installer, SweepsTheLeftoversOfKilledUpdates) {
  test::Sandbox sandbox;
  const fs::path tmp = sandbox.root() / "tmp";
  fs::create_directories(tmp);
  sandbox.env().set("TMPDIR", tmp.string());

  // A process that has ended, for a folder named after it.
  const pid_t dead = ::fork();
  // The child leaves through _exit, so it runs none of the exit handlers or buffered output it
  // inherited from the test program.
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  // Until it is waited for, an ended child still holds its process id as a zombie and could pass
  // for a live process.
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);

  // The two program leftovers have names of the same pattern, so only the age tells them apart:
  // one is set back an hour, the other keeps the time of its writing.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const fs::path program = sandbox.root() / "bin" / "kestro-launcher";
  test::write_file(program, "program");
  const fs::path stale_program = program.parent_path() / ".kestro-launcher.update-Ab12Cd";
  const fs::path fresh_program = program.parent_path() / ".kestro-launcher.update-Xy34Zw";
  test::write_file(stale_program, "torn");
  test::write_file(fresh_program, "being written");
  fs::last_write_time(stale_program, old);

  const fs::path unnamed = tmp / "kestro-launcher-update-Ab12Cd";  // made before folders named their process
  const fs::path of_dead = tmp / ("kestro-launcher-update-" + std::to_string(dead) + "-Ab12Cd");
  // The parent is a process other than this one that is running during the test.
  const fs::path of_live = tmp / ("kestro-launcher-update-" + std::to_string(::getppid()) + "-Ab12Cd");
  // This folder bears the id of the running test, yet no KeptPackage stands for it. A live process
  // id alone does not save a folder of one's own process.
  const fs::path of_self_gone = tmp / ("kestro-launcher-update-" + std::to_string(::getpid()) + "-Zz99Zz");
  for (const fs::path& dir : {unnamed, of_dead, of_live, of_self_gone}) test::write_file(dir / "package.tar.gz", "x");
  // The object is held to the end of the test, so its package is still in use when the sweep runs.
  auto kept = KeptPackage::keep("package", "2.0.0", "sig");
  ASSERT_TRUE(kept) << kept.error();
  // It shares the prefix of the package folders but is a plain file, so a sweep that went by the
  // prefix alone would remove it.
  test::write_file(tmp / "kestro-launcher-update-notes.txt", "a file, not a package folder");

  sweep_update_leftovers(program);
  EXPECT_FALSE(fs::exists(stale_program));
  EXPECT_TRUE(fs::exists(fresh_program)) << "an install may still be writing it";
  EXPECT_TRUE(fs::exists(program));
  EXPECT_FALSE(fs::exists(unnamed));
  EXPECT_FALSE(fs::exists(of_dead));
  EXPECT_FALSE(fs::exists(of_self_gone)) << "no package of this process is kept there";
  EXPECT_TRUE(fs::exists(of_live)) << "its process may still install it";
  EXPECT_TRUE((*kept)->read().has_value()) << "the package this process keeps stays";
  EXPECT_TRUE(fs::exists(tmp / "kestro-launcher-update-notes.txt"));
}

}  // namespace
}  // namespace kestro::updater
