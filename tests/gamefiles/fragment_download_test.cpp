#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

#include "core/catalog/folder_gate.hpp"
#include "core/catalog/repo_state.hpp"
#include "core/gamefiles/fragment_download.hpp"
#include "core/gamefiles/manifest.hpp"
#include "core/runtime/runtime.hpp"
#include "core/settings/settings_store.hpp"
#include "core/util/folder_fd.hpp"
#include "support/block_on.hpp"
#include "support/expected_of.hpp"
#include "support/fake_content_repository.hpp"
#include "support/sandbox.hpp"
#include "support/trust_test_ca.hpp"
#include "support/wait.hpp"

namespace kestro::gamefiles {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ObjectFaults;
using test::Reply;

std::vector<std::string> files_under(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class FragmentDownload : public ::testing::Test {
 protected:
  FragmentDownload() {
    for (const char* v : {"KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE", "http_proxy", "https_proxy", "all_proxy",
                          "HTTPS_PROXY", "ALL_PROXY"}) {
      sandbox.env().unset(v);
    }
    sandbox.env().set("KESTRO_LAUNCHER_HTTP_ALLOWED_HOSTS", "127.0.0.1");
    // The client would try a request three times; an object is asked once per attempt of the
    // fragment's own loop, which the request counts below show.
    sandbox.env().set("KESTRO_LAUNCHER_HTTP_MAX_RETRIES", "3");
    sandbox.env().set("KESTRO_LAUNCHER_HTTP_RETRY_BACKOFF_MS", "1");
    updater = std::make_shared<GameUpdater>(GameUpdater{net::build_transfer_http_client(), content.root()});
    fs::create_directories(install_dir);
  }

  // The install folder as a download reaches it: claimed for the game at the folder gate and
  // opened there (made when missing), held for the fixture's life.
  InstallFolder install_folder() {
    auto claimed =
        repo.folder_gate().claim(repo, settings::settings_default(), "vizoz", install_dir, install_dir.string(),
                                 catalog::FolderWork::Install, {dispatch::codes::kMoveNotGameFolder});
    EXPECT_TRUE(claimed) << claimed.error().message;
    if (!claimed) return {};
    EXPECT_TRUE((*claimed)->open(true));
    held.push_back(std::move(*claimed));
    return InstallFolder(*held.back(), install_dir);
  }

  std::shared_ptr<FragmentContext> context(std::uint64_t concurrency = 1,
                                           std::optional<std::uint64_t> limit = std::nullopt, FileIndex index = {}) {
    auto ctx = std::make_shared<FragmentContext>();
    ctx->updater = updater;
    ctx->download = std::make_shared<DownloadHandle>("vizoz", concurrency, limit);
    // As a download makes them: the temporary folder opened below the open install folder, and
    // file items written without a name until verified.
    ctx->install_dir = install_folder();
    auto temp = util::open_folder_beneath(held.back()->fd(), temp_dir.filename().native(), true);
    EXPECT_TRUE(temp);
    if (temp) {
      ctx->temp_dir = util::fd_path(temp->get());
      temps.push_back(std::move(*temp));
    }
    if (unnamed_files) {
      ctx->unnamed_files = UnnamedFileFolder::open(ctx->temp_dir);
      EXPECT_NE(ctx->unnamed_files, nullptr) << "this system cannot link unnamed files";
    }
    ctx->file_index = std::make_shared<const FileIndex>(std::move(index));
    ctx->on_progress = [this](const catalog::DownloadProgress& p) {
      std::lock_guard lock(mu);
      progress.push_back(p);
    };
    ctx->on_placed = [this](const DownloadItem& item) {
      std::lock_guard lock(mu);
      placed.push_back(item.hash);
    };
    ctx->retry_base = 10ms;
    return ctx;
  }

  // A plan of the whole release, as a first install makes it.
  DownloadPlan plan_of(const test::ReleaseBuilder& release) {
    return compute_download_plan(test::value_of(parse_game_manifest(release.manifest_json())), {});
  }

  static DownloadItem file_item(const std::string& hash, std::uint64_t size,
                                std::vector<std::string> paths = {"f.bin"}) {
    DownloadItem item;
    item.hash = hash;
    item.paths = std::move(paths);
    item.size = size;
    return item;
  }

  Expected<void, DownloadError> run_one(std::shared_ptr<FragmentContext> ctx, DownloadItem item) {
    return test::block_on(rt, download_fragment(rt, std::move(ctx), std::move(item)));
  }

  // Declared after the task that runs a download: a test that an assertion ends while the
  // download is paused, or held by its server before an answer's headers or in its body, ends it
  // at once. It cancels the download and opens the server's hold, so that the held answer goes on
  // or breaks off at its cut: the wait for the task ends even when the download's own steering,
  // which the test may be trying, reaches no request.
  struct EndOnExit {
    DownloadHandle& download;
    std::shared_ptr<test::Hold> held = nullptr;
    ~EndOnExit() {
      download.cancel();
      if (held) held->open();
    }
  };

  // A clock that moves a tenth of a second a look: every piece and every failed attempt is
  // reported, so last_errors() sees each of them.
  static void report_every_piece(FragmentContext& ctx) {
    ctx.pacer = std::make_shared<DownloadProgressPacer>(ctx.download, ctx.on_progress, [ticks = 0]() mutable {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(100 * ++ticks));
    });
  }

  std::vector<std::string> last_errors() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& p : progress) {
      if (p.last_error && (out.empty() || out.back() != *p.last_error)) out.push_back(*p.last_error);
    }
    return out;
  }

  test::Sandbox sandbox;
  catalog::RepoState repo;
  std::vector<std::unique_ptr<catalog::GameFolder>> held;  // the install folders opened
  std::vector<util::UniqueFd> temps;                       // the temporary folders opened in them
  test::TrustTestCa trust;
  test::FakeContentRepository content{test::LoopbackServer::Tls::On};
  std::shared_ptr<GameUpdater> updater;
  fs::path install_dir = sandbox.root() / "games" / "Vizoz";
  fs::path temp_dir = install_dir / ".kestro_tmp";
  std::mutex mu;
  std::vector<catalog::DownloadProgress> progress;
  std::vector<std::string> placed;
  bool unnamed_files = true;  // false: every file is written at its path in the temporary folder
  runtime::Runtime rt{{.workers = 4, .blocking_threads = 8}};
};

TEST_F(FragmentDownload, PlacesFilesAndPackMembersAtEveryPathWithBoundedConcurrency) {
  content.set_object_delay(40ms);
  test::ReleaseBuilder release(content, "vizoz");
  release.file("base", "a.txt", "alpha")
      .file("base", "copies/a.txt", "alpha")
      .file("base", "bin/tool", "#!/bin/sh\n", true);
  for (int i = 0; i < 8; ++i) release.file("extra", "more/" + std::to_string(i) + ".dat", std::string(3000 + i, 'x'));
  // A gzip pack: three listed members and one the manifest does not list.
  release.pack("base", {{"data/one", "first member"}, {"data/two", "second member"}, {"data/three", "third"}},
               /*gzip=*/true, /*unlisted_member=*/"nobody lists me");
  DownloadPlan plan = plan_of(release);
  ASSERT_EQ(plan.items.size(), 11u);  // 10 files (alpha once) and the pack

  auto ctx = context(3, std::nullopt, plan.file_index);
  ctx->download->total_bytes = plan.total_bytes;
  auto done = test::block_on(rt, poll_fragment_downloads(rt, ctx, plan.items));
  ASSERT_TRUE(done.has_value()) << done.error().display();

  for (const auto& [path, bytes] : release.files()) EXPECT_EQ(test::read_file(install_dir / path), bytes) << path;
  // Nothing is left in the temporary folder: the pack and its unpacked members (the one nobody
  // lists too) are gone once it is placed.
  EXPECT_TRUE(files_under(temp_dir).empty()) << files_under(temp_dir).front();
  EXPECT_EQ(ctx->download->downloaded_bytes.load(), plan.total_bytes);
  EXPECT_EQ(placed.size(), plan.items.size());
  EXPECT_LE(content.server().peak_concurrency(), 3u);
  EXPECT_GE(content.server().peak_concurrency(), 2u);
}

// A body goes to its file in batches, the file made (with its folder) by the first, and a small
// one is finished where it arrived, a large one written past the system's cache in whole blocks
// and its last partial block the usual way: whatever the size, the placed file is the object,
// fetched once, counted once, with nothing left behind. A verified file that cannot be put in place fails
// the item without fetching it again: the object was right.
TEST_F(FragmentDownload, BodiesOfEverySizeArePlacedWholeAndAPlacingFailureIsNotRetried) {
  for (const std::size_t size :
       {0u, 1u, 64u << 10, (64u << 10) + 1, (256u << 10) + 1, (1u << 20) + 3, 16u << 20, (17u << 20) + 4097}) {
    SCOPED_TRACE(size);
    const std::string bytes = test::pattern_bytes(size, size);
    const std::string hash = content.add_object("vizoz", bytes);
    const std::string path = "dir/" + std::to_string(size) + ".bin";
    auto ctx = context();
    ctx->download->total_bytes = size;
    auto done = run_one(ctx, file_item(hash, size, {path}));
    ASSERT_TRUE(done.has_value()) << done.error().display();
    EXPECT_EQ(test::read_file(install_dir / path), bytes);
    EXPECT_EQ(ctx->download->downloaded_bytes.load(), size);
    EXPECT_EQ(content.object_fetches("vizoz", hash), 1u);
    EXPECT_TRUE(files_under(temp_dir).empty());
  }

  fs::create_directories(install_dir / "taken" / "inside");
  const std::string hash = content.add_object("vizoz", "taken bytes");
  auto done = run_one(context(), file_item(hash, 11, {"taken"}));
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().display().starts_with("IO error: ")) << done.error().display();
  EXPECT_EQ(content.object_fetches("vizoz", hash), 1u);
}

// A file is placed alike whether it was written with a name in the temporary folder or without
// one (linked at its place once verified): a missing folder is made, what stands at the name (a
// file, a link) is replaced and never written through, a folder there or a name leaving the
// install folder fails the item.
TEST_F(FragmentDownload, FilesArePlacedAlikeWrittenWithOrWithoutAName) {
  const fs::path outside = sandbox.root() / "outside.txt";
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::function<void(const fs::path& install)> before;
    bool executable = false;
    std::string error;  // the start of the failure's text; empty: placed
  };
  const std::vector<Case> cases = {
      {"a folder not made yet", {"new/deep/a.bin"}, nullptr, false, ""},
      {"a file already there",
       {"old.bin"},
       [](const fs::path& in) { test::write_file(in / "old.bin", "old"); },
       false,
       ""},
      {"a link at the name",
       {"link.bin"},
       [&outside](const fs::path& in) {
         test::write_file(outside, "outside");
         fs::create_directories(in);
         fs::create_symlink(outside, in / "link.bin");
       },
       false,
       ""},
      {"a runnable file", {"bin/run"}, nullptr, true, ""},
      {"two names", {"x/first", "y/second"}, nullptr, false, ""},
      {"links at a second name",
       {"x/first", "y/second", "z/third"},
       [&outside](const fs::path& in) {
         test::write_file(outside, "outside");
         fs::create_directories(in / "y");
         fs::create_directories(in / "z");
         fs::create_hard_link(outside, in / "y" / "second");
         fs::create_symlink(outside, in / "z" / "third");
       },
       false,
       ""},
      {"a folder at the name",
       {"taken"},
       [](const fs::path& in) { fs::create_directories(in / "taken" / "inside"); },
       false,
       "IO error: "},
      {"a name outside the install folder",
       {"../escape.bin"},
       nullptr,
       false,
       "IO error: Refused to place a file at ../escape.bin"},
  };
  for (const bool unnamed : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (unnamed ? ", unnamed" : ", named"));
      fs::remove_all(install_dir);
      if (c.before) c.before(install_dir);
      unnamed_files = unnamed;
      const std::string bytes = std::string(c.name) + (unnamed ? " unnamed" : " named");
      const std::string hash = content.add_object("vizoz", bytes);
      DownloadItem item = file_item(hash, bytes.size(), c.paths);
      item.executable = c.executable;
      auto done = run_one(context(), item);
      if (!c.error.empty()) {
        ASSERT_FALSE(done.has_value());
        EXPECT_TRUE(done.error().display().starts_with(c.error)) << done.error().display();
        EXPECT_EQ(content.object_fetches("vizoz", hash), 1u);
        EXPECT_FALSE(fs::exists(install_dir.parent_path() / "escape.bin"));
        continue;
      }
      ASSERT_TRUE(done.has_value()) << done.error().display();
      for (const std::string& path : c.paths) {
        EXPECT_FALSE(fs::is_symlink(install_dir / path)) << path;
        EXPECT_EQ(test::read_file(install_dir / path), bytes) << path;
        struct stat st {};
        ASSERT_EQ(::stat((install_dir / path).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0111, c.executable ? 0111u : 0u) << path;
      }
      EXPECT_TRUE(!fs::exists(outside) || test::read_file(outside) == "outside");
      EXPECT_TRUE(files_under(temp_dir).empty()) << files_under(temp_dir).front();
    }
  }
}

// A file being written has no name at all: neither its place nor the temporary folder shows
// it, so a crash at any point leaves no half-written file anywhere.
TEST_F(FragmentDownload, AFileBeingWrittenHasNoName) {
  const std::string bytes = test::pattern_bytes(3, 3 << 20);
  // Held half-way until the test has looked.
  const auto hold = std::make_shared<test::Hold>();
  const std::string hash = content.add_object("vizoz", bytes, ObjectFaults{.held = hold, .held_at = bytes.size() / 2});
  auto ctx = context();
  ctx->download->total_bytes = bytes.size();
  auto task = std::async(std::launch::async, [&] { return run_one(ctx, file_item(hash, bytes.size())); });
  const EndOnExit end_on_exit{*ctx->download, hold};
  ASSERT_TRUE(test::eventually([&] { return ctx->download->downloaded_bytes.load() >= (512u << 10); }));
  EXPECT_LT(ctx->download->downloaded_bytes.load(), bytes.size());
  EXPECT_TRUE(files_under(install_dir).empty()) << files_under(install_dir).front();
  hold->open();
  const auto done = task.get();
  ASSERT_TRUE(done.has_value()) << done.error().display();
  EXPECT_EQ(files_under(install_dir), std::vector<std::string>{"f.bin"});
  EXPECT_EQ(test::read_file(install_dir / "f.bin"), bytes);
}

// The download holds its install folder, and the temporary folder in it, open for its whole run and
// reaches them only through what it opened. Removed under it (the whole install folder deleted, and
// a folder of the player's made at its name), the folder is not made again by its name: the item
// fails, is not counted placed, and nothing is written into the folder now at the name. Started
// again (its folder claimed and opened anew), the download places the file, nothing left behind.
TEST_F(FragmentDownload, AFolderRemovedUnderTheDownloadDoesNotLoseFiles) {
  // Placing reaches only a folder opened at the gate, never one named by a path.
  static_assert(!std::is_constructible_v<InstallFolder, fs::path>);
  static_assert(!std::is_constructible_v<InstallFolder, fs::path, fs::path>);
  EXPECT_EQ(UnnamedFileFolder::open(sandbox.root() / "missing"), nullptr);
  const std::string hash = content.add_object("vizoz", "one bytes");
  auto ctx = context();
  ASSERT_NE(ctx->unnamed_files, nullptr);
  fs::remove_all(install_dir);
  test::write_file(install_dir / "notes.txt", "the player's");
  auto done = run_one(ctx, file_item(hash, 9, {"data/one"}));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().display(), "IO error: No such file or directory (os error 2)");
  EXPECT_TRUE(placed.empty());
  EXPECT_EQ(files_under(install_dir), std::vector<std::string>{"notes.txt"});

  fs::remove_all(install_dir);
  done = run_one(context(), file_item(hash, 9, {"data/one"}));
  ASSERT_TRUE(done.has_value()) << done.error().display();
  EXPECT_EQ(test::read_file(install_dir / "data" / "one"), "one bytes");
  EXPECT_EQ(placed, std::vector<std::string>{hash});
  EXPECT_TRUE(files_under(temp_dir).empty());
}

TEST_F(FragmentDownload, FailedAttemptsAreRetriedWithTheirTextsAndLeaveNoBytesBehind) {
  const std::string body(200000, 'b');
  struct Case {
    const char* name;
    ObjectFaults faults;
    std::size_t requests;
    std::vector<std::string> error_prefixes;
  };
  const std::vector<Case> cases = {
      {"two server errors",
       ObjectFaults{.statuses = {500, 500}},
       3,
       {"Retry 1/5: HTTP error: Invalid response: Status: 500",
        "Retry 2/5: HTTP error: Invalid response: Status: 500"}},
      {"a body cut short", ObjectFaults{.cut_first_after = 70000}, 2, {"Retry 1/5: HTTP error: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    progress.clear();
    content.server().clear_requests();
    std::string bytes = body + c.name;
    const std::string hash = content.add_object("vizoz", bytes, c.faults);
    auto ctx = context();
    ctx->download->total_bytes = bytes.size();
    report_every_piece(*ctx);
    auto done = run_one(ctx, file_item(hash, bytes.size()));
    ASSERT_TRUE(done.has_value()) << done.error().display();
    EXPECT_EQ(content.object_fetches("vizoz", hash), c.requests);
    const auto texts = last_errors();
    ASSERT_EQ(texts.size(), c.error_prefixes.size());
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_TRUE(texts[i].starts_with(c.error_prefixes[i])) << texts[i];
    // The bytes fetched again count once: the figures end at the size, not past it, and never go
    // back on the way.
    EXPECT_EQ(ctx->download->downloaded_bytes.load(), bytes.size());
    for (std::size_t i = 0; i < progress.size(); ++i) {
      EXPECT_LE(progress[i].progress, 100.0);
      if (i > 0) {
        EXPECT_GE(progress[i].downloaded, progress[i - 1].downloaded) << "event " << i;
      }
    }
    EXPECT_EQ(ctx->download->retry_count.load(), 0u);
    EXPECT_FALSE(ctx->download->try_last_error().has_value());
    EXPECT_EQ(test::read_file(install_dir / "f.bin"), bytes);
  }
}

TEST_F(FragmentDownload, AServerThatAlwaysFailsIsAskedOnceAnAttempt) {
  const std::string bytes = "never served";
  const std::string hash =
      content.add_object("vizoz", bytes, ObjectFaults{.statuses = std::vector<int>(3 * kFragmentMaxAttempts, 500)});
  auto ctx = context();
  auto done = run_one(ctx, file_item(hash, bytes.size()));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(content.object_fetches("vizoz", hash), kFragmentMaxAttempts);
  EXPECT_EQ(content.server().request_count(), kFragmentMaxAttempts);
  EXPECT_EQ(ctx->download->retry_count.load(), kFragmentMaxAttempts);
  EXPECT_EQ(ctx->download->try_last_error(),
            "Max retries (5) exceeded: HTTP error: Invalid response: Status: 500 Internal Server Error");
  EXPECT_TRUE(files_under(install_dir).empty());
}

TEST_F(FragmentDownload, TheTimeLimitEndsAStalledTransferButNotALongOne) {
  sandbox.env().set("KESTRO_LAUNCHER_HTTP_TIMEOUT_SECS", "1");
  updater = std::make_shared<GameUpdater>(GameUpdater{net::build_transfer_http_client(), content.root()});

  // One and a half seconds at the line's pace: longer than the limit, but never idle for it.
  const std::string slow(96 << 10, 's');
  const std::string slow_hash = content.add_object("vizoz", slow, ObjectFaults{.bytes_per_second = 64 << 10});
  auto ctx = context();
  auto done = run_one(ctx, file_item(slow_hash, slow.size()));
  ASSERT_TRUE(done.has_value()) << done.error().display();
  EXPECT_EQ(content.object_fetches("vizoz", slow_hash), 1u);
  EXPECT_EQ(test::read_file(install_dir / "f.bin"), slow);

  // A server that stops sending half-way is given up on (the speed is averaged over a few
  // seconds, so some seconds after the limit, but long before the server would close the
  // connection), and the next attempt fetches the object.
  progress.clear();
  const std::string stalled(100000, 't');
  const std::string stalled_hash =
      content.add_object("vizoz", stalled, ObjectFaults{.cut_first_after = 50000, .stall_before_cut = 20s});
  done = run_one(context(), file_item(stalled_hash, stalled.size(), {"g.bin"}));
  ASSERT_TRUE(done.has_value()) << done.error().display();
  EXPECT_EQ(content.object_fetches("vizoz", stalled_hash), 2u);
  const auto texts = last_errors();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("Operation too slow"), std::string::npos) << texts[0];
  EXPECT_EQ(test::read_file(install_dir / "g.bin"), stalled);
}

TEST_F(FragmentDownload, WrongBytesFailAfterFiveAttempts) {
  const std::string wrong = "not object";  // as long as the object
  const std::string hash = content.add_object("vizoz", "the object", ObjectFaults{.wrong_bytes = wrong});
  auto ctx = context();
  auto done = run_one(ctx, file_item(hash, 10));
  ASSERT_FALSE(done.has_value());
  const std::string mismatch = "Hash mismatch: expected " + hash + ", got " + test::sha1_hex(wrong);
  EXPECT_EQ(done.error().display(), mismatch);
  EXPECT_EQ(content.object_fetches("vizoz", hash), 5u);
  EXPECT_EQ(ctx->download->retry_count.load(), 5u);
  EXPECT_EQ(ctx->download->try_last_error(), "Max retries (5) exceeded: " + mismatch);
  EXPECT_EQ(last_errors(),
            (std::vector<std::string>{"Retry 1/5: " + mismatch, "Retry 2/5: " + mismatch, "Retry 3/5: " + mismatch,
                                      "Retry 4/5: " + mismatch, "Max retries (5) exceeded: " + mismatch}));
  EXPECT_TRUE(files_under(install_dir).empty());
  EXPECT_EQ(fragment_retry_wait(1), 1s);
  EXPECT_EQ(fragment_retry_wait(4), 8s);
  EXPECT_EQ(fragment_retry_wait(9), 30s);
}

// Only the cancel can end the run in time: its first wait is the longest, past the wait's limit.
TEST_F(FragmentDownload, CancelDuringTheBackOffEndsAtOnce) {
  const std::string hash = test::sha1_hex("missing");  // answers 404
  auto ctx = context();
  ctx->retry_base = 1h;
  ASSERT_GT(fragment_retry_wait(1, ctx->retry_base), test::kInProcessWait.limit);
  auto task = std::async(std::launch::async, [&] { return run_one(ctx, file_item(hash, 7)); });
  ASSERT_TRUE(content.server().wait_for_requests(1));
  std::this_thread::sleep_for(300ms);  // paces the cancel into the wait; either way it must end
  ctx->download->cancelled = true;
  ASSERT_EQ(task.wait_for(test::kInProcessWait.limit), std::future_status::ready);
  const auto done = task.get();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().display(), "Download cancelled");
  EXPECT_EQ(content.server().request_count(), 1u);
}

// A pause ends the request under way and keeps its place: the bytes taken stay, nothing more is
// counted, and no request goes out while paused. The resume asks for the rest (a Range from the
// place); a server that answers with the whole object instead has what was taken skipped.
TEST_F(FragmentDownload, APauseKeepsItsPlaceAndTheResumeAsksForTheRest) {
  for (const bool ignores_ranges : {false, true}) {
    SCOPED_TRACE(ignores_ranges ? "a server that ignores ranges" : "a server that serves ranges");
    content.server().clear_requests();
    const std::string bytes = test::pattern_bytes(ignores_ranges ? 1 : 0, 3 << 20);
    // Held a third of the way in until the pause has ended the request, so that it is paused
    // under way, then let go on: nothing but the pause keeps the bytes from coming.
    const auto hold = std::make_shared<test::Hold>();
    const std::string hash = content.add_object(
        "vizoz", bytes,
        ObjectFaults{.held = hold, .held_at = 1 << 20, .bytes_per_second = 1 << 20, .ignores_ranges = ignores_ranges});
    auto ctx = context();
    ctx->download->total_bytes = bytes.size();
    auto& d = *ctx->download;
    auto task = std::async(std::launch::async, [&] { return run_one(ctx, file_item(hash, bytes.size())); });
    const EndOnExit end_on_exit{*ctx->download, hold};
    ASSERT_TRUE(test::eventually([&] { return d.downloaded_bytes.load() >= (256u << 10); }));
    d.set_paused(true);
    ASSERT_TRUE(test::eventually([&] { return d.transfers_under_way() == 0; }));
    hold->open();
    const std::uint64_t held = d.downloaded_bytes.load();
    // Nothing more is counted and nothing is asked while paused: a look for what must not come, so
    // a short one cannot fail on a slow machine.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(d.downloaded_bytes.load(), held);
    EXPECT_EQ(content.object_fetches("vizoz", hash), 1u);
    EXPECT_LT(held, bytes.size());
    d.set_paused(false);
    ASSERT_EQ(task.wait_for(test::kInProcessWait.limit), std::future_status::ready);
    const auto done = task.get();
    ASSERT_TRUE(done.has_value()) << done.error().display();
    EXPECT_EQ(test::read_file(install_dir / "f.bin"), bytes);
    EXPECT_EQ(d.downloaded_bytes.load(), bytes.size());
    EXPECT_EQ(d.retry_count.load(), 0u);

    const auto asked = content.server().requests();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_FALSE(asked[0].header("range").has_value());
    // From where the first request stopped: at least what was counted when paused (a piece in
    // hand then is counted after the resume), short of the end.
    const std::string range = asked[1].header("range").value_or("");
    ASSERT_TRUE(range.starts_with("bytes=") && range.ends_with("-")) << range;
    const std::uint64_t from = std::stoull(range.substr(6));
    EXPECT_GE(from, held);
    EXPECT_LT(from, bytes.size());
  }
}

// What a resume is answered is held to the place it asked from and to the item's size. A partial
// answer that begins elsewhere, names no range or another whole fails the attempt with its named
// error (the next attempt fetches the object whole); one that ends before the end (a server that
// caps its ranges) is followed by a request for the rest; a 416 that names what was taken as the
// whole finishes the item (a pause after the last byte of a body whose end had not come).
TEST_F(FragmentDownload, TheAnswerToAResumeIsHeldToItsPlaceAndTheItemsSize) {
  sandbox.env().set("KESTRO_LAUNCHER_HTTP_TIMEOUT_SECS", "600");
  updater = std::make_shared<GameUpdater>(GameUpdater{net::build_transfer_http_client(), content.root()});
  constexpr std::uint64_t kSize = 200000;
  constexpr std::uint64_t kHalf = kSize / 2;
  const auto partial = [](const std::string& bytes, std::uint64_t first, std::uint64_t end, std::string range) {
    Reply r = Reply::text(206, bytes.substr(first, end - first), "application/octet-stream");
    if (!range.empty()) r.with_header("Content-Range", std::move(range));
    return r;
  };
  struct Case {
    const char* name;
    // The first answer sends the whole body unannounced (and then stalls before its end), instead
    // of half an announced one: the pause comes after the last byte.
    bool after_the_last_byte;
    std::function<Reply(const std::string& bytes, std::uint64_t from)> resumed;
    std::string error;                  // the failed attempt's text; empty: finished without a failed attempt
    std::vector<std::uint64_t> ranges;  // where the requests after the first ask from
  };
  const std::vector<Case> cases = {
      {"beginning elsewhere",
       false,
       [&](const std::string& b, std::uint64_t from) {
         return partial(b, from - 1, kSize, fmt::format("bytes {}-{}/{}", from - 1, kSize - 1, kSize));
       },
       "Content-Range bytes 99999-199999/200000 does not begin at byte 100000",
       {kHalf}},
      {"no range named",
       false,
       [&](const std::string& b, std::uint64_t from) { return partial(b, from, kSize, ""); },
       "Partial answer from byte 100000 without a Content-Range",
       {kHalf}},
      {"no span",
       false,
       [&](const std::string& b, std::uint64_t from) { return partial(b, from, kSize, "bytes */200000"); },
       "Content-Range bytes */200000 is malformed",
       {kHalf}},
      {"another whole",
       false,
       [&](const std::string& b, std::uint64_t from) {
         return partial(b, from, kSize, fmt::format("bytes {}-{}/{}", from, kSize - 1, kSize + 1));
       },
       "Content-Range bytes 100000-199999/200001 does not name the object's 200000 bytes",
       {kHalf}},
      {"capped ranges",
       false,
       [&](const std::string& b, std::uint64_t from) {
         const std::uint64_t end = std::min(from + 30000, kSize);
         return partial(b, from, end, fmt::format("bytes {}-{}/{}", from, end - 1, kSize));
       },
       "",
       {kHalf, kHalf + 30000, kHalf + 60000, kHalf + 90000}},
      {"nothing after the last byte",
       true,
       [](const std::string&, std::uint64_t) {
         return Reply::with_status(416).with_header("Content-Range", "bytes */200000");
       },
       "",
       {kSize}},
      {"nothing after the last byte of another whole",
       true,
       [](const std::string&, std::uint64_t) {
         return Reply::with_status(416).with_header("Content-Range", "bytes */200001");
       },
       "Status: 416 Range Not Satisfiable",
       {kSize}},
  };
  int seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    content.server().clear_requests();
    progress.clear();
    const std::string bytes = test::pattern_bytes(++seed, kSize);
    const std::string hash = test::sha1_hex(bytes);
    // The first request's answer stops (half-way, or after the last byte) until the pause ends it;
    // a later one without a range, the next attempt's, is the whole object.
    const auto stall = std::make_shared<test::Hold>();
    content.server().route("GET", test::FakeContentRepository::object_path("vizoz", hash),
                           [&, stall, firsts = std::make_shared<std::atomic<int>>(0)](const test::RecordedRequest& r) {
                             if (const auto range = r.header("range"))
                               return c.resumed(bytes, std::stoull(range->substr(6)));
                             Reply whole = Reply::text(200, bytes, "application/octet-stream");
                             if (++*firsts > 1) return whole;
                             whole.cut_after = c.after_the_last_byte ? kSize : kHalf;
                             whole.unannounced_length = c.after_the_last_byte;
                             whole.hold = stall;
                             whole.hold_at = whole.cut_after;
                             return whole;
                           });
    auto ctx = context();
    report_every_piece(*ctx);
    // As if more were to come: a failed attempt after the last byte is told too (at the total the
    // download's own end tells it).
    ctx->download->total_bytes = kSize + 1;
    auto& d = *ctx->download;
    auto task = std::async(std::launch::async, [&] { return run_one(ctx, file_item(hash, kSize)); });
    const EndOnExit end_on_exit{d, stall};
    ASSERT_TRUE(test::eventually([&] { return d.downloaded_bytes.load() == (c.after_the_last_byte ? kSize : kHalf); }));
    d.set_paused(true);
    ASSERT_TRUE(test::eventually([&] { return d.transfers_under_way() == 0; }));
    d.set_paused(false);
    ASSERT_EQ(task.wait_for(test::kInProcessWait.limit), std::future_status::ready);
    const auto done = task.get();
    ASSERT_TRUE(done.has_value()) << done.error().display();
    EXPECT_EQ(test::read_file(install_dir / "f.bin"), bytes);
    EXPECT_EQ(d.downloaded_bytes.load(), kSize);
    const auto texts = last_errors();
    if (c.error.empty()) {
      EXPECT_TRUE(texts.empty()) << texts.front();
    } else {
      EXPECT_EQ(texts, std::vector<std::string>{"Retry 1/5: HTTP error: Invalid response: " + c.error});
    }
    std::vector<std::uint64_t> ranges;
    for (const auto& r : content.server().requests()) {
      if (const auto range = r.header("range")) ranges.push_back(std::stoull(range->substr(6)));
    }
    EXPECT_EQ(ranges, c.ranges);
  }
}

// The fault players met: a transfer stalled by its server, paused and resumed, waited for its stall
// limit (here ten minutes, far past this test's own wait) before going on. The resume asks again
// at once from where the stalled request stopped. (The server holds the stalled answer until the
// test ends.)
TEST_F(FragmentDownload, AResumeAfterAStalledTransferAsksAgainAtOnce) {
  sandbox.env().set("KESTRO_LAUNCHER_HTTP_TIMEOUT_SECS", "600");
  updater = std::make_shared<GameUpdater>(GameUpdater{net::build_transfer_http_client(), content.root()});
  const std::uint64_t size = 3u << 20;
  const std::uint64_t stall_at = size / 3;
  const auto stall = std::make_shared<test::Hold>();
  const std::string hash =
      content.add_generated_object("vizoz", size, ObjectFaults{.cut_first_after = stall_at, .first_held = stall});
  auto ctx = context();
  ctx->download->total_bytes = size;
  auto& d = *ctx->download;
  auto task = std::async(std::launch::async, [&] { return run_one(ctx, file_item(hash, size)); });
  const EndOnExit end_on_exit{*ctx->download, stall};
  // Everything before the stall is in: the request now waits for bytes that do not come.
  ASSERT_TRUE(test::eventually([&] { return d.downloaded_bytes.load() == stall_at; }));
  d.set_paused(true);
  // No request while paused: a look for what must not come, so a short one cannot fail on a slow
  // machine.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(content.object_fetches("vizoz", hash), 1u);
  d.set_paused(false);
  ASSERT_EQ(task.wait_for(test::kInProcessWait.limit), std::future_status::ready)
      << "the resumed download still waits for its stalled request";
  const auto done = task.get();
  ASSERT_TRUE(done.has_value()) << done.error().display();
  const auto asked = content.server().requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].header("range"), fmt::format("bytes={}-", stall_at));
  EXPECT_EQ(d.downloaded_bytes.load(), size);
  EXPECT_EQ(d.retry_count.load(), 0u);
  EXPECT_EQ(test::read_file(install_dir / "f.bin"), test::pattern_bytes(0, size));
}

// A server that stalls before its answer's headers (here until the test ends, with a stall limit of
// ten minutes) is reached by a pause and a cancel as well: the resume asks again at once, and
// neither the pause nor the cancel counts as a failed attempt.
TEST_F(FragmentDownload, APauseOrACancelReachesARequestWaitingForItsHeaders) {
  sandbox.env().set("KESTRO_LAUNCHER_HTTP_TIMEOUT_SECS", "600");
  updater = std::make_shared<GameUpdater>(GameUpdater{net::build_transfer_http_client(), content.root()});
  const std::uint64_t size = 1u << 20;
  for (const bool resumed : {true, false}) {
    SCOPED_TRACE(resumed ? "paused and resumed" : "cancelled");
    content.server().clear_requests();
    progress.clear();
    const auto stall = std::make_shared<test::Hold>();
    const std::string hash =
        content.add_generated_object("vizoz", size + (resumed ? 0 : 1), ObjectFaults{.first_held = stall});
    auto ctx = context();
    report_every_piece(*ctx);
    auto& d = *ctx->download;
    auto task = std::async(std::launch::async, [&] { return run_one(ctx, file_item(hash, size + (resumed ? 0 : 1))); });
    const EndOnExit end_on_exit{d, stall};
    ASSERT_TRUE(content.server().wait_for_requests(1));
    if (resumed) {
      d.set_paused(true);
      ASSERT_TRUE(test::eventually([&] { return d.transfers_under_way() == 0; }))
          << "the pause did not end the request waiting for its headers";
      d.set_paused(false);
    } else {
      d.cancel();
    }
    ASSERT_EQ(task.wait_for(test::kInProcessWait.limit), std::future_status::ready)
        << "the download still waits for the request whose headers never came";
    const auto done = task.get();
    if (resumed) {
      ASSERT_TRUE(done.has_value()) << done.error().display();
      EXPECT_EQ(content.object_fetches("vizoz", hash), 2u);
      EXPECT_EQ(test::read_file(install_dir / "f.bin"), test::pattern_bytes(0, size));
    } else {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().display(), "Download cancelled");
      EXPECT_EQ(content.object_fetches("vizoz", hash), 1u);
    }
    EXPECT_EQ(d.retry_count.load(), 0u);
    EXPECT_TRUE(last_errors().empty()) << last_errors().front();
  }
}

// A pause stops the transfers under way where they are, without waiting for their next piece:
// their requests end and nothing more is taken while paused. A resume goes on with a new request
// from there; a cancel while paused ends at once.
TEST_F(FragmentDownload, APauseStopsTheTransfersUnderWayAtOnce) {
  const std::uint64_t size = 32u << 20;
  // Each object is held half-way, so that it is paused under way; the first is let go on once its
  // request has ended, so that nothing but the pause keeps its bytes from coming.
  const auto hold = std::make_shared<test::Hold>();
  const std::string hash = content.add_generated_object("vizoz", size, ObjectFaults{.held = hold, .held_at = size / 2});
  auto ctx = context();
  ctx->download->total_bytes = size;
  auto& d = *ctx->download;
  auto task = std::async(std::launch::async, [&] { return run_one(ctx, file_item(hash, size)); });
  const EndOnExit end_on_exit{*ctx->download, hold};
  ASSERT_TRUE(test::eventually([&] { return d.downloaded_bytes.load() >= (1u << 20); }));
  d.set_paused(true);
  ASSERT_TRUE(test::eventually([&] { return d.transfers_under_way() == 0; }));
  hold->open();
  const std::uint64_t held = d.downloaded_bytes.load();
  EXPECT_LT(held, size);
  std::size_t events = 0;
  {
    std::lock_guard lock(mu);
    events = progress.size();
  }
  // Stopped, it takes nothing more: the reader has had all it got and the progress stays.
  ASSERT_TRUE(test::eventually([&] { return d.downloaded_bytes.load() == held; }));
  d.set_paused(false);
  ASSERT_EQ(task.wait_for(test::kInProcessWait.limit), std::future_status::ready);
  auto done = task.get();
  ASSERT_TRUE(done.has_value()) << done.error().display();
  EXPECT_EQ(content.object_fetches("vizoz", hash), 2u);
  EXPECT_EQ(d.downloaded_bytes.load(), size);
  EXPECT_GE(progress.size(), events);

  const auto second_hold = std::make_shared<test::Hold>();
  const std::string second =
      content.add_generated_object("vizoz", size + 1, ObjectFaults{.held = second_hold, .held_at = size / 2});
  auto cancelled = context();
  cancelled->download->total_bytes = size + 1;
  auto& c = *cancelled->download;
  auto run = std::async(std::launch::async, [&] { return run_one(cancelled, file_item(second, size + 1, {"g.bin"})); });
  const EndOnExit end_second_on_exit{*cancelled->download, second_hold};
  ASSERT_TRUE(test::eventually([&] { return c.downloaded_bytes.load() > 0; }));
  c.set_paused(true);
  ASSERT_TRUE(test::eventually([&] { return c.transfers_under_way() == 0; }));
  c.cancel();
  ASSERT_TRUE(test::eventually([&] { return run.wait_for(0s) == std::future_status::ready; }));
  const auto ended = run.get();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().display(), "Download cancelled");
  EXPECT_FALSE(fs::exists(install_dir / "g.bin"));
}

// A download paused between two items sends no request for the next one until it is resumed.
TEST_F(FragmentDownload, APauseBetweenItemsHoldsTheNextRequest) {
  test::ReleaseBuilder release(content, "vizoz");
  for (int i = 0; i < 4; ++i) release.file("base", fmt::format("f{}.dat", i), std::string(1000 + i, 'a'));
  DownloadPlan plan = plan_of(release);
  ASSERT_EQ(plan.items.size(), 4u);
  auto ctx = context(1, std::nullopt, plan.file_index);
  ctx->download->total_bytes = plan.total_bytes;
  auto& d = *ctx->download;
  // Paused as the first item is placed, before the lane takes the next one.
  ctx->on_placed = [note = ctx->on_placed, &d,
                    count = std::make_shared<std::atomic<int>>(0)](const DownloadItem& item) {
    note(item);
    if (++*count == 1) d.set_paused(true);
  };
  auto task =
      std::async(std::launch::async, [&] { return test::block_on(rt, poll_fragment_downloads(rt, ctx, plan.items)); });
  const auto placed_now = [&] {
    std::lock_guard lock(mu);
    return placed.size();
  };
  ASSERT_TRUE(test::eventually([&] { return placed_now() == 1; }));
  const std::size_t asked = content.server().request_count();
  EXPECT_EQ(asked, 1u);
  // No request while paused: a look for what must not come, so a short one cannot fail on a slow
  // machine.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(content.server().request_count(), asked);
  EXPECT_EQ(placed_now(), 1u);
  d.set_paused(false);
  ASSERT_EQ(task.wait_for(test::kInProcessWait.limit), std::future_status::ready);
  const auto done = task.get();
  ASSERT_TRUE(done.has_value()) << done.error().display();
  EXPECT_EQ(placed_now(), 4u);
  EXPECT_EQ(content.server().request_count(), 4u);
  for (const auto& [path, bytes] : release.files()) EXPECT_EQ(test::read_file(install_dir / path), bytes) << path;
}

// The launcher closing while a download is paused stops its runtime with the download's tasks
// still waiting: they are dropped unfinished, and nothing of theirs may outlive the run they share
// (the sanitizer build sees a use after free).
TEST_F(FragmentDownload, ARuntimeStoppedUnderAPausedDownloadDropsItsTasksCleanly) {
  const std::string bytes = test::pattern_bytes(0, 3 << 20);
  // Held a third of the way in, so that it is paused under way.
  const auto hold = std::make_shared<test::Hold>();
  const std::string hash =
      content.add_object("vizoz", bytes, ObjectFaults{.held = hold, .held_at = 1 << 20, .bytes_per_second = 1 << 20});
  auto ctx = context();
  ctx->download->total_bytes = bytes.size();
  auto& d = *ctx->download;
  auto stopped = std::make_unique<runtime::Runtime>(runtime::Runtime::Options{.workers = 2, .blocking_threads = 4});
  std::vector<DownloadItem> items{file_item(hash, bytes.size())};
  stopped->spawn("paused download",
                 [](Runtime& rt, std::shared_ptr<FragmentContext> c, std::vector<DownloadItem> all) -> Task<void> {
                   co_await poll_fragment_downloads(rt, std::move(c), std::move(all));
                 }(*stopped, ctx, std::move(items)));
  ASSERT_TRUE(test::eventually([&] { return d.downloaded_bytes.load() > 0; }));
  d.set_paused(true);
  stopped.reset();
  EXPECT_LT(d.downloaded_bytes.load(), bytes.size());
}

// A paused download's last figures are where its transfers stopped, even when the bytes before the
// pause came too soon after the last event to be told (here all of them: the throttle's clock
// stands still). Without it the page would show an older figure for as long as the pause lasts,
// and another after a restart, from the queue entry.
TEST_F(FragmentDownload, APausedDownloadToldWhereItStopped) {
  const std::string bytes = test::pattern_bytes(0, 3 << 20);
  // Held a third of the way in until the pause has ended the request, so that it is paused under
  // way.
  const auto hold = std::make_shared<test::Hold>();
  const std::string hash =
      content.add_object("vizoz", bytes, ObjectFaults{.held = hold, .held_at = 1 << 20, .bytes_per_second = 1 << 20});
  auto ctx = context();
  ctx->download->total_bytes = bytes.size();
  ctx->pacer = std::make_shared<DownloadProgressPacer>(ctx->download, ctx->on_progress,
                                                       [at = std::chrono::steady_clock::now()] { return at; });
  auto& d = *ctx->download;
  auto task = std::async(std::launch::async, [&] {
    return test::block_on(rt, poll_fragment_downloads(rt, ctx, {file_item(hash, bytes.size())}));
  });
  const EndOnExit end_on_exit{d, hold};
  ASSERT_TRUE(test::eventually([&] { return d.downloaded_bytes.load() >= (256u << 10); }));
  d.set_paused(true);
  ASSERT_TRUE(test::eventually([&] { return d.transfers_under_way() == 0; }));
  hold->open();
  const auto last_told = [&]() -> std::uint64_t {
    std::lock_guard lock(mu);
    return progress.empty() ? 0 : progress.back().downloaded;
  };
  ASSERT_TRUE(test::eventually([&] { return last_told() == d.downloaded_bytes.load(); }))
      << last_told() << " told of " << d.downloaded_bytes.load();
  d.set_paused(false);
  ASSERT_EQ(task.wait_for(test::kInProcessWait.limit), std::future_status::ready);
  const auto done = task.get();
  ASSERT_TRUE(done.has_value()) << done.error().display();
  EXPECT_EQ(test::read_file(install_dir / "f.bin"), bytes);
}

// Items too small to take 100 ms each still report: one throttle paces the whole download, so an
// event goes out every 100 ms of transfer (here of a clock that moves 5 ms a piece), each with
// every byte so far, never going back.
TEST_F(FragmentDownload, ManySmallItemsReportThroughOneThrottle) {
  test::ReleaseBuilder release(content, "vizoz");
  for (int i = 0; i < 400; ++i) release.file("base", fmt::format("f/{}.txt", i), fmt::format("{:0>500}", i));
  DownloadPlan plan = plan_of(release);
  auto ctx = context(4, std::nullopt, plan.file_index);
  ctx->download->total_bytes = plan.total_bytes;
  auto ticks = std::make_shared<std::atomic<std::int64_t>>(0);
  std::atomic<std::size_t> clock_reads{0};
  ctx->pacer = std::make_shared<DownloadProgressPacer>(ctx->download, ctx->on_progress, [ticks, &clock_reads] {
    ++clock_reads;
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ticks->fetch_add(5)));
  });
  auto done = test::block_on(rt, poll_fragment_downloads(rt, ctx, plan.items));
  ASSERT_TRUE(done.has_value()) << done.error().display();

  std::lock_guard lock(mu);
  // One event every twenty reads of the clock (the first read is the pacer's start).
  const double expected = static_cast<double>(clock_reads.load() - 1) / 20.0;
  EXPECT_GE(static_cast<double>(progress.size()), expected - 2) << clock_reads.load() << " clock reads";
  EXPECT_LE(static_cast<double>(progress.size()), expected + 1) << clock_reads.load() << " clock reads";
  ASSERT_GE(progress.size(), 10u);
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_GE(progress[i].downloaded, progress[i - 1].downloaded) << "event " << i;
    EXPECT_LE(progress[i].downloaded, plan.total_bytes);
  }
  EXPECT_EQ(ctx->download->downloaded_bytes.load(), plan.total_bytes);
}

TEST_F(FragmentDownload, TheSpeedLimitHoldsTheRateWithoutBursts) {
  constexpr std::uint64_t kRate = 1 << 20;
  const std::uint64_t size = 5 << 20;
  const std::string hash = content.add_generated_object("vizoz", size);
  auto ctx = context(1, kRate);
  ctx->download->total_bytes = size;
  const auto start = std::chrono::steady_clock::now();
  auto task = std::async(std::launch::async, [&] { return run_one(ctx, file_item(hash, size)); });
  std::vector<std::pair<double, std::uint64_t>> samples;
  while (task.wait_for(20ms) != std::future_status::ready) {
    samples.emplace_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                         ctx->download->downloaded_bytes.load());
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(task.get().has_value());
  EXPECT_GE(secs, 3.9);
  EXPECT_LE(secs, 9.0);  // generous: the goal is 4 to 6 s
  // No stretch of time carries more than its share plus the one second the bucket holds (and one
  // piece of an eighth of a second being written).
  for (std::size_t i = 0; i < samples.size(); ++i) {
    for (std::size_t j = i + 1; j < samples.size(); ++j) {
      const double allowed = kRate * (samples[j].first - samples[i].first) + kRate + kRate / 8.0;
      ASSERT_LE(static_cast<double>(samples[j].second - samples[i].second), allowed)
          << "between " << samples[i].first << " s and " << samples[j].first << " s";
    }
  }
}

TEST_F(FragmentDownload, TheFreeSpaceIsLookedAtAgainEvery50MiB) {
  const std::uint64_t size = 60ull << 20;
  const std::string hash = content.add_generated_object("vizoz", size);
  auto ctx = context();
  ctx->download->total_bytes = size;
  std::atomic<int> asked{0};
  ctx->free_space = [&](const fs::path&) -> std::optional<std::uint64_t> {
    ++asked;
    return 1000;
  };
  auto done = run_one(ctx, file_item(hash, size));
  ASSERT_FALSE(done.has_value());
  // Asked at the first piece that reaches 50 MiB: what is left then, with the margin.
  const std::string text = done.error().display();
  EXPECT_TRUE(text.starts_with("Insufficient disk space: need ") && text.ends_with(" bytes, only 1000 available"))
      << text;
  const std::uint64_t need = std::stoull(text.substr(30));
  EXPECT_LE(need, required_free_space(10ull << 20));
  EXPECT_GT(need, required_free_space(0));
  EXPECT_EQ(asked.load(), 5);  // once in each attempt, at 50 MiB
  EXPECT_TRUE(files_under(install_dir).empty());
}

// A download reaches its folders through their open descriptors, as the download worker does: a
// free-space failure found mid-download names the install folder as the player chose it, not the
// path of a descriptor.
TEST_F(FragmentDownload, AFreeSpaceFailureMidDownloadNamesTheInstallFolder) {
  const std::uint64_t size = 50ull << 20;  // the first check, at 50 MiB
  const std::string hash = content.add_generated_object("vizoz", size);
  auto ctx = context();
  ASSERT_TRUE(ctx->temp_dir.native().starts_with("/proc/self/fd/")) << ctx->temp_dir;
  ctx->download->total_bytes = 2 * size;  // more to come after this item
  auto& d = *ctx->download;
  // The volume cannot be asked; the first failure is enough, so the download is cancelled there.
  ctx->free_space = [&d](const fs::path&) -> std::optional<std::uint64_t> {
    d.cancelled = true;
    return std::nullopt;
  };
  const auto done = run_one(ctx, file_item(hash, size));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(d.try_last_error(),
            "Retry 1/5: Disk space check failed: Failed to get disk space for " + install_dir.native());
}

TEST_F(FragmentDownload, UnsafePacksAndPlacesAreRefused) {
  const fs::path archive = sandbox.root() / "pack.tar";
  const std::string member = "member bytes";
  const std::string member_hash = test::sha1_hex(member);
  struct Case {
    const char* name;
    std::vector<test::TarEntry> entries;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a link member",
       {{member_hash, "/etc/passwd", test::TarEntry::Kind::Symlink}},
       "IO error: Pack member " + member_hash + " is a link or special file"},
      {"a member that is not what its name says",
       {{member_hash, "other bytes"}},
       "Hash mismatch: expected " + member_hash + ", got " + test::sha1_hex("other bytes")},
      {"a good member beside a name that is no hash", {{"../outside", "x"}, {"./" + member_hash, member}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(temp_dir);
    fs::create_directories(temp_dir);
    test::write_file(archive, test::make_tar(c.entries));
    const util::UniqueFd destination(::open(temp_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto unpacked = unpack_pack_archive(archive, destination.get());
    if (c.error.empty()) {
      ASSERT_TRUE(unpacked.has_value()) << unpacked.error().display();
      EXPECT_EQ(files_under(temp_dir), std::vector<std::string>{member_hash});
    } else {
      ASSERT_FALSE(unpacked.has_value());
      EXPECT_EQ(unpacked.error().display(), c.error);
      EXPECT_TRUE(files_under(temp_dir).empty());
    }
  }
  EXPECT_FALSE(fs::exists(sandbox.root() / "outside"));

  // A destination that would leave the install folder, and a first destination that can be
  // neither renamed nor copied over: both fail, neither is a success.
  const fs::path source = temp_dir / member_hash;
  auto escaping = place_downloaded_file(source, {"../escape.txt"}, install_folder());
  ASSERT_FALSE(escaping.has_value());
  EXPECT_EQ(escaping.error().display(), "IO error: Refused to place a file at ../escape.txt");
  // A folder where the file goes is named as such, first destination or a later one.
  fs::create_directories(install_dir / "taken" / "inside");
  for (const std::vector<std::string>& destinations :
       {std::vector<std::string>{"taken"}, std::vector<std::string>{"free", "taken"}}) {
    auto blocked = place_downloaded_file(source, destinations, install_folder());
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().display(),
              "IO error: A folder is in the way of the game's file " + (install_dir / "taken").string());
    EXPECT_TRUE(fs::is_directory(install_dir / "taken" / "inside"));
  }
  // A second name for the content is a copy; the first gets the file itself.
  ASSERT_TRUE(place_downloaded_file(source, {"x/first", "y/second"}, install_folder()).has_value());
  EXPECT_EQ(test::read_file(install_dir / "x/first"), member);
  EXPECT_EQ(test::read_file(install_dir / "y/second"), member);
  EXPECT_FALSE(fs::exists(source));
}

// One content may stand at more names than the launcher may hold files open (every empty file of
// a game is one content): it is placed at each of them, in one folder or in many.
TEST_F(FragmentDownload, AContentAtMoreNamesThanOpenFilesAllowedIsPlacedAtEach) {
  const auto open_now = static_cast<rlim_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  struct rlimit low = was;
  low.rlim_cur = std::min(was.rlim_cur, open_now + 64);
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i)
    names.push_back(fmt::format("{}/empty{}", i % 2 ? "one" : fmt::format("many/{}", i), i));
  const fs::path source = temp_dir / "empty";
  fs::create_directories(temp_dir);
  test::write_file(source, "");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto placed = place_downloaded_file(source, names, install_folder(), true);
  ::setrlimit(RLIMIT_NOFILE, &was);
  ASSERT_TRUE(placed.has_value()) << placed.error().display();
  for (const std::string& name : names) {
    struct stat st {};
    ASSERT_EQ(::lstat((install_dir / name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0111) << name;
  }
}

TEST_F(FragmentDownload, ObjectAddresses) {
  EXPECT_EQ(object_url("https://c.example", "vizoz", "abcdef"), "https://c.example/vizoz/hashes/ab/abcdef");
  EXPECT_EQ(object_url("https://c.example", "vizoz", "a"), "https://c.example/vizoz/hashes/a/a");
  EXPECT_EQ(object_url("https://c.example", "a b/c", "abcd"), "https://c.example/a%20b%2Fc/hashes/ab/abcd");
}

// A file the manifest marks executable can be started once placed, at every path and inside a
// pack too; the others stay plain files.
TEST_F(FragmentDownload, ExecutableFilesAreRunnableWhereverTheyArePlaced) {
  test::ReleaseBuilder release(content, "vizoz");
  release.file("base", "Vizoz.exe", "program", true)
      .file("base", "tools/Vizoz.exe", "program", true)
      .file("base", "data.txt", "data");
  release.pack("base", {{"bin/packed", "packed program", true}, {"bin/other", "other"}});
  DownloadPlan plan = plan_of(release);
  auto done = test::block_on(rt, poll_fragment_downloads(rt, context(2, std::nullopt, plan.file_index), plan.items));
  ASSERT_TRUE(done.has_value()) << done.error().display();

  const auto mode_of = [this](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat((install_dir / path).c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  for (const std::string path : {"Vizoz.exe", "tools/Vizoz.exe", "bin/packed"}) EXPECT_EQ(mode_of(path), 0755u) << path;
  for (const std::string path : {"data.txt", "bin/other"}) EXPECT_EQ(mode_of(path) & 0111, 0u) << path;
}

// Two packs sharing a member, fetched side by side: each is unpacked apart from the other, so
// neither writes over the member the other is still writing or placing.
TEST_F(FragmentDownload, PacksSharingAMemberArePlacedSideBySide) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    test::ReleaseBuilder release(content, "vizoz");
    const std::string shared(8 << 20, static_cast<char>('a' + round));
    release.pack("base", {{"one/shared.bin", shared}, {"one/x.bin", "x" + std::to_string(round)}});
    release.pack("extra", {{"two/shared.bin", shared}, {"two/y.bin", "y" + std::to_string(round)}});
    DownloadPlan plan = plan_of(release);
    ASSERT_EQ(std::count_if(plan.items.begin(), plan.items.end(), [](const auto& item) { return item.is_pack; }), 2);
    fs::remove_all(install_dir);

    auto done = test::block_on(rt, poll_fragment_downloads(rt, context(2, std::nullopt, plan.file_index), plan.items));
    ASSERT_TRUE(done.has_value()) << done.error().display();
    for (const auto& [path, bytes] : release.files()) ASSERT_TRUE(test::read_file(install_dir / path) == bytes) << path;
    EXPECT_TRUE(files_under(temp_dir).empty());
  }
}

// A link standing at a pack's own folder in the temporary folder (planted, or left there) leads its
// unpacking nowhere: it is removed as the temporary folder's entry, the members are written, placed
// and removed in a folder made in its place, and the player's files where it led stay as they
// were, a file named as a member included.
TEST_F(FragmentDownload, ALinkAtAPacksFolderInTheTemporaryFolderIsNeverFollowed) {
  test::ReleaseBuilder release(content, "vizoz");
  release.pack("base", {{"data/one", "first member"}, {"data/two", "second member"}});
  DownloadPlan plan = plan_of(release);
  ASSERT_EQ(plan.items.size(), 1u);
  const fs::path documents = sandbox.root() / "Documents";
  const std::string named_as_member = test::sha1_hex("first member");
  fs::create_directories(documents);
  test::write_file(documents / named_as_member, "the player's notes");
  test::write_file(documents / "letter.txt", "the player's letter");
  fs::create_directories(temp_dir);
  const fs::path planted = temp_dir / (plan.items[0].hash + ".d");
  fs::create_directory_symlink(documents, planted);

  auto done = test::block_on(rt, poll_fragment_downloads(rt, context(1, std::nullopt, plan.file_index), plan.items));
  ASSERT_TRUE(done.has_value()) << done.error().display();
  for (const auto& [path, bytes] : release.files()) EXPECT_EQ(test::read_file(install_dir / path), bytes) << path;
  EXPECT_EQ(files_under(documents), (std::vector<std::string>{named_as_member, "letter.txt"}));
  EXPECT_EQ(test::read_file(documents / named_as_member), "the player's notes");
  EXPECT_EQ(test::read_file(documents / "letter.txt"), "the player's letter");
  EXPECT_FALSE(fs::exists(fs::symlink_status(planted)));
  EXPECT_TRUE(files_under(temp_dir).empty());
}

// A body longer than the item's listed size is cut off at the first piece past it: nothing beyond
// the size is written or counted, and the attempt fails like any other, even when the longer body
// is one byte longer and is the object its hash names.
TEST_F(FragmentDownload, ABodyLongerThanTheItemFailsBeforeItsExcessIsCounted) {
  for (const std::size_t body : {std::size_t{200000}, std::size_t{101}}) {
    SCOPED_TRACE(body);
    const std::string object(body, static_cast<char>('a' + body % 26));
    const std::string hash = content.add_object("vizoz", object);
    auto ctx = context();
    ctx->download->total_bytes = 100;
    auto done = run_one(ctx, file_item(hash, 100));
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().display(), "HTTP error: Body of " + hash + " is longer than its listed 100 bytes");
    EXPECT_EQ(content.object_fetches("vizoz", hash), 5u);
    std::lock_guard lock(mu);
    for (const auto& p : progress) EXPECT_LE(p.progress, 100.0);
    EXPECT_EQ(ctx->download->downloaded_bytes.load(), 0u);
    EXPECT_TRUE(files_under(install_dir).empty());
  }
}

}  // namespace
}  // namespace kestro::gamefiles
