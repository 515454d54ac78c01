#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/gamefiles/progress.hpp"
#include "core/net/http_client.hpp"
#include "support/sandbox.hpp"

namespace kestro::gamefiles {
namespace {

using std::chrono::milliseconds;

TEST(FreeSpaceGuard, RequiredAndTheBoundary) {
  EXPECT_EQ(required_free_space(0), 104857600u);
  EXPECT_EQ(required_free_space(1000000000), 1000000000u + 100000000u + 104857600u);
  EXPECT_EQ(required_free_space(15), 15u + 1u + 104857600u);  // the margin is truncated
  EXPECT_EQ(required_free_space(UINT64_MAX), UINT64_MAX);

  struct Case {
    std::uint64_t need;
    std::uint64_t available;
    const char* error;  // nullptr: passes
  };
  const Case cases[] = {
      {0, 104857600, nullptr},
      {0, 104857599, "Insufficient disk space: need 104857600 bytes, only 104857599 available"},
      {1000000000, 1204857600, nullptr},
      {1000000000, 1204857599, "Insufficient disk space: need 1204857600 bytes, only 1204857599 available"},
  };
  test::Sandbox sandbox;
  for (const auto& c : cases) {
    const auto r = ensure_free_space(sandbox.root(), c.need, [&](const std::filesystem::path&) { return c.available; });
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.need << " " << c.available << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r) << c.need << " " << c.available;
      EXPECT_EQ(r.error().kind(), DownloadError::Kind::InsufficientDiskSpace);
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

TEST(FreeSpaceGuard, MeasuresTheNearestExistingFolderAndNamesTheTargetOnFailure) {
  test::Sandbox sandbox;
  std::filesystem::create_directories(sandbox.root() / "games");
  test::write_file(sandbox.root() / "games" / "file", "x");
  std::filesystem::path probed;
  const auto record = [&](const std::filesystem::path& p) -> std::optional<std::uint64_t> {
    probed = p;
    return UINT64_MAX;
  };
  struct Case {
    std::filesystem::path target;
    std::filesystem::path probe;
  };
  const Case cases[] = {
      {sandbox.root() / "games", sandbox.root() / "games"},
      {sandbox.root() / "games" / "new" / "deeper", sandbox.root() / "games"},
      {sandbox.root() / "games" / "file" / "below", sandbox.root() / "games" / "file"},
      {"no-such-folder-here/x", std::filesystem::current_path()},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(ensure_free_space(c.target, 1, record)) << c.target;
    EXPECT_EQ(probed, c.probe) << c.target;
  }

  const auto target = sandbox.root() / "games" / "new";
  const auto failed = ensure_free_space(target, 1, [](const std::filesystem::path&) { return std::nullopt; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Disk space check failed: Failed to get disk space for " + target.string());

  // The real volume answers something.
  EXPECT_TRUE(statvfs_free_space(sandbox.root()).has_value());
  EXPECT_FALSE(statvfs_free_space(sandbox.root() / "missing").has_value());
}

TEST(DownloadFigures, ProgressEtaAndRetries) {
  DownloadHandle d("vizoz", 2, std::nullopt);
  EXPECT_EQ(compute_download_progress(d), catalog::DownloadProgress{});  // total 0: nothing to tell

  d.total_bytes = 1000;
  d.downloaded_bytes = 250;
  d.speed = 100;
  auto p = compute_download_progress(d);
  EXPECT_EQ(p.progress, 25.0);
  EXPECT_EQ(p.eta, 7u);  // 750 / 100, whole seconds
  d.speed = 0;
  EXPECT_EQ(compute_download_progress(d).eta, 0u);

  // Retries count every attempt's bytes again, so the figure can pass the total.
  d.speed = 10;
  d.downloaded_bytes = 1500;
  p = compute_download_progress(d);
  EXPECT_EQ(p.progress, 150.0);
  EXPECT_EQ(p.eta, 0u);

  record_retry(d, "Retry 2/5: HTTP error: 503", DownloadError::http(net::HttpClientError::bad_status(503)), 2);
  p = compute_download_progress(d);
  EXPECT_EQ(p.retry_count, 2u);
  EXPECT_EQ(p.last_error, "Retry 2/5: HTTP error: 503");
  EXPECT_EQ(p.last_error_code, "DOWNLOAD_HTTP_STATUS");
  EXPECT_EQ(p.last_error_status, 503);
  reset_retry_state(d);
  p = compute_download_progress(d);
  EXPECT_EQ(p.retry_count, 0u);
  EXPECT_EQ(p.last_error, std::nullopt);
  EXPECT_EQ(p.last_error_code, std::nullopt);
}

TEST(DownloadFigures, SecondsLeftAreZeroOnlyWithoutAnEstimate) {
  struct Case {
    std::uint64_t total;
    std::uint64_t downloaded;
    std::uint64_t speed;
    std::uint64_t eta;
  };
  const Case cases[] = {
      {1000, 250, 100, 7},             // whole seconds, rounded down
      {1000, 700, 100, 3},             // an exact quotient
      {3000000, 800000, 3000000, 1},   // 2.2 MB left at 3 MB/s: under a second is still one
      {1000, 999, UINT64_MAX, 1},      // one byte at any speed
      {1000, 250, 0, 0},               // no speed known yet
      {1000, 1000, 100, 0},            // done
      {1000, 1500, 100, 0},            // retried bytes passed the total
      {0, 0, 100, 0},                  // nothing to download
      {UINT64_MAX, 0, 1, UINT64_MAX},  // no overflow
  };
  for (const auto& c : cases) {
    EXPECT_EQ(download_seconds_left(c.total, c.downloaded, c.speed), c.eta)
        << c.total << " " << c.downloaded << " " << c.speed;
  }
  DownloadHandle d("vizoz", 2, std::nullopt);
  d.total_bytes = 3000000;
  d.downloaded_bytes = 800000;
  d.speed = 3000000;
  EXPECT_EQ(compute_download_progress(d).eta, 1u);
}

TEST(DownloadFigures, ThrottleLetsOneEventThroughEveryHundredMilliseconds) {
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  ProgressThrottle throttle(t0);
  EXPECT_FALSE(throttle.due(t0 + milliseconds(99)));
  EXPECT_TRUE(throttle.due(t0 + milliseconds(100)));
  EXPECT_FALSE(throttle.due(t0 + milliseconds(150)));
  EXPECT_TRUE(throttle.due(t0 + milliseconds(260)));
}

// A download's figures through its pacer, on a clock the test moves.
struct PacedDownload {
  explicit PacedDownload(std::uint64_t total) { d->total_bytes = total; }
  std::shared_ptr<DownloadHandle> d = std::make_shared<DownloadHandle>("vizoz", 4, std::nullopt);
  std::vector<catalog::DownloadProgress> sent;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  DownloadProgressPacer pacer{d, [this](const catalog::DownloadProgress& p) { sent.push_back(p); },
                              [this] { return now; }};
};

// One download's events: at most one per 100 ms, whatever the number of transfers asking; the
// speed is the whole download's over the last two seconds, so that bursts and pauses of single
// transfers do not make it jump.
TEST(DownloadFigures, OneDownloadReportsItsWholeSpeedAtMostEveryHundredMilliseconds) {
  PacedDownload paced(8 << 20);
  auto& [d, sent, now, pacer] = paced;

  now += milliseconds(50);
  d->downloaded_bytes = 1 << 20;
  pacer.counted();
  EXPECT_TRUE(sent.empty());  // within the interval
  now += milliseconds(950);
  pacer.counted();
  pacer.counted();  // another transfer at the same moment
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].speed, 1u << 20);  // 1 MiB in the download's first second
  EXPECT_EQ(sent[0].downloaded, 1u << 20);
  EXPECT_EQ(sent[0].progress, 12.5);
  EXPECT_EQ(sent[0].eta, 7u);

  now += milliseconds(2000);
  d->downloaded_bytes = 2 << 20;
  pacer.counted();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].speed, 512u << 10);  // 1 MiB over the two seconds since the last event

  // A failed attempt is told at once, whatever the time.
  pacer.send();
  EXPECT_EQ(sent.size(), 3u);
}

// Time paused is no transfer time: once the download goes on, its speed is that of its bytes
// since, not of them spread over the pause as well (a crawl and hours left after each resume).
TEST(DownloadFigures, TheSpeedAfterAPauseLeavesTheTimePausedOut) {
  PacedDownload paced(64 << 20);
  auto& [d, sent, now, pacer] = paced;
  constexpr std::uint64_t kEveryTick = 102400;  // 1,024,000 bytes a second
  const auto transfer = [&](int ticks) {
    for (int i = 0; i < ticks; ++i) {
      now += milliseconds(100);
      d->downloaded_bytes += kEveryTick;
      pacer.counted();
    }
  };
  transfer(30);
  EXPECT_EQ(sent.back().speed, 1024000u);
  const std::size_t before = sent.size();
  for (const auto held_for : {milliseconds(0), milliseconds(100), milliseconds(60000)}) {
    now += held_for;
    pacer.held();
  }
  EXPECT_EQ(sent.size(), before);  // nothing new to tell while held
  transfer(25);
  ASSERT_EQ(sent.size(), before + 25);
  for (std::size_t i = before; i < sent.size(); ++i) {
    EXPECT_NEAR(static_cast<double>(sent[i].speed), 1024000.0, 10.0) << "event " << i - before << " after the resume";
    EXPECT_LE(sent[i].eta, 64u);
  }
}

// Every byte in is not the end (the items are still placed, or one fails its check): the page
// takes 100 % for the end, so only the download's end says it.
TEST(DownloadFigures, EveryByteInIsLeftToTheEndToTell) {
  PacedDownload paced(1000);
  auto& [d, sent, now, pacer] = paced;
  now += milliseconds(200);
  d->downloaded_bytes = 999;
  pacer.counted();
  ASSERT_EQ(sent.size(), 1u);
  d->downloaded_bytes = 1000;
  now += milliseconds(200);
  pacer.counted();
  pacer.send();
  now += milliseconds(200);
  pacer.held();
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_LT(sent.back().progress, 100.0);
}

// A cancelled download tells nothing more: the page takes the answer to its cancel for the end,
// while the transfers and the progress ticker may go on for a moment until they notice it.
TEST(DownloadFigures, NothingIsToldOnceTheDownloadIsCancelled) {
  PacedDownload paced(1000);
  auto& [d, sent, now, pacer] = paced;
  now += milliseconds(200);
  d->downloaded_bytes = 330;
  pacer.counted();
  ASSERT_EQ(sent.size(), 1u);
  d->cancel();
  d->downloaded_bytes = 340;
  for (int i = 0; i < 3; ++i) {
    now += milliseconds(200);
    pacer.counted();
    pacer.send();
    pacer.held();
  }
  EXPECT_EQ(sent.size(), 1u);
}

TEST(RepairFigures, ByBytesElseByFilesAndNoEtaEarly) {
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  RepairState s("vizoz", start);
  EXPECT_EQ(repair_progress_snapshot(s, start + milliseconds(10)), RepairProgress{});

  s.total_files = 4;
  s.files_repaired = 1;  // no bytes expected: progress by files
  auto p = repair_progress_snapshot(s, start + milliseconds(400));
  EXPECT_EQ(p.progress, 25.0);
  EXPECT_EQ(p.eta, 0u);  // within the first half second
  p = repair_progress_snapshot(s, start + milliseconds(2000));
  EXPECT_EQ(p.eta, 6u);  // 75 / 25 × 2 s

  s.total_bytes = 1000;
  s.bytes_downloaded = 100;
  s.current_file.try_set("data/a.bin");
  p = repair_progress_snapshot(s, start + milliseconds(1000));
  EXPECT_EQ(p.progress, 10.0);
  EXPECT_EQ(p.eta, 9u);
  EXPECT_EQ(p.current_file, "data/a.bin");
  EXPECT_EQ(remaining_seconds(1e-300, 1e10), UINT64_MAX);
}

TEST(GameEventPayloads, MembersSortedAtEveryLevelAndNonFiniteAsNull) {
  catalog::DownloadProgress d;
  d.progress = std::nan("");
  d.speed = 5;
  d.total = 10;
  d.last_error = "Retry 1/5: x";
  EXPECT_EQ(game_event_payload("vizoz", "progress", d),
            R"({"gameUid":"vizoz","progress":{"downloaded":0,"eta":0,"lastError":"Retry 1/5: x","progress":null,)"
            R"("retryCount":0,"speed":5,"total":10}})");
  d.last_error.reset();
  d.progress = std::numeric_limits<double>::infinity();
  EXPECT_EQ(
      game_event_payload("vizoz", "progress", d),
      R"({"gameUid":"vizoz","progress":{"downloaded":0,"eta":0,"progress":null,"retryCount":0,"speed":5,"total":10}})");

  RepairResult r;
  r.game_uid = "vizoz";
  r.success = true;
  r.results.push_back({"a.bin", std::string(40, 'a'), true, std::nullopt, 0});
  EXPECT_EQ(
      game_event_payload("vizoz", "result", r),
      R"({"gameUid":"vizoz","result":{"bytesDownloaded":0,"durationMs":0,"failed":0,"gameUid":"vizoz","repaired":0,)"
      R"("results":[{"error":null,"expectedHash":")" +
          std::string(40, 'a') + R"(","path":"a.bin","retryCount":0,"success":true}],"success":true,"totalFiles":0}})");

  // Command results keep the declared order.
  VerifyProgress v;
  v.mode = VerifyMode::Deep;
  v.progress = 12.5;
  EXPECT_EQ(
      json::to_compact(v),
      R"({"mode":"deep","progress":12.5,"filesVerified":0,"totalFiles":0,"bytesVerified":0,"totalBytes":0,"eta":0,)"
      R"("currentFile":null,"issuesFound":0})");
}

}  // namespace
}  // namespace kestro::gamefiles
