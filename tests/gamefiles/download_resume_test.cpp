// Downloads through kestro-invoke, as a user would run them, killed with SIGKILL at random points
// and started again.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/settings/settings.hpp"
#include "core/settings/settings_store.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/fake_content_repository.hpp"
#include "support/sandbox.hpp"
#include "support/wait.hpp"

namespace kestro::gamefiles::download_resume_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The bytes of a file, or a text saying it cannot be read.
std::string contents(const fs::path& path) {
  try {
    return test::read_file(path);
  } catch (const std::exception& e) {
    return std::string("<") + e.what() + ">";
  }
}

class DownloadThroughInvoke : public ::testing::Test {
 protected:
  DownloadThroughInvoke() {
    test::serve_to_child_launchers(sandbox, content);
    settings::Settings s = settings::settings_default();
    s.install_path = games_root;
    EXPECT_TRUE(settings::save_settings_blocking(s).has_value());
    content.set_index(
        R"({"version":1,"name":"main","games":{"vizoz":{"name":"Vizoz","platforms":{"windows":{"main":"2.0"}}}}})");
  }

  std::vector<std::string> invoke_args(const std::string& command, const json& args) const {
    return {test::invoke_path(), "--events",      "--timeout", "60",    "--wait",
            "download-complete", "refresh_games", "{}",        command, args.dump()};
  }
  json start_args() const { return {{"gameUid", "vizoz"}, {"installPath", install_dir.string()}}; }

  // The hashes whose every file is in place now.
  std::set<std::string> placed(const std::map<std::string, std::string>& files) const {
    std::set<std::string> out;
    for (const auto& [path, bytes] : files) {
      std::error_code ec;
      if (fs::file_size(install_dir / path, ec) == bytes.size() && !ec &&
          test::read_file(install_dir / path) == bytes) {
        out.insert(test::sha1_hex(bytes));
      }
    }
    return out;
  }

  bool queued() const {
    return json::parse(test::read_file(sandbox.config_dir() / "download_queue.json"))["downloads"].contains("vizoz");
  }

  test::Sandbox sandbox;
  test::FakeContentRepository content;
  fs::path games_root = sandbox.root() / "games";
  fs::path install_dir = games_root / "Vizoz";
};

TEST_F(DownloadThroughInvoke, ARunAnswersAtOnceAndReportsTheInstall) {
  test::ReleaseBuilder release(content, "vizoz");
  release.file("base", "a.txt", "alpha").file("base", "b/b.txt", "beta").file("base", "c.bin", std::string(9000, 'c'));
  release.pack("base", {{"p/1", "one"}, {"p/2", "two"}}, true);
  content.add_manifest("vizoz", "windows", "2.0", release.manifest_json());

  test::ChildProcess child(invoke_args("download_game", start_args()));
  auto [out, status] = child.wait(test::kTaskWait.limit);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("OK null"), std::string::npos) << out;
  const auto complete = out.find("EVENT download-complete ");
  ASSERT_NE(complete, std::string::npos) << out;
  EXPECT_NE(out.find(R"({"gameUid":"vizoz","installPath":")" + install_dir.string() + R"(","success":true})", complete),
            std::string::npos);
  // The last progress before it is the final one.
  const auto last_progress = out.rfind("EVENT download-progress ", complete);
  ASSERT_NE(last_progress, std::string::npos);
  const json final_progress =
      json::parse(out.substr(last_progress + 24, out.find('\n', last_progress) - last_progress - 24));
  EXPECT_EQ(final_progress["progress"]["progress"], 100.0);
  EXPECT_EQ(final_progress["progress"]["speed"], 0);
  for (const auto& [path, bytes] : release.files()) EXPECT_EQ(test::read_file(install_dir / path), bytes) << path;
  EXPECT_FALSE(fs::exists(install_dir / ".kestro_tmp"));
  EXPECT_EQ(json::parse(test::read_file(sandbox.config_dir() / "download_queue.json"))["downloads"], json::object());
}

// Whether the child ended, leaving it to be reaped by its owner.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

TEST_F(DownloadThroughInvoke, KilledAtRandomPointsItResumesWithoutFetchingWhatWasPlaced) {
  test::ReleaseBuilder release(content, "vizoz");
  content.set_object_delay(8ms);
  for (int i = 0; i < 200; ++i) {
    release.file("base", "dir" + std::to_string(i % 7) + "/file" + std::to_string(i),
                 "content of file " + std::to_string(i));
  }
  content.add_manifest("vizoz", "windows", "2.0", release.manifest_json());
  const auto files = release.files();
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));

  // Runs until fifteen were killed part-way: how many end before their kill depends on how fast
  // the machine is.
  int interrupted = 0;
  for (int run = 0; run < 60 && interrupted < 15; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    fs::remove_all(install_dir);
    content.server().clear_requests();
    // hash -> the length of the request log when it was seen in place after a kill
    std::map<std::string, std::size_t> placed_at;
    bool pending = true;
    std::string command = "download_game";
    for (int kill = 0; kill < 2 && pending; ++kill) {
      test::ChildProcess child(command == "download_game" ? invoke_args(command, start_args())
                                                          : invoke_args(command, {{"gameUid", "vizoz"}}));
      // Killed once it is under way (its queue entry is saved before the worker starts), at a
      // random point. A resume that finds every item in place asks for little more than the
      // manifest and ends by itself: that counts as under way too.
      const std::size_t before = content.server().request_count();
      ASSERT_TRUE(
          test::eventually([&] { return content.server().request_count() >= before + 3 || has_ended(child.pid()); },
                           test::kProcessWait));
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 700)(random)));
      ::kill(child.pid(), SIGKILL);
      auto [out, status] = child.wait(test::kProcessWait.limit);
      if (status.has_value()) {  // it finished before the kill
        pending = false;
        break;
      }
      ++interrupted;
      const std::size_t log_size = content.server().request_count();
      for (const auto& hash : placed(files)) placed_at.emplace(hash, log_size);
      pending = queued();
      command = "resume_persisted_download";
    }
    if (pending) {
      test::ChildProcess child(invoke_args("resume_persisted_download", {{"gameUid", "vizoz"}}));
      auto [out, status] = child.wait(test::kTaskWait.limit);
      ASSERT_EQ(status, 0) << out;
      ASSERT_NE(out.find(R"("success":true)"), std::string::npos) << out;
    }
    for (const auto& [path, bytes] : files) ASSERT_EQ(contents(install_dir / path), bytes) << path;
    EXPECT_FALSE(fs::exists(install_dir / ".kestro_tmp"));
    EXPECT_EQ(json::parse(test::read_file(sandbox.config_dir() / "download_queue.json"))["downloads"], json::object());
    const auto log = content.server().requests();
    for (const auto& [hash, from] : placed_at) {
      const std::string path = test::FakeContentRepository::object_path("vizoz", hash);
      for (std::size_t i = from; i < log.size(); ++i)
        ASSERT_NE(log[i].path, path) << "fetched again after it was placed";
    }
  }
  EXPECT_GE(interrupted, 15);
}

// The queue lists placed items only now and then: what was placed after its last save is found in
// place by its content when the download starts again, and is not fetched again either.
TEST_F(DownloadThroughInvoke, ItemsPlacedAfterTheLastQueueSaveAreNotFetchedAgain) {
  test::ReleaseBuilder release(content, "vizoz");
  content.set_object_delay(20ms);
  for (int i = 0; i < 300; ++i)
    release.file("base", "d" + std::to_string(i % 5) + "/f" + std::to_string(i), "bytes of " + std::to_string(i));
  content.add_manifest("vizoz", "windows", "2.0", release.manifest_json());
  const auto files = release.files();
  const auto listed = [this] {
    std::set<std::string> out;
    const fs::path file = sandbox.config_dir() / "download_queue.json";
    if (!fs::exists(file)) return out;  // not saved yet
    const json queue = json::parse(test::read_file(file));
    if (!queue["downloads"].contains("vizoz")) return out;
    for (const auto& hash : queue["downloads"]["vizoz"]["completedFragments"]) out.insert(hash.get<std::string>());
    return out;
  };

  std::set<std::string> in_place;
  {
    test::ChildProcess child(invoke_args("download_game", start_args()));
    ASSERT_TRUE(test::eventually(
        [&] {
          const auto saved = listed();
          return !saved.empty() && placed(files).size() >= saved.size() + 20;
        },
        test::kProcessWait));
    ::kill(child.pid(), SIGKILL);
    (void)child.wait(test::kProcessWait.limit);
    in_place = placed(files);
  }
  const auto saved = listed();
  std::size_t unlisted = 0;
  for (const auto& hash : in_place) unlisted += saved.contains(hash) ? 0 : 1;
  ASSERT_GT(unlisted, 0u) << "the queue was saved again just before the kill";
  ASSERT_LT(in_place.size(), files.size());
  // After a restart the download shows (paused) where the entry says it stopped: at the bytes of
  // the items listed as placed, which is where it goes on from, not at nothing.
  std::uint64_t listed_bytes = 0;
  for (const auto& [path, bytes] : files) listed_bytes += saved.contains(test::sha1_hex(bytes)) ? bytes.size() : 0;
  const json entry = json::parse(test::read_file(sandbox.config_dir() / "download_queue.json"))["downloads"]["vizoz"];
  EXPECT_EQ(entry["downloadedBytes"], listed_bytes);

  content.server().clear_requests();
  test::ChildProcess child(invoke_args("resume_persisted_download", {{"gameUid", "vizoz"}}));
  auto [out, status] = child.wait(test::kTaskWait.limit);
  ASSERT_EQ(status, 0) << out;
  ASSERT_NE(out.find(R"("success":true)"), std::string::npos) << out;
  for (const auto& [path, bytes] : files) ASSERT_EQ(contents(install_dir / path), bytes) << path;
  for (const auto& request : content.server().requests()) {
    for (const auto& hash : in_place)
      ASSERT_NE(request.path, test::FakeContentRepository::object_path("vizoz", hash)) << "fetched again";
  }
}

// What an earlier run recorded as placed is fetched again when its files are gone: the folder was
// removed between the runs, and a run that skipped them would report success with files missing.
TEST_F(DownloadThroughInvoke, AFolderRemovedBetweenRunsIsDownloadedWhole) {
  test::ReleaseBuilder release(content, "vizoz");
  content.set_object_delay(40ms);
  release.pack("base", {{"p/1", "one"}, {"p/2", "two"}}, true);
  for (int i = 0; i < 200; ++i)
    release.file("base", "file" + std::to_string(i), "content of file " + std::to_string(i));
  content.add_manifest("vizoz", "windows", "2.0", release.manifest_json());
  const auto listed_as_placed = [&] {
    const fs::path file = sandbox.config_dir() / "download_queue.json";
    if (!fs::exists(file)) return std::size_t{0};
    const auto queue = json::parse(test::read_file(file), nullptr, false);
    if (queue.is_discarded()) return std::size_t{0};
    const auto entry = queue["downloads"].value("vizoz", json::object());
    return entry.value("completedFragments", json::array()).size();
  };
  {
    test::ChildProcess child(invoke_args("download_game", start_args()));
    // Killed once its queue entry lists items placed.
    ASSERT_TRUE(test::eventually([&] { return listed_as_placed() > 0; }, test::kProcessWait));
    ::kill(child.pid(), SIGKILL);
    (void)child.wait(test::kProcessWait.limit);
  }
  ASSERT_TRUE(queued());
  ASSERT_GT(listed_as_placed(), 0u);
  fs::remove_all(install_dir);

  test::ChildProcess child(invoke_args("download_game", start_args()));
  auto [out, status] = child.wait(test::kTaskWait.limit);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find(R"("success":true)"), std::string::npos) << out;
  for (const auto& [path, bytes] : release.files()) ASSERT_EQ(contents(install_dir / path), bytes) << path;
  EXPECT_TRUE(fs::exists(install_dir / ".hashes.json"));
}

}  // namespace
}  // namespace kestro::gamefiles::download_resume_test
