// The repair commands against the loopback content repository: in-process through the command
// table, and once through kestro-invoke as a user would run it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/catalog/game_move.hpp"
#include "core/catalog/repo_state.hpp"
#include "core/catalog/uninstall.hpp"
#include "core/gamefiles/download_manager.hpp"
#include "core/gamefiles/repairer.hpp"
#include "core/launch/launcher_state.hpp"
#include "core/settings/settings.hpp"
#include "core/settings/settings_store.hpp"
#include "support/app_harness.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/fake_content_repository.hpp"
#include "support/sandbox.hpp"
#include "support/trust_test_ca.hpp"
#include "support/wait.hpp"

namespace kestro::gamefiles::repair_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Whether a repair's temporary file is left beside the file.
bool temporary_beside(const fs::path& file) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(file.parent_path(), ec)) {
    if (entry.path().filename().string().ends_with(".kestro_repair")) return true;
  }
  return false;
}

std::vector<std::string> names_of(const std::vector<tools::HeadlessShell::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.name == "verify-progress" || e.name == "repair-progress" || e.name == "repair-complete") {
      out.push_back(e.name);
    }
  }
  return out;
}

class RepairCommands : public ::testing::Test {
 protected:
  RepairCommands() {
    test::serve_in_process(sandbox, content);
    // The client would try a request three times; a file is asked once per attempt of the
    // repair's own loop, which the request counts below show.
    sandbox.env().set("KESTRO_LAUNCHER_HTTP_MAX_RETRIES", "3");
    sandbox.env().set("KESTRO_LAUNCHER_HTTP_RETRY_BACKOFF_MS", "1");
    settings::Settings s = settings::settings_default();
    s.install_path = games_root;
    EXPECT_TRUE(settings::save_settings_blocking(s).has_value());
    fs::create_directories(games_root);
    harness = std::make_unique<test::AppHarness>();
    repairer().retry_base = 1ms;
    harness->app().try_state<DownloadManager>()->fragment_retry_base = 1ms;
    catalog::Game g;
    g.uid = "vizoz";
    g.name = "Vizoz";
    g.version = "2.0";
    harness->app().try_state<catalog::RepoState>()->replace_games({g});
  }

  RepairerState& repairer() { return *harness->app().try_state<RepairerState>(); }
  shell::Answer call(const std::string& name, const json& args) { return harness->call(name, args.dump()); }
  json game_args() const { return {{"gameUid", "vizoz"}, {"installPath", install_dir.string()}}; }
  json files_args(const json& files) const {
    json a = game_args();
    a["files"] = files;
    return a;
  }
  json result_of(const shell::Answer& a) {
    EXPECT_TRUE(a.ok) << a.json;
    return a.ok ? json::parse(a.json) : json();
  }
  std::vector<json> events(std::string_view name) {
    std::vector<json> out;
    for (const auto& e : harness->shell().emitted()) {
      if (e.name == name) out.push_back(json::parse(e.payload));
    }
    return out;
  }
  // The release installed as a download leaves it: its files and its hash file.
  void install(const test::ReleaseBuilder& release) {
    fs::create_directories(install_dir);
    test::write_file(install_dir / ".hashes.json", release.manifest_json());
    for (const auto& [path, bytes] : release.files()) {
      fs::create_directories((install_dir / path).parent_path());
      test::write_file(install_dir / path, bytes);
    }
  }
  // The folder of an installation whose hash file lists these files and nothing else (a repair of
  // given files writes only what the hash file lists).
  struct Listed {
    std::string path;
    std::string hash;
    std::size_t size;
  };
  void make_installation(const std::vector<Listed>& listed = {}) {
    fs::create_directories(install_dir);
    json files = json::object();
    for (const Listed& l : listed) files[l.path] = {{"hash", l.hash}, {"size", l.size}};
    test::write_file(install_dir / ".hashes.json", listed.empty() ? "{}" : json{{"base", {{"files", files}}}}.dump());
  }
  // A failure of a targeted repair, with the text it carries.
  static std::string repair_failed(const std::string& text) { return test::rejection("REPAIR_FAILED", text); }
  ::testing::AssertionResult wait_until_repairing() {
    return test::eventually([&] { return repairer().repairs->contains("vizoz"); });
  }

  test::Sandbox sandbox;
  test::TrustTestCa trust;
  test::FakeContentRepository content{test::LoopbackServer::Tls::On};
  fs::path games_root = sandbox.root() / "games";
  fs::path install_dir = games_root / "Vizoz";
  std::unique_ptr<test::AppHarness> harness;
};

TEST_F(RepairCommands, RepairCorruptedVerifiesThenRestoresTheDamagedFile) {
  test::ReleaseBuilder release(content, "vizoz");
  const std::string good = test::pattern_bytes(0, 300000);
  release.file("base", "a.txt", "alpha").file("base", "data/b.bin", good).file("hd", "c.txt", "gamma");
  install(release);
  std::string damaged = good;
  damaged[1000] ^= 0x5a;
  test::write_file(install_dir / "data/b.bin", damaged);
  // A program: the repaired file stays runnable.
  fs::permissions(install_dir / "data/b.bin", fs::perms(0755));

  const auto a = call("repair_corrupted", game_args());
  const json result = result_of(a);
  std::vector<std::string> keys;
  const auto ordered = nlohmann::ordered_json::parse(a.json);
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"gameUid", "success", "totalFiles", "repaired", "failed", "bytesDownloaded",
                                            "results", "durationMs"}));
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["totalFiles"], 1);
  EXPECT_EQ(result["repaired"], 1);
  EXPECT_EQ(result["failed"], 0);
  EXPECT_EQ(result["bytesDownloaded"], good.size());
  EXPECT_EQ(result["results"], json::parse(R"([{"path":"data/b.bin","expectedHash":")" + test::sha1_hex(good) +
                                           R"(","success":true,"error":null,"retryCount":0}])"));
  EXPECT_EQ(test::sha1_hex(test::read_file(install_dir / "data/b.bin")), test::sha1_hex(good));
  EXPECT_EQ(fs::status(install_dir / "data/b.bin").permissions(), fs::perms(0755));
  EXPECT_FALSE(temporary_beside(install_dir / "data/b.bin"));
  EXPECT_EQ(content.object_fetches("vizoz", test::sha1_hex(good)), 1u);

  // The verification's events, then the repair's: one at the file, one final, then the result.
  const auto names = names_of(harness->shell().emitted());
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names[0], "verify-progress");
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"repair-progress", "repair-progress", "repair-complete"}));
  const auto progress = events("repair-progress");
  EXPECT_EQ(progress[0]["progress"]["currentFile"], "data/b.bin");
  EXPECT_EQ(progress[0]["progress"]["totalBytes"], good.size());
  EXPECT_EQ(progress[1]["progress"], json::parse(R"({"bytesDownloaded":)" + std::to_string(good.size()) +
                                                 R"(,"currentFile":null,"eta":0,"failures":0,"filesRepaired":1,)"
                                                 R"("progress":100.0,"totalBytes":)" +
                                                 std::to_string(good.size()) + R"(,"totalFiles":1})"));
  EXPECT_EQ(events("repair-complete").at(0)["result"], result);

  // Whole again: nothing to repair, no repair event.
  const json again = result_of(call("repair_corrupted", game_args()));
  EXPECT_EQ(again["success"], true);
  EXPECT_EQ(again["totalFiles"], 0);
  EXPECT_EQ(again["results"], json::array());
  EXPECT_EQ(events("repair-complete").size(), 1u);
  EXPECT_EQ(call("is_repairing", {{"gameUid", "vizoz"}}).json, "false");
  EXPECT_EQ(call("is_verifying", {{"gameUid", "vizoz"}}).json, "false");

  // The verification's refusals become the command's.
  fs::remove(install_dir / ".hashes.json");
  EXPECT_EQ(call("repair_corrupted", game_args()).json,
            test::rejection("REPAIR_FAILED", "Verification failed: No hashes.json found at install path"));
  EXPECT_EQ(
      call("repair_corrupted", {{"gameUid", "vizoz"}, {"installPath", (sandbox.root() / "elsewhere").string()}}).json,
      test::rejection("REPAIR_FAILED", "Path is outside allowed install roots."));
}

// A repair writes the game's files only where a download of it could: never into another game's
// folder, a folder inside one, or an install location itself.
TEST_F(RepairCommands, AnotherGamesFolderIsNeverRepairedAsThisGames) {
  const fs::path tide = games_root / "Tide";
  fs::create_directories(tide / "sub");
  test::write_file(tide / "f.txt", "tide's file");
  test::write_file(tide / ".version.json", R"({"version":"1","installedAt":1,"platform":"windows","gameUid":"tide"})");
  auto& repo = *harness->app().try_state<catalog::RepoState>();
  auto listed = repo.games();
  catalog::Game g;
  g.uid = "tide";
  g.name = "Tide Runner";
  g.settings.install_path = tide.string();
  listed.push_back(g);
  repo.replace_games(listed);
  const std::string good = "vizoz's file";
  const std::string hash = content.add_file("vizoz", good);
  const json files = json::array({json::array({"f.txt", hash, good.size(), "hashMismatch"})});
  const std::string before = test::read_file(tide / "f.txt");
  const struct {
    fs::path folder;
    std::string code;
    std::string refusal;
  } cases[] = {
      {tide, "FOLDER_OF_ANOTHER_GAME", tide.string() + " is already the folder of Tide Runner"},
      {tide / "sub", "FOLDER_INSIDE_GAME", (tide / "sub").string() + " is inside the folder of Tide Runner"},
      {games_root, "FOLDER_IS_LOCATION",
       games_root.string() + " is an install location or holds one: choose a folder inside it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string());
    const json args = {{"gameUid", "vizoz"}, {"installPath", c.folder.string()}, {"files", files}};
    EXPECT_EQ(call("repair_specific_files", args).json, test::rejection(c.code, c.refusal));
    EXPECT_EQ(call("repair_corrupted", {{"gameUid", "vizoz"}, {"installPath", c.folder.string()}}).json,
              test::rejection(c.code, c.refusal));
    EXPECT_EQ(test::read_file(tide / "f.txt"), before);
    EXPECT_FALSE(fs::exists(c.folder / "f.txt") && c.folder != tide);
  }
  EXPECT_EQ(content.object_fetches("vizoz", hash), 0u);
}

// A file the release delivers in a pack is repaired from its own object: a content host serves
// each member by its hash too (the demo network's did not, and its repairs failed with 404).
TEST_F(RepairCommands, AFileDeliveredInAPackIsRepairedFromItsOwnObject) {
  test::ReleaseBuilder release(content, "vizoz");
  release.pack("base", {{"maps/ridge.map", "ridge of the map"}, {"maps/harbour.map", "harbour"}});
  install(release);
  test::write_file(install_dir / "maps/ridge.map", "ridge of the MAP");

  const json result = result_of(call("repair_corrupted", game_args()));
  EXPECT_EQ(result["repaired"], 1) << result.dump();
  EXPECT_EQ(test::read_file(install_dir / "maps/ridge.map"), "ridge of the map");
}

// A file that cannot be fetched fails after five attempts; the damaged file stays as it was.
TEST_F(RepairCommands, AFileThatCannotBeFetchedFailsAndKeepsTheDamagedOriginal) {
  const std::string good = "the good bytes of the file";
  const std::string damaged = "the bad bytes of the file!";
  struct Case {
    const char* name;
    std::function<void()> serve;  // what the repository answers for the file's hash
    bool success;
    std::uint32_t retry_count;
    std::string error;
    std::size_t fetches;
  };
  const std::string hash = test::sha1_hex(good);
  const Case cases[] = {
      {"every request 404", [] {}, false, 5,
       "Max retries (5) exceeded: HTTP error: Invalid response: Status: 404 Not Found", 5},
      {"wrong bytes", [&] { content.add_object("vizoz", good, test::ObjectFaults{.wrong_bytes = damaged}); }, false, 5,
       "Max retries (5) exceeded: Hash mismatch after repair: expected " + hash + ", got " + test::sha1_hex(damaged),
       5},
      {"one 503, then the object", [&] { content.add_object("vizoz", good, test::ObjectFaults{.statuses = {503}}); },
       true, 1, "", 2},
      {"a body longer than the file",
       [&] { content.add_object("vizoz", good, test::ObjectFaults{.wrong_bytes = good + " and more"}); }, false, 5,
       "Max retries (5) exceeded: HTTP error: Body of " + hash + " is longer than its listed 26 bytes", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_dir);
    make_installation({{"f.txt", hash, good.size()}});
    test::write_file(install_dir / "f.txt", damaged);
    c.serve();
    const std::size_t fetched_before = content.object_fetches("vizoz", hash);
    const std::size_t events_before = events("repair-progress").size();
    const json result =
        result_of(call("repair_specific_files", files_args(json::array({{{"path", "f.txt"},
                                                                         {"expectedHash", hash},
                                                                         {"expectedSize", good.size()},
                                                                         {"status", "hashMismatch"}}}))));
    const json& file = result["results"].at(0);
    EXPECT_EQ(result["success"], c.success);
    EXPECT_EQ(file["success"], c.success);
    EXPECT_EQ(file["retryCount"], c.retry_count);
    EXPECT_EQ(file["error"], c.success ? json(nullptr) : json(c.error));
    EXPECT_EQ(content.object_fetches("vizoz", hash) - fetched_before, c.fetches);
    EXPECT_EQ(test::read_file(install_dir / "f.txt"), c.success ? good : damaged);
    EXPECT_FALSE(temporary_beside(install_dir / "f.txt"));
    // At the file, before each wait, at the end.
    EXPECT_EQ(events("repair-progress").size() - events_before, 1 + (c.success ? 1 : 4) + 1);
    EXPECT_EQ(events("repair-complete").back()["result"], result);
  }
}

// A targeted repair writes only entries the game's hash file lists, with the hash and size it
// lists: the list given chooses among them. Anything else given (a file of the player's, one of the
// launcher's own records, a listed file with another hash or size, a name that could leave the
// folder) refuses the whole repair, and nothing is fetched or written.
TEST_F(RepairCommands, SpecificFilesAreOnlyEntriesTheHashFileLists) {
  const std::string one = "first file";
  const std::string two = "second file";
  const std::string one_hash = content.add_file("vizoz", one);
  const std::string two_hash = content.add_file("vizoz", two);
  std::string upper = two_hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  make_installation({{"one.txt", one_hash, one.size()}, {"dir/two.txt", two_hash, two.size()}});
  test::write_file(install_dir / ".version.json",
                   R"({"version":"2.0","installedAt":1,"platform":"windows","gameUid":"vizoz"})");
  test::write_file(install_dir / "one.txt", "damaged");
  fs::create_directories(install_dir / "saves");
  test::write_file(install_dir / "saves" / "slot1.sav", "the player's save");
  const auto tree = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(install_dir)) {
      if (e.is_regular_file()) files[e.path().lexically_relative(install_dir).string()] = test::read_file(e.path());
    }
    return files;
  };
  const auto before = tree();
  const json good = json::array({"one.txt", one_hash, one.size(), "hashMismatch"});
  const std::string not_listed = "the game's hash file does not list it";
  const std::string record = "it is one of the launcher's own records";
  const std::string other = "the game's hash file lists it with another hash or size";
  const struct {
    const char* path;
    std::string hash;
    std::size_t size;
    std::string why;
  } refused[] = {
      {"saves/slot1.sav", one_hash, one.size(), not_listed},
      {"missing.txt", one_hash, one.size(), not_listed},
      {".hashes.json", one_hash, one.size(), record},
      {".version.json", one_hash, one.size(), record},
      {"./.hashes.json", one_hash, one.size(), record},
      {".kestro_tmp/one.txt", one_hash, one.size(), record},
      {"dir/two.txt", one_hash, two.size(), other},
      {"dir/two.txt", two_hash, two.size() + 1, other},
      {"dir/two.txt", "../x", two.size(), other},
      {"../escape.txt", one_hash, one.size(), not_listed},
      {"/abs.txt", one_hash, one.size(), not_listed},
      {"C:\\drive.txt", one_hash, one.size(), not_listed},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.path);
    // Given after a good entry: the whole repair is refused, the good entry included.
    const auto a = call("repair_specific_files",
                        files_args(json::array({good, json::array({r.path, r.hash, r.size, "missing"})})));
    EXPECT_EQ(a.json, test::rejection("REPAIR_FILE_NOT_LISTED", std::string("Cannot repair ") + r.path + ": " + r.why));
    EXPECT_EQ(tree(), before);
  }
  EXPECT_EQ(content.object_fetches("vizoz", one_hash), 0u);
  EXPECT_EQ(content.object_fetches("vizoz", two_hash), 0u);
  EXPECT_FALSE(fs::exists(games_root / "escape.txt"));
  EXPECT_TRUE(events("repair-progress").empty());
  EXPECT_EQ(call("is_repairing", {{"gameUid", "vizoz"}}).json, "false");

  // Listed entries, one in the array form with its hash in capitals: each written with the hash
  // file's hash.
  const json result =
      result_of(call("repair_specific_files",
                     files_args(json::array({good, json::array({"dir/two.txt", upper, two.size(), "missing"})}))));
  EXPECT_EQ(result["totalFiles"], 2);
  EXPECT_EQ(result["repaired"], 2);
  EXPECT_EQ(result["results"][1], json({{"path", "dir/two.txt"},
                                        {"expectedHash", two_hash},
                                        {"success", true},
                                        {"error", nullptr},
                                        {"retryCount", 0}}));
  EXPECT_EQ(test::read_file(install_dir / "one.txt"), one);
  EXPECT_EQ(test::read_file(install_dir / "dir/two.txt"), two);
  EXPECT_EQ(test::read_file(install_dir / "saves" / "slot1.sav"), "the player's save");

  // Arguments the reader refuses before anything runs.
  for (const char* bad : {R"([{"path":"a","expectedHash":"h","expectedSize":1024.5,"status":"missing"}])",
                          R"([{"path":"a","expectedHash":"h","expectedSize":1024.0,"status":"missing"}])",
                          R"([{"path":"a","expectedHash":"h","expectedSize":-1,"status":"missing"}])",
                          R"([{"path":"a","expectedHash":"h","expectedSize":1,"status":"broken"}])",
                          R"([{"path":"a","expectedHash":"h","expectedSize":1}])"}) {
    const auto a = call("repair_specific_files", files_args(json::parse(bad)));
    EXPECT_FALSE(a.ok) << bad;
  }
  const auto empty = call("repair_specific_files", files_args(json::array()));
  EXPECT_EQ(empty.json, repair_failed("No issues to repair"));
  const json outside = {
      {"gameUid", "vizoz"}, {"installPath", (sandbox.root() / "elsewhere").string()}, {"files", json::array()}};
  EXPECT_EQ(call("repair_specific_files", outside).json, repair_failed("Path is outside allowed install roots."));
  // A folder that is no installation (uninstalled since the page's check): nothing is written there.
  fs::remove(install_dir / ".hashes.json");
  fs::remove(install_dir / "dir/two.txt");
  EXPECT_EQ(call("repair_specific_files",
                 files_args(json::array({json::array({"dir/two.txt", two_hash, two.size(), "missing"})})))
                .json,
            repair_failed("No hashes.json found at install path"));
  EXPECT_FALSE(fs::exists(install_dir / "dir/two.txt"));
  EXPECT_EQ(content.object_fetches("vizoz", two_hash), 1u);
  EXPECT_EQ(call("is_repairing", {{"gameUid", "vizoz"}}).json, "false");
}

// A link planted at the temporary file's name is replaced, never written through, and a name at
// the system's length limit still has room for its temporary file.
TEST_F(RepairCommands, ALinkAtTheTemporaryNameIsNotFollowedAndLongNamesAreRepaired) {
  const std::string one = "first file";
  const std::string two = "second file";
  const std::string one_hash = content.add_file("vizoz", one);
  const std::string two_hash = content.add_file("vizoz", two);
  const std::string long_name = std::string(251, 'n') + ".bin";
  make_installation({{"a.txt", one_hash, one.size()}, {long_name, two_hash, two.size()}});
  const fs::path outside = sandbox.root() / "outside.txt";
  test::write_file(outside, "precious");
  fs::create_symlink(outside, install_dir / ("." + one_hash + ".kestro_repair"));
  const json files = json::array({json::array({"a.txt", one_hash, one.size(), "missing"}),
                                  json::array({long_name, two_hash, two.size(), "missing"})});
  const json result = result_of(call("repair_specific_files", files_args(files)));
  EXPECT_EQ(result["repaired"], 2) << result;
  EXPECT_EQ(test::read_file(outside), "precious");
  EXPECT_FALSE(fs::is_symlink(install_dir / "a.txt"));
  EXPECT_EQ(test::read_file(install_dir / "a.txt"), one);
  EXPECT_EQ(test::read_file(install_dir / long_name), two);
  EXPECT_FALSE(temporary_beside(install_dir / "a.txt"));
}

// A cancel ends the run as cancelled, during a transfer or during a wait, and leaves the damaged
// file in place. Only the cancel can end either in time: the transfer would take a minute, the wait
// its longest, both past the call's limit.
TEST_F(RepairCommands, ACancelEndsTheRunAsCancelled) {
  const std::string big = test::pattern_bytes(0, 2 << 20);
  const std::string paced = content.add_object("vizoz", big, test::ObjectFaults{.bytes_per_second = 32 << 10});
  const std::string absent = test::sha1_hex("never served");
  struct Case {
    const char* name;
    std::string hash;
    std::size_t cancel_at;  // the repair-progress event at which the cancel comes
    std::chrono::milliseconds retry_base;
  };
  const Case cases[] = {{"during the transfer", paced, 1, 1ms}, {"during the wait", absent, 2, 60s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    repairer().retry_base = c.retry_base;
    make_installation({{"big.bin", c.hash, big.size()}});
    test::write_file(install_dir / "big.bin", "damaged");
    // Every earlier event is handed to the observer first.
    std::size_t seen = 0;
    const std::size_t cancel_at = events("repair-progress").size() + c.cancel_at;
    std::optional<shell::Answer> repairing, progress, cancel;
    harness->shell().observe_events([&](const tools::HeadlessShell::Event& e) {
      if (e.name != "repair-progress" || ++seen != cancel_at) return;
      // On the repairing thread: the run waits here while the readers answer.
      repairing = harness->call("is_repairing", R"({"gameUid":"vizoz"})");
      progress = harness->call("get_repair_progress", R"({"gameUid":"vizoz"})");
      cancel = harness->call("cancel_repair", R"({"gameUid":"vizoz"})");
    });
    const auto a = call("repair_specific_files", files_args(json::array({{{"path", "big.bin"},
                                                                          {"expectedHash", c.hash},
                                                                          {"expectedSize", big.size()},
                                                                          {"status", "hashMismatch"}}})));
    harness->shell().observe_events([](const tools::HeadlessShell::Event&) {});
    EXPECT_EQ(a.json, repair_failed("Repair cancelled"));
    ASSERT_TRUE(cancel.has_value());
    EXPECT_EQ(repairing->json, "true");
    EXPECT_EQ(json::parse(progress->json)["currentFile"], "big.bin");
    EXPECT_EQ(cancel->json, "true");
    EXPECT_EQ(test::read_file(install_dir / "big.bin"), "damaged");
    EXPECT_FALSE(temporary_beside(install_dir / "big.bin"));
    EXPECT_TRUE(events("repair-complete").empty());
    EXPECT_EQ(call("is_repairing", {{"gameUid", "vizoz"}}).json, "false");
    EXPECT_EQ(call("get_repair_progress", {{"gameUid", "vizoz"}}).json, "null");
    EXPECT_EQ(call("cancel_repair", {{"gameUid", "vizoz"}}).json, "false");
  }
}

// One repair per game, never beside its download; a refused start takes nothing down. Each transfer
// would take two minutes: both are still under way when the test cancels them, however slow the
// machine.
TEST_F(RepairCommands, ARepairAndADownloadOfOneGameNeverRunTogether) {
  const std::string big = test::pattern_bytes(0, 2 << 20);
  const std::string paced = content.add_object("vizoz", big, test::ObjectFaults{.bytes_per_second = 16 << 10});
  json manifest = {{"base", {{"files", {{"big.bin", {{"hash", paced}, {"size", big.size()}}}}}}}};
  content.add_manifest("vizoz", "windows", "2.0", manifest.dump());
  // A hash file that lists nothing: one naming the release would tell the download that the
  // release is in place, and it would end as soon as it has read the manifest.
  make_installation();

  // A download runs: no repair starts.
  ASSERT_TRUE(call("download_game", game_args()).ok);
  EXPECT_EQ(call("repair_corrupted", game_args()).json,
            test::rejection("REPAIR_FAILED", "Cannot repair vizoz while it is downloading"));
  EXPECT_EQ(
      call("repair_specific_files", files_args(json::array({json::array({"big.bin", paced, 1, "missing"})}))).json,
      repair_failed("Cannot repair vizoz while it is downloading"));
  ASSERT_TRUE(call("cancel_download", {{"gameUid", "vizoz"}}).ok);
  auto& downloads = *harness->app().try_state<DownloadManager>();
  ASSERT_TRUE(
      test::eventually([&] { return !downloads.read_active([](const auto& a) { return a.contains("vizoz"); }); }));

  // A repair runs: no download, no second repair, no uninstall.
  make_installation({{"big.bin", paced, big.size()}});
  auto first = harness->send("repair_specific_files",
                             files_args(json::array({json::array({"big.bin", paced, big.size(), "missing"})})).dump());
  ASSERT_TRUE(wait_until_repairing());
  for (const char* command : {"download_game", "repair_game"}) {
    EXPECT_EQ(call(command, game_args()).json,
              (nlohmann::json{{"code", "DOWNLOAD_GAME_IN_USE"},
                              {"message", "Cannot download vizoz while it is being repaired"},
                              {"params", {{"variant", "repairing"}}}}
                   .dump()))
        << command;
  }
  EXPECT_EQ(call("repair_corrupted", game_args()).json,
            test::rejection("REPAIR_FAILED", "Repair already in progress for vizoz"));
  EXPECT_EQ(call("repair_specific_files", files_args(json::array())).json,
            repair_failed("Repair already in progress for vizoz"));
  const auto uninstall = call("uninstall_game", game_args());
  EXPECT_NE(uninstall.json.find("being repaired"), std::string::npos) << uninstall.json;
  // The refused starts left the running repair registered.
  EXPECT_EQ(call("is_repairing", {{"gameUid", "vizoz"}}).json, "true");
  EXPECT_EQ(call("cancel_repair", {{"gameUid", "vizoz"}}).json, "true");
  ASSERT_EQ(first.wait_for(test::kInProcessWait.limit), std::future_status::ready);
  EXPECT_EQ(first.get().json, repair_failed("Repair cancelled"));
  EXPECT_EQ(call("is_repairing", {{"gameUid", "vizoz"}}).json, "false");
}

// A move or an uninstall holds its game from its start to its end: a download, a repair, another
// move or an uninstall of the game asked while it works in the folder is refused, and the game is
// free again once it ends. Each command is asked from inside the running operation.
TEST_F(RepairCommands, NothingElseStartsInAGameFolderWhileItIsMovedOrUninstalled) {
  test::ReleaseBuilder release(content, "vizoz");
  release.file("base", "a.txt", "alpha");
  content.add_manifest("vizoz", "windows", "2.0", release.manifest_json());
  auto& repo = *harness->app().try_state<catalog::RepoState>();
  const settings::Settings settings = settings::load_settings_or_default();
  const fs::path moved_to = games_root / "Moved";
  struct Case {
    const char* use;
    std::function<bool(const catalog::TreeFaults&)> run;  // whether the operation succeeded
  };
  const Case cases[] = {
      {"being moved",
       [&](const catalog::TreeFaults& faults) {
         const catalog::MoveBookkeeping books{
             [&] { return install_dir.string(); },
             [](const std::string&, const std::string&) { return Expected<void, std::string>{}; }};
         return catalog::move_game_folder(settings, repo, "vizoz", install_dir.string(), moved_to.string(), books,
                                          &faults)
             .has_value();
       }},
      {"being uninstalled",
       [&](const catalog::TreeFaults& faults) {
         return catalog::uninstall_with(settings, repo, "vizoz", install_dir.string(), &faults).has_value();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.use);
    fs::remove_all(moved_to);
    install(release);
    std::vector<std::pair<std::string, std::string>> answers;
    catalog::TreeFaults faults;
    faults.before = [&](std::string_view, const fs::path&) {
      if (!answers.empty()) return 0;
      for (const char* command : {"download_game", "repair_game", "repair_corrupted", "uninstall_game"}) {
        answers.emplace_back(command, call(command, game_args()).json);
      }
      answers.emplace_back(
          "repair_specific_files",
          call("repair_specific_files", files_args(json::array({json::array({"a.txt", "x", 5, "missing"})}))).json);
      json move = {
          {"gameUid", "vizoz"}, {"fromPath", install_dir.string()}, {"toPath", (games_root / "Other").string()}};
      answers.emplace_back("move_game", call("move_game", move).json);
      return 0;
    };
    ASSERT_TRUE(c.run(faults));
    ASSERT_EQ(answers.size(), 6u);
    for (const auto& [command, answer] : answers) {
      EXPECT_NE(answer.find(std::string("while it is ") + c.use), std::string::npos) << command << ": " << answer;
    }
    EXPECT_FALSE(fs::exists(games_root / "Other"));
    EXPECT_FALSE(repo.use_checks().current_use("vizoz"));
    EXPECT_EQ(call("is_repairing", {{"gameUid", "vizoz"}}).json, "false");
  }
}

// A repair holds its game and its folder from its first look at the folder to its last write: an
// uninstall, a move or a download of the game sent meanwhile (as the verification of
// repair_corrupted begins, or once either repair has looked and is about to write) is refused with
// its in-use code, and the folder never ends with the game's files but not its records.
TEST_F(RepairCommands, WorkSentAfterARepairHasLookedIsRefusedUntilItsLastWrite) {
  test::ReleaseBuilder release(content, "vizoz");
  release.file("base", "a.txt", "alpha").file("base", "data/b.txt", "beta");
  content.add_manifest("vizoz", "windows", "2.0", release.manifest_json());
  const fs::path moved_to = games_root / "Moved";
  const json move = {{"gameUid", "vizoz"}, {"fromPath", install_dir.string()}, {"toPath", moved_to.string()}};
  const json one_file = files_args(json::array({json::array({"a.txt", test::sha1_hex("alpha"), 5, "hashMismatch"})}));
  enum class Point { VerificationBegun, AboutToWrite };
  const struct {
    const char* name;
    const char* command;
    json args;
    Point at;
  } cases[] = {
      {"repair_corrupted as its verification begins", "repair_corrupted", game_args(), Point::VerificationBegun},
      {"repair_corrupted about to write", "repair_corrupted", game_args(), Point::AboutToWrite},
      {"repair_specific_files about to write", "repair_specific_files", one_file, Point::AboutToWrite},
  };
  const std::pair<const char*, const char*> expected[] = {
      {"uninstall_game_clean", "UNINSTALL_GAME_IN_USE"},
      {"move_game", "MOVE_GAME_IN_USE"},
      {"download_game", "DOWNLOAD_GAME_IN_USE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_dir);
    fs::remove_all(moved_to);
    install(release);
    // The player's save beside the game: an uninstall keeps it, and with it the folder.
    fs::create_directories(install_dir / "saves");
    test::write_file(install_dir / "saves" / "mine.sav", "the player's save");
    test::write_file(install_dir / "a.txt", "damaged");
    std::vector<shell::Answer> answers;
    auto send_others = [&] {
      if (!answers.empty()) return;
      answers.push_back(call("uninstall_game_clean", game_args()));
      answers.push_back(call("move_game", move));
      answers.push_back(call("download_game", game_args()));
    };
    if (c.at == Point::VerificationBegun) {
      harness->shell().observe_events([&](const tools::HeadlessShell::Event& e) {
        if (e.name == "verify-progress") send_others();
      });
    } else {
      repairer().before_registration = [&](std::string_view) { send_others(); };
    }
    const auto repaired = call(c.command, c.args);
    harness->shell().observe_events([](const tools::HeadlessShell::Event&) {});
    repairer().before_registration = nullptr;

    ASSERT_EQ(answers.size(), std::size(expected));
    for (std::size_t i = 0; i < answers.size(); ++i) {
      const auto& [command, code] = expected[i];
      const json refused = json::parse(answers[i].json, nullptr, false);
      EXPECT_FALSE(answers[i].ok) << command;
      const bool shaped = refused.is_object() && refused.contains("params") && refused["params"].is_object();
      EXPECT_EQ(shaped ? refused.value("code", "") : "", code) << command << ": " << answers[i].json;
      EXPECT_EQ(shaped ? refused["params"].value("variant", "") : "", "repairing") << command;
    }
    EXPECT_EQ(result_of(repaired)["repaired"], 1);
    // Never the game's files without its records: the game stays installed, whole, where it was.
    EXPECT_EQ(test::read_file(install_dir / "a.txt"), "alpha");
    EXPECT_EQ(test::read_file(install_dir / "data" / "b.txt"), "beta");
    EXPECT_TRUE(fs::exists(install_dir / ".hashes.json"));
    EXPECT_EQ(test::read_file(install_dir / "saves" / "mine.sav"), "the player's save");
    EXPECT_FALSE(fs::exists(moved_to));
    EXPECT_FALSE(harness->app().try_state<DownloadManager>()->read_active(
        [](const auto& active) { return active.contains("vizoz"); }));
  }
}

// A game that runs is neither repaired (by any of the three repairs), moved nor uninstalled: its
// process may write into its folder at any moment. Fetching an update beside it stays allowed.
TEST_F(RepairCommands, NothingWorksInTheFolderOfARunningGame) {
  test::ReleaseBuilder release(content, "vizoz");
  release.file("base", "a.txt", "alpha");
  content.add_manifest("vizoz", "windows", "2.0", release.manifest_json());
  install(release);
  test::write_file(install_dir / "a.txt", "damaged");
  auto& launcher = *harness->app().try_state<launch::LauncherState>();
  launcher.insert_instance(
      launch::RunningInstance{"instance-1", "vizoz", "acc-1", static_cast<std::uint32_t>(::getpid()), 41000, 1});
  const json move = {
      {"gameUid", "vizoz"}, {"fromPath", install_dir.string()}, {"toPath", (games_root / "Other").string()}};
  const std::pair<const char*, json> calls[] = {
      {"repair_game", game_args()},
      {"repair_corrupted", game_args()},
      {"repair_specific_files", files_args(json::array({json::array({"a.txt", "x", 5, "hashMismatch"})}))},
      {"move_game", move},
      {"uninstall_game", game_args()},
  };
  for (const auto& [command, args] : calls) {
    const auto answer = call(command, args);
    EXPECT_FALSE(answer.ok) << command;
    EXPECT_NE(answer.json.find("while it is running"), std::string::npos) << command << ": " << answer.json;
  }
  EXPECT_EQ(test::read_file(install_dir / "a.txt"), "damaged");
  EXPECT_FALSE(fs::exists(games_root / "Other"));
  EXPECT_EQ(call("is_repairing", {{"gameUid", "vizoz"}}).json, "false");
  EXPECT_TRUE(launcher.remove_instance("instance-1"));
}

// A folder of the game that is a link to the player's files: each repair writes the game's files
// into a folder of the game made in the link's place, and nothing where the link led.
TEST_F(RepairCommands, ALinkInsideTheFolderIsRemovedNeverWrittenThrough) {
  const fs::path outside = sandbox.root() / "outside";
  for (const char* command : {"repair_corrupted", "repair_game"}) {
    SCOPED_TRACE(command);
    fs::remove_all(install_dir);
    fs::remove_all(outside);
    test::ReleaseBuilder release(content, "vizoz");
    release.file("base", "a.txt", "alpha")
        .file("base", "data/readme.txt", "the game's readme")
        .file("base", "data/deep/new.bin", std::string(5000, 'n'))
        .file("base", "Vizoz_Data/x.txt", "x");
    content.add_manifest("vizoz", "windows", "2.0", release.manifest_json());
    install(release);
    fs::create_directories(outside / "deep");
    test::write_file(outside / "readme.txt", "the player's readme");
    test::write_file(outside / "deep" / "keep.bin", "the player's");
    fs::remove_all(install_dir / "data");
    fs::create_directory_symlink(outside, install_dir / "data");
    const std::string outside_readme = test::read_file(outside / "readme.txt");

    const auto a = call(command, game_args());
    ASSERT_TRUE(a.ok) << a.json;
    if (std::string(command) == "repair_game") {
      ASSERT_TRUE(test::eventually([&] {
        return !harness->app().try_state<DownloadManager>()->read_active(
            [](const auto& active) { return active.contains("vizoz"); });
      }));
    }
    EXPECT_EQ(test::read_file(outside / "readme.txt"), outside_readme);
    EXPECT_FALSE(fs::exists(outside / "deep" / "new.bin"));
    EXPECT_EQ(test::read_file(outside / "deep" / "keep.bin"), "the player's");
    EXPECT_FALSE(fs::is_symlink(install_dir / "data"));
    EXPECT_EQ(test::read_file(install_dir / "data" / "readme.txt"), "the game's readme");
    EXPECT_EQ(test::read_file(install_dir / "data" / "deep" / "new.bin"), std::string(5000, 'n'));
  }
}

TEST(RepairThroughInvoke, RepairCorruptedRestoresTheFile) {
  test::Sandbox sandbox;
  test::FakeContentRepository content;
  for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"}) sandbox.env().unset(v);
  // The child cannot be told about the test CA: the repository is served over plain HTTP.
  sandbox.env().set("KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE", "1");
  sandbox.env().set("KESTRO_LAUNCHER_HTTP_ALLOWED_HOSTS", "127.0.0.1");
  sandbox.env().set("KESTRO_LAUNCHER_CONTENT_URL", content.root());
  const fs::path install_dir = sandbox.root() / "games" / "Vizoz";
  settings::Settings s = settings::settings_default();
  s.install_path = install_dir.parent_path();
  ASSERT_TRUE(settings::save_settings_blocking(s).has_value());

  test::ReleaseBuilder release(content, "vizoz");
  release.file("base", "a.txt", "alpha").file("base", "sub/b.bin", std::string(70000, 'b'));
  fs::create_directories(install_dir / "sub");
  test::write_file(install_dir / ".hashes.json", release.manifest_json());
  test::write_file(install_dir / "a.txt", "alpha");
  test::write_file(install_dir / "sub/b.bin", std::string(69999, 'b'));

  const json args = {{"gameUid", "vizoz"}, {"installPath", install_dir.string()}};
  test::ChildProcess child({test::invoke_path(), "--events", "repair_corrupted", args.dump()});
  auto [out, status] = child.wait(test::kTaskWait.limit);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(test::read_file(install_dir / "sub/b.bin"), std::string(70000, 'b'));
  const auto first_verify = out.find("EVENT verify-progress ");
  const auto first_repair = out.find("EVENT repair-progress ");
  const auto last_verify = out.rfind("EVENT verify-progress ");
  const auto complete = out.find("EVENT repair-complete ");
  const auto answer = out.find("OK {");
  ASSERT_NE(first_verify, std::string::npos) << out;
  ASSERT_NE(complete, std::string::npos) << out;
  ASSERT_NE(answer, std::string::npos) << out;
  EXPECT_LT(last_verify, first_repair);
  EXPECT_LT(first_repair, complete);
  const json result = json::parse(out.substr(answer + 3, out.find('\n', answer) - answer - 3));
  EXPECT_EQ(result["repaired"], 1);
  EXPECT_EQ(result["results"][0]["path"], "sub/b.bin");
}

}  // namespace
}  // namespace kestro::gamefiles::repair_test
