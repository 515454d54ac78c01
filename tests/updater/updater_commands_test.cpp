/*
 * Drives the updater through the commands the UI calls and compares their answers with the events,
 * the stored state, the feed's request counts and the files on disk. The usual path is
 * check_for_updates, which makes a release available, then download_update, which leaves a
 * verified package ready, then install_update, which replaces the program and asks for a restart.
 * download_and_install_update goes there in one call. A failing feed or package puts the state to
 * error, and reset_update_state returns it to idle, which the tests use between passes. The
 * sandbox and feed outlive the harness, so a test can play a later start.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app/configuration.hpp"
#include "core/updater/updater_commands.hpp"
#include "core/updater/updater_state.hpp"
#include "support/app_harness.hpp"
#include "support/block_on.hpp"
#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "support/trust_test_ca.hpp"
#include "support/update_feed.hpp"

namespace kestro::updater {
namespace {

namespace fs = std::filesystem;

// The two programs differ in their text, so reading the installed file tells which of them is in
// place.
const std::string kOldProgram = "#!/bin/sh\necho old launcher\n";
const std::string kNewProgram = "#!/bin/sh\necho new launcher 9.1.0\n";

// The update commands on the headless shell, with a signing key of the test's own in the
// application configuration, the feed on a loopback server and the installed program a file in
// the sandbox.
class UpdaterCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_.env().set("KESTRO_LAUNCHER_UPDATE_URL", feed_.feed_url());
    // Kept packages then land in a folder of the sandbox, where the tests can find them, change
    // them or see that they are gone.
    sandbox_.env().set("TMPDIR", (sandbox_.root() / "tmp").string());
    fs::create_directories(sandbox_.root() / "tmp");
    start(key_.public_key_config());
  }

  // Plays one start of the launcher with the given key: a new application, a fresh idle state and
  // the old program back in place. The sandbox and the feed stay, so files such as
  // refused_updates.json carry over from the start before.
  void start(const std::string& pubkey) {
    // The earlier application is ended before the next one is built, so two never work on the same
    // sandbox at once.
    harness_.reset();
    auto context = app::build_app_context();
    context.plugins.updater.pubkey = pubkey;
    dispatch::CommandTable table;
    register_updater_commands(table);
    harness_ = std::make_unique<test::AppHarness>(std::move(table), std::move(context));
    state_ = std::make_shared<UpdaterState>();
    test::write_file(program_, kOldProgram);
    // This is mode 0750. The install test looks for it on the new program, to see that the mode of
    // the replaced one was carried over.
    fs::permissions(program_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    state_->set_install_target(program_);
    harness_->app().states().manage(state_);
  }

  test::AppHarness& h() { return *harness_; }

  // The update events so far, as "name payload".
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& e : harness_->shell().emitted()) {
      if (e.name.starts_with("update-")) out.push_back(e.name + " " + e.payload);
    }
    return out;
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    // The event names hold no space, so the first one ends the name, even when the payload has
    // spaces of its own: update-error "a b" gives update-error.
    for (const auto& e : events()) out.push_back(e.substr(0, e.find(' ')));
    return out;
  }
  nlohmann::json state_json() { return nlohmann::json::parse(h().call("get_update_state").json); }

  void offer_new_release(bool prehashed = true) {
    const auto package = test::make_launcher_package(kNewProgram);
    feed_.offer("9.1.0", package, key_.sign_release(package, "9.1.0", prehashed));
  }
  // Brings the state to available, which the download commands require. A failed ASSERT ends only
  // this helper, and the test that called it goes on.
  void check_finds_release() {
    auto a = h().call("check_for_updates");
    ASSERT_TRUE(a.ok) << a.json;
    ASSERT_EQ(nlohmann::json::parse(a.json)["available"], true) << a.json;
  }
  // The rejection of a download or install command.
  static std::string rejected(std::string_view code, std::string_view message) {
    // The json type sorts its keys, so "code" comes before "message" and the text can be compared
    // exactly with an answer.
    return nlohmann::json{{"code", code}, {"message", message}}.dump();
  }
  // Download and install reject with an object of code and message, while a failed
  // check_for_updates answers a plain JSON string, so this does not fit its answers.
  static std::string rejection_message(const shell::Answer& a) {
    return nlohmann::json::parse(a.json).at("message").get<std::string>();
  }
  static std::string rejection_code(const shell::Answer& a) {
    return nlohmann::json::parse(a.json).at("code").get<std::string>();
  }

  test::Sandbox sandbox_;
  test::TrustTestCa trust_;
  test::TestSigningKey key_;
  test::FakeUpdateFeed feed_;
  // Its initial value is built from sandbox_, so it has to be declared after it.
  fs::path program_ = sandbox_.root() / "bin" / "kestro-launcher";
  std::unique_ptr<test::AppHarness> harness_;
  std::shared_ptr<UpdaterState> state_;
};

TEST_F(UpdaterCommands, CheckAnswersTheNewerReleaseAndTellsTheUi) {
  EXPECT_EQ(h().call("get_update_state").json,
            R"({"status":"idle","updateInfo":null,"downloadProgress":null,"lastError":null})");
  offer_new_release();
  auto a = h().call("check_for_updates");
  ASSERT_TRUE(a.ok) << a.json;
  // The same text is expected in the answer and in the event payload, so the UI gets equal
  // information both ways.
  const std::string info =
      R"({"version":"9.1.0","currentVersion":"3.2.3","notes":"Bug fixes","date":"2026-12-01 10:20:30.0 +00:00:00","downloadSize":null})";
  EXPECT_EQ(a.json, R"({"available":true,"update":)" + info + "}");
  EXPECT_EQ(events(), (std::vector<std::string>{"update-checking null", "update-available " + info}));
  EXPECT_EQ(state_json()["status"], "available");
  EXPECT_EQ(feed_.requests_for("/packages/kestro-launcher.tar.gz"), 0u);
  // The feed sees the launcher's user agent, as every server of the shared policy does, whatever
  // the build's version.
  EXPECT_EQ(feed_.server().requests().at(0).header("user-agent"), "KestroLauncher/3.0.0");
}

TEST_F(UpdaterCommands, ChecksWithoutReleaseOrWithAFailingFeed) {
  const auto package = test::make_launcher_package(kNewProgram);
  // The two nullopt arguments leave out the notes and the date, which then appear as null in the
  // state.
  feed_.offer("9.1.0", package, key_.sign_release(package, "9.1.0"), std::nullopt, std::nullopt);
  check_finds_release();
  EXPECT_EQ(state_json()["updateInfo"],
            nlohmann::json::parse(
                R"({"version":"9.1.0","currentVersion":"3.2.3","notes":null,"date":null,"downloadSize":null})"));

  // A failed check keeps what the last good one found.
  feed_.set_feed(test::Reply::with_status(500));
  auto failed = h().call("check_for_updates");
  // One text is expected in three places: the answer, lastError and the update-error event.
  const std::string text = "Failed to check for updates: the update feed answered status 500";
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.json, test::quoted(text));
  auto s = state_json();
  EXPECT_EQ(s["status"], "error");
  EXPECT_EQ(s["lastError"], text);
  EXPECT_EQ(s["updateInfo"]["version"], "9.1.0");
  EXPECT_EQ(events().back(), "update-error " + test::quoted(text));

  // This feed answers with status 200 and valid JSON, so the failure comes from the version in it
  // and not from the transfer.
  feed_.set_feed(test::Reply::json(200, R"({"version":"not a version","platforms":{}})"));
  EXPECT_EQ(h().call("check_for_updates").json,
            test::quoted("Failed to check for updates: invalid update feed: invalid version \"not a version\""));

  // Nothing newer: up to date, the old release forgotten and the error cleared.
  feed_.offer("3.2.3", package, key_.sign_release(package, "3.2.3"));
  auto none = h().call("check_for_updates");
  // The command forgets the earlier release here, while the check at start keeps its information
  // in the same case.
  EXPECT_EQ(none.json, R"({"available":false,"update":null})");
  EXPECT_EQ(h().call("get_update_state").json,
            R"({"status":"upToDate","updateInfo":null,"downloadProgress":null,"lastError":null})");
  EXPECT_EQ(event_names().back(), "update-not-available");

  // Puts the state back to error, so that the reset has a status and a message to clear.
  feed_.set_feed(test::Reply::with_status(500));
  (void)h().call("check_for_updates");
  EXPECT_TRUE(h().call("reset_update_state").ok);
  EXPECT_EQ(h().call("get_update_state").json,
            R"({"status":"idle","updateInfo":null,"downloadProgress":null,"lastError":null})");
}

// A command called in the wrong status is turned away before it changes anything: no event, no
// request, and the status stays idle instead of becoming error.
TEST_F(UpdaterCommands, GuardsRefuseInTheWrongStatusWithoutTrace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"download_update", "Cannot download update: current status is Idle"},
      {"install_update", "Cannot install update: current status is Idle"},
      {"download_and_install_update", "Cannot download and install: current status is Idle"},
  };
  for (const auto& [command, text] : cases) {
    auto a = h().call(command);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, rejected("UPDATE_WRONG_STATUS", text));
  }
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(feed_.server().request_count(), 0u);
  EXPECT_EQ(state_json()["status"], "idle");

  // Two downloads started together: one passes the guard, the other sees it taken.
  offer_new_release();
  check_finds_release();
  const auto package = test::make_launcher_package(kNewProgram);
  // The package reply is held back, so the first download stays in Downloading for as long as the
  // second one needs to be refused.
  test::HeldRoute held(feed_.server(), "GET", "/packages/kestro-launcher.tar.gz", test::Reply::text(200, package));
  auto first = h().send("download_update");
  // The three requests are the check's read of the feed, the read that download_update makes
  // again, and the package. After the third the first download is surely past its guard.
  ASSERT_TRUE(feed_.server().wait_for_requests(3));
  auto second = h().call("download_update");
  EXPECT_EQ(second.json, rejected("UPDATE_WRONG_STATUS", "Cannot download update: current status is Downloading"));
  // The hold must end before the first answer is awaited, because that download cannot finish
  // without its package.
  held.release();
  EXPECT_TRUE(test::result_of(first).ok);
  EXPECT_EQ(state_json()["status"], "readyToInstall");
}

TEST_F(UpdaterCommands, DownloadVerifiesBothSignatureFormsAndReportsProgress) {
  for (const bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "ED" : "Ed");
    // The first pass ends in readyToInstall, so the second has to begin from idle again.
    h().call("reset_update_state");
    offer_new_release(prehashed);
    check_finds_release();
    // Events pile up over the whole test, so the number seen so far marks where those of this
    // download begin.
    const auto before = events().size();
    auto a = h().call("download_update");
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_EQ(a.json, "null");
    const auto all = events();
    const std::vector<std::string> mine(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    // At least a start, one progress report and an end are needed; the entry before the last is
    // then the final progress report.
    ASSERT_GE(mine.size(), 3u);
    EXPECT_EQ(mine.front(), "update-downloading null");
    EXPECT_EQ(mine.back(), "update-downloaded null");
    const auto size = test::make_launcher_package(kNewProgram).size();
    // Cuts off the event name and the space after it, which leaves the JSON payload.
    const auto last = nlohmann::json::parse(mine[mine.size() - 2].substr(mine[mine.size() - 2].find(' ') + 1));
    EXPECT_EQ(last["downloaded"], size);
    EXPECT_EQ(last["total"], size);
    EXPECT_EQ(last["progress"], 100.0);
    const auto s = state_json();
    EXPECT_EQ(s["status"], "readyToInstall");
    EXPECT_TRUE(s["downloadProgress"].is_null());
  }
  // A download alone leaves the installed program as it was.
  EXPECT_EQ(test::read_file(program_), kOldProgram);
}

// A package that does not match its signature is found out once it is fetched: refused, nothing
// kept, and the release not offered again, at this start or a later one.
TEST_F(UpdaterCommands, CorruptedPackagesAreRefusedNothingIsKeptAndTheReleaseIsNotOfferedAgain) {
  const auto package = test::make_launcher_package(kNewProgram);
  auto flipped = package;
  // Changes one bit in the middle and keeps the length, so the size gives no hint and only the
  // signature check can notice.
  flipped[flipped.size() / 2] ^= 0x01;
  for (const bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "ED" : "Ed");
    // Each pass needs its own version, because a refused release is remembered and the second
    // check would otherwise find nothing.
    const std::string version = prehashed ? "9.1.0" : "9.2.0";
    h().call("reset_update_state");
    // The signature is made over the intact package while the feed serves the changed one. The
    // signature file itself is in order, so the check still offers the release and the mismatch
    // shows only after the download.
    feed_.offer(version, flipped, key_.sign_release(package, version, prehashed));
    check_finds_release();
    const auto names_before = event_names();
    const auto errors_before = std::count(names_before.begin(), names_before.end(), "update-error");
    auto a = h().call("download_update");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(rejection_code(a), "UPDATE_UNVERIFIED");
    const auto text = rejection_message(a);
    EXPECT_EQ(text, "Failed to download update: signature verification failed");
    auto s = state_json();
    EXPECT_EQ(s["status"], "error");
    EXPECT_EQ(s["lastError"], text);
    EXPECT_TRUE(s["downloadProgress"].is_null());
    const auto names = event_names();
    // Exactly one more error event is expected, so a failure reported twice would be caught.
    EXPECT_EQ(std::count(names.begin(), names.end(), "update-error"), errors_before + 1);
    EXPECT_EQ(events().back(), "update-error " + test::quoted(text));
    EXPECT_EQ(state_->kept_package(), nullptr);

    // Not offered again: the check finds nothing to offer and fetches no package.
    h().call("reset_update_state");
    const auto downloads = feed_.requests_for("/packages/kestro-launcher.tar.gz");
    EXPECT_EQ(h().call("check_for_updates").json, R"({"available":false,"update":null})");
    EXPECT_EQ(event_names().back(), "update-not-available");
    EXPECT_EQ(feed_.requests_for("/packages/kestro-launcher.tar.gz"), downloads);
  }
  EXPECT_EQ(test::read_file(program_), kOldProgram);
  EXPECT_EQ(nlohmann::json::parse(test::read_file(sandbox_.config_dir() / "refused_updates.json"))["releases"].size(),
            2u);

  // A later start remembers it; the same version signed again is a new release and is offered.
  start(key_.public_key_config());
  EXPECT_EQ(h().call("check_for_updates").json, R"({"available":false,"update":null})");
  // The version and the legacy form are those of the refused 9.2.0, but the trusted comment, and
  // so the signature file, is new. A refusal therefore cannot go by the version alone.
  feed_.offer("9.2.0", package, key_.sign(package, false, "timestamp:1765000001\tversion:9.2.0"));
  check_finds_release();
  ASSERT_TRUE(h().call("download_and_install_update").ok);
  EXPECT_EQ(test::read_file(program_), kNewProgram);
}

// What the signature file tells without the package (its key, its trusted comment, the version it
// names) is checked when the feed is read: such a release is never offered and its package never
// fetched. The feed is not signed: only the version in the trusted comment tells which release a
// package is, and a feed that labels an older package as newer must not roll the launcher back.
TEST_F(UpdaterCommands, ReleasesWhoseSignatureFailsAreRefusedBeforeTheirPackageIsFetched) {
  test::LogCapture log(log::Level::Warn);
  const auto package = test::make_launcher_package(kNewProgram);
  test::TestSigningKey other;
  auto edited = key_.sign_release(package, "9.9.9");
  // Puts a 9 in front of the timestamp's digits after signing, which breaks the signature over the
  // trusted comment.
  edited.replace(edited.find("timestamp:"), 10, "timestamp:9");
  const std::string stamp = "timestamp:1765000000\tfile:kestro-launcher.tar.gz\t";
  struct Case {
    const char* name;
    std::string signature;
    std::string reason;
  };
  // The feed announces 9.9.9 in every case and only the signature file varies. The 9.1.0 case is
  // newer than the running 3.2.3 and is still refused, since the signed version has to equal the
  // announced one.
  const Case cases[] = {
      {"another key", other.sign_release(package, "9.9.9"), "the package is signed with another key ("},
      {"edited trusted comment", edited, "trusted comment verification failed"},
      {"no signature file", "untrusted comment: x\n", "malformed signature"},
      {"older release", key_.sign_release(package, "2.0.0"),
       "the package is signed as version 2.0.0, which is not newer than the running 3.2.3"},
      {"the running release", key_.sign_release(package, "3.2.3"),
       "the package is signed as version 3.2.3, which is not newer than the running 3.2.3"},
      {"newer, but not the announced one", key_.sign_release(package, "9.1.0"),
       "the package is signed as version 9.1.0, but the update feed announced 9.9.9"},
      {"no version", key_.sign(package), "the package's signature names no version"},
      {"two versions", key_.sign(package, true, stamp + "version:9.9.9 version:2.0.0"),
       "the package's signature names more than one version"},
      {"not a version", key_.sign(package, true, stamp + "version:latest"),
       "the package's signature names no usable version: "},
  };
  const std::string refused_line = "Update 9.9.9 refused before download: ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    feed_.offer("9.9.9", package, c.signature);
    // Log lines add up over the cases, so each case counts from here and expects exactly one more.
    const auto warnings = log.messages_containing(refused_line).size();
    EXPECT_EQ(h().call("check_for_updates").json, R"({"available":false,"update":null})");
    const auto refused = log.messages_containing(refused_line);
    ASSERT_EQ(refused.size(), warnings + 1);
    EXPECT_NE(refused.back().find(c.reason), std::string::npos) << refused.back();
    // To the UI a refused release looks the same as no release; the reason stands only in the log.
    EXPECT_EQ(state_json()["status"], "upToDate");
    EXPECT_TRUE(state_json()["updateInfo"].is_null());
  }
  EXPECT_EQ(feed_.requests_for("/packages/kestro-launcher.tar.gz"), 0u);
  EXPECT_EQ(test::read_file(program_), kOldProgram);

  // Signed as the announced release, with the fields in any order and blanks between them.
  feed_.offer("9.9.9", package, key_.sign(package, true, "version:9.9.9 file:kestro-launcher.tar.gz"));
  check_finds_release();
  auto a = h().call("download_and_install_update");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(test::read_file(program_), kNewProgram);
}

// The player's settings hold for every check: with checkUpdatesOnStart off or in offline mode the
// feed is not asked and the state stays as it was.
TEST_F(UpdaterCommands, NoCheckWhenTheSettingIsOffOrOffline) {
  offer_new_release();
  check_finds_release();
  // Taken while a release is available, so the comparison below shows that a skipped check does
  // not even set the status to checking or up to date.
  const auto before = state_json();
  const auto events_before = events().size();
  const auto requests_before = feed_.server().request_count();
  const struct {
    const char* settings;
    const char* env;
  } cases[] = {{R"({"checkUpdatesOnStart": false})", nullptr}, {R"({"offlineMode": true})", nullptr}, {"{}", "1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    test::write_file(sandbox_.config_dir() / "settings.json", c.settings);
    if (c.env) sandbox_.env().set("KESTRO_LAUNCHER_OFFLINE_MODE", c.env);
    EXPECT_EQ(h().call("check_for_updates").json, R"({"available":false,"update":null})");
    // Removed again, because the offline switch would otherwise still apply to the broken settings
    // file tried after the loop.
    if (c.env) sandbox_.env().unset("KESTRO_LAUNCHER_OFFLINE_MODE");
  }
  EXPECT_EQ(feed_.server().request_count(), requests_before);
  EXPECT_EQ(events().size(), events_before);
  EXPECT_EQ(state_json(), before);

  test::write_file(sandbox_.config_dir() / "settings.json", "{not json");
  const auto broken = h().call("check_for_updates");
  EXPECT_FALSE(broken.ok);
  // Unreadable settings are an error to the caller, but not one of the updater: the state keeps
  // its available release, and lastError is not set.
  EXPECT_TRUE(nlohmann::json::parse(broken.json).get<std::string>().starts_with("JSON error: ")) << broken.json;
  EXPECT_EQ(state_json(), before);
}

TEST_F(UpdaterCommands, UnannouncedSizeGivesProgressWithoutTotal) {
  offer_new_release();
  const auto package = test::make_launcher_package(kNewProgram);
  auto unannounced = test::Reply::text(200, package);
  // The reply does not tell its length, so there is no total to measure against and progress stays
  // at 0.0 while the byte count grows.
  unannounced.unannounced_length = true;
  feed_.set_package(std::move(unannounced));
  check_finds_release();
  ASSERT_TRUE(h().call("download_update").ok);
  std::uint64_t last = 0;
  for (const auto& e : harness_->shell().emitted()) {
    if (e.name != "update-download-progress") continue;
    const auto p = nlohmann::json::parse(e.payload);
    EXPECT_TRUE(p["total"].is_null());
    EXPECT_EQ(p["progress"], 0.0);
    // The count starts at 0 and has to rise with each event, so an event without new bytes would
    // fail here.
    EXPECT_GT(p["downloaded"].get<std::uint64_t>(), last);
    last = p["downloaded"];
  }
  // Reaching the package size also proves that progress events came at all, since the loop passes
  // when there are none.
  EXPECT_EQ(last, package.size());
}

TEST_F(UpdaterCommands, InstallPutsTheVerifiedPackageInPlaceKeepsABackupAndRestarts) {
  offer_new_release();
  check_finds_release();
  ASSERT_TRUE(h().call("download_update").ok);
  const auto before = events().size();
  auto a = h().call("install_update");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(test::read_file(program_), kNewProgram);
  // The backup holds the program that was replaced, under the same path with ".backup" added.
  EXPECT_EQ(test::read_file(program_.string() + ".backup"), kOldProgram);
  struct stat st {};
  ASSERT_EQ(::stat(program_.c_str(), &st), 0);
  // The mode is the one start() gave the old program.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // Only the program and its backup: no temporary file left beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(program_.parent_path()), fs::directory_iterator()), 2);
  // The package download_update verified was installed: it was fetched once, as the launcher.
  EXPECT_EQ(feed_.requests_for("/packages/kestro-launcher.tar.gz"), 1u);
  for (const auto& request : feed_.server().requests()) {
    if (request.path == "/packages/kestro-launcher.tar.gz") {
      EXPECT_EQ(request.header("user-agent"), "KestroLauncher/3.0.0");
    }
  }
  const auto all = events();
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
            std::vector<std::string>{"update-installing null"});
  // The state stays at installing and no further event follows, as the restart is what comes next.
  EXPECT_EQ(state_json()["status"], "installing");
  EXPECT_TRUE(harness_->shell().restart_requested());
  // The folder of the kept package is gone once the install is done.
  EXPECT_TRUE(fs::is_empty(sandbox_.root() / "tmp"));
}

TEST_F(UpdaterCommands, InstallRefusesAKeptPackageChangedOnDisk) {
  offer_new_release();
  check_finds_release();
  ASSERT_TRUE(h().call("download_update").ok);
  fs::path kept;
  // The package lies in a folder whose name the test does not know, so it is searched for by its
  // file name. The assertion below stops the test if none was found.
  for (const auto& e : fs::recursive_directory_iterator(sandbox_.root() / "tmp")) {
    if (e.path().filename() == "package.tar.gz") kept = e.path();
  }
  ASSERT_FALSE(kept.empty());
  auto bytes = test::read_file(kept);
  // Flips a single bit on disk after download_update has verified the package, so install_update
  // must verify what it reads back and not rely on the earlier result.
  bytes[bytes.size() / 3] ^= 0x20;
  test::write_file(kept, bytes);
  auto a = h().call("install_update");
  EXPECT_EQ(a.json, rejected("UPDATE_UNVERIFIED", "Failed to install update: signature verification failed"));
  EXPECT_EQ(state_json()["status"], "error");
  EXPECT_EQ(event_names().back(), "update-error");
  EXPECT_EQ(test::read_file(program_), kOldProgram);
  // No backup means that the refusal came before the installed program was touched.
  EXPECT_FALSE(fs::exists(program_.string() + ".backup"));
  EXPECT_FALSE(harness_->shell().restart_requested());
  // The copy on this machine was changed, not the release: it is still offered.
  h().call("reset_update_state");
  // The failed signature check has the same code as one after a download, but it is not written
  // down as a refusal of the release.
  check_finds_release();
}

TEST_F(UpdaterCommands, InstallFetchesTheNewPackageWhenTheFeedMovedOn) {
  offer_new_release();
  check_finds_release();
  ASSERT_TRUE(h().call("download_update").ok);
  const std::string newer = "#!/bin/sh\necho 9.2.0\n";
  const auto package = test::make_launcher_package(newer);
  // The feed moves to 9.2.0 while a verified package of 9.1.0 is kept. install_update asks the
  // feed again, so the kept package no longer matches.
  feed_.offer("9.2.0", package, key_.sign_release(package, "9.2.0"));
  ASSERT_TRUE(h().call("install_update").ok);
  EXPECT_EQ(test::read_file(program_), newer);
  // One fetch is that of 9.1.0 by download_update, the other that of 9.2.0 by install_update.
  EXPECT_EQ(feed_.requests_for("/packages/kestro-launcher.tar.gz"), 2u);
  // The second download reports no progress.
  const auto names = event_names();
  // Counts only from the installing event on, because the first download did report progress. The
  // assertion keeps the count from starting at the end of the list.
  const auto installing = std::find(names.begin(), names.end(), "update-installing");
  ASSERT_NE(installing, names.end());
  EXPECT_EQ(std::count(installing, names.end(), "update-download-progress"), 0);
}

TEST_F(UpdaterCommands, DownloadAndInstallNeverStopsAtReadyToInstall) {
  offer_new_release();
  check_finds_release();
  const auto info = state_json()["updateInfo"];
  auto a = h().call("download_and_install_update");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(test::read_file(program_), kNewProgram);
  EXPECT_TRUE(harness_->shell().restart_requested());
  const auto names = event_names();
  // The combined command sends neither of the events that mark the separate steps, and its state
  // stays at downloading right up to the restart.
  EXPECT_EQ(std::count(names.begin(), names.end(), "update-downloaded"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "update-installing"), 0);
  EXPECT_GT(std::count(names.begin(), names.end(), "update-download-progress"), 0);
  auto s = state_json();
  EXPECT_EQ(s["status"], "downloading");
  EXPECT_EQ(s["updateInfo"], info);
}

TEST_F(UpdaterCommands, FailuresBeforeTheDownloadAreRecordedToo) {
  const auto package = test::make_launcher_package(kNewProgram);
  struct Case {
    const char* command;
    bool download_first;
    std::string error;
  };
  // Each command asks the feed once more before it works, so a release withdrawn since the check
  // is noticed. install_update first needs a download, because its guard accepts only
  // readyToInstall.
  const Case withdrawn[] = {
      {"download_update", false, "No update available to download"},
      {"download_and_install_update", false, "No update available"},
      {"install_update", true, "No update available to install"},
  };
  for (const auto& c : withdrawn) {
    SCOPED_TRACE(c.command);
    h().call("reset_update_state");
    offer_new_release();
    check_finds_release();
    if (c.download_first) {
      ASSERT_TRUE(h().call("download_update").ok);
    }
    // Offering the running version is how the feed takes the newer release back.
    feed_.offer("3.2.3", package, key_.sign_release(package, "3.2.3"));
    EXPECT_EQ(h().call(c.command).json, rejected("UPDATE_FAILED", c.error));
    EXPECT_EQ(state_json()["status"], "error");
    EXPECT_EQ(state_json()["lastError"], c.error);
    EXPECT_EQ(events().back(), "update-error " + test::quoted(c.error));
  }

  // A package that is signed but holds no launcher program is not installed.
  h().call("reset_update_state");
  // The package is signed correctly, so its download succeeds and the refusal comes only when the
  // program is taken out. The code is then UPDATE_FAILED and not UPDATE_UNVERIFIED.
  const auto empty = test::make_launcher_package("");
  feed_.offer("9.1.0", empty, key_.sign_release(empty, "9.1.0"));
  check_finds_release();
  ASSERT_TRUE(h().call("download_update").ok);
  EXPECT_EQ(h().call("install_update").json,
            rejected("UPDATE_FAILED", "Failed to install update: the program in the package is empty"));
  EXPECT_EQ(test::read_file(program_), kOldProgram);
}

TEST_F(UpdaterCommands, WithoutAUsablePublicKeyEveryUpdateIsRefused) {
  offer_new_release();
  // Each pass starts the application anew, since the key is part of its configuration. The key is
  // parsed before the feed is asked, so even a newer release on offer goes unseen.
  for (const std::string& pubkey : {std::string(), std::string("bm90IGEga2V5"), std::string("!!")}) {
    SCOPED_TRACE(pubkey);
    start(pubkey);
    auto a = h().call("check_for_updates");
    EXPECT_FALSE(a.ok);
    const auto text = nlohmann::json::parse(a.json).get<std::string>();
    EXPECT_TRUE(text.starts_with("Failed to get updater: invalid public key: ")) << text;
    EXPECT_EQ(state_json()["status"], "error");
    // The answer is already a quoted JSON string, and the event carries the same text as its
    // payload.
    EXPECT_EQ(events().back(), "update-error " + a.json);
  }
  // Counted over all the passes together: none of the keys led to a request.
  EXPECT_EQ(feed_.server().request_count(), 0u);
}

}  // namespace
}  // namespace kestro::updater
