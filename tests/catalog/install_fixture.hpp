#pragma once

// A launcher on the headless shell whose settings name one install root in the sandbox, plus a
// second one on another file system (/dev/shm) when the machine has one, and a game tree of
// every kind of entry a move or an uninstall must handle.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/catalog/repo_state.hpp"
#include "core/settings/settings_store.hpp"
#include "core/util/uuid.hpp"
#include "support/app_harness.hpp"
#include "support/sandbox.hpp"

namespace kestro::catalog::test_install {

namespace fs = std::filesystem;

// Every entry below `root` by relative path: "dir", "file <mode> <size> <hash>", "link -> <target>" or
// "special".
// Links are listed, never followed.
inline std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> entries;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).string();
    const auto status = it->symlink_status();
    if (fs::is_symlink(status)) {
      entries[rel] = "link -> " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      entries[rel] = "dir";
    } else if (fs::is_regular_file(status)) {
      struct stat st {};
      ::lstat(it->path().c_str(), &st);
      const std::string bytes = test::read_file(it->path());
      entries[rel] = "file " + std::to_string(st.st_mode & 07777) + " " + std::to_string(bytes.size()) + " " +
                     std::to_string(std::hash<std::string>{}(bytes));
    } else {
      entries[rel] = "special";
    }
  }
  return entries;
}

// A game folder holding nested folders, an empty one, a runnable file and links: relative, to
// a file outside the game, and to nothing.
inline void make_game(const fs::path& dir, const fs::path& outside_file) {
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "data" / "deep");
  fs::create_directories(dir / "empty");
  test::write_file(dir / "bin" / "vizoz", "#!/bin/sh\necho vizoz\n");
  fs::permissions(dir / "bin" / "vizoz", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  test::write_file(dir / "data" / "a.dat", std::string(1000, 'a'));
  test::write_file(dir / "data" / "deep" / "b.dat", std::string(2000, 'b'));
  test::write_file(dir / ".hashes.json", "{}");
  fs::create_symlink("data/a.dat", dir / "current");
  fs::create_symlink(outside_file, dir / "shared");
  fs::create_symlink("nowhere", dir / "dangling");
}

// Writes the hash file of `dir` as a download leaves it: every regular file below `dir` but
// the launcher's own records, listed by its relative path (the hashes are not checked here).
inline void list_files_in_hash_file(const fs::path& dir) {
  nlohmann::json files = nlohmann::json::object();
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(dir).string();
    if (rel.starts_with(".hashes.json") || rel.starts_with(".version.json") || rel == "VERSION") continue;
    if (!fs::is_regular_file(it->symlink_status())) continue;
    files[rel] = {{"hash", std::string(40, 'a')}, {"size", fs::file_size(it->path())}};
  }
  test::write_file(dir / ".hashes.json",
                   nlohmann::json{{"main", {{"files", files}, {"packs", nlohmann::json::object()}}}}.dump(2));
}

// Copies `from` to `to` as a player's copy keeps it: links as links, every file with its
// modification time.
inline void copy_as_player(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
    if (!fs::is_regular_file(it->symlink_status())) continue;
    fs::last_write_time(to / it->path().lexically_relative(from), fs::last_write_time(it->path()));
  }
}

class InstallFixture : public ::testing::Test {
 protected:
  InstallFixture() {
    fs::create_directories(games());
    fs::create_directories(outside());
    test::write_file(outside() / "keep.txt", "outside the roots");
    struct stat sandbox_st {
    }, shm_st{};
    if (::stat(sandbox.root().c_str(), &sandbox_st) == 0 && ::stat("/dev/shm", &shm_st) == 0 &&
        sandbox_st.st_dev != shm_st.st_dev && ::access("/dev/shm", W_OK) == 0) {
      other_volume_ = fs::path("/dev/shm") / ("kestro-test-" + util::uuid_v4());
      fs::create_directories(other_volume_);
    }
    settings::Settings s = settings::settings_default();
    s.install_locations = {settings::InstallLocation{"default", "Default", games(), true}};
    if (!other_volume_.empty()) {
      s.install_locations.push_back(settings::InstallLocation{"shm", "Memory", other_volume_, false});
    }
    s.install_path = games();
    EXPECT_TRUE(settings::save_settings_blocking(s));
  }
  ~InstallFixture() override {
    std::error_code ec;
    if (!other_volume_.empty()) fs::remove_all(other_volume_, ec);
  }

  fs::path games() const { return sandbox.root() / "games"; }
  fs::path outside() const { return sandbox.root() / "outside"; }
  // An install root on another file system, or empty when there is none.
  const fs::path& other_volume() const { return other_volume_; }
  RepoState& repo() { return *harness.app().try_state<RepoState>(); }

  test::Sandbox sandbox;
  test::AppHarness harness;

 private:
  fs::path other_volume_;
};

}  // namespace kestro::catalog::test_install
