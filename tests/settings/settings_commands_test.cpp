/*
 * Runs the settings commands by name with JSON arguments and checks both the answer text and what
 * is left on disk: the settings file, the start-on-boot entry and the install folders. The fixture
 * points the environment at a sandbox, so the commands and the store helpers work on the same
 * settings file and a test can seed it, call a command and load the result back. Refusal tests
 * take the file's text first and compare it afterwards, since a refused command must leave no
 * trace. Overlapping commands are sent without waiting and their futures collected later. The
 * folder picker test builds its own single-worker app around a shell that can hold the dialog
 * open.
 */
#include "core/settings/settings_commands.hpp"
#include "core/app/configuration.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "core/dispatch/app.hpp"
#include "core/json/json.hpp"
#include "core/settings/settings_store.hpp"
#include "support/app_harness.hpp"
#include "support/block_on.hpp"
#include "support/log_capture.hpp"
#include "support/sandbox.hpp"
#include "tools/headless_shell.hpp"

namespace kestro::settings {
namespace {

namespace fs = std::filesystem;

class SettingsCommands : public ::testing::Test {
 protected:
  // The harness member is already built when this body runs, so these two variables count only for
  // code that reads them later, when a command runs.
  SettingsCommands() {
    sandbox.env().set("KESTRO_LAUNCHER_STARTUP_REGISTRY_KEY", autostart().string());
    // The space and the double quote are deliberate: they force both quoting and escaping in the
    // Exec line that the update test compares.
    sandbox.env().set("KESTRO_LAUNCHER_STARTUP_EXE", "/opt/kestro games/kes\"tro");
  }
  fs::path autostart() const { return sandbox.root() / "autostart"; }
  fs::path entry() const { return autostart() / "kestro-launcher.desktop"; }
  fs::path settings_file() const { return sandbox.config_dir() / "settings.json"; }
  // Raw bytes, for tests that must show the file was not rewritten at all; stored() would hide a
  // rewrite with equal content.
  std::string file_text() const { return test::read_file(settings_file()); }
  // The marker makes "no file" comparable too, so a refused command that creates the file shows up
  // as a change.
  std::string file_text_or_none() const { return fs::exists(settings_file()) ? file_text() : "(none)"; }
  // Goes through the store's own loader, so comparing its result also proves that the saved file
  // loads back.
  Settings stored() const { return load_settings_blocking().value(); }

  // A fatal assertion here leaves only this helper; the calling test carries on after a failed
  // save.
  void store(const Settings& s) { ASSERT_TRUE(save_settings_blocking(s)); }
  // Three locations, the second the default.
  Settings three_locations() {
    Settings s = settings_default();
    s.install_locations = {InstallLocation{"a", "A", sandbox.root() / "a", false},
                           InstallLocation{"b", "B", sandbox.root() / "b", true},
                           InstallLocation{"c", "C", sandbox.root() / "c", false}};
    // The install path must equal the path of the entry marked default. Keeping the two in line
    // gives a record that needs no repair, so tests can compare it whole after a round trip.
    s.install_path = sandbox.root() / "b";
    return s;
  }
  void expect_error(const shell::Answer& a, const std::string& text) {
    EXPECT_FALSE(a.ok) << a.json;
    // A plain error travels as a JSON string, so the expected text is quoted before the
    // comparison.
    EXPECT_EQ(a.json, test::quoted(text));
  }
  // A refusal the page acts on by its code.
  void expect_refusal(const shell::Answer& a, const std::string& code, const std::string& text) {
    EXPECT_FALSE(a.ok) << a.json;
    // The comparison is on exact text. nlohmann::json sorts object keys, which puts code before
    // message whatever order they are written in here.
    EXPECT_EQ(a.json, (nlohmann::json{{"code", code}, {"message", text}}.dump())) << text;
  }

  // Declared before the harness, so it is built first and destroyed last, and the harness never
  // outlives the sandbox it works in.
  test::Sandbox sandbox;
  test::AppHarness harness;
};

TEST_F(SettingsCommands, ReadsAnswerTheNormalisedFileOrTheDefaults) {
  // An argument the command does not know is no error.
  auto a = harness.call("get_settings", R"({"ignored":1})");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, settings_to_ipc_json(settings_default()).value());
  a = harness.call("get_install_path");
  EXPECT_EQ(a.json, test::quoted((sandbox.root() / "local" / "Kestro").string()));
  // Reading answers the defaults without writing them: the file appears only on a save.
  EXPECT_FALSE(fs::exists(settings_file()));

  // Two entries marked default and an empty default path: every read repairs them.
  test::write_file(settings_file(), R"({"installPath":"/games/x","installLocations":[
    {"id":"a","name":"A","path":"","isDefault":true},{"id":"b","name":"B","path":"/games/b","isDefault":true}]})");
  // The first entry marked default wins, so a keeps the mark and b loses it. The empty path of a
  // is filled from installPath, giving /games/x. The text is compared as it stands, so key order
  // counts.
  const std::string locations =
      R"([{"id":"a","name":"A","path":"/games/x","isDefault":true},{"id":"b","name":"B","path":"/games/b","isDefault":false}])";
  EXPECT_EQ(harness.call("get_install_locations").json, locations);
  EXPECT_EQ(harness.call("get_default_install_location").json,
            R"({"id":"a","name":"A","path":"/games/x","isDefault":true})");
  EXPECT_NE(harness.call("get_settings").json.find(R"("installLocations":)" + locations), std::string::npos);
  EXPECT_EQ(harness.call("get_install_path").json, R"("/games/x")");

  test::write_file(settings_file(), "{broken");
  for (const char* name :
       {"get_settings", "get_install_path", "get_install_locations", "get_default_install_location"}) {
    a = harness.call(name);
    EXPECT_FALSE(a.ok) << name;
    // rfind with position 0 is a prefix test. The prefix includes the opening quote of the JSON
    // string, and the parser's own detail after it is left open.
    EXPECT_EQ(a.json.rfind("\"JSON error: ", 0), 0u) << name << " " << a.json;
  }
}

TEST_F(SettingsCommands, UpdateReplacesTheFileAndFollowsStartOnBoot) {
  // Both names must behave alike. The second round starts from the defaults that the first one
  // saved at its end.
  for (const char* name : {"update_settings", "set_settings"}) {
    auto a = harness.call(name, R"({"settings":{"language":"en","startOnBoot":true}})");
    ASSERT_TRUE(a.ok) << name << a.json;
    EXPECT_EQ(a.json, "null");
    // Starting from the defaults and comparing the whole record also catches a field the update
    // should not have changed.
    Settings expected = settings_default();
    expected.language = "en";
    expected.start_on_boot = true;
    EXPECT_EQ(stored(), expected) << name;
    // Escaping happens twice: quoting the argument turns the inner quote into backslash-quote,
    // then the desktop entry's string rules double the backslash. On disk the name therefore reads
    // kes, two backslashes, a quote, tro.
    EXPECT_NE(test::read_file(entry()).find("\nExec=\"/opt/kestro games/kes\\\\\"tro\"\n"), std::string::npos);

    // Keys left out take their defaults, not the stored values; the entry goes.
    a = harness.call(name, R"({"settings":{}})");
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_EQ(stored(), settings_default());
    EXPECT_FALSE(fs::exists(entry())) << name;
  }
}

TEST_F(SettingsCommands, OverlappingUpdatesLeaveTheEntryAndTheSavedSettingInLine) {
  // Each update's start-on-boot step and its save belong together: no other update's step or
  // save may come between them, or the entry ends up following one update and the file another.
  test::LogCapture logs;
  // An interleaving is a matter of timing, so the burst is repeated to give it more chances to
  // show.
  for (int round = 0; round < 10; ++round) {
    std::vector<std::future<shell::Answer>> pending;
    for (int i = 0; i < 40; ++i) {
      // Nothing is awaited here, so the updates can overlap. Even numbers turn start-on-boot off
      // and odd ones turn it on, which makes neighbouring updates disagree.
      pending.push_back(harness.send(
          "update_settings", i % 2 ? R"({"settings":{"startOnBoot":true}})" : R"({"settings":{"startOnBoot":false}})"));
    }
    // All answers must be in before the disk is looked at, or a running update could lie between
    // its two steps.
    for (auto& p : pending) ASSERT_TRUE(test::result_of(p).ok);
    ASSERT_EQ(fs::exists(entry()), stored().start_on_boot) << "round " << round;
  }
  // The final state can match by luck, so the log is reduced to the order of the two kinds of
  // step. The sequence entry, save, entry, save passes; entry, entry, save, save fails at step 0.
  std::vector<std::string> steps;
  for (const auto& line : logs.lines()) {
    if (line.message.find("start-on-boot entry") != std::string::npos) steps.push_back("entry");
    if (line.message.starts_with("Saved settings to ")) steps.push_back("save");
  }
  // If the log wording changed, no line would match and the loop below would pass without checking
  // anything.
  ASSERT_FALSE(steps.empty());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // Only an entry step needs a partner. A save with no entry step before it is accepted.
    if (steps[i] == "entry") {
      ASSERT_TRUE(i + 1 < steps.size() && steps[i + 1] == "save") << "step " << i << " of " << steps.size();
    }
  }
}

TEST_F(SettingsCommands, UpdateWritesNothingWhenItsArgumentOrStartOnBootFails) {
  store(three_locations());
  const std::string before = file_text();

  // The location lacks its id, so the argument fails to decode and the command never reaches the
  // start-on-boot step or the save.
  auto a = harness.call("update_settings",
                        R"({"settings":{"installLocations":[{"name":"A","path":"/a","isDefault":true}]}})");
  expect_error(a, "invalid args `settings` for command `update_settings`: missing field `id`");
  a = harness.call("set_settings", R"({"settings":null})");
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.json.find("for command `set_settings`"), std::string::npos) << a.json;

  // The startup key cannot be created: the settings are not saved.
  test::write_file(autostart(), "not a folder");
  a = harness.call("update_settings", R"({"settings":{"startOnBoot":true}})");
  // A regular file stands where the folder should be, which gives ENOTDIR, number 20 on Linux. The
  // start-on-boot step runs before the save, so its failure leaves the file alone.
  expect_error(a, "IO error: Not a directory (os error 20)");
  EXPECT_EQ(file_text(), before);
}

// What an update stores must load back: a record the settings file could not hold, or one with
// a text no setting needs, is refused with the reason and the file keeps what it held.
TEST_F(SettingsCommands, UpdatesTheFileCouldNotHoldAreRefused) {
  store(three_locations());
  const std::string before = file_text();
  // Builds an update argument from the current settings with one thing changed. The rest of the
  // record is what the program itself answered, so a refusal can come only from that change.
  const auto record = [this](const std::function<void(nlohmann::json&)>& change) {
    auto current = nlohmann::json::parse(harness.call("get_settings").json);
    change(current);
    return nlohmann::json{{"settings", current}}.dump();
  };
  // One byte over the limit, next to a text of exactly the limit below. The expected messages
  // spell out 4097, so they must be edited if the constant changes.
  const std::string long_text(kSettingsTextMaxBytes + 1, 'x');
  const std::string longest(kSettingsTextMaxBytes, 'x');
  const std::string limit = std::to_string(kSettingsTextMaxBytes);
  const std::string refused = "invalid args `settings` for command `update_settings`: ";
  // Each case gives a change and how its error must begin. The path case adds a slash to the long
  // text, hence 4098 bytes. The last case holds 1100 texts of exactly the permitted length, about
  // 4.5 MB together, so no single text is at fault and only the size of the whole file can refuse
  // it.
  const struct {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    std::string error_start;
  } cases[] = {
      {"a long search",
       [&](auto& s) {
         s["uiPreferences"]["library"]["recentSearches"] = {"a", long_text};
       },
       refused + "text at /uiPreferences/library/recentSearches/1 is 4097 bytes, more than " + limit},
      {"a long map key", [&](auto& s) { s["uiPreferences"]["accounts"]["selectedAccountByGame"][long_text] = "x"; },
       refused + "key at /uiPreferences/accounts/selectedAccountByGame/" + long_text + " is 4097 bytes, more than " +
           limit},
      {"a long install path", [&](auto& s) { s["installPath"] = "/" + long_text; },
       refused + "text at /installPath is 4098 bytes, more than " + limit},
      // The language is each game's until the game is given its own, which refuses these.
      {"a language with a NUL", [&](auto& s) { s["language"] = std::string("fr\0", 3); },
       refused + "Invalid language: holds a control character"},
      {"a language with an escape", [&](auto& s) { s["language"] = "\x1b[2Jfr"; },
       refused + "Invalid language: holds a control character"},
      {"a long language", [&](auto& s) { s["language"] = std::string(257, 'f'); },
       refused + "Invalid language: longer than 256 bytes"},
      {"a record past the file's limit",
       [&](auto& s) { s["uiPreferences"]["library"]["recentSearches"] = std::vector<std::string>(1100, longest); },
       "IO error: " + settings_file().string() + " would be "},
  };
  for (const auto& c : cases) {
    const auto a = harness.call("update_settings", record(c.change));
    EXPECT_FALSE(a.ok) << c.name;
    // Quoting adds a quote at both ends. Taking the length plus one keeps the opening quote and
    // drops the closing one, so a start of 10 characters is compared as 11 and the answer may go
    // on after it.
    EXPECT_EQ(a.json.rfind(test::quoted(c.error_start).substr(0, c.error_start.size() + 1), 0), 0u)
        << c.name << ": " << a.json.substr(0, 300);
    EXPECT_EQ(file_text(), before) << c.name;
  }
  // The unchanged record is accepted, which shows that the refusals above came from the changes
  // and not from sending the answered settings back.
  EXPECT_NE(harness.call("update_settings", record([](auto&) {})).json.find("null"), std::string::npos);
  EXPECT_NE(harness.call("get_settings").json.find("\"language\""), std::string::npos);
  // A command that loads, changes and saves the file still works after the refusals.
  EXPECT_TRUE(
      harness
          .call("add_install_location", nlohmann::json{{"name", "D"}, {"path", (sandbox.root() / "d").string()}}.dump())
          .ok);
  // The longest text a setting may hold loads back.
  ASSERT_TRUE(
      harness.call("update_settings", record([&](auto& s) { s["uiPreferences"]["library"]["searchQuery"] = longest; }))
          .ok);
  EXPECT_EQ(stored().ui_preferences.library.search_query, longest);
}

TEST_F(SettingsCommands, ResetSavesTheDefaultsAndRemovesTheStartOnBootEntry) {
  // Sets both a plain setting and the boot entry, so the reset has something to undo in the file
  // and outside it.
  ASSERT_TRUE(harness.call("update_settings", R"({"settings":{"startOnBoot":true,"language":"de"}})").ok);
  ASSERT_TRUE(fs::exists(entry()));
  auto a = harness.call("reset_settings");
  ASSERT_TRUE(a.ok) << a.json;
  // Unlike an update, which answers null, a reset answers the complete new record.
  EXPECT_EQ(a.json, settings_to_ipc_json(settings_default()).value());
  EXPECT_EQ(stored(), settings_default());
  EXPECT_FALSE(fs::exists(entry()));
  // A broken file does not block a reset.
  test::write_file(settings_file(), "{broken");
  // Reset replaces the record and so must not depend on loading the old one; otherwise a damaged
  // file could not be repaired this way.
  EXPECT_TRUE(harness.call("reset_settings").ok);
  EXPECT_EQ(stored(), settings_default());
}

TEST_F(SettingsCommands, SelectInstallFolderAnswersThePickedFolder) {
  harness.shell().script_folder_pick(fs::path("/mnt/big disk/Games"));
  auto a = harness.call("select_install_folder");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, R"("/mnt/big disk/Games")");
  // An empty pick is a dialog closed without a choice, which the command reports as an error and
  // not as a null answer.
  harness.shell().script_folder_pick(std::nullopt);
  expect_error(harness.call("select_install_folder"), "No folder selected");
}

// A shell whose folder picker stays open until the test closes it.
class SlowPickerShell final : public shell::Shell {
 public:
  // Apart from the folder picker, calls are passed on to the headless shell, so the app under test
  // sees its usual behaviour.
  std::shared_ptr<shell::ShellWindow> window(std::string_view label) override { return inner_.window(label); }
  shell::ShellResult create_tray(shell::TraySpec tray_spec) override {
    return inner_.create_tray(std::move(tray_spec));
  }
  bool tray_icon_shown() override { return inner_.tray_icon_shown(); }
  shell::EventSink& events() override { return inner_.events(); }
  webview::EventListeners& event_listeners() override { return inner_.event_listeners(); }
  std::optional<fs::path> save_file(const shell::SaveDialogOptions& options) override {
    return inner_.save_file(options);
  }
  shell::ShellResult open_external(const std::string& url) override { return inner_.open_external(url); }
  void exit(int code) override { inner_.exit(code); }
  void restart() override { inner_.restart(); }
  int run(const shell::AppContext& context, shell::ShellHooks hooks) override {
    return inner_.run(context, std::move(hooks));
  }

  // Blocks the calling thread until close(). It announces itself first, so the test knows that a
  // thread is really held before it goes on.
  std::optional<fs::path> pick_folder() override {
    std::unique_lock lock(mu_);
    open_ = true;
    changed_.notify_all();
    // Waiting releases the mutex, which lets close() take it. The flag stays set, so a close()
    // that comes before the picker opens is not lost and the pick returns at once.
    changed_.wait(lock, [&] { return closed_; });
    return fs::path("/picked");
  }
  // Returns at once if the picker has opened already, because open_ is never cleared.
  void wait_until_open() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return open_; });
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }

 private:
  tools::HeadlessShell inner_;
  std::mutex mu_;
  std::condition_variable changed_;
  // Both flags are read and written under mu_. They share one condition variable, so each waiter
  // checks its own flag after a wake-up.
  bool open_ = false;
  bool closed_ = false;
};

TEST(SelectInstallFolder, AnOpenDialogLeavesTheWorkersFree) {
  test::Sandbox sandbox;
  // Shell and sandbox are declared before the app and so destroyed after it; the app works with
  // this shell object until it ends.
  SlowPickerShell shell;
  dispatch::CommandTable table;
  register_settings_commands(table);
  // A single worker makes the test sharp: if the picker ran on it, the second command could not be
  // answered. With two blocking threads, the picker can hold one while the other stays free.
  dispatch::App app(shell, app::build_app_context(), std::move(table), {.workers = 1, .blocking_threads = 2});
  auto call = [&](const char* name) {
    // The reply callback shares ownership of the promise, which must stay alive after this lambda
    // has returned. The future is taken before the dispatch, as the answer may come at any moment
    // after it.
    auto answer = std::make_shared<std::promise<shell::Answer>>();
    auto future = answer->get_future();
    app.dispatch(shell::CommandCall{name, nlohmann::json::object(),
                                    shell::Reply([answer](shell::Answer a) { answer->set_value(std::move(a)); })});
    return future;
  };
  auto picked = call("select_install_folder");
  // Without this wait the second command could be served before the dialog held any thread, and
  // the test would prove nothing.
  shell.wait_until_open();
  // The only worker still serves other commands while the dialog is open. The dialog closes
  // either way, so that a worker it held is freed and nothing is left waiting.
  auto other = call("get_install_path");
  const bool served = other.wait_for(test::kTaskWait.limit) == std::future_status::ready;
  shell.close();
  EXPECT_TRUE(served) << "no answer within the " << test::kTaskWait.name << " while the dialog was open";
  EXPECT_TRUE(test::result_of(other).ok);
  EXPECT_EQ(test::result_of(picked).json, R"("/picked")");
}

TEST_F(SettingsCommands, AddInstallLocation) {
  const fs::path games = sandbox.root() / "games";
  auto a = harness.call("add_install_location",
                        nlohmann::json{{"name", "Big disk"}, {"path", (games / "new").string()}}.dump());
  ASSERT_TRUE(a.ok) << a.json;
  const auto added = nlohmann::json::parse(a.json);
  // Neither games nor the folder below it existed, so missing parents are created as well.
  EXPECT_TRUE(fs::is_directory(games / "new"));
  EXPECT_EQ(added["name"], "Big disk");
  EXPECT_EQ(added["path"], (games / "new").string());
  EXPECT_EQ(added["isDefault"], false);
  // The text form of a random UUID: 36 characters with hyphens, and the version digit 4 at index
  // 14.
  EXPECT_EQ(added["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(added["id"].get<std::string>()[14], '4');
  Settings s = stored();
  // With no file yet, the record starts from the defaults and their one location, so the added one
  // is second.
  ASSERT_EQ(s.install_locations.size(), 2u);
  EXPECT_EQ(s.install_locations[1].id, added["id"].get<std::string>());
  // A new location is never made the default by being added, so the install path stays.
  EXPECT_EQ(s.install_path, settings_default().install_path);

  const auto add = [&](const fs::path& path) {
    return harness.call("add_install_location", nlohmann::json{{"name", "x"}, {"path", path.string()}}.dump());
  };
  // Paths are compared after tidying: a trailing slash, a doubled slash and a closing dot all lead
  // to the location already listed.
  expect_refusal(add(games.string() + "/new/"), "LOCATION_EXISTS", "This location already exists");
  expect_refusal(add(games.string() + "//new/."), "LOCATION_EXISTS", "This location already exists");
  // Case counts, so NEW is a different folder from new.
  EXPECT_TRUE(add(games / "NEW").ok);
  test::write_file(games / "file", "");
  expect_refusal(add(games / "file"), "LOCATION_NOT_FOLDER", "Path must be a directory");
  // The path itself does not exist, but its parent is a file, so the refusal comes from the
  // attempt to create the folder.
  expect_refusal(add(games / "file" / "sub"), "LOCATION_NOT_CREATED",
                 "Failed to create directory: Not a directory (os error 20)");
}

TEST_F(SettingsCommands, WithoutADataFolderNoInstallFolderIsAnswered) {
  // Both must go: without XDG_DATA_HOME the data folder falls back to one below HOME.
  sandbox.env().unset("HOME");
  sandbox.env().unset("XDG_DATA_HOME");
  for (const char* command : {"get_install_path", "get_default_install_location"}) {
    auto a = harness.call(command);
    EXPECT_FALSE(a.ok) << command;
    EXPECT_EQ(a.json, test::quoted("Data directory not found")) << command;
  }
}

TEST_F(SettingsCommands, AddInstallLocationRefusesBeforeItCreatesAnything) {
  const fs::path games = sandbox.root() / "games";
  const auto add = [&](const fs::path& path) {
    return harness.call("add_install_location", nlohmann::json{{"name", "x"}, {"path", path.string()}}.dump());
  };
  // The links check that a path is judged by where it leads, not by how it is spelled.
  fs::create_directory_symlink("/", sandbox.root() / "to-root");
  const fs::path home = sandbox.root() / "home";
  fs::create_directories(home / ".ssh");
  fs::create_directory_symlink(home, sandbox.root() / "to-home");
  fs::create_directory_symlink("/etc", sandbox.root() / "to-etc");
  // A temporary folder that does not hold the home folder, as /tmp does for the sandbox.
  sandbox.env().set("TMPDIR", (sandbox.root() / "tmp").string());
  fs::create_directories(sandbox.root() / "tmp");
  // Installed games: one known by its hash file, one by its version file alone.
  const fs::path library = sandbox.root() / "library";
  test::write_file(library / "Tide Runner" / ".hashes.json", "{}");
  test::write_file(library / "Ember" / ".version.json", "{}");
  fs::create_directory_symlink(library / "Tide Runner", sandbox.root() / "to-tide");
  // The message names the path as it was given, but the game folder as resolved. For a path
  // through to-tide it therefore shows the link first and the real Tide Runner folder second.
  const auto in_game = [](const std::string& given, const fs::path& game) {
    return given + " is a game's folder or lies inside the game folder " + game.string();
  };
  const std::string before = file_text_or_none();
  // The cases also fix which reason wins. The sandbox root holds both the home and the temporary
  // folder and must answer with the home one; the file-system root holds everything and has its
  // own code. A parent step is refused even where the path would end up back inside games.
  struct Case {
    fs::path path;
    std::string code;
    std::string error;
  } refused[] = {
      {"", "LOCATION_NOT_ABSOLUTE", "Path must be absolute"},
      {"games/relative", "LOCATION_NOT_ABSOLUTE", "Path must be absolute"},
      {"./here", "LOCATION_NOT_ABSOLUTE", "Path must be absolute"},
      {games / ".." / "games" / "up", "LOCATION_TRAVERSAL", "Path contains parent directory traversal"},
      {games / "new" / "..", "LOCATION_TRAVERSAL", "Path contains parent directory traversal"},
      {"/", "LOCATION_IS_ROOT", "Path must not be the file-system root"},
      {"//.", "LOCATION_IS_ROOT", "Path must not be the file-system root"},
      {sandbox.root() / "to-root", "LOCATION_IS_ROOT", "Path must not be the file-system root"},
      // Folders an uninstall below them would ruin: the home folder (and what holds it), the
      // system's folders and the shared temporary folder, however they are reached.
      {home, "LOCATION_HOLDS_HOME", "Path must not be or hold the home folder"},
      {home.string() + "/", "LOCATION_HOLDS_HOME", "Path must not be or hold the home folder"},
      {sandbox.root() / "to-home", "LOCATION_HOLDS_HOME", "Path must not be or hold the home folder"},
      {sandbox.root(), "LOCATION_HOLDS_HOME", "Path must not be or hold the home folder"},
      {"/etc", "LOCATION_HOLDS_SYSTEM", "Path must not be or hold a system folder"},
      {sandbox.root() / "to-etc", "LOCATION_HOLDS_SYSTEM", "Path must not be or hold a system folder"},
      {"/usr", "LOCATION_HOLDS_SYSTEM", "Path must not be or hold a system folder"},
      {"/usr/bin", "LOCATION_HOLDS_SYSTEM",
       "Path must not be or hold a system folder"},  // where /bin leads on merged systems
      {"/lib64", "LOCATION_HOLDS_SYSTEM", "Path must not be or hold a system folder"},
      {"/proc", "LOCATION_HOLDS_SYSTEM", "Path must not be or hold a system folder"},
      {"/var", "LOCATION_HOLDS_SYSTEM", "Path must not be or hold a system folder"},
      {"/var/lib/kestro-games", "LOCATION_IN_SYSTEM", "Path must not be inside a system folder"},
      {sandbox.root() / "tmp", "LOCATION_HOLDS_TEMP", "Path must not be or hold the temporary folder"},
      {sandbox.root().string() + "/tmp/", "LOCATION_HOLDS_TEMP", "Path must not be or hold the temporary folder"},
      // A game's folder, or a folder inside one: the games put there would go with that game's
      // uninstall or move.
      {library / "Tide Runner", "LOCATION_IN_GAME_FOLDER",
       in_game((library / "Tide Runner").string(), library / "Tide Runner")},
      {library / "Tide Runner" / "more games", "LOCATION_IN_GAME_FOLDER",
       in_game((library / "Tide Runner" / "more games").string(), library / "Tide Runner")},
      {library.string() + "/Ember/", "LOCATION_IN_GAME_FOLDER",
       in_game(library.string() + "/Ember/", library / "Ember")},
      {sandbox.root() / "to-tide" / "more games", "LOCATION_IN_GAME_FOLDER",
       in_game((sandbox.root() / "to-tide" / "more games").string(), library / "Tide Runner")},
  };
  // Relative paths would land in the working folder: make that the sandbox for the test.
  const fs::path cwd = sandbox.root() / "cwd";
  fs::create_directories(cwd);
  // The working folder belongs to the whole process, so it is kept here and put back after the
  // loop for the tests that follow.
  const fs::path previous = fs::current_path();
  fs::current_path(cwd);
  // The install dialog asks before it saves anything, and hears the same refusals.
  const auto check = [&](const fs::path& path) {
    return harness.call("check_install_location", nlohmann::json{{"path", path.string()}}.dump());
  };
  // Adding and checking must agree on code and text, and the file is compared after both so that
  // neither can save anything.
  for (const auto& c : refused) {
    expect_refusal(add(c.path), c.code, c.error);
    expect_refusal(check(c.path), c.code, c.error);
    EXPECT_TRUE(file_text_or_none() == before) << "the settings changed for " << c.path;
  }
  EXPECT_FALSE(fs::exists(cwd / "games" / "relative"));
  EXPECT_FALSE(fs::exists(cwd / "here"));
  fs::current_path(previous);
  // The cases with parent steps lie below games, so this would fail if a folder were created
  // before the path was judged.
  EXPECT_FALSE(fs::exists(games)) << "no folder is made for a refused path";
  EXPECT_FALSE(fs::exists(library / "Tide Runner" / "more games"));

  // The folder that holds the games is what a location is for.
  auto holding_games = check(library);
  EXPECT_TRUE(holding_games.ok) << holding_games.json;

  // A folder inside the home folder is what users choose; asking about it makes nothing.
  auto fit = check(home / "Games");
  EXPECT_TRUE(fit.ok) << fit.json;
  EXPECT_FALSE(fs::exists(home / "Games"));
  EXPECT_TRUE(file_text_or_none() == before);
  auto inside_home = add(home / "Games");
  EXPECT_TRUE(inside_home.ok) << inside_home.json;
  // A listed location is one.
  fit = check(home / "Games");
  // Checking a listed location passes, while adding it again would answer LOCATION_EXISTS.
  EXPECT_TRUE(fit.ok) << fit.json;

  // A duplicate of a location whose folder is gone: refused, and the folder is not made again.
  Settings s = settings_default();
  // Written straight to the store, since adding it by command would create the folder that has to
  // be absent here.
  s.install_locations.push_back(InstallLocation{"g", "Gone", games / "gone", false});
  store(s);
  expect_refusal(add(games.string() + "/gone/"), "LOCATION_EXISTS", "This location already exists");
  EXPECT_FALSE(fs::exists(games / "gone"));

  // Settings that cannot be read: nothing is made either.
  test::write_file(settings_file(), "{broken");
  auto a = add(games / "not-made");
  const auto refused_by_store = nlohmann::json::parse(a.json);
  // The code is compared exactly but the message only by its start, because the rest is the
  // parser's own text. The settings must be read before the folder is made, or a failed add would
  // leave a folder behind.
  EXPECT_EQ(refused_by_store["code"], "SETTINGS_NOT_SAVED");
  EXPECT_EQ(refused_by_store["message"].get<std::string>().rfind("JSON error: ", 0), 0u) << a.json;
  EXPECT_FALSE(fs::exists(games / "not-made"));
}

TEST_F(SettingsCommands, ConcurrentAddsAllLand) {
  std::vector<std::future<shell::Answer>> pending;
  for (int i = 0; i < 16; ++i) {
    const std::string path = (sandbox.root() / ("disk" + std::to_string(i))).string();
    pending.push_back(harness.send("add_install_location", nlohmann::json{{"name", "d"}, {"path", path}}.dump()));
  }
  for (auto& p : pending) EXPECT_TRUE(test::result_of(p).ok);
  // The 16 added locations plus the default one. If two adds loaded the same record before either
  // saved, the later save would drop the other's location and the count would fall short.
  EXPECT_EQ(stored().install_locations.size(), 17u);
}

TEST_F(SettingsCommands, RemoveInstallLocation) {
  // With no settings file the defaults hold a single location, whose id is default.
  expect_refusal(harness.call("remove_install_location", R"({"locationId":"default"})"), "LOCATION_LAST",
                 "Cannot remove the last install location");

  store(three_locations());
  // An unknown identifier is no error: the record is saved as it was.
  EXPECT_TRUE(harness.call("remove_install_location", R"({"locationId":"zzz"})").ok);
  EXPECT_EQ(stored(), three_locations());

  // Removing the default makes the first remaining entry the default and the install path.
  auto a = harness.call("remove_install_location", R"({"locationId":"b"})");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, "null");
  Settings s = stored();
  ASSERT_EQ(s.install_locations.size(), 2u);
  EXPECT_EQ(s.install_locations[0], (InstallLocation{"a", "A", sandbox.root() / "a", true}));
  EXPECT_EQ(s.install_path, sandbox.root() / "a");
  // Folders on disk are never touched.
  EXPECT_TRUE(harness.call("remove_install_location", R"({"locationId":"c"})").ok);
  EXPECT_EQ(stored().install_locations.size(), 1u);
}

TEST_F(SettingsCommands, SetDefaultAndRenameInstallLocation) {
  store(three_locations());
  const std::string before = file_text();
  // B is the name of a location and b its id: the lookup uses the id and is case-sensitive.
  expect_refusal(harness.call("set_default_install_location", R"({"locationId":"B"})"), "LOCATION_NOT_FOUND",
                 "Install location not found");
  expect_refusal(harness.call("update_install_location_name", R"({"locationId":"zzz","name":"n"})"),
                 "LOCATION_NOT_FOUND", "Install location not found");
  EXPECT_EQ(file_text(), before);

  ASSERT_TRUE(harness.call("set_default_install_location", R"({"locationId":"c"})").ok);
  // An empty name is accepted and stored as it is.
  ASSERT_TRUE(harness.call("update_install_location_name", R"({"locationId":"a","name":""})").ok);
  Settings expected = three_locations();
  expected.install_locations[0].name = "";
  // Moving the default touches three places: the old mark, the new mark and the install path.
  // Renaming a must disturb none of them.
  expected.install_locations[1].is_default = false;
  expected.install_locations[2].is_default = true;
  expected.install_path = sandbox.root() / "c";
  EXPECT_EQ(stored(), expected);
  EXPECT_EQ(harness.call("get_default_install_location").json, json::to_compact(expected.install_locations[2]));
}

}  // namespace
}  // namespace kestro::settings
