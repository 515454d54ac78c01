/*
 * Runs the kestro-invoke program in a sandbox and checks the JSON it prints for logs, diagnostic
 * bundles, exports, the Discord presence record and the signing report. Each test first shapes the
 * sandbox with files and environment variables, then hands invoke() a shell-quoted string of
 * command and argument pairs. The program prints a line per command, so answers are matched to
 * calls by position. Commands in one string share a single run, while files and variables in the
 * sandbox carry over from one invoke() to the next; the log folder therefore has to be chosen
 * before the call that depends on it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/settings/settings.hpp"
#include "support/build_paths.hpp"
#include "support/run_command.hpp"
#include "support/sandbox.hpp"

namespace kestro::diagnostics {
namespace {

namespace fs = std::filesystem;

// The diagnostics as a user reaches them: kestro-invoke on a sandbox whose log file the test
// writes. The invocation's own logging is off, so the log holds exactly what the test put there.
class DiagnosticsInvoke : public ::testing::Test {
 protected:
  DiagnosticsInvoke() { sandbox_.env().set("SPDLOG_LEVEL", "off"); }

  // The answers, one JSON value per call; fails the test on an ERR line unless `errors` is set.
  std::vector<nlohmann::json> invoke(const std::string& calls, std::vector<bool>* oks = nullptr) {
    // The program's path is quoted for the shell, but the calls are appended as they stand, so
    // callers quote their own JSON. The exit status has to be 0 even when a command answers with
    // an error; such failures show only in the line's prefix.
    const auto outcome = test::run_command(sandbox_.root(), std::string("'") + test::invoke_path() + "' " + calls);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    std::vector<nlohmann::json> answers;
    std::size_t start = 0;
    while (start < outcome.out.size()) {
      const std::size_t end = outcome.out.find('\n', start);
      const std::string line = outcome.out.substr(start, end - start);
      // A last line without a newline gives npos, and npos + 1 would wrap to 0 and start the loop
      // over for good. For "OK 1\nERR 2\n" the start goes 0, 5, 11; 11 is the size, so no empty
      // line is parsed.
      start = end == std::string::npos ? outcome.out.size() : end + 1;
      const bool ok = line.starts_with("OK ");
      if (oks) {
        // Results are appended, never cleared, so a vector passed to a second call still begins
        // with the first call's entries.
        oks->push_back(ok);
      } else {
        EXPECT_TRUE(ok) << line;
      }
      // What follows the first space is the JSON: "OK true" is cut at index 2 and "true" is
      // parsed. Text that is not JSON throws, which GoogleTest reports as a failure of the test.
      answers.push_back(nlohmann::json::parse(line.substr(line.find(' ') + 1)));
    }
    return answers;
  }
  fs::path log_file() const { return sandbox_.root() / "logs" / "kestro-launcher.log"; }
  // The launcher creates its log file at start; a log folder that cannot be made leaves none.
  void without_log_file() {
    // A plain file as the parent makes creating the folder fail for every user, root included,
    // which permission bits would not do.
    test::write_file(sandbox_.root() / "not-a-folder", "");
    sandbox_.env().set("KESTRO_LOG_DIR", (sandbox_.root() / "not-a-folder" / "logs").string());
  }
  // This has to name the same folder as log_file(), or the program would read a different log from
  // the one the test writes.
  void with_log_file() { sandbox_.env().set("KESTRO_LOG_DIR", (sandbox_.root() / "logs").string()); }
  fs::path settings_file() const { return sandbox_.config_dir() / "settings.json"; }
  // dump() escapes double quotes and the single quotes bring the JSON through the shell as one
  // word, so the path itself must not contain a single quote.
  static std::string arg(const fs::path& destination) {
    return "'" + nlohmann::json{{"destination", destination.string()}}.dump() + "'";
  }

  test::Sandbox sandbox_;
};

TEST_F(DiagnosticsInvoke, LogLinesInTheBundleAndTheViewer) {
  without_log_file();
  auto answers = invoke("get_diagnostic_bundle '{}' get_recent_logs '{}'");
  ASSERT_EQ(answers.size(), 2u);
  // A missing log is told as a line of text inside a successful answer: invoke() without a vector
  // would already have failed on an error line.
  EXPECT_EQ(answers[0]["recentLogs"], nlohmann::json::array({"Log file does not exist"}));
  EXPECT_EQ(answers[0]["rpcLogs"], nlohmann::json::array());
  EXPECT_EQ(answers[1], nlohmann::json::array({"Log file does not exist"}));
  with_log_file();

  std::string log;
  for (int i = 1; i <= 1500; ++i) {
    log += "2026-01-01T00:00:00.000000Z  INFO kestro: line " + std::to_string(i);
    if (i % 7 == 0) log += " rpc_kind=standard";
    log += "\n";
  }
  test::write_file(log_file(), log);
  answers = invoke("get_diagnostic_bundle '{}'");
  const auto recent = answers.at(0)["recentLogs"].get<std::vector<std::string>>();
  ASSERT_EQ(recent.size(), 1000u);
  // The bundle keeps the last 1000 of 1500 lines, so the first kept is 1500 - 1000 + 1 = 501.
  // Neither 501 nor 1500 is a multiple of 7, so both lines end with their number and not with the
  // rpc marker.
  EXPECT_TRUE(recent.front().ends_with("line 501"));
  EXPECT_TRUE(recent.back().ends_with("line 1500"));
  std::vector<std::string> with_rpc;
  for (const auto& line : recent) {
    if (line.find("rpc_") != std::string::npos) with_rpc.push_back(line);
  }
  EXPECT_EQ(answers[0]["rpcLogs"].get<std::vector<std::string>>(), with_rpc);
  // The fixed count keeps the comparison above from passing on two empty lists: 214 multiples of 7
  // up to 1500, less 71 up to 500, leaves 143.
  EXPECT_EQ(with_rpc.size(), 143u);  // multiples of 7 from 504 to 1498

  std::string longer;
  for (int i = 1; i <= 2500; ++i) longer += "entry " + std::to_string(i) + "\n";
  test::write_file(log_file(), longer);
  answers = invoke(R"(get_recent_logs '{}' get_recent_logs '{"maxLines":null}' get_recent_logs '{"maxLines":0}' )"
                   R"(get_recent_logs '{"maxLines":5000}' get_recent_logs '{"maxLines":3}')");
  // No maxLines, null and 0 each give 200 lines, 5000 is capped at 2000, and 3 is taken as asked.
  const std::vector<std::size_t> sizes{200, 200, 200, 2000, 3};
  ASSERT_EQ(answers.size(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(answers[i].size(), sizes[i]) << i;
    EXPECT_EQ(answers[i].back(), "entry 2500") << i;
  }
  answers = invoke("get_log_file_path '{}'");
  EXPECT_EQ(answers.at(0), log_file().string());
}

// A settings file broken before the start is kept aside by the start: the bundle describes the
// defaults the launcher runs on, with nothing to report.
TEST_F(DiagnosticsInvoke, BrokenSettingsAreKeptAsideAndDefaultsUsed) {
  test::write_file(settings_file(), "{\"installPath\": [");
  const auto answers = invoke("get_diagnostic_bundle '{}'");
  EXPECT_TRUE(answers.at(0)["collectionErrors"].empty()) << answers[0]["collectionErrors"];
  EXPECT_EQ(answers[0]["app"]["installPath"], settings::settings_default().install_path.string());
  EXPECT_FALSE(fs::exists(settings_file()));
  std::size_t aside = 0;
  // The folder is searched by prefix because the rest of the kept file's name is not fixed here.
  for (const auto& e : fs::directory_iterator(settings_file().parent_path())) {
    if (e.path().filename().string().starts_with("settings.json.unreadable-")) {
      ++aside;
      EXPECT_EQ(test::read_file(e.path()), "{\"installPath\": [");
    }
  }
  // Without this count the test would pass when no kept file was found, since the loop would check
  // nothing.
  EXPECT_EQ(aside, 1u);
}

TEST_F(DiagnosticsInvoke, ExportsTheirNamesAndTheirErrors) {
  const fs::path out = sandbox_.root() / "out";
  fs::create_directories(out);
  without_log_file();
  std::vector<bool> oks;
  auto answers = invoke(
      "export_logs_to_file " + arg(out / "sub" / "logs.log") + " export_config_to_file '" +
          nlohmann::json{{"destination", (out / "sub" / "c.json").string()}, {"redactSensitive", false}}.dump() + "'",
      &oks);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(oks, (std::vector<bool>{false, false}));
  // With the values the page words it from in the player's language: what is missing, or what
  // the system met and where.
  const auto failed = [](const std::string& text, const nlohmann::json& params) {
    return nlohmann::json{{"code", "EXPORT_FAILED"}, {"message", text}, {"params", params}};
  };
  EXPECT_EQ(answers[0], failed("IO error: Log file does not exist", {{"variant", "noLogFile"}}));
  EXPECT_EQ(answers[1], failed("IO error: Config file does not exist", {{"variant", "noConfigFile"}}));
  // A failed export leaves no trace, not even the destination's parent folder.
  EXPECT_FALSE(fs::exists(out / "sub"));

  with_log_file();
  test::write_file(log_file(), "one\ntwo\n");
  test::write_file(settings_file(), "{\n  \"language\": \"en\",\n  \"unknownKey\": true\n}");
  answers = invoke(
      "export_logs_to_file " + arg(out) + " generate_diagnostic_file " + arg(out) + " export_config_to_file '" +
      nlohmann::json{{"destination", out.string()}, {"redactSensitive", false}}.dump() + "' export_config_to_file '" +
      nlohmann::json{{"destination", (out / "stamped.json").string()}, {"redactSensitive", true}}.dump() + "'");
  ASSERT_EQ(answers.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> names{
      {"kestro-launcher-logs_", ".log"}, {"kestro-diagnostic_", ".json"}, {"kestro-launcher-config_", ".json"}};
  // The loop covers the three exports aimed at a folder, which choose their own names; the fourth
  // names its file and is checked apart.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const fs::path written = answers[i].get<std::string>();
    EXPECT_EQ(written.parent_path(), out);
    const std::string name = written.filename().string();
    const auto& [prefix, extension] = names[i];
    EXPECT_TRUE(name.starts_with(prefix) && name.ends_with(extension)) << name;
    // The stamp is 8 + 1 + 6 = 15 characters, so a log export's name has 21 + 15 + 4 = 40.
    EXPECT_EQ(name.size(), prefix.size() + 15 + extension.size()) << name;  // "%Y%m%d_%H%M%S"
    EXPECT_TRUE(fs::is_regular_file(written)) << written;
  }
  EXPECT_EQ(test::read_file(answers[0].get<std::string>()), "one\ntwo\n");
  // Without redaction the export is a byte-for-byte copy, so spacing and the unknown key must
  // survive.
  const auto same = test::run_command(sandbox_.root(),
                                      "cmp '" + settings_file().string() + "' '" + answers[2].get<std::string>() + "'");
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  EXPECT_EQ(answers[3], (out / "stamped.json").string());
  EXPECT_TRUE(test::read_file(out / "stamped.json").starts_with("{\n  \"_exported\": {\n    \"redacted\": true,"));

  // A file that is there, in a folder that takes no new file, is not called missing; a file in
  // place of a folder and a pipe at the name are named with the export's file.
  test::write_file(out / "a-file", "");
  const fs::path pipe = out / "pipe.json";
  // A plain open of a pipe for writing waits for a reader, so an export that tried it would hang
  // instead of answering.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  answers = invoke(
      "export_logs_to_file " + arg("/proc/self/status") + " export_config_to_file '" +
          nlohmann::json{{"destination", (out / "a-file" / "c.json").string()}, {"redactSensitive", true}}.dump() +
          "' generate_diagnostic_file " + arg(pipe),
      &oks);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], failed("IO error: cannot create a file in /proc/self: No such file or directory (os error 2)",
                               {{"variant", "missing"}, {"path", "/proc/self/status"}}));
  EXPECT_EQ(answers[1],
            failed("IO error: cannot create a file in " + (out / "a-file").string() + ": Not a directory (os error 20)",
                   {{"variant", "notFolder"}, {"path", (out / "a-file" / "c.json").string()}}));
  EXPECT_EQ(answers[2], failed("IO error: Export target is not a regular file: " + pipe.string(),
                               {{"variant", "exists"}, {"path", pipe.string()}}));
}

TEST_F(DiagnosticsInvoke, PresenceRecord) {
  std::vector<bool> oks;
  const auto answers =
      invoke(R"(get_discord_state '{}' )"
             R"(set_discord_activity '{"gameUid":"vizoz-retro","gameName":"Vizoz Retro"}' get_discord_state '{}' )"
             R"(get_discord_elapsed_time_formatted '{"gameUid":"vizoz-retro"}' )"
             R"(set_discord_enabled '{"enabled":false}' set_discord_activity '{"gameUid":"river","gameName":"River"}' )"
             R"(get_discord_state '{}')",
             &oks);
  ASSERT_EQ(answers.size(), 7u);
  // Only the sixth call fails, because the fifth has just switched presence off.
  EXPECT_EQ(oks, (std::vector<bool>{true, true, true, true, true, false, true}));
  EXPECT_EQ(answers[0], nlohmann::json::parse(R"({"status":"disconnected","enabled":true})"));
  EXPECT_EQ(answers[2]["status"], "connected");
  EXPECT_EQ(answers[2]["currentGameUid"], "vizoz-retro");
  // The image key is the game's uid with "-" turned into "_".
  EXPECT_EQ(answers[2]["currentActivity"]["largeImageKey"], "vizoz_retro");
  EXPECT_EQ(answers[2]["currentActivity"]["details"], "Playing Vizoz Retro");
  // A second may pass between setting the activity and asking for its time, so both readings are
  // accepted.
  EXPECT_TRUE(answers[3] == "0:00" || answers[3] == "0:01") << answers[3];
  EXPECT_EQ(answers[5], "Discord Rich Presence is disabled");
  // Whole objects are compared, so this also proves that no game or activity is left once presence
  // is off.
  EXPECT_EQ(answers[6], nlohmann::json::parse(R"({"status":"disconnected","enabled":false})"));
}

TEST_F(DiagnosticsInvoke, SigningReport) {
  sandbox_.env().unset("KESTRO_UPDATE_SIGNING_PRIVATE_KEY");
  sandbox_.env().set("KESTRO_UPDATE_SIGNING_PRIVATE_KEY_PASSWORD", "");
  const auto answers = invoke(
      R"(get_signing_status '{}' get_signing_env_docs '{}' check_signing_env_var '{"name":"KESTRO_UPDATE_SIGNING_PRIVATE_KEY_PASSWORD"}')");
  ASSERT_EQ(answers.size(), 3u);
  // Only the variable that was unset may be listed, not the password variable set above.
  EXPECT_EQ(answers[0]["missingEnvVars"], nlohmann::json::array({"KESTRO_UPDATE_SIGNING_PRIVATE_KEY"}));
  // Adding or removing a documented variable changes this count.
  EXPECT_EQ(answers[1].size(), 13u);
  EXPECT_EQ(answers[2], true);
}

}  // namespace
}  // namespace kestro::diagnostics
