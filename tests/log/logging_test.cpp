#include "core/log/logging.hpp"

#include <gtest/gtest.h>
#include <thrift/TOutput.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/log/filter.hpp"
#include "core/log/flood_guard.hpp"
#include "core/log/targets.hpp"
#include "support/sandbox.hpp"
#include "support/text_match.hpp"

namespace kestro::log {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "kestro_launcher_lib::tests::log";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Each test gets a sandbox with the log folder in it, a known filter and colour setting, and
// leaves no pipeline behind.
class Logging : public ::testing::Test {
 protected:
  Logging() {
    sb_.env().unset(kFilterEnvVar);
    sb_.env().unset("NO_COLOR");
  }
  ~Logging() override { uninstall(); }
  fs::path log_folder() const { return sb_.root() / "logs"; }
  fs::path log_file() const { return log_folder() / "kestro-launcher.log"; }

  test::Sandbox sb_;
};

TEST_F(Logging, LogDirComesFromTheVariableUntrimmedOrFromTheRoamingFolder) {
  const fs::path fallback = sb_.root() / "roaming" / "com.kestro.launcher" / "logs";
  struct Case {
    const char* name;
    std::optional<std::string> value;
    fs::path expected;
  };
  const Case cases[] = {
      {"unset", std::nullopt, fallback},
      {"empty", "", fallback},
      {"blanks", " \t\xe3\x80\x80 ", fallback},
      {"not UTF-8", "/tmp/\xff", fallback},
      {"blanks kept", " /var/log/kestro ", " /var/log/kestro "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value) {
      sb_.env().set("KESTRO_LOG_DIR", *c.value);
    } else {
      sb_.env().unset("KESTRO_LOG_DIR");
    }
    EXPECT_EQ(log_dir(), c.expected);
    EXPECT_EQ(log_file_path(), c.expected / "kestro-launcher.log");
  }
  sb_.env().unset("KESTRO_LOG_DIR");
  sb_.env().unset("XDG_CONFIG_HOME");
  sb_.env().unset("HOME");
  EXPECT_EQ(log_dir(), std::nullopt);
}

TEST_F(Logging, InstallAnnouncesTheFileAndWritesTextLines) {
  testing::internal::CaptureStdout();
  const auto path = install_logging({.debug_mode = false});
  KLOG_INFO(kTarget, "after {}", 1);
  KLOG_DEBUG(kTarget, "dropped without debug mode");
  const std::string console = testing::internal::GetCapturedStdout();

  ASSERT_EQ(path, log_file());
  const auto lines = lines_of(test::read_file(log_file()));
  ASSERT_EQ(lines.size(), 2u);
  const auto m = test::match_whole(
      lines[0], R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO kestro_launcher_lib::shell::logging: )"
                R"(src/core/log/logging\.cpp:\d+: Logging to file: (.*))");
  ASSERT_TRUE(m) << lines[0];
  EXPECT_EQ((*m)[1], log_file().string());
  EXPECT_NE(lines[1].find("kestro_launcher_lib::tests::log: tests/log/logging_test.cpp:"), std::string::npos)
      << lines[1];
  EXPECT_TRUE(lines[1].ends_with(": after 1")) << lines[1];

  // The console has the same two events, coloured, without source locations.
  const auto shown = lines_of(console);
  ASSERT_EQ(shown.size(), 2u) << console;
  EXPECT_NE(shown[1].find("\x1b["), std::string::npos);
  EXPECT_EQ(shown[1].find("logging_test.cpp"), std::string::npos);
}

TEST_F(Logging, AFloodOfOneLineIsHeldBackAndItsCountWrittenWhenThePipelineGoes) {
  testing::internal::CaptureStdout();
  install_logging({});
  for (int i = 0; i < 1000; ++i) KLOG_INFO(kTarget, "again {}", i);
  uninstall();
  (void)enabled(Level::Info, kTarget);  // lets go of this thread's hold on the old pipeline
  testing::internal::GetCapturedStdout();
  const auto lines = lines_of(test::read_file(log_file()));
  // The announcement, the first lines of the flood, then its count.
  ASSERT_EQ(lines.size(), 2 + FloodLimits{}.lines);
  EXPECT_TRUE(
      lines.back().ends_with(": log_lines_suppressed suppressed=800 window_seconds=10 first_suppressed=again 200"))
      << lines.back();
}

TEST_F(Logging, JsonFileLinesParseOneByOneWhileTheConsoleStaysPlainText) {
  sb_.env().set("NO_COLOR", "1");
  sb_.env().set(kFilterEnvVar, "kestro_launcher=trace");
  testing::internal::CaptureStdout();
  install_logging({.debug_mode = false, .file_format = FileFormat::Json});
  KLOG_TRACE(kTarget, "trace passes");
  KLOG_EVENT(Level::Error, kTarget, ({{"game", "vizoz"}, {"code", "7"}}), "Failed: {}", "multi\nline");
  KLOG_INFO(kShellTarget, "the variable replaced the default, so the shell is dropped");
  const std::string console = testing::internal::GetCapturedStdout();

  const auto lines = lines_of(test::read_file(log_file()));
  ASSERT_EQ(lines.size(), 3u);
  const std::string timestamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";
  for (const auto& line : lines) {
    const auto v = nlohmann::ordered_json::parse(line);
    std::vector<std::string> keys;
    for (const auto& [k, _] : v.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target", "filename", "line_number"}));
    EXPECT_TRUE(test::matches_whole(v["timestamp"].get<std::string>(), timestamp)) << line;
    EXPECT_TRUE(v["line_number"].is_number_integer());
  }
  const auto last = nlohmann::ordered_json::parse(lines[2]);
  EXPECT_EQ(last["level"], "ERROR");
  EXPECT_EQ(last["target"], kTarget);
  EXPECT_EQ(last["filename"], "tests/log/logging_test.cpp");
  EXPECT_EQ(last["fields"].dump(), R"({"message":"Failed: multi\nline","game":"vizoz","code":"7"})");
  EXPECT_EQ(nlohmann::ordered_json::parse(lines[1])["level"], "TRACE");

  EXPECT_EQ(console.find('{'), std::string::npos) << console;
  EXPECT_EQ(console.find('\x1b'), std::string::npos) << console;
  EXPECT_EQ(lines_of(console).size(), 3u) << console;
}

TEST_F(Logging, AnEmptyFilterVariableDropsEveryEventButTheFileIsStillOpened) {
  sb_.env().set(kFilterEnvVar, "");
  testing::internal::CaptureStdout();
  const auto path = install_logging({});
  KLOG_ERROR(kTarget, "Starting Kestro Launcher v3.0.0");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(path, log_file());
  EXPECT_EQ(test::read_file(log_file()), "");
}

TEST_F(Logging, FileSetUpFailuresGoToStandardErrorAndTheConsoleCarriesOn) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> prepare;
    fs::path dir;
    std::string error;
  };
  const fs::path root = sb_.root();
  const Case cases[] = {
      {"folder under a file", [](const fs::path&) {}, root / "plain" / "logs",
       "Failed to initialize log file: Not a directory (os error 20)\n"},
      {"log file is a folder", [](const fs::path& d) { fs::create_directories(d / "kestro-launcher.log"); }, root / "a",
       "Failed to initialize log file: Is a directory (os error 21)\n"},
      {"start-up rotation fails",
       [](const fs::path& d) {
         test::write_file(d / "kestro-launcher.log", std::string(1024 * 1024 + 1, 'x'));
         fs::create_directories(d / "kestro-launcher.log.5" / "blocker");
       },
       root / "b", "Failed to open log file: Is a directory (os error 21)\n"},
  };
  test::write_file(root / "plain", "not a folder");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare(c.dir);
    sb_.env().set("KESTRO_LOG_DIR", c.dir.string());
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const auto path = install_logging({.max_size_mb = 1, .max_files = 5});
    KLOG_INFO(kTarget, "still logging");
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.error);
    EXPECT_EQ(path, std::nullopt);
    EXPECT_NE(console.find("still logging"), std::string::npos) << console;
    EXPECT_EQ(console.find("Logging to file"), std::string::npos) << console;
  }
}

TEST_F(Logging, ThriftMessagesArriveUnderTheirOwnTargetAndPassOnlyWhenAskedFor) {
  sb_.env().set(kFilterEnvVar, "thrift=warn");
  testing::internal::CaptureStdout();
  install_logging({});
  apache::thrift::GlobalOutput.printf("TSocket::open() connect() <Host: %s Port: %d>: refused\n", "127.0.0.1", 9);
  testing::internal::GetCapturedStdout();
  const std::string file = test::read_file(log_file());
  EXPECT_NE(file.find(" WARN thrift: TSocket::open() connect() <Host: 127.0.0.1 Port: 9>: refused\n"),
            std::string::npos)
      << file;

  sb_.env().unset(kFilterEnvVar);
  testing::internal::CaptureStdout();
  install_logging({});
  apache::thrift::GlobalOutput("dropped by the default filter");
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("dropped"), std::string::npos);
}

TEST_F(Logging, ASecondInitialisationIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        init_logging({});
        init_logging({});
      },
      "failed to set global default subscriber");
}

}  // namespace
}  // namespace kestro::log
