/*
 * Exercises the stored download queue end to end: what a save writes, what app start and the load
 * command read back, and what becomes of a file that does not read. The tests share a fixture
 * whose sandbox holds the config folder and whose app starts only when first asked for. A test
 * therefore prepares the file or the environment first, then touches the manager or calls a
 * command, and last looks at the queue in memory and at the folder.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/gamefiles/download_manager.hpp"
#include "support/app_harness.hpp"
#include "support/block_on.hpp"
#include "support/sandbox.hpp"

namespace kestro::gamefiles {
namespace {

// Two entries in the two forms the reader takes, an object and an array by position. "vizoz"
// stores 40 downloaded but 10 placed bytes, so a test can tell which figure a load keeps; "river"
// ends at its thirteenth element and so says nothing of placed bytes. The keys are not in
// alphabetical order, which lets the tests see that file order is kept.
constexpr const char* kStoredQueue = R"({
  "downloads": {
    "vizoz": {"gameUid": "vizoz", "installPath": "/games/Vizoz", "platform": "windows", "version": "1.2",
              "totalBytes": 100, "downloadedBytes": 40, "completedFragments": [], "isPaused": true,
              "retryCount": 5, "startedAt": 1, "updatedAt": 2, "placedBytes": 10},
    "river": ["river", "/games/River", "windows", "7", 0, 0, ["base"], false, 1024, 0, "Download paused", 3, 4]
  }
})";

// Matches on the name's prefix and leaves the suffix open. The order is whatever the directory
// iterator gives, so index the result only after checking that it holds one.
std::vector<std::filesystem::path> kept_aside(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("download_queue.json.unreadable-")) out.push_back(e.path());
  }
  return out;
}

class DownloadQueueFile : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return sandbox.config_dir() / "download_queue.json"; }
  // Starts the app when it is not yet running, so even a look at the queue makes the setup hook
  // read the file.
  DownloadManager& manager() { return *harness().app().try_state<DownloadManager>(); }
  std::vector<std::string> uids() {
    return manager().read_queue([](const DownloadQueueMap& q) {
      std::vector<std::string> out;
      for (const auto& [uid, e] : q) out.push_back(uid);
      return out;
    });
  }
  // Started on first use, so a test can put a file in place before the setup hook reads it.
  test::AppHarness& harness() {
    if (!harness_) harness_.emplace();
    return *harness_;
  }
  // A failed assertion here returns from this helper only; the calling test is marked failed but
  // runs on.
  void save() {
    ASSERT_TRUE(test::block_on(harness().app().runtime(), save_download_queue(harness().app().runtime(), manager())));
  }

  // Declared before the harness, so it is built first and destroyed last: the app never outlives
  // the sandbox it runs in.
  test::Sandbox sandbox;
  std::optional<test::AppHarness> harness_;
};

TEST_F(DownloadQueueFile, WrittenWholeWithEveryMember) {
  save();
  EXPECT_EQ(test::read_file(file()), "{\n  \"downloads\": {}\n}");

  PersistedDownload e = new_persisted_download("vizoz", "/games/Vizoz", "windows", "1.2", std::nullopt);
  // Both times are pinned, since the comparison below is byte for byte. The entry has no failure,
  // so no code or status is written, while the unset speed limit and error text appear as null.
  e.started_at = e.updated_at = 1700000000000;
  manager().write_queue([&](DownloadQueueMap& q) { q.insert_or_assign("vizoz", e); });
  save();
  EXPECT_EQ(test::read_file(file()), R"({
  "downloads": {
    "vizoz": {
      "gameUid": "vizoz",
      "installPath": "/games/Vizoz",
      "platform": "windows",
      "version": "1.2",
      "totalBytes": 0,
      "downloadedBytes": 0,
      "completedFragments": [],
      "isPaused": false,
      "maxSpeedBytes": null,
      "retryCount": 0,
      "lastError": null,
      "startedAt": 1700000000000,
      "updatedAt": 1700000000000,
      "placedBytes": 0
    }
  }
})");
}

// The file has to be written before uids(), the call that starts the app and with it the read at
// setup.
TEST_F(DownloadQueueFile, LoadedAtStartSoTheFirstSaveKeepsEarlierEntries) {
  test::write_file(file(), kStoredQueue);
  EXPECT_EQ(uids(), (std::vector<std::string>{"vizoz", "river"}));
  const auto river = manager().read_queue([](const DownloadQueueMap& q) { return *q.find("river"); });
  EXPECT_EQ(river.max_speed_bytes, 1024u);
  EXPECT_EQ(river.last_error, "Download paused");
  EXPECT_EQ(river.completed_fragments, std::vector<std::string>{"base"});
  // A download of an earlier run has what it placed (the item under way starts again); a file of
  // an earlier version, which does not say, keeps its figures.
  const auto vizoz = manager().read_queue([](const DownloadQueueMap& q) { return *q.find("vizoz"); });
  // The stored 40 gives way to the 10 placed bytes, while the total of 100 stands.
  EXPECT_EQ(vizoz.downloaded_bytes, 10u);
  EXPECT_EQ(vizoz.total_bytes, 100u);
  const auto river_figures = std::pair{river.downloaded_bytes, river.placed_bytes};
  EXPECT_EQ(river_figures, (std::pair<std::uint64_t, std::optional<std::uint64_t>>{0, std::nullopt}));

  save();
  const auto back = json::parse<DownloadQueue>(test::read_file(file()));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->downloads.size(), 2u);
  EXPECT_EQ(back->downloads.find("vizoz")->max_speed_bytes, std::nullopt);
}

// A load replaces the whole queue when it succeeds and leaves it alone when it fails. The steps
// depend on their order, as the failing load is checked against the entries of the one before.
TEST_F(DownloadQueueFile, LoadCommand) {
  manager().write_queue([](DownloadQueueMap& q) { q.insert_or_assign("memory-only", PersistedDownload{}); });

  // No file: an empty queue, and what was only in memory is gone.
  auto a = harness().call("load_download_queue");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, "null");
  EXPECT_TRUE(uids().empty());

  test::write_file(file(), kStoredQueue);
  a = harness().call("load_download_queue");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(uids(), (std::vector<std::string>{"vizoz", "river"}));

  // A file that does not read leaves the queue as it was and is kept aside before any save.
  std::string broken = kStoredQueue;
  // Removes exactly the 26 characters of that member with its comma and space. The text stays
  // well-formed JSON, so the load fails on the missing member and not on syntax.
  broken.erase(broken.find(R"("completedFragments": [], )"), 26);
  test::write_file(file(), broken);
  a = harness().call("load_download_queue");
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.json.rfind(R"("IO error: JSON error: missing field `completedFragments`)", 0), 0u) << a.json;
  EXPECT_EQ(uids(), (std::vector<std::string>{"vizoz", "river"}));
  const auto aside = kept_aside(sandbox.config_dir());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(test::read_file(aside[0]), broken);
  save();
  EXPECT_EQ(test::read_file(aside[0]), broken);
  EXPECT_TRUE(json::parse<DownloadQueue>(test::read_file(file())));
}

// A queue written before the failure codes took one style keeps its failures' codes in the old
// names: they are read under today's, which the page words, and saved so.
TEST_F(DownloadQueueFile, FailureCodesOfAnEarlierQueueAreReadUnderTheirNamesNow) {
  const std::pair<const char*, const char*> cases[] = {
      {"http-status", "DOWNLOAD_HTTP_STATUS"},
      {"network", "DOWNLOAD_NETWORK"},
      {"http", "DOWNLOAD_HTTP"},
      {"io", "DOWNLOAD_IO"},
      {"hash-mismatch", "DOWNLOAD_HASH_MISMATCH"},
      {"cancelled", "DOWNLOAD_CANCELLED"},
      {"paused", "DOWNLOAD_PAUSED"},
      {"already-in-progress", "DOWNLOAD_IN_PROGRESS"},
      {"not-found", "DOWNLOAD_NOT_FOUND"},
      {"insufficient-disk-space", "DOWNLOAD_INSUFFICIENT_DISK_SPACE"},
      {"disk-space-check-failed", "DOWNLOAD_DISK_SPACE_CHECK_FAILED"},
      {"disk-full", "DOWNLOAD_DISK_FULL"},
      {"game-in-use", "DOWNLOAD_GAME_IN_USE"},
      // Today's names, and a name no version wrote, stay as they are.
      {"DOWNLOAD_DISK_FULL", "DOWNLOAD_DISK_FULL"},
      {"SOMETHING_ELSE", "SOMETHING_ELSE"},
  };
  // Each stored code doubles as the entry's uid, so both the command's answer and the saved file
  // can be looked up by it.
  nlohmann::json downloads = nlohmann::json::object();
  for (const auto& [stored, now] : cases) {
    downloads[stored] = {{"gameUid", stored},
                         {"installPath", "/games/x"},
                         {"platform", "windows"},
                         {"version", "1"},
                         {"totalBytes", 10},
                         {"downloadedBytes", 4},
                         {"completedFragments", nlohmann::json::array()},
                         {"isPaused", true},
                         {"retryCount", 5},
                         {"lastError", "failed"},
                         {"startedAt", 1},
                         {"updatedAt", 2},
                         {"lastErrorCode", stored},
                         {"lastErrorStatus", 503}};
  }
  test::write_file(file(), nlohmann::json{{"downloads", downloads}}.dump());

  const auto pending = harness().call("get_pending_downloads");
  ASSERT_TRUE(pending.ok) << pending.json;
  std::map<std::string, std::string> answered;
  for (const auto& entry : nlohmann::json::parse(pending.json)) {
    answered[entry["gameUid"].get<std::string>()] = entry["lastErrorCode"].get<std::string>();
  }
  save();
  const auto saved = nlohmann::json::parse(test::read_file(file()))["downloads"];
  for (const auto& [stored, now] : cases) {
    EXPECT_EQ(answered[stored], now) << stored;
    EXPECT_EQ(saved[stored]["lastErrorCode"], now) << stored;
    EXPECT_EQ(saved[stored]["lastErrorStatus"], 503) << stored;
  }
}

// The text breaks off inside an object. The app still starts, and the file is moved away, not
// copied: one file aside, none under the old name.
TEST_F(DownloadQueueFile, AnUnreadableFileAtStartIsKeptAsideAndTheQueueStartsEmpty) {
  test::write_file(file(), "{\"downloads\": {\"vizoz\": ");
  EXPECT_TRUE(uids().empty());
  ASSERT_EQ(kept_aside(sandbox.config_dir()).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

// The variables must go before the first harness() call. The command's answer carries the "IO
// error: " prefix, while the error of a direct save displays the bare text.
TEST_F(DownloadQueueFile, AnUnresolvableConfigFolderFailsBothWays) {
  sandbox.env().unset("KESTRO_LAUNCHER_CONFIG_DIR");
  sandbox.env().unset("XDG_CONFIG_HOME");
  sandbox.env().unset("HOME");
  auto a = harness().call("load_download_queue");
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.json, test::quoted("IO error: Config directory not found"));
  auto saved = test::block_on(harness().app().runtime(), save_download_queue(harness().app().runtime(), manager()));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(), "Config directory not found");
}

}  // namespace
}  // namespace kestro::gamefiles
