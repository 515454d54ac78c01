#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <optional>

#include "core/activity/activity_store.hpp"
#include "core/catalog/game_use.hpp"
#include "core/catalog/repo_state.hpp"
#include "core/gamefiles/download_commands.hpp"
#include "core/gamefiles/download_manager.hpp"
#include "core/gamefiles/manifest.hpp"
#include "core/gamefiles/progress.hpp"
#include "core/json/json.hpp"
#include "core/settings/settings.hpp"
#include "core/settings/settings_store.hpp"
#include "core/util/size_text.hpp"
#include "support/app_harness.hpp"
#include "support/deep_tree.hpp"
#include "support/fake_content_repository.hpp"
#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "support/trust_test_ca.hpp"
#include "support/wait.hpp"

namespace kestro::gamefiles::download_commands_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class DownloadCommands : public ::testing::Test {
 protected:
  DownloadCommands() {
    test::serve_in_process(sandbox, content);
    settings::Settings s = settings::settings_default();
    s.install_path = games_root;
    EXPECT_TRUE(settings::save_settings_blocking(s).has_value());
    fs::create_directories(games_root);
    harness = std::make_unique<test::AppHarness>();
    downloads().fragment_retry_base = 10ms;
    catalog::Game g;
    g.uid = "vizoz";
    g.name = "Vizoz";
    g.version = "2.0";
    harness->app().try_state<catalog::RepoState>()->replace_games({g});
  }

  gamefiles::DownloadManager& downloads() { return *harness->app().try_state<gamefiles::DownloadManager>(); }
  catalog::RepoState& repo() { return *harness->app().try_state<catalog::RepoState>(); }
  // Lists one more game (or lists it again, after a restart), its install path stored as given.
  void add_game(std::string uid, std::string name, const fs::path& folder = {}) {
    auto listed = repo().games();
    std::erase_if(listed, [&](const catalog::Game& g) { return g.uid == uid; });
    catalog::Game g;
    g.uid = std::move(uid);
    g.name = std::move(name);
    g.version = g.uid == "vizoz" ? "2.0" : "1.0";
    g.settings.install_path = folder.string();
    listed.push_back(std::move(g));
    repo().replace_games(std::move(listed));
  }
  shell::Answer call(const std::string& name, const json& args = json::object()) {
    return harness->call(name, args.dump());
  }
  shell::Answer start(const char* command = "download_game") {
    return call(command, {{"gameUid", "vizoz"}, {"installPath", install_dir.string()}});
  }
  ::testing::AssertionResult wait_until_idle() {
    return test::eventually(
        [&] { return !downloads().read_active([](const auto& active) { return active.contains("vizoz"); }); });
  }
  // Until a run ended with its completion event: the worker leaves the active downloads just
  // before it sends its last events (so that the UI hearing of the end can start the game again),
  // and idle alone does not mean those were sent.
  ::testing::AssertionResult wait_for_end(std::size_t completions_before) {
    if (auto idle = wait_until_idle(); !idle) return idle;
    return test::eventually([&] { return events("download-complete").size() > completions_before; });
  }
  // A refused start as the page receives it: the code it acts on and words it by, and the text.
  static std::string refusal(const std::string& code, const std::string& text) {
    return json{{"code", code}, {"message", text}}.dump();
  }
  // A release of "small.txt" ("small") and "big.bin" (2 MiB, served at 256 KiB/s, so that a
  // download is under way long enough to be steered); answers big.bin's bytes.
  std::string serve_small_and_slow_big_file() {
    test::ReleaseBuilder release(content, "vizoz");
    release.file("base", "small.txt", "small");
    std::string big = test::pattern_bytes(0, 2 << 20);
    const std::string big_hash = content.add_object("vizoz", big, test::ObjectFaults{.bytes_per_second = 256 << 10});
    json manifest = json::parse(release.manifest_json());
    manifest["base"]["files"]["big.bin"] = {{"hash", big_hash}, {"size", big.size()}};
    content.add_manifest("vizoz", "windows", "2.0", manifest.dump());
    return big;
  }
  std::vector<json> events(std::string_view name) {
    std::vector<json> out;
    for (const auto& e : harness->shell().emitted()) {
      if (e.name == name) out.push_back(json::parse(e.payload));
    }
    return out;
  }
  json pending() {
    auto a = call("get_pending_downloads");
    EXPECT_TRUE(a.ok) << a.json;
    return json::parse(a.json);
  }
  std::vector<activity::ActivityEventType> activity_types() {
    std::vector<activity::ActivityEventType> out;
    harness->app().try_state<activity::ActivityEventsState>()->read([&](const auto& events) {
      for (const auto& e : events) {
        if (e.event_type != activity::ActivityEventType::LauncherStarted) out.push_back(e.event_type);
      }
    });
    return out;
  }

  test::Sandbox sandbox;
  test::TrustTestCa trust;
  test::FakeContentRepository content{test::LoopbackServer::Tls::On};
  fs::path games_root = sandbox.root() / "games";
  fs::path install_dir = games_root / "Vizoz";
  std::unique_ptr<test::AppHarness> harness;
};

TEST_F(DownloadCommands, ADownloadInstallsTheReleaseAndReportsEachStep) {
  test::ReleaseBuilder release(content, "vizoz");
  release.file("base", "a.txt", "alpha").file("base", "b/b.txt", "beta").file("hd", "c.bin", std::string(50000, 'c'));
  release.pack("base", {{"p/1.txt", "one"}, {"p/2.txt", "two"}, {"p/3.txt", "three"}}, true);
  content.add_manifest("vizoz", "windows", "2.0", release.manifest_json());
  // The page takes the progress of 100 for the end of the download: by then the core has ended it
  // too (no queue entry, the version written, no longer downloading), so that what the page then
  // offers (play, uninstall, move) is not refused as downloading, nor the game kept as unfinished.
  struct AtTheEnd {
    bool queued = false;
    bool downloading = false;
    bool versioned = false;
  };
  struct Ends {
    std::mutex mu;
    std::vector<AtTheEnd> seen;
  };
  const auto ends = std::make_shared<Ends>();
  harness->shell().observe_events([this, ends](const tools::HeadlessShell::Event& e) {
    if (e.name != "download-progress" || json::parse(e.payload)["progress"]["progress"] != 100.0) return;
    const AtTheEnd end{downloads().read_queue([](const auto& queue) { return queue.contains("vizoz"); }),
                       downloads().read_active([](const auto& active) { return active.contains("vizoz"); }),
                       fs::exists(install_dir / "VERSION")};
    std::lock_guard lock(ends->mu);
    ends->seen.push_back(end);
  });

  auto a = start();
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, "null");
  ASSERT_TRUE(harness->shell().wait_for_event("download-complete", test::kInProcessWait.limit));
  ASSERT_TRUE(wait_until_idle());

  const auto complete = events("download-complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].dump(),
            json({{"gameUid", "vizoz"}, {"installPath", install_dir.string()}, {"success", true}}).dump());
  const auto progress = events("download-progress");
  ASSERT_FALSE(progress.empty());
  const json& last = progress.back()["progress"];
  EXPECT_EQ(last["progress"], 100.0);
  EXPECT_EQ(last["speed"], 0);
  EXPECT_EQ(last["downloaded"], last["total"]);
  EXPECT_FALSE(last.contains("lastError"));

  for (const auto& [path, bytes] : release.files()) EXPECT_EQ(test::read_file(install_dir / path), bytes) << path;
  EXPECT_FALSE(fs::exists(install_dir / ".kestro_tmp"));
  const auto stored = gamefiles::parse_game_manifest(test::read_file(install_dir / ".hashes.json"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(*stored == *gamefiles::parse_game_manifest(release.manifest_json()));
  EXPECT_EQ(test::read_file(install_dir / "VERSION"), "2.0");
  EXPECT_EQ(pending(), json::array());
  EXPECT_EQ(activity_types(), (std::vector{activity::ActivityEventType::DownloadStarted,
                                           activity::ActivityEventType::DownloadCompleted}));
  // The game's record says it is installed as soon as the download ends, and the UI hears it
  // with the list before the end itself.
  const auto record = harness->app().try_state<catalog::RepoState>()->find("vizoz");
  EXPECT_EQ(record->status, catalog::GameStatus::Installed);
  EXPECT_EQ(record->installed_version, "2.0");
  EXPECT_TRUE(record->last_updated.has_value());
  std::vector<std::string> order;
  for (const auto& e : harness->shell().emitted()) {
    if (e.name == "games-updated" || e.name == "download-complete" ||
        (e.name == "download-progress" && json::parse(e.payload)["progress"]["progress"] == 100.0)) {
      order.push_back(e.name);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"games-updated", "download-progress", "download-complete"}));
  const auto lists = events("games-updated");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0][0]["status"], "installed");

  // The same release again: nothing to fetch, one final progress and the end, which says that
  // nothing was needed.
  content.server().clear_requests();
  ASSERT_TRUE(start().ok);
  ASSERT_TRUE(wait_until_idle());
  // The final progress follows the run's leaving the active downloads.
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(ends->mu);
    return ends->seen.size() == 2;
  }));
  EXPECT_EQ(content.server().request_count(), 1u);  // the manifest
  ASSERT_TRUE(test::eventually([&] { return events("download-complete").size() == 2; }));
  EXPECT_EQ(events("download-complete").back().dump(),
            json({{"gameUid", "vizoz"}, {"installPath", install_dir.string()}, {"success", true}, {"upToDate", true}})
                .dump());
  EXPECT_EQ(events("download-progress").back()["progress"]["progress"], 100.0);
  std::lock_guard lock(ends->mu);
  ASSERT_EQ(ends->seen.size(), 2u);
  for (const AtTheEnd& end : ends->seen) {
    EXPECT_FALSE(end.queued);
    EXPECT_FALSE(end.downloading);
    EXPECT_TRUE(end.versioned);
  }
}

// Left by anything (an older launcher, a tool, someone who wants the launcher to fail): the
// temporary folder goes at the end of the download whatever its depth.
TEST_F(DownloadCommands, ATemporaryFolderOfAnyDepthIsRemovedAtTheEnd) {
  test::ReleaseBuilder release(content, "vizoz");
  release.file("base", "a.txt", "alpha");
  content.add_manifest("vizoz", "windows", "2.0", release.manifest_json());
  test::make_deep_chain(install_dir / ".kestro_tmp" / "left", test::kDeepChain);
  test::FewFreeFiles few(test::kFewFiles);
  auto a = start();
  ASSERT_TRUE(a.ok) << a.json;
  ASSERT_TRUE(harness->shell().wait_for_event("download-complete", test::kDeepTreeWait.limit));
  ASSERT_TRUE(wait_until_idle());
  EXPECT_EQ(events("download-complete").back()["success"], true);
  EXPECT_EQ(test::read_file(install_dir / "a.txt"), "alpha");
  EXPECT_FALSE(fs::exists(fs::symlink_status(install_dir / ".kestro_tmp")));
}

TEST_F(DownloadCommands, ARunningDownloadIsSteeredByItsCommands) {
  test::LogCapture logs;
  const std::string big = serve_small_and_slow_big_file();

  ASSERT_TRUE(start().ok);
  const auto queue_path = sandbox.config_dir() / "download_queue.json";
  ASSERT_TRUE(test::eventually([&] {
    return downloads().read_active([](const auto& a) { return a.at("vizoz").handle->downloaded_bytes.load(); }) >=
           (100u << 10);
  }));
  const std::string queue_file = test::read_file(queue_path);
  auto again = start();
  ASSERT_FALSE(again.ok);
  EXPECT_EQ(again.json, refusal("DOWNLOAD_IN_PROGRESS", "Download already in progress"));
  EXPECT_EQ(test::read_file(queue_path), queue_file);
  // A refused start to another folder leaves the game pointing at the folder being downloaded to.
  const auto stored_path = [this] {
    return catalog::find_game(*harness->app().try_state<catalog::RepoState>(), "vizoz")->settings.install_path;
  };
  ASSERT_EQ(stored_path(), install_dir.string());
  for (const char* command : {"download_game", "repair_game"}) {
    SCOPED_TRACE(command);
    auto elsewhere = call(command, {{"gameUid", "vizoz"}, {"installPath", (games_root / "Elsewhere").string()}});
    ASSERT_FALSE(elsewhere.ok);
    EXPECT_EQ(elsewhere.json, refusal("DOWNLOAD_IN_PROGRESS", "Download already in progress"));
    EXPECT_EQ(stored_path(), install_dir.string());
  }
  // Neither moved nor uninstalled while it downloads.
  auto uninstall = call("uninstall_game", {{"gameUid", "vizoz"}, {"installPath", install_dir.string()}});
  ASSERT_FALSE(uninstall.ok);
  EXPECT_NE(uninstall.json.find("downloading"), std::string::npos) << uninstall.json;

  ASSERT_TRUE(call("pause_download", {{"gameUid", "vizoz"}}).ok);
  json entry = pending().at(0);
  EXPECT_EQ(entry["isPaused"], true);
  EXPECT_GT(entry["downloadedBytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(entry["totalBytes"], big.size() + 5);
  ASSERT_TRUE(call("resume_download", {{"gameUid", "vizoz"}}).ok);
  EXPECT_EQ(pending().at(0)["isPaused"], false);
  EXPECT_EQ(pending().at(0)["updatedAt"], entry["updatedAt"]);

  ASSERT_TRUE(call("cancel_download", {{"gameUid", "vizoz"}}).ok);
  EXPECT_EQ(pending(), json::array());
  ASSERT_TRUE(wait_until_idle());
  auto gone = call("cancel_download", {{"gameUid", "vizoz"}});
  EXPECT_EQ(gone.json, test::quoted("Download not found for game: vizoz"));
  EXPECT_TRUE(events("download-complete").empty());
  EXPECT_FALSE(fs::exists(install_dir / ".kestro_tmp"));
  EXPECT_EQ(logs.messages_containing("Download failed for vizoz: Download cancelled").size(), 1u);
  EXPECT_EQ(logs.messages_containing("Download cancelled, removed vizoz from queue").size(), 1u);
  for (const char* line :
       {"Pausing download for game vizoz", "Resuming download for game vizoz", "Cancelling download for game vizoz"}) {
    EXPECT_FALSE(logs.messages_containing(line).empty()) << line;
  }
  EXPECT_EQ(activity_types(), std::vector{activity::ActivityEventType::DownloadStarted});
}

TEST_F(DownloadCommands, AFailedDownloadStaysQueuedAndAStartAgainFetchesOnlyWhatIsMissing) {
  // No manifest: the entry is kept, paused, with the error, and the UI hears of it.
  ASSERT_TRUE(start().ok);
  ASSERT_TRUE(wait_for_end(0));
  json entry = pending().at(0);
  EXPECT_EQ(entry["isPaused"], true);
  EXPECT_EQ(entry["retryCount"], 5);
  EXPECT_EQ(entry["lastError"], "HTTP error: Invalid response: Status: 404 Not Found");
  // With its code and the server's status, which the UI words in the player's language, also
  // after a restart.
  EXPECT_EQ(entry["lastErrorCode"], "DOWNLOAD_HTTP_STATUS");
  EXPECT_EQ(entry["lastErrorStatus"], 404);
  const auto failed = events("download-complete");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["success"], false);
  EXPECT_EQ(failed[0]["error"], "HTTP error: Invalid response: Status: 404 Not Found");
  EXPECT_EQ(failed[0]["errorCode"], "DOWNLOAD_HTTP_STATUS");
  EXPECT_EQ(failed[0]["httpStatus"], 404);

  // Six files, one of which is served wrong: the run fails, what was placed is recorded.
  test::ReleaseBuilder release(content, "vizoz");
  for (int i = 0; i < 6; ++i) release.file("base", "f" + std::to_string(i), "content " + std::to_string(i));
  const std::string bad = test::sha1_hex("content 3");
  content.add_object("vizoz", "content 3", test::ObjectFaults{.wrong_bytes = "garbage"});
  content.add_manifest("vizoz", "windows", "2.0", release.manifest_json());
  ASSERT_TRUE(start().ok);
  ASSERT_TRUE(wait_for_end(1));
  entry = pending().at(0);
  EXPECT_TRUE(entry["lastError"].get<std::string>().starts_with("Hash mismatch: expected " + bad)) << entry;
  EXPECT_EQ(entry["lastErrorCode"], "DOWNLOAD_HASH_MISMATCH");
  EXPECT_FALSE(entry.contains("lastErrorStatus"));
  EXPECT_EQ(events("download-complete").back()["errorCode"], "DOWNLOAD_HASH_MISMATCH");
  // Where it stopped, as a pause records it: what the UI shows of it after a restart.
  EXPECT_EQ(entry["totalBytes"], 6 * 9);
  EXPECT_GE(entry["downloadedBytes"], 5 * 9);
  EXPECT_LE(entry["downloadedBytes"], 6 * 9);
  EXPECT_EQ(content.object_fetches("vizoz", bad), 5u);
  const auto placed = entry["completedFragments"].get<std::vector<std::string>>();
  EXPECT_EQ(std::count(placed.begin(), placed.end(), bad), 0);

  // Served right now: only what was not placed is fetched, and the figures go on from what was.
  content.add_object("vizoz", "content 3");
  const std::size_t events_before = events("download-progress").size();
  ASSERT_TRUE(call("resume_persisted_download", {{"gameUid", "vizoz"}}).ok);
  ASSERT_TRUE(wait_for_end(2));
  const auto resumed = events("download-progress");
  ASSERT_GT(resumed.size(), events_before);
  for (std::size_t i = events_before; i < resumed.size(); ++i) {
    EXPECT_EQ(resumed[i]["progress"]["total"], 6 * 9) << resumed[i];
    EXPECT_GE(resumed[i]["progress"]["downloaded"], 5 * 9) << resumed[i];
  }
  EXPECT_EQ(pending(), json::array());
  for (const auto& [path, bytes] : release.files()) {
    EXPECT_EQ(test::read_file(install_dir / path), bytes) << path;
    const std::string hash = test::sha1_hex(bytes);
    EXPECT_EQ(content.object_fetches("vizoz", hash), hash == bad ? 6u : 1u) << path;
  }
  EXPECT_EQ(activity_types(),
            (std::vector{activity::ActivityEventType::DownloadStarted, activity::ActivityEventType::DownloadStarted,
                         activity::ActivityEventType::DownloadCompleted}));
  EXPECT_EQ(call("resume_persisted_download", {{"gameUid", "vizoz"}}).json,
            refusal("DOWNLOAD_NOT_FOUND", "Download not found for game: vizoz"));
}

// A download known only from the queue (failed here; one of an earlier run alike) cannot be
// paused or resumed, but it can be cancelled, which takes it off the queue and its file.
TEST_F(DownloadCommands, AQueuedDownloadWithoutAWorkerCanBeCancelled) {
  ASSERT_TRUE(start().ok);  // no manifest: it fails and stays queued
  ASSERT_TRUE(wait_until_idle());
  ASSERT_EQ(pending().size(), 1u);
  const json uid = {{"gameUid", "vizoz"}};
  EXPECT_EQ(call("pause_download", uid).json, test::quoted("Download not found for game: vizoz"));
  EXPECT_EQ(call("resume_download", uid).json, test::quoted("Download not found for game: vizoz"));
  ASSERT_EQ(pending().size(), 1u);
  const auto cancelled = call("cancel_download", uid);
  ASSERT_TRUE(cancelled.ok) << cancelled.json;
  EXPECT_EQ(pending(), json::array());
  EXPECT_EQ(json::parse(test::read_file(sandbox.config_dir() / "download_queue.json"))["downloads"], json::object());
  EXPECT_EQ(call("cancel_download", uid).json, test::quoted("Download not found for game: vizoz"));
}

// The queue entry lists what is placed, each fragment once, through any number of resumes; a
// resume whose folder was removed starts from nothing, so the entry no longer lists fragments
// that are gone with it; and a queue file listing fragments many times is read with each once.
TEST_F(DownloadCommands, TheQueueListsEachPlacedFragmentOnce) {
  test::ReleaseBuilder release(content, "vizoz");
  std::vector<std::string> hashes;
  for (int i = 0; i < 6; ++i) {
    release.file("base", "f" + std::to_string(i), "content " + std::to_string(i));
    hashes.push_back(test::sha1_hex("content " + std::to_string(i)));
  }
  content.add_object("vizoz", "content 3", test::ObjectFaults{.wrong_bytes = "garbage"});
  content.add_manifest("vizoz", "windows", "2.0", release.manifest_json());
  const auto listed = [this] { return pending().at(0)["completedFragments"].get<std::vector<std::string>>(); };
  const auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  const auto resume = [this] {
    ASSERT_TRUE(call("resume_persisted_download", {{"gameUid", "vizoz"}}).ok);
    ASSERT_TRUE(wait_until_idle());
  };

  ASSERT_TRUE(start().ok);
  ASSERT_TRUE(wait_until_idle());
  ASSERT_EQ(sorted(listed()), sorted({hashes[0], hashes[1], hashes[2], hashes[4], hashes[5]}));

  // A placed file removed between two runs is fetched again and still listed once.
  fs::remove(install_dir / "f0");
  resume();
  EXPECT_EQ(sorted(listed()), sorted({hashes[0], hashes[1], hashes[2], hashes[4], hashes[5]}));
  EXPECT_EQ(content.object_fetches("vizoz", hashes[0]), 2u);

  // The whole folder removed, and now the first file fails: it is not listed any more.
  fs::remove_all(install_dir);
  content.add_object("vizoz", "content 3");
  content.add_object("vizoz", "content 0", test::ObjectFaults{.wrong_bytes = "garbage"});
  resume();
  EXPECT_TRUE(pending().at(0)["lastError"].get<std::string>().starts_with("Hash mismatch: expected " + hashes[0]));
  EXPECT_EQ(sorted(listed()), sorted({hashes[1], hashes[2], hashes[3], hashes[4], hashes[5]}));

  // A queue file from before, with fragments listed over and over.
  harness.reset();
  json entry = json::parse(test::read_file(sandbox.config_dir() / "download_queue.json"))["downloads"]["vizoz"];
  entry["completedFragments"] = {hashes[2], hashes[1], hashes[2], hashes[2], hashes[1], hashes[5]};
  test::write_file(sandbox.config_dir() / "download_queue.json", json({{"downloads", {{"vizoz", entry}}}}).dump());
  harness = std::make_unique<test::AppHarness>();
  ASSERT_TRUE(call("load_download_queue").ok);
  EXPECT_EQ(listed(), (std::vector<std::string>{hashes[2], hashes[1], hashes[5]}));
}

// A paused download keeps, across a restart, only the items it placed: the one under way starts
// again. After the restart its entry says so, and going on from there never moves it back.
TEST_F(DownloadCommands, APausedDownloadShowsAfterARestartWhatItKeepsInPlace) {
  const std::string big = serve_small_and_slow_big_file();
  const std::uint64_t kept = 5;  // small.txt

  ASSERT_TRUE(start().ok);
  ASSERT_TRUE(test::eventually([&] {
    const auto live =
        downloads().read_active([](const auto& a) { return a.at("vizoz").handle->downloaded_bytes.load(); });
    return pending().at(0)["completedFragments"].size() == 1 && live >= kept + (64 << 10);
  })) << pending().dump();
  ASSERT_TRUE(call("pause_download", {{"gameUid", "vizoz"}}).ok);
  const json paused = pending().at(0);
  EXPECT_GT(paused["downloadedBytes"].get<std::uint64_t>(), kept);  // while this run holds the item's place
  EXPECT_EQ(paused["placedBytes"], kept);

  harness.reset();
  harness = std::make_unique<test::AppHarness>();
  downloads().fragment_retry_base = 10ms;
  const json restored = pending().at(0);
  EXPECT_EQ(restored["downloadedBytes"], kept) << restored.dump();
  EXPECT_EQ(restored["totalBytes"], big.size() + kept);
  EXPECT_EQ(restored["isPaused"], true);

  content.add_object("vizoz", big);  // at full speed now
  ASSERT_TRUE(call("resume_persisted_download", {{"gameUid", "vizoz"}}).ok);
  ASSERT_TRUE(wait_for_end(0));
  const auto resumed = events("download-progress");
  ASSERT_FALSE(resumed.empty());
  for (const json& e : resumed) {
    EXPECT_GE(e["progress"]["downloaded"], restored["downloadedBytes"]) << e;
    EXPECT_EQ(e["progress"]["total"], big.size() + kept) << e;
  }
  EXPECT_EQ(test::read_file(install_dir / "big.bin"), big);
}

// The UI takes download-complete as the end of a download: no progress of it comes after, also
// when an item fails while others are still being fetched.
TEST_F(DownloadCommands, DownloadCompleteIsTheLastEventOfAFailedDownload) {
  test::ReleaseBuilder release(content, "vizoz");
  for (int i = 0; i < 6; ++i) {
    const std::string bytes = test::pattern_bytes(i, 256 << 10);
    release.file("base", "slow" + std::to_string(i), bytes);
    content.add_object("vizoz", bytes, test::ObjectFaults{.bytes_per_second = 512 << 10});
  }
  release.file("base", "bad", "bad content");
  content.add_object("vizoz", "bad content", test::ObjectFaults{.wrong_bytes = "garbage"});
  content.add_manifest("vizoz", "windows", "2.0", release.manifest_json());
  ASSERT_TRUE(start().ok);
  ASSERT_TRUE(harness->shell().wait_for_event("download-complete", test::kInProcessWait.limit));
  ASSERT_TRUE(wait_until_idle());
  const auto emitted = harness->shell().emitted();
  std::vector<std::string> names;
  for (const auto& e : emitted) {
    if (e.name.starts_with("download-")) names.push_back(e.name);
  }
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "download-complete");
  EXPECT_EQ(std::count(names.begin(), names.end(), "download-complete"), 1);
}

// Every entry below a folder with its content (links by their target), to see that a refused
// start wrote nothing.
std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto status = it->symlink_status();
    const std::string rel = it->path().lexically_relative(root).string();
    if (fs::is_symlink(status)) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (fs::is_regular_file(status)) {
      out[rel] = test::read_file(it->path());
    } else {
      out[rel] = "dir";
    }
  }
  return out;
}

// An install folder as a download leaves it, the version record naming its game (or none).
void plant_install(const fs::path& folder, const std::string& game_uid) {
  fs::create_directories(folder / "data");
  test::write_file(folder / "data" / "save.dat", "the files of " + (game_uid.empty() ? "a game" : game_uid));
  test::write_file(folder / ".hashes.json", R"({"main":{"files":{},"packs":{}}})");
  if (!game_uid.empty()) {
    test::write_file(folder / ".version.json",
                     R"({"version":"1.0","installedAt":1,"platform":"windows","gameUid":")" + game_uid + R"("})");
  }
}

// One game per folder: a download (a repair alike) refuses, before it writes anything or stores
// the folder, a folder another game is installed in (however its name is spelt at its end), an
// install location itself, a folder inside a game's folder and one holding another game's folder.
TEST_F(DownloadCommands, AFolderOfAnotherGameIsRefusedBeforeAnythingIsWritten) {
  const fs::path shared = games_root / "Shared";
  plant_install(shared, "tide");
  plant_install(games_root / "Outer" / "River", "river");
  plant_install(games_root / "Unlisted", "ember");
  plant_install(games_root / "Old", "");
  // Copies of game folders deep inside folders no game is installed in.
  plant_install(games_root / "Holder" / "Saved" / "Copy", "ember");
  plant_install(games_root / "Holder2" / "Copy", "");
  auto& repo = *harness->app().try_state<catalog::RepoState>();
  auto listed = repo.games();
  auto game = [](std::string uid, std::string name, const fs::path& folder) {
    catalog::Game g;
    g.uid = std::move(uid);
    g.name = std::move(name);
    g.settings.install_path = folder.string();
    return g;
  };
  listed.push_back(game("tide", "Tide Runner", shared));
  listed.push_back(game("river", "River", games_root / "Outer" / "River"));
  repo.replace_games(listed);
  // The start writes its record of the launcher's start in the background: the folders are taken
  // once it is on disk, not while its temporary file stands beside it.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(sandbox.config_dir() / "activity_events.json"); }));
  const auto before = files_below(sandbox.root());

  const struct {
    std::string path;
    std::string code;
    std::string text;
  } cases[] = {
      {shared.string(), "FOLDER_OF_ANOTHER_GAME", shared.string() + " is already the folder of Tide Runner"},
      {shared.string() + " ", "FOLDER_OF_ANOTHER_GAME", shared.string() + " is already the folder of Tide Runner"},
      {shared.string() + "\u00a0", "FOLDER_OF_ANOTHER_GAME", shared.string() + " is already the folder of Tide Runner"},
      {(games_root / "Unlisted").string(), "FOLDER_OF_ANOTHER_GAME",
       (games_root / "Unlisted").string() + " is already the folder of ember"},
      {games_root.string(), "FOLDER_IS_LOCATION",
       games_root.string() + " is an install location or holds one: choose a folder inside it"},
      {(shared / "Vizoz").string(), "FOLDER_INSIDE_GAME",
       (shared / "Vizoz").string() + " is inside the folder of Tide Runner"},
      {(games_root / "Old" / "Vizoz").string(), "FOLDER_INSIDE_GAME",
       (games_root / "Old" / "Vizoz").string() + " is inside the game folder " + (games_root / "Old").string()},
      {(games_root / "Outer").string(), "FOLDER_HOLDS_GAME",
       (games_root / "Outer").string() + " holds the folder of River"},
      {(games_root / "Holder").string(), "FOLDER_HOLDS_GAME",
       (games_root / "Holder").string() + " holds the folder of ember"},
      {(games_root / "Holder2").string(), "FOLDER_HOLDS_GAME",
       (games_root / "Holder2").string() + " holds the folder of " + (games_root / "Holder2" / "Copy").string()},
  };
  for (const char* command : {"download_game", "repair_game"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(command) + " into " + c.path);
      EXPECT_EQ(call(command, {{"gameUid", "vizoz"}, {"installPath", c.path}}).json, refusal(c.code, c.text));
      EXPECT_EQ(files_below(sandbox.root()), before);
      EXPECT_EQ(repo.find("vizoz")->settings.install_path, "");
      EXPECT_EQ(pending(), json::array());
    }
  }
}

// Two games whose downloads into one folder start together: the folder goes to the one whose
// start claimed it first, the other is refused before it writes or stores anything. The second
// start is made while the first one is between its checks and its registration, where both used
// to pass.
TEST_F(DownloadCommands, TwoGamesStartedTogetherNeverShareAFolder) {
  add_game("tide", "Tide Runner");
  for (const char* uid : {"vizoz", "tide"}) {
    test::ReleaseBuilder release(content, uid);
    release.file("base", "data/readme.txt", std::string("the readme of ") + uid);
    content.add_manifest(uid, "windows", uid == std::string("vizoz") ? "2.0" : "1.0", release.manifest_json());
  }
  const fs::path shared = games_root / "Shared";
  std::optional<shell::Answer> second;
  downloads().before_registration = [&](std::string_view uid) {
    if (uid != "vizoz" || second) return;
    second = call("download_game", {{"gameUid", "tide"}, {"installPath", shared.string()}});
  };
  const auto first = call("download_game", {{"gameUid", "vizoz"}, {"installPath", shared.string()}});
  downloads().before_registration = nullptr;
  ASSERT_TRUE(first.ok) << first.json;
  ASSERT_TRUE(second);
  EXPECT_EQ(second->json, refusal("FOLDER_OF_ANOTHER_GAME", shared.string() + " is already the folder of Vizoz"));
  ASSERT_TRUE(wait_for_end(0));
  EXPECT_EQ(test::read_file(shared / "data" / "readme.txt"), "the readme of vizoz");
  EXPECT_EQ(json::parse(test::read_file(shared / ".version.json"))["gameUid"], "vizoz");
  EXPECT_EQ(repo().find("tide")->settings.install_path, "");
  EXPECT_EQ(pending(), json::array());
}

// A download that did not finish (the launcher closed under it) keeps its folder: the folder,
// with the game's saved download and stored path but no install records yet, is not given to
// another game.
TEST_F(DownloadCommands, AnUnfinishedDownloadsFolderIsNotGivenToAnotherGame) {
  serve_small_and_slow_big_file();
  add_game("tide", "Tide Runner");
  test::ReleaseBuilder tide(content, "tide");
  tide.file("base", "small.txt", "tide's");
  content.add_manifest("tide", "windows", "1.0", tide.manifest_json());
  ASSERT_TRUE(start().ok);
  ASSERT_TRUE(test::eventually([&] { return fs::exists(install_dir / "small.txt"); }));
  harness.reset();
  harness = std::make_unique<test::AppHarness>();
  add_game("vizoz", "Vizoz", install_dir);
  add_game("tide", "Tide Runner");
  ASSERT_EQ(pending().size(), 1u);
  const auto before = files_below(install_dir);
  EXPECT_EQ(call("download_game", {{"gameUid", "tide"}, {"installPath", install_dir.string()}}).json,
            refusal("FOLDER_OF_ANOTHER_GAME", install_dir.string() + " is already the folder of Vizoz"));
  EXPECT_EQ(files_below(install_dir), before);
  EXPECT_EQ(repo().find("tide")->settings.install_path, "");
}

// The install folder renamed away and a link to the player's documents put at its name while the
// download runs: nothing is written through the link; the download goes on in the folder it
// opened, which ends whole under its new name, with no temporary folder left in it.
TEST_F(DownloadCommands, AFolderSwappedForALinkMidDownloadIsNeverWrittenThrough) {
  test::ReleaseBuilder release(content, "vizoz");
  release.file("base", "data/readme.txt", "the game's readme");
  const std::string big = test::pattern_bytes(0, 1 << 20);
  const std::string big_hash = content.add_object("vizoz", big, test::ObjectFaults{.bytes_per_second = 256 << 10});
  json manifest = json::parse(release.manifest_json());
  manifest["base"]["files"]["big.bin"] = {{"hash", big_hash}, {"size", big.size()}};
  content.add_manifest("vizoz", "windows", "2.0", manifest.dump());
  const fs::path documents = sandbox.root() / "Documents";
  fs::create_directories(documents / "data");
  test::write_file(documents / "data" / "readme.txt", "the player's readme");
  const auto documents_before = files_below(documents);

  ASSERT_TRUE(start().ok);
  ASSERT_TRUE(test::eventually([&] { return fs::exists(install_dir / ".kestro_tmp"); }));
  const fs::path moved_away = games_root / "Vizoz.was";
  fs::rename(install_dir, moved_away);
  fs::create_directory_symlink(documents, install_dir);
  ASSERT_TRUE(wait_for_end(0));

  EXPECT_EQ(files_below(documents), documents_before);
  const json end = events("download-complete").back();
  if (end["success"] == true) {
    EXPECT_EQ(test::read_file(moved_away / "big.bin"), big);
    EXPECT_EQ(test::read_file(moved_away / "data" / "readme.txt"), "the game's readme");
    EXPECT_TRUE(fs::exists(moved_away / ".hashes.json"));
  } else {
    EXPECT_EQ(end["errorCode"], "DOWNLOAD_IO") << end;
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(moved_away / ".kestro_tmp")));
}

// The temporary folder renamed away mid-download and something of the player's put at its name (a
// folder of theirs, or a link to their documents): the download's end (a cancel, here) removes only
// the temporary folder it made and holds open, never what now stands at the name.
TEST_F(DownloadCommands, OnlyTheTemporaryFolderTheDownloadMadeIsRemovedAtItsEnd) {
  serve_small_and_slow_big_file();
  const fs::path documents = sandbox.root() / "Documents";
  fs::create_directories(documents);
  test::write_file(documents / "letter.txt", "the player's letter");
  const fs::path temp = install_dir / ".kestro_tmp";
  const struct {
    const char* name;
    std::function<void()> put;
  } cases[] = {
      {"a folder of the player's",
       [&] {
         fs::create_directory(temp);
         test::write_file(temp / "notes.txt", "the player's notes");
       }},
      {"a link to the player's documents", [&] { fs::create_directory_symlink(documents, temp); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_dir);
    const std::size_t seen = events("download-progress").size();
    ASSERT_TRUE(start().ok);
    // Bytes have come once the download holds its temporary folder open (made, it is opened next).
    ASSERT_TRUE(test::eventually([&] {
      const auto progress = events("download-progress");
      return progress.size() > seen && progress.back()["progress"]["downloaded"].get<std::uint64_t>() > 0;
    }));
    fs::rename(temp, install_dir / ".kestro_tmp.was");
    c.put();
    const auto put_there = files_below(temp);
    const auto documents_before = files_below(documents);
    ASSERT_TRUE(call("cancel_download", {{"gameUid", "vizoz"}}).ok);
    ASSERT_TRUE(wait_until_idle());
    EXPECT_TRUE(fs::exists(fs::symlink_status(temp)));
    EXPECT_EQ(files_below(temp), put_there);
    EXPECT_EQ(files_below(documents), documents_before);
  }
}

// The folder a download writes to is the folder stored as the game's: a path given with white
// space at its end (a blank, a no-break space) names the folder without it, for both.
TEST_F(DownloadCommands, TheFolderWrittenIsTheFolderStored) {
  test::ReleaseBuilder release(content, "vizoz");
  release.file("base", "a.txt", "alpha");
  content.add_manifest("vizoz", "windows", "2.0", release.manifest_json());
  std::size_t completions = 0;
  for (const std::string end : {" ", "\u00a0", "\u00a0 "}) {
    SCOPED_TRACE("ending in " + json(end).dump());
    fs::remove_all(install_dir);
    ASSERT_TRUE(call("download_game", {{"gameUid", "vizoz"}, {"installPath", install_dir.string() + end}}).ok);
    ASSERT_TRUE(wait_for_end(completions++));
    EXPECT_EQ(test::read_file(install_dir / "a.txt"), "alpha");
    EXPECT_EQ(json::parse(test::read_file(install_dir / ".version.json"))["gameUid"], "vizoz");
    EXPECT_EQ(harness->app().try_state<catalog::RepoState>()->find("vizoz")->settings.install_path,
              install_dir.string());
    std::vector<std::string> folders;
    for (const auto& entry : fs::directory_iterator(games_root)) folders.push_back(entry.path().string());
    EXPECT_EQ(folders, std::vector<std::string>{install_dir.string()});
  }
}

// A download known from the queue is resumed only into a folder a new download could take now:
// not once its install location was removed, nor once the folder became a link to the player's
// files, nor once another game was installed there.
TEST_F(DownloadCommands, AResumePassesTheChecksOfANewDownload) {
  ASSERT_TRUE(start().ok);  // no manifest: it fails and stays queued
  ASSERT_TRUE(wait_for_end(0));
  ASSERT_EQ(pending().size(), 1u);
  test::ReleaseBuilder release(content, "vizoz");
  release.file("base", "data/readme.txt", "the game's readme");
  content.add_manifest("vizoz", "windows", "2.0", release.manifest_json());
  const fs::path documents = sandbox.root() / "Documents";
  fs::create_directories(documents / "data");
  test::write_file(documents / "data" / "readme.txt", "the player's readme");
  const auto resume = [&] { return call("resume_persisted_download", {{"gameUid", "vizoz"}}); };
  const auto documents_before = files_below(documents);

  // The location removed: the folder is outside every install location now.
  settings::Settings elsewhere = settings::settings_default();
  elsewhere.install_path = sandbox.root() / "other-games";
  ASSERT_TRUE(settings::save_settings_blocking(elsewhere));
  EXPECT_EQ(resume().json, refusal("DOWNLOAD_PATH_REFUSED", "Path is outside allowed install roots."));
  settings::Settings back = settings::settings_default();
  back.install_path = games_root;
  ASSERT_TRUE(settings::save_settings_blocking(back));

  // The folder replaced by a link to the player's documents.
  fs::remove_all(install_dir);
  fs::create_directory_symlink(documents, install_dir);
  EXPECT_EQ(resume().json, refusal("DOWNLOAD_PATH_REFUSED", "Path is outside allowed install roots."));
  EXPECT_EQ(files_below(documents), documents_before);
  fs::remove(install_dir);

  // Another game installed there meanwhile.
  plant_install(install_dir, "tide");
  const auto tide_before = files_below(install_dir);
  EXPECT_EQ(resume().json, refusal("FOLDER_OF_ANOTHER_GAME", install_dir.string() + " is already the folder of tide"));
  EXPECT_EQ(files_below(install_dir), tide_before);
  EXPECT_EQ(pending().size(), 1u);
  EXPECT_EQ(events("download-complete").size(), 1u);

  // The folder free again: the resume installs there.
  fs::remove_all(install_dir);
  ASSERT_TRUE(resume().ok);
  ASSERT_TRUE(wait_for_end(1));
  EXPECT_EQ(test::read_file(install_dir / "data" / "readme.txt"), "the game's readme");
  EXPECT_EQ(files_below(documents), documents_before);
}

// A game moved while its download is only saved in the queue (failed here; one paused in an
// earlier run alike): the entry follows the folder, in memory and in the file, so the resume goes
// on where the files now are instead of downloading the game again into the old folder.
TEST_F(DownloadCommands, ASavedDownloadFollowsTheGamesFolderWhenItIsMoved) {
  test::ReleaseBuilder release(content, "vizoz");
  for (int i = 0; i < 4; ++i) release.file("base", "f" + std::to_string(i), "content " + std::to_string(i));
  content.add_object("vizoz", "content 2", test::ObjectFaults{.wrong_bytes = "garbage"});
  content.add_manifest("vizoz", "windows", "2.0", release.manifest_json());
  ASSERT_TRUE(start().ok);
  ASSERT_TRUE(wait_for_end(0));
  ASSERT_EQ(pending().size(), 1u);

  const fs::path moved = games_root / "Moved";
  const auto answer =
      call("move_game", {{"gameUid", "vizoz"}, {"fromPath", install_dir.string()}, {"toPath", moved.string()}});
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(pending().at(0)["installPath"], moved.string());
  const auto file = json::parse(test::read_file(sandbox.config_dir() / "download_queue.json"));
  EXPECT_EQ(file["downloads"]["vizoz"]["installPath"], moved.string());

  content.add_object("vizoz", "content 2");
  ASSERT_TRUE(call("resume_persisted_download", {{"gameUid", "vizoz"}}).ok);
  ASSERT_TRUE(wait_for_end(1));
  EXPECT_FALSE(fs::exists(install_dir));
  EXPECT_EQ(harness->app().try_state<catalog::RepoState>()->find("vizoz")->settings.install_path, moved.string());
  for (const auto& [path, bytes] : release.files()) {
    EXPECT_EQ(test::read_file(moved / path), bytes) << path;
    const std::string hash = test::sha1_hex(bytes);
    EXPECT_EQ(content.object_fetches("vizoz", hash), bytes == "content 2" ? 6u : 1u) << path;
  }
}

// A start refused at its last moment, a move having claimed the game just before the download was
// registered, leaves the game's stored install path as it was (the move works from it) and its
// queue entry as it was.
TEST_F(DownloadCommands, AStartRefusedAtTheLastMomentLeavesTheStoredPathAndTheQueue) {
  auto& repo = *harness->app().try_state<catalog::RepoState>();
  const fs::path elsewhere = games_root / "Elsewhere";
  auto listed = repo.games();
  listed.front().settings.install_path = install_dir.string();
  repo.replace_games(listed);
  fs::create_directories(install_dir);
  std::optional<catalog::GameUseChecks::Claim> moving;
  downloads().before_registration = [&](std::string_view uid) {
    if (auto claim = repo.use_checks().claim(uid, catalog::GameUse::Moving)) moving.emplace(std::move(*claim));
  };
  const std::string in_use = json{
      {"code", "DOWNLOAD_GAME_IN_USE"},
      {"message", "Cannot download vizoz while it is being moved"},
      {"params",
       {{"variant", "moving"}}}}.dump();
  for (const char* command : {"download_game", "repair_game"}) {
    SCOPED_TRACE(command);
    moving.reset();
    EXPECT_EQ(call(command, {{"gameUid", "vizoz"}, {"installPath", elsewhere.string()}}).json, in_use);
    EXPECT_EQ(repo.find("vizoz")->settings.install_path, install_dir.string());
    EXPECT_EQ(pending(), json::array());
  }
  // A download of an earlier run waiting in the queue, for another folder.
  PersistedDownload waiting = new_persisted_download("vizoz", elsewhere.string(), "windows", "2.0", std::nullopt);
  waiting.is_paused = true;
  downloads().write_queue([&](DownloadQueueMap& queue) { queue.insert_or_assign("vizoz", waiting); });
  moving.reset();
  EXPECT_EQ(call("resume_persisted_download", {{"gameUid", "vizoz"}}).json, in_use);
  EXPECT_EQ(repo.find("vizoz")->settings.install_path, install_dir.string());
  ASSERT_EQ(pending().size(), 1u);
  EXPECT_EQ(pending()[0]["installPath"], elsewhere.string());
  EXPECT_EQ(pending()[0]["isPaused"], true);
  EXPECT_FALSE(downloads().read_active([](const auto& active) { return active.contains("vizoz"); }));

  // Nothing claims the game, but its install path cannot be stored (a file where the folder of its
  // settings goes): the download registered for it is taken back, and the queue holds again the
  // entry it held.
  downloads().before_registration = nullptr;
  moving.reset();
  const fs::path settings_folder = sandbox.data_dir() / "repositories" / "vizoz";
  fs::remove_all(settings_folder);
  fs::create_directories(settings_folder.parent_path());
  test::write_file(settings_folder, "in the way");
  const auto unsaved = json::parse(call("resume_persisted_download", {{"gameUid", "vizoz"}}).json);
  EXPECT_EQ(unsaved["code"], "INSTALL_PATH_NOT_SAVED") << unsaved;
  EXPECT_EQ(repo.find("vizoz")->settings.install_path, install_dir.string());
  EXPECT_EQ(pending(), json::array({json::parse(kestro::json::to_compact(waiting))}));
  EXPECT_FALSE(downloads().read_active([](const auto& active) { return active.contains("vizoz"); }));
  EXPECT_TRUE(events("download-complete").empty());
}

TEST_F(DownloadCommands, DiskSpaceAnswer) {
  auto a = call("check_disk_space_for_download",
                {{"installPath", (install_dir / "not" / "yet").string()}, {"requiredBytes", 0}});
  ASSERT_TRUE(a.ok) << a.json;
  json answer = json::parse(a.json);
  EXPECT_EQ(answer["sufficient"], true);
  EXPECT_EQ(answer["requiredBytes"], 104857600);
  EXPECT_EQ(answer["requiredDisplay"], util::format_size(104857600));
  const auto available = answer["availableBytes"].get<std::uint64_t>();
  EXPECT_GT(available, 0u);

  // Not enough: the measurement taken for the check is the one answered.
  a = call("check_disk_space_for_download", {{"installPath", install_dir.string()}, {"requiredBytes", 1ull << 60}});
  ASSERT_TRUE(a.ok) << a.json;
  answer = json::parse(a.json);
  EXPECT_EQ(answer["sufficient"], false);
  EXPECT_EQ(answer["requiredBytes"], gamefiles::required_free_space(1ull << 60));
  EXPECT_GT(answer["availableBytes"].get<std::uint64_t>(), 0u);

  a = call("check_disk_space_for_download", {{"installPath", "/elsewhere"}, {"requiredBytes", 1}});
  EXPECT_EQ(a.json, test::quoted("Path is outside allowed install roots."));
}

TEST(DownloadConcurrency, FollowsTheTwoSettings) {
  struct Case {
    std::uint8_t count, cpu;
    std::uint64_t expected;
  };
  for (const Case c : {Case{4, 100, 4}, Case{8, 50, 4}, Case{8, 10, 1}, Case{8, 30, 3}, Case{2, 100, 2},
                       Case{0, 100, 1}, Case{8, 5, 1}, Case{200, 100, 8}}) {
    settings::Settings s;
    s.concurrent_downloads = c.count;
    s.max_download_cpu_usage = c.cpu;
    EXPECT_EQ(download_concurrency(s), c.expected) << int(c.count) << " " << int(c.cpu);
  }
}

}  // namespace
}  // namespace kestro::gamefiles::download_commands_test
