/*
 * Opens a sandbox folder and reaches it again through the path made from its descriptor, then
 * checks the text that comes back for paths met that way. Each row of one table pairs a call into
 * the path, store, hash file or free space code with the start of the text it must give. The rows
 * run only in the loop at the end, so the folder, its contents and the descriptor have to outlive
 * the table.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/gamefiles/manifest.hpp"
#include "core/gamefiles/progress.hpp"
#include "core/persist/atomic_file.hpp"
#include "core/util/folder_fd.hpp"
#include "support/expected_of.hpp"
#include "support/sandbox.hpp"

namespace kestro::gamefiles::open_folder_texts_test {
namespace {

namespace fs = std::filesystem;

// Downloads, repairs and uninstalls reach a game's folder through its open descriptor
// (/proc/self/fd/N), which no player ever saw: every text that names a path met that way names the
// folder itself instead.
TEST(OpenFolderTexts, NameTheFolderNotItsDescriptor) {
  test::Sandbox sandbox;
  const fs::path folder = sandbox.root() / "games" / "Tide Runner";
  fs::create_directories(folder / ".hashes.json");  // a folder where the hash file belongs
  // A FIFO exists but is no regular file, so the read below has to fail on its type and not on a
  // missing path.
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  test::write_file(folder / "big", "12345");
  // Must stay open until the loop is done: the descriptor path built from its number leads to this
  // folder only as long as it is open.
  const util::UniqueFd open(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(open);
  // The folder's place as the system names it (the sandbox may lie behind a link).
  const std::string shown = fs::canonical(folder).native();
  const fs::path reach = util::fd_path(open.get());
  // Reports no figure for any path, which forces the free space check into the error that names
  // the folder.
  const FreeSpaceProvider unknown = [](const fs::path&) { return std::nullopt; };
  // An unexpected success becomes "no error", which begins like none of the expected texts, so
  // that row fails instead of reading an absent error.
  const auto text_of = [](const auto& result) { return result ? std::string("no error") : result.error().text(); };

  struct Case {
    const char* what;
    std::function<std::string()> text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"the folder itself", [&] { return util::shown_path(reach).native(); }, shown},
      {"a path below it", [&] { return util::shown_path(reach / "data/world.pak").native(); },
       shown + "/data/world.pak"},
      {"a path of no open folder", [] { return util::shown_path("/proc/self/fd/x1/a").native(); },
       "/proc/self/fd/x1/a"},
      {"an ordinary path", [] { return util::shown_path("/games/Tide Runner").native(); }, "/games/Tide Runner"},
      {"a store that is no regular file", [&] { return text_of(persist::read_file_if_exists(reach / "fifo", 100)); },
       shown + "/fifo is not a regular file"},
      {"a store too large to read", [&] { return text_of(persist::read_file_if_exists(reach / "big", 3)); },
       shown + "/big is larger than 3 bytes"},
      {"a store too large to write", [&] { return text_of(persist::write_store_file(reach / "s.json", "12345", 3)); },
       shown + "/s.json would be 5 bytes, more than the 3 it may hold"},
      {"a folder that takes no file",
       [&] {
         // Nothing creates "gone" and create_parent is off, so the write fails at making its file.
         return text_of(
             persist::write_file_atomic(reach / "gone" / "f", "x", {.create_parent = false, .name_the_step = true}));
       },
       "cannot create a file in " + shown + "/gone: "},
      {"a hash file that is no regular file", [&] { return text_of(MappedHashFile::open(reach)); },
       shown + "/.hashes.json is not a regular file"},
      {"free space that cannot be told",
       [&] { return test::error_of(ensure_free_space(reach / ".kestro_tmp", 1, unknown)).display(); },
       "Disk space check failed: Failed to get disk space for " + shown + "/.kestro_tmp"},
      {"free space named by the folder the player chose",
       [&] { return test::error_of(ensure_free_space(reach, 1, unknown, "~/Games/Tide Runner")).display(); },
       "Disk space check failed: Failed to get disk space for ~/Games/Tide Runner"},
  };
  for (const Case& c : cases) {
    const std::string text = c.text();
    // Only the start is compared, as the row for "gone" expects a text ending in ": " with a
    // reason after it.
    EXPECT_TRUE(text.starts_with(c.expected)) << c.what << ": " << text;
    // The row for "/proc/self/fd/x1/a" expects its path back unchanged, so it skips this check; in
    // the others a descriptor path anywhere in the text, also after the compared start, is a
    // failure.
    if (c.expected.find("/proc/self/fd") == std::string::npos) {
      EXPECT_EQ(text.find("/proc/self/fd"), std::string::npos) << c.what << ": " << text;
    }
  }
}

}  // namespace
}  // namespace kestro::gamefiles::open_folder_texts_test
