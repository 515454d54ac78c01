/*
 * Checks how telemetry is loaded, counted and kept in telemetry.json. The tests share one path:
 * load_telemetry_snapshot reads the file or makes a fresh snapshot, a TelemetryState holds it in
 * memory, and recording a counter changes that memory and saves it. They then compare
 * state.snapshot() with what box.stored() reads from disk. Loading must come first and must not
 * write, so a test can look at the folder between loading and the first recording. Each test has a
 * sandbox of its own, which keeps files and settings apart.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/telemetry/telemetry_store.hpp"
#include "core/util/uuid.hpp"
#include "support/expected_of.hpp"
#include "support/sandbox.hpp"
#include "support/wait.hpp"
#include "telemetry/telemetry_fixture.hpp"

namespace kestro::telemetry {
namespace {

using test_support::TelemetrySandbox;
namespace fs = std::filesystem;

// Gives bare file names, sorted because directory_iterator promises no order. A folder that does
// not exist gives an empty list instead of an exception.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  if (fs::exists(dir)) {
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TelemetryFile, WrittenInItsExactFormWithNullsAndEmptyList) {
  TelemetrySnapshot s;
  s.install_id = "id-1";
  s.metrics.session_count = 2;
  s.metrics.last_event_at = "2026-01-02T03:04:05+00:00";
  // Comparing the whole text pins the key order, the two-space indent, nulls written out instead
  // of left out, and the lack of a line end after the last brace.
  EXPECT_EQ(telemetry_file_text(s),
            "{\n"
            "  \"installId\": \"id-1\",\n"
            "  \"metrics\": {\n"
            "    \"sessionCount\": 2,\n"
            "    \"gameLaunches\": 0,\n"
            "    \"downloadsStarted\": 0,\n"
            "    \"lastSessionAt\": null,\n"
            "    \"lastEventAt\": \"2026-01-02T03:04:05+00:00\"\n"
            "  },\n"
            "  \"crashReports\": []\n"
            "}");

  s.crash_reports.push_back({"r", "t", "3.2.3", "linux", "x86_64", "boom (a.cpp:1)", std::nullopt});
  const std::string text = telemetry_file_text(s);
  EXPECT_NE(text.find("\"panicMessage\": \"boom (a.cpp:1)\",\n      \"backtrace\": null\n"), std::string::npos) << text;
  // The same text must parse back to an equal snapshot, so a null backtrace comes back as nullopt.
  EXPECT_EQ(json::parse<TelemetrySnapshot>(text).value(), s);
}

TEST(TelemetryFile, ReadingKeepsGoodFilesAndReplacesAnyOtherWhole) {
  struct Case {
    const char* name;
    const char* text;
    bool usable;
  };
  // Every usable case carries the same id and the counters 1, 2 and 3, because the loop below
  // checks for just those values. The id is plainly not a UUID, which shows that loading takes any
  // string there.
  const Case cases[] = {
      {"minimal", R"({"installId":"not a uuid","metrics":{"sessionCount":1,"gameLaunches":2,"downloadsStarted":3}})",
       true},
      {"unknown keys and null times",
       R"({"x":[1],"installId":"not a uuid","metrics":{"sessionCount":1,"gameLaunches":2,"downloadsStarted":3,"lastSessionAt":null,"y":0}})",
       true},
      {"array form", R"(["not a uuid",[1,2,3,null,null],[]])", true},
      {"trailing white space",
       "{\"installId\":\"not a uuid\",\"metrics\":{\"sessionCount\":1,\"gameLaunches\":2,\"downloadsStarted\":3}}\n \n",
       true},
      {"counter missing", R"({"installId":"a","metrics":{"sessionCount":1,"gameLaunches":2}})", false},
      {"negative counter", R"({"installId":"a","metrics":{"sessionCount":-1,"gameLaunches":2,"downloadsStarted":3}})",
       false},
      {"fractional counter",
       R"({"installId":"a","metrics":{"sessionCount":1.5,"gameLaunches":2,"downloadsStarted":3}})", false},
      {"key twice",
       R"({"installId":"a","installId":"b","metrics":{"sessionCount":1,"gameLaunches":2,"downloadsStarted":3}})",
       false},
      {"text after the object",
       R"({"installId":"a","metrics":{"sessionCount":1,"gameLaunches":2,"downloadsStarted":3}} x)", false},
      {"report without panicMessage",
       R"({"installId":"a","metrics":{"sessionCount":1,"gameLaunches":2,"downloadsStarted":3},"crashReports":[{"id":"r","timestamp":"t","appVersion":"v","os":"o","arch":"a"}]})",
       false},
      {"not JSON", "\xff\xfe", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sandbox for each case, so no file from the case before can be read.
    TelemetrySandbox box;
    kestro::test::write_file(box.file(), c.text);
    const LoadedTelemetry loaded = load_telemetry_snapshot();
    EXPECT_EQ(loaded.path, box.file());
    EXPECT_EQ(loaded.file_unusable, !c.usable);
    if (c.usable) {
      EXPECT_EQ(loaded.snapshot.install_id, "not a uuid");
      EXPECT_EQ(loaded.snapshot.metrics, (UsageMetrics{1, 2, 3, std::nullopt, std::nullopt}));
      EXPECT_TRUE(loaded.snapshot.crash_reports.empty());
    } else {
      // Nothing is salvaged from an unusable file. In "counter missing" the id "a" and the session
      // count 1 are both readable, yet the result has a new UUID and zero counters.
      EXPECT_TRUE(util::is_uuid_text(loaded.snapshot.install_id));
      EXPECT_EQ(loaded.snapshot.metrics, UsageMetrics{});
    }
    // Loading writes nothing, whatever it found.
    EXPECT_EQ(kestro::test::read_file(box.file()), c.text);
  }
}

TEST(TelemetryFile, ABrokenFileIsKeptAsideAtTheFirstSaveWithANewInstallId) {
  TelemetrySandbox box;
  const std::string broken =
      R"({"installId":"old","metrics":{"sessionCount":-4,"gameLaunches":0,"downloadsStarted":0}})";
  kestro::test::write_file(box.file(), broken);
  const TelemetryState state(load_telemetry_snapshot());
  const std::string new_id = state.snapshot().install_id;
  EXPECT_NE(new_id, "old");

  // Recorded twice on purpose: the first save puts the broken file aside, and the second finds a
  // good file and must not make another copy.
  record_telemetry(state, UsageCounter::GameLaunch, 1);
  record_telemetry(state, UsageCounter::GameLaunch, 1);
  const auto names = files_in(box.sandbox.config_dir());
  std::vector<fs::path> aside;
  for (const auto& n : names) {
    // rfind with position 0 is a prefix test; what follows the prefix differs from run to run, so
    // it is not compared.
    if (n.string().rfind("telemetry.json.corrupt-", 0) == 0) aside.push_back(n);
  }
  ASSERT_EQ(aside.size(), 1u) << "one copy kept aside, once";
  EXPECT_EQ(kestro::test::read_file(box.sandbox.config_dir() / aside[0]), broken);
  EXPECT_EQ(box.stored().install_id, new_id);
  EXPECT_EQ(box.stored().metrics.game_launches, 2u);
}

TEST(TelemetryFile, NothingIsWrittenUntilSomethingIsRecordedAndTheFolderIsMadeThen) {
  TelemetrySandbox box;
  const TelemetryState state(load_telemetry_snapshot());
  // The install id exists in memory before anything is on disk, and the missing folder shows that
  // loading did not create it.
  EXPECT_FALSE(state.snapshot().install_id.empty());
  EXPECT_FALSE(fs::exists(box.sandbox.config_dir()));

  record_telemetry(state, UsageCounter::DownloadStarted, 1);
  EXPECT_EQ(box.stored(), state.snapshot());
  // The mask drops the bits outside the permission set, so this asks for exactly 0600: the owner
  // reads and writes, others have no access.
  EXPECT_EQ(fs::status(box.file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(TelemetryFile, InTheTemporaryFolderWhenTheConfigurationFolderHasNoPlace) {
  // With the three variables unset no configuration folder can be found. TMPDIR points into the
  // sandbox, so the fallback file lands there and not in the machine's real temporary folder.
  kestro::test::Sandbox sandbox;
  sandbox.env().unset("KESTRO_LAUNCHER_CONFIG_DIR");
  sandbox.env().unset("XDG_CONFIG_HOME");
  sandbox.env().unset("HOME");
  sandbox.env().set("TMPDIR", sandbox.root().string());
  // Asking for the path reports the error, while loading turns to the temporary folder, so
  // telemetry still has a place to go.
  EXPECT_EQ(test::error_of(telemetry_file_path()).display(), "Settings error: Config directory not found");
  const TelemetryState state(load_telemetry_snapshot());
  EXPECT_EQ(state.path(), sandbox.root() / "kestro-launcher-telemetry.json");
  record_telemetry(state, UsageCounter::Session, 1);
  EXPECT_TRUE(fs::exists(sandbox.root() / "kestro-launcher-telemetry.json"));
}

TEST(TelemetryCounters, EachCounterWithItsTimes) {
  TelemetrySandbox box;
  const TelemetryState state(load_telemetry_snapshot());
  record_telemetry(state, UsageCounter::Session, 1);
  UsageMetrics m = state.snapshot().metrics;
  EXPECT_EQ(m.session_count, 1u);
  ASSERT_TRUE(m.last_session_at);
  // A session is an event too, and both times come from the same stamp.
  EXPECT_EQ(m.last_session_at, m.last_event_at);

  const std::string session_at = *m.last_session_at;
  // The next events come at a later time stamp.
  ASSERT_TRUE(kestro::test::eventually([&] { return telemetry_now() != session_at; }));
  record_telemetry(state, UsageCounter::GameLaunch, 3);
  record_telemetry(state, UsageCounter::DownloadStarted, 1);
  m = state.snapshot().metrics;
  // Launches and downloads move only the time of the last event; the session time stays as it was.
  // The amount is added as given, so one call with 3 makes three launches.
  EXPECT_EQ(m, (UsageMetrics{1, 3, 1, session_at, m.last_event_at}));
  EXPECT_NE(m.last_event_at, m.last_session_at);
  EXPECT_EQ(box.stored().metrics, m);
}

TEST(TelemetryCounters, UsageMetricFollowsTheSettingReadAtEachCall) {
  TelemetrySandbox box;
  const TelemetryState state(load_telemetry_snapshot());
  // No settings are saved yet, so the defaults apply: the call neither counts nor creates the
  // file.
  record_usage_metric(state, UsageCounter::GameLaunch);
  EXPECT_EQ(state.snapshot().metrics, UsageMetrics{});
  EXPECT_FALSE(fs::exists(box.file()));

  // The state is not loaded again after this change, so the counts below show that the setting is
  // not remembered from an earlier call.
  box.set_preferences(true, false);
  record_usage_metric(state, UsageCounter::GameLaunch);
  record_usage_metric(state, UsageCounter::DownloadStarted);
  EXPECT_EQ(box.stored().metrics.game_launches, 1u);
  EXPECT_EQ(box.stored().metrics.downloads_started, 1u);
}

TEST(TelemetryCounters, CountsFromManyThreadsAllLandAndTheFileMatchesMemory) {
  TelemetrySandbox box;
  const TelemetryState state(load_telemetry_snapshot());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Each thread works on its own copy of the state, and the copies share one snapshot: 8 threads
    // with 25 launches each make the 200 expected below.
    threads.emplace_back([copy = state] {
      for (int i = 0; i < 25; ++i) record_telemetry(copy, UsageCounter::GameLaunch, 1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(state.snapshot().metrics.game_launches, 200u);
  // A save that finished late with an older snapshot would leave a smaller count in the file than
  // in memory.
  EXPECT_EQ(box.stored(), state.snapshot());
}

TEST(TelemetryTime, Rfc3339InUtcWithTheShortestExactFraction) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{year{2026} / 12 / 14} + hours{15} + minutes{4} + seconds{5};
  struct Case {
    nanoseconds fraction;
    const char* text;
  };
  // The fraction has no digits, or three, six or nine, whichever is the shortest that loses
  // nothing: 5 ms needs three, 2 us needs six, and 1500 ns needs nine.
  const Case cases[] = {
      {0ns, "2026-12-14T15:04:05+00:00"},
      {5ms, "2026-12-14T15:04:05.005+00:00"},
      {2us, "2026-12-14T15:04:05.000002+00:00"},
      {1500ns, "2026-12-14T15:04:05.000001500+00:00"},
      {123456700ns, "2026-12-14T15:04:05.123456700+00:00"},
  };
  for (const Case& c : cases) {
    // The tick of system_clock differs between platforms, hence the cast. The fractions are
    // multiples of 100 ns, so a clock with 100 ns ticks holds them exactly as well.
    EXPECT_EQ(telemetry_time(system_clock::time_point(base) + duration_cast<system_clock::duration>(c.fraction)),
              c.text);
  }
}

}  // namespace
}  // namespace kestro::telemetry
