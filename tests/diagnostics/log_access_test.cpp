/*
 * Checks how the launcher's log is split into lines, read back, redacted and exported. Tests that
 * touch the disk make their own Sandbox and write the log through log_file; the functions under
 * test then find it through the environment. A test that takes the log folder away does so last,
 * since its earlier steps need it. Reading reports a failure as a single line in the result, while
 * exporting returns an error whose display() text is compared.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/diagnostics/export_file.hpp"
#include "core/diagnostics/log_access.hpp"
#include "support/sandbox.hpp"

namespace kestro::diagnostics {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// The sandbox's log file (KESTRO_LOG_DIR points into it).
fs::path log_file(const test::Sandbox& sandbox) { return sandbox.root() / "logs" / "kestro-launcher.log"; }

// "line 1\n" ... "line n\n"
std::string numbered_lines(int n) {
  std::string text;
  for (int i = 1; i <= n; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

// A line feed ends a line rather than separating two, so "a\n" gives one line and "\n" one empty
// line. A carriage return is dropped only right before a line feed; the one ending " a \r" stays.
TEST(LogLines, SplitAtLineFeeds) {
  const struct {
    const char* text;
    Lines lines;
  } cases[] = {
      {"", {}},     {"a", {"a"}},         {"a\n", {"a"}}, {"a\r\nb\r\n", {"a", "b"}}, {"a\n\nb", {"a", "", "b"}},
      {"\n", {""}}, {" a \r", {" a \r"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_log_lines(c.text), c.lines) << c.text;
}

// Absent and 0 both mean the default of 200, and larger wishes are cut to 2000. In
// read_recent_log_lines_now below, 0 really gives no lines.
TEST(LogLines, LimitOfTheCommand) {
  EXPECT_EQ(recent_logs_limit(std::nullopt), 200u);
  EXPECT_EQ(recent_logs_limit(0), 200u);
  EXPECT_EQ(recent_logs_limit(1), 1u);
  EXPECT_EQ(recent_logs_limit(2000), 2000u);
  EXPECT_EQ(recent_logs_limit(5000), 2000u);
}

TEST(LogLines, LastLinesOrTheReasonThereAreNone) {
  test::Sandbox sandbox;
  EXPECT_EQ(read_recent_log_lines_now(10), Lines{"Log file does not exist"});

  test::write_file(log_file(sandbox), numbered_lines(5));
  EXPECT_EQ(read_recent_log_lines_now(2), (Lines{"line 4", "line 5"}));
  EXPECT_EQ(read_recent_log_lines_now(10).size(), 5u);
  EXPECT_EQ(read_recent_log_lines_now(0), Lines{});

  // The bytes 0xff and 0xfe cannot occur in UTF-8. One bad line fails the whole read, so the valid
  // "ok" is not returned either.
  test::write_file(log_file(sandbox), "ok\n\xff\xfe broken\n");
  EXPECT_EQ(read_recent_log_lines_now(10), Lines{"Failed to read log file: stream did not contain valid UTF-8"});

  // A blank log folder falls back to the roaming folder; without one there is no path at all.
  sandbox.env().set("KESTRO_LOG_DIR", "  ");
  // The fallback folder can come from either variable, so both must go before no path is left.
  sandbox.env().unset("XDG_CONFIG_HOME");
  sandbox.env().unset("HOME");
  EXPECT_EQ(read_recent_log_lines_now(10), Lines{"Log path not found"});
}

// The home folder is replaced and the rest of its path kept; a URL keeps only scheme and host; a
// token preview goes with its "(len=...)" part, wherever it stands. In a JSON line the member
// takes one comma with it, and the escaped quote inside its value does not end it early.
TEST(LogRedaction, HidesHomeUrlsAndTokenPreviews) {
  test::Sandbox sandbox;
  const std::string home = (sandbox.root() / "home").string();
  const struct {
    std::string line;
    std::string redacted;
  } cases[] = {
      {"INFO x: Loaded settings from " + home + "/.config/kestro-launcher/settings.json",
       "INFO x: Loaded settings from <redacted>/.config/kestro-launcher/settings.json"},
      {"WARN x: Request failed for https://user:pw@api.example/v1/login?token=abc",
       "WARN x: Request failed for https://api.example/..."},
      {"INFO rpc: rpc_auth_ok game_id=3 session_prefix=ab12 token_preview=sha256:0a1b2c3d... (len=40)",
       "INFO rpc: rpc_auth_ok game_id=3 session_prefix=ab12"},
      {"INFO rpc: rpc_auth_ok token_preview=sha256:0a1b... (len=40) game_id=3", "INFO rpc: rpc_auth_ok game_id=3"},
      {R"x({"fields":{"message":"rpc_auth_ok","token_preview":"sha256:0a\"1b... (len=4)","game_id":"3"}})x",
       R"({"fields":{"message":"rpc_auth_ok","game_id":"3"}})"},
      {"plain line", "plain line"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_log_line(c.line), c.redacted) << c.line;

  // A URL that holds the home folder loses its query too.
  const std::string out = redact_log_line("INFO x: opening file://" + home + "/ui/index.html?session=SECRET123 now");
  // Only the absence of the secret matters here, not the exact text that the two overlapping
  // rewrites leave.
  EXPECT_EQ(out.find("SECRET123"), std::string::npos) << out;
  // With "/" as home, each slash in the URL is itself the home path, and the query must still go.
  sandbox.env().set("HOME", "/");
  const std::string with_root_home = redact_log_line("WARN x: Request failed for https://api.example/v1?token=SECRET4");
  EXPECT_EQ(with_root_home.find("SECRET4"), std::string::npos) << with_root_home;
}

TEST(LogExport, CopiesTheRedactedLogToTheChosenPlace) {
  test::Sandbox sandbox;
  const std::string home = (sandbox.root() / "home").string();
  // The CRLF must survive, the blank before the token preview goes with it, and no line feed may
  // be added after "last".
  test::write_file(log_file(sandbox), "first " + home + "/x\r\nsecond token_preview=sha256:ab... (len=9)\nlast");

  const fs::path file = sandbox.root() / "out" / "deeper" / "copy.log";
  auto copied = export_logs_now(file);
  ASSERT_TRUE(copied) << copied.error().display();
  EXPECT_EQ(*copied, file);
  EXPECT_EQ(test::read_file(file), "first <redacted>/x\r\nsecond\nlast");

  // An existing folder receives the copy under its default name; a second export in the same
  // second replaces it.
  const fs::path folder = sandbox.root() / "out";
  auto named = export_logs_now(folder);
  ASSERT_TRUE(named) << named.error().display();
  const std::string name = named->filename().string();
  EXPECT_EQ(named->parent_path(), folder);
  EXPECT_TRUE(name.starts_with("kestro-launcher-logs_")) << name;
  EXPECT_TRUE(name.ends_with(".log")) << name;
  // Only the length of the sample counts, because the real stamp comes from the clock.
  EXPECT_EQ(name.size(), std::string("kestro-launcher-logs_20260102_030405.log").size()) << name;
  // The prefix has 21 characters and the date 8, so index 29 is the underscore between date and
  // time.
  EXPECT_EQ(name[29], '_') << name;
}

TEST(LogExport, FailsWithoutALogBeforeMakingFolders) {
  test::Sandbox sandbox;
  const fs::path target = sandbox.root() / "new" / "copy.log";
  auto copied = export_logs_now(target);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().display(), "IO error: Log file does not exist");
  // The log is looked for first, so a failed export leaves no empty folder behind.
  EXPECT_FALSE(fs::exists(sandbox.root() / "new"));

  sandbox.env().set("KESTRO_LOG_DIR", "");
  sandbox.env().unset("XDG_CONFIG_HOME");
  sandbox.env().unset("HOME");
  copied = export_logs_now(target);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().display(), "Log directory not found");
}

TEST(LogExport, ReportsAPlaceThatCannotBeWritten) {
  test::Sandbox sandbox;
  test::write_file(log_file(sandbox), "x\n");
  test::write_file(sandbox.root() / "a-file", "");
  // The first target needs a folder where a file stands; the second is empty. Their messages
  // differ, so only the shared prefix is compared.
  for (const fs::path& target : {sandbox.root() / "a-file" / "copy.log", fs::path()}) {
    auto copied = export_logs_now(target);
    ASSERT_FALSE(copied) << target;
    EXPECT_TRUE(copied.error().display().starts_with("IO error: ")) << copied.error().display();
  }
}

// A path the user could not have meant is refused before anything is made or replaced.
TEST(LogExport, RefusesPathsWithANulRelativeOrNamingNoRegularFile) {
  test::Sandbox sandbox;
  test::write_file(log_file(sandbox), "x\n");
  const fs::path fifo = sandbox.root() / "pipe";
  // Opening a FIFO for writing normally waits for a reader, so an export that skipped the type
  // check could hang here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The NUL is added as a std::string because a C literal would end there. Handed to the system as
  // a C string, this path would stop at "/cut", hence the check for that name below.
  const fs::path with_nul(sandbox.root().string() + "/cut" + std::string(1, '\0') + "/copy.log");
  const struct {
    fs::path destination;
    std::string error;
  } cases[] = {
      {with_nul, "IO error: Export path contains a NUL character"},
      {"relative-export/copy.log", "IO error: Export path is not absolute: 'relative-export/copy.log'"},
      {"", "IO error: Export path is not absolute: ''"},
      {fifo, "IO error: Export target is not a regular file: " + fifo.string()},
  };
  for (const auto& c : cases) {
    auto copied = export_logs_now(c.destination);
    ASSERT_FALSE(copied) << c.destination;
    EXPECT_EQ(copied.error().display(), c.error);
  }
  EXPECT_FALSE(fs::exists(sandbox.root() / "cut"));
  EXPECT_FALSE(fs::exists("relative-export"));
  EXPECT_TRUE(fs::is_fifo(fifo)) << "left as it was";
}

TEST(ExportNames, StampInUtc) {
  // Built from UTC calendar parts, so the expected digits hold in any time zone. The 678
  // milliseconds are dropped, not rounded up: the second stays 05.
  const auto when = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + std::chrono::hours(3) +
                    std::chrono::minutes(4) + std::chrono::seconds(5) + std::chrono::milliseconds(678);
  EXPECT_EQ(default_export_name("kestro-diagnostic_", ".json", when), "kestro-diagnostic_20260102_030405.json");
}

}  // namespace
}  // namespace kestro::diagnostics
