#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/app/fatal.hpp"
#include "core/runtime/runtime.hpp"
#include "core/telemetry/crash_reports.hpp"
#include "core/util/uuid.hpp"
#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "telemetry/telemetry_fixture.hpp"

namespace kestro::telemetry {
namespace {

using test_support::TelemetrySandbox;
namespace fs = std::filesystem;

TEST(HomeRedaction, EveryHomeVariableInBothSlashForms) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;  // value null: unset
    const char* text;
    const char* redacted;
  };
  const Case cases[] = {
      {"HOME",
       {{"HOME", "/home/tester"}},
       "open /home/tester/x and /home/tester/y",
       "open <redacted>/x and <redacted>/y"},
      {"USERPROFILE with backslashes",
       {{"HOME", nullptr}, {"USERPROFILE", "C:\\Users\\Tester"}},
       "C:\\Users\\Tester\\a and C:/Users/Tester/b",
       "<redacted>\\a and <redacted>/b"},
      {"drive without path", {{"HOME", "/h"}, {"HOMEDRIVE", "C:"}, {"HOMEPATH", nullptr}}, "C:/h/x", "C:<redacted>/x"},
      {"drive and path",
       {{"HOME", nullptr}, {"HOMEDRIVE", "D:"}, {"HOMEPATH", "\\me"}},
       "D:\\me\\f D:/me/g",
       "<redacted>\\f <redacted>/g"},
      {"blank home", {{"HOME", "   "}}, "a   b", "a   b"},
      {"case-sensitive", {{"HOME", "/home/Tester"}}, "/home/tester/x", "/home/tester/x"},
      // Only a whole path is the home folder: not a longer name, nor the same name deeper down.
      {"component boundaries",
       {{"HOME", "/root"}},
       "/root /root/a /rootfs/a /x/root/b HOME=/root '/root'",
       "<redacted> <redacted>/a /rootfs/a /x/root/b HOME=<redacted> '<redacted>'"},
      {"trailing slash", {{"HOME", "/home/u/"}}, "/home/u/x and /home/u", "<redacted>/x and <redacted>"},
      {"root home", {{"HOME", "/"}}, "/usr/lib/x and /", "/usr/lib/x and /"},
      {"drive root", {{"HOME", nullptr}, {"USERPROFILE", "C:\\"}}, "C:\\x C:/y", "C:\\x C:/y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kestro::test::ScopedEnv env;
    for (const char* name : {"HOME", "USERPROFILE", "HOMEDRIVE", "HOMEPATH"}) env.unset(name);
    for (const auto& [name, value] : c.env) {
      if (value) env.set(name, value);
    }
    EXPECT_EQ(redact_home_paths(c.text), c.redacted);
  }
  EXPECT_EQ(replace_all("aaaa", "aa"), "<redacted><redacted>");
  EXPECT_EQ(replace_all("xaay", "aaa"), "xaay");
}

TEST(UrlRedaction, UrlsInsideAMessageLoseTheirPathQueryAndUser) {
  kestro::test::ScopedEnv env;
  env.unset("KESTRO_LAUNCHER_LOG_FULL_URLS");
  EXPECT_EQ(
      redact_urls_in_text("GET https://user:pw@cdn.example:8443/a/b?token=s3cret failed (\"http://h.example/x\")"),
      "GET https://cdn.example:8443/... failed (\"http://h.example/...\")");
  EXPECT_EQ(redact_urls_in_text("no url :// here"), "no url :// here");
}

// A crash report as the store holds it, recorded from a function with a name of its own so the
// stack trace can be checked for it.
[[gnu::noinline]] bool report_from_named_frame(const TelemetryState& state, const std::string& message) {
  return record_crash_report(state, message, FailurePlace{"src/core/x.cpp", 12});
}

TEST(CrashReports, RecordedWithPlaceStackMachineAndRedactionWhenOn) {
  TelemetrySandbox box;
  box.sandbox.env().set("HOME", "/home/tester");
  const TelemetryState state(load_telemetry_snapshot());
  box.set_preferences(false, true);
  ASSERT_TRUE(report_from_named_frame(state, "cannot open /home/tester/x"));

  const TelemetrySnapshot stored = box.stored();
  ASSERT_EQ(stored.crash_reports.size(), 1u);
  const CrashReport& r = stored.crash_reports[0];
  EXPECT_TRUE(util::is_uuid_text(r.id));
  EXPECT_EQ(r.panic_message, "cannot open <redacted>/x (src/core/x.cpp:12)");
  EXPECT_EQ(r.app_version, "3.2.3");
  EXPECT_EQ(r.os, "linux");
  EXPECT_EQ(r.arch, "x86_64");
  EXPECT_TRUE(r.timestamp.ends_with("+00:00"));
  ASSERT_TRUE(r.backtrace);
  EXPECT_TRUE(r.backtrace->starts_with("Backtrace [{ fn: \"")) << *r.backtrace;
  EXPECT_NE(r.backtrace->find("report_from_named_frame"), std::string::npos) << *r.backtrace;
  EXPECT_EQ(stored.metrics, UsageMetrics{}) << "a crash report counts nothing";
}

TEST(CrashReports, NothingWhenOffAndTheSettingIsReadAtEachFailure) {
  TelemetrySandbox box;
  const TelemetryState state(load_telemetry_snapshot());
  EXPECT_FALSE(record_crash_report(state, "boom", std::nullopt));
  EXPECT_FALSE(fs::exists(box.file()));

  box.set_preferences(false, true);
  EXPECT_TRUE(record_crash_report(state, "boom", std::nullopt));
  EXPECT_EQ(box.stored().crash_reports.at(0).panic_message, "boom");
}

TEST(CrashReports, TheTwentyNewestAreKeptInArrivalOrder) {
  TelemetrySandbox box;
  box.set_preferences(false, true);
  const TelemetryState state(load_telemetry_snapshot());
  for (int i = 1; i <= 21; ++i) ASSERT_TRUE(record_crash_report(state, "crash " + std::to_string(i), std::nullopt));
  const auto reports = box.stored().crash_reports;
  ASSERT_EQ(reports.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(reports[i].panic_message, "crash " + std::to_string(i + 2));
}

TEST(CrashReports, AFailureOnAThreadThatHoldsTheLockIsLeftOutInsteadOfWaiting) {
  TelemetrySandbox box;
  box.set_preferences(false, true);
  const TelemetryState state(load_telemetry_snapshot());
  bool recorded = true;
  state.update([&](TelemetrySnapshot&) {
    recorded = record_crash_report(state, "inside a save", std::nullopt);
    return false;
  });
  EXPECT_FALSE(recorded);
  EXPECT_TRUE(state.snapshot().crash_reports.empty());
}

TEST(CrashReports, AnExceptionThatEscapesATaskIsReportedAndTheRuntimeGoesOn) {
  TelemetrySandbox box;
  box.set_preferences(false, true);
  const TelemetryState state(load_telemetry_snapshot());
  install_crash_report_hook(state);
  kestro::test::LogCapture log;
  {
    Runtime rt({.workers = 1, .blocking_threads = 1});
    rt.spawn("failing task", []() -> Task<void> {
      throw std::runtime_error("bad state at https://cdn.example/a?sig=1");
      co_return;
    }());
    ASSERT_TRUE(log.wait_for("Task failing task failed", 1));
    EXPECT_EQ(rt.block_on([]() -> Task<int> { co_return 7; }()), 7);
  }
  uninstall_crash_report_hook();
  const auto reports = state.snapshot().crash_reports;
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].panic_message, "failing task failed: bad state at https://cdn.example/...");
}

// The child is forked where the statement runs, so it writes into this test's sandbox (a
// re-executed child would make a sandbox of its own).
class FatalCrashReports : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

// The fatal path as start-up wires it: the store's hook, then the report and the abort.
[[noreturn]] void die_with_report(const std::string& message) {
  install_crash_report_hook(TelemetryState(load_telemetry_snapshot()));
  app::set_crash_report_hook(&record_fatal_crash);
  app::fatal(message);
}

TEST_F(FatalCrashReports, AFatalErrorLeavesOneRedactedReportWhenOnAndNothingWhenOff) {
  TelemetrySandbox box;
  box.sandbox.env().set("HOME", "/home/tester");
  box.set_preferences(false, true);
  EXPECT_DEATH(die_with_report("invariant broken for /home/tester/x"),
               "fatal error at .*: invariant broken for /home/tester/x");
  const auto reports = box.stored().crash_reports;
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].panic_message.starts_with("invariant broken for <redacted>/x (")) << reports[0].panic_message;
  EXPECT_EQ(reports[0].panic_message.find("/home/tester"), std::string::npos);

  fs::remove(box.file());
  box.set_preferences(false, false);
  EXPECT_DEATH(die_with_report("invariant broken"), "fatal error at .*: invariant broken");
  EXPECT_FALSE(fs::exists(box.file()));
}

}  // namespace
}  // namespace kestro::telemetry
