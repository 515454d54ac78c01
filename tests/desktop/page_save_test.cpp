// The files the page hands over as downloads, saved by the desktop shell in-process with a page of
// the test's own (CTest runs this suite inside with_display.sh): the save dialog (answered by the
// test's folder, KESTRO_LAUNCHER_TEST_SAVE_DIR) may point anywhere, yet the file lands only where
// exports may go. Aimed through a link and ".." at the launcher's folders or a game's, it is
// refused, the page hears why and nothing there changes; a save that fails once the dialog has
// answered (a pipe at the name, a folder that cannot be opened or written into) is told to the
// page the same way. No private folder of a save is left behind.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/page_driver.hpp"
#include "support/loopback_server.hpp"
#include "support/sandbox.hpp"
#include "support/wait.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;

constexpr char kSavePage[] = "<!doctype html><html><head><title>save</title></head><body>save</body></html>";
const std::array<webview::EmbeddedFile, 1> kSaveAssets{{
    {"/index.html", {reinterpret_cast<const unsigned char*>(kSavePage), sizeof kSavePage - 1}},
}};

// Run in the page once it has painted: keeps the refusals the page hears, and saves a file of its
// own as the page's exports do (a blob: link with the file's name).
constexpr const char* kSetUp = R"JS(
window.__refused = [];
await window.__KESTRO_BRIDGE__.event.listen('export-refused', (message) => window.__refused.push(message.payload));
window.__save = (name, text) => {
  const link = document.createElement('a');
  link.href = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
  link.download = name;
  document.body.appendChild(link);
  link.click();
  link.remove();
};
return true;
)JS";

TEST(DesktopSave, APagesFileGoesNowhereAnExportMayNot) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr)
      << "run this suite in a virtual display (as CTest does, tests/support/with_display.sh)";
  test::Sandbox sandbox;
  // The save dialog is answered by the test's folder, a switch of test automation only.
  sandbox.env().set("WEBKIT_INSPECTOR_SERVER", "127.0.0.1:" + std::to_string(test::free_loopback_port()));
  sandbox.env().set("KESTRO_LAUNCHER_TEST_AUTOMATION", "1");

  const fs::path config = sandbox.config_dir(), game = sandbox.root() / "games" / "Ember";
  const fs::path outside = sandbox.root() / "outside" / "x", saved = sandbox.root() / "saved";
  test::write_file(config / "settings.json", R"({"language":"en"})");
  test::write_file(game / ".hashes.json", "{}");
  test::write_file(game / "data" / "map", "the game's map");
  fs::create_directories(outside);
  fs::create_directories(saved);
  fs::create_directory_symlink(config, outside / "cfglink");
  fs::create_directory_symlink(game / "data", outside / "gamelink");
  struct Unsaved {
    fs::path folder;  // answers the save dialog
    std::string name;
    std::string code;
    std::string says = {};     // in the text the page hears
    std::string variant = {};  // what the system met, which the page words with the file's path
  };
  // A pipe at the name, a folder missing, a file in place of the folder, a folder at the name, and
  // a folder that takes no new file (the system's own, whatever the user's rights).
  const fs::path pipes = sandbox.root() / "pipes", plain = sandbox.root() / "plain";
  const fs::path folders = sandbox.root() / "folders";
  fs::create_directories(pipes);
  fs::create_directories(folders / "timeline.csv");
  ASSERT_EQ(::mkfifo((pipes / "timeline.csv").c_str(), 0600), 0);
  test::write_file(plain, "a file");
  const Unsaved unsaved[] = {
      {outside / "cfglink" / ".." / "config", "settings.json", "EXPORT_INTO_LAUNCHER_FOLDER"},
      {outside / "gamelink" / "..", ".hashes.json", "EXPORT_INTO_GAME_FOLDER"},
      {outside / "gamelink", "map", "EXPORT_INTO_GAME_FOLDER"},
      {pipes, "timeline.csv", "EXPORT_FAILED", "not a regular file: " + (pipes / "timeline.csv").string(), "exists"},
      {sandbox.root() / "missing", "timeline.csv", "EXPORT_FAILED", "No such file or directory", "missing"},
      {plain, "timeline.csv", "EXPORT_FAILED", "Not a directory", "notFolder"},
      {folders, "timeline.csv", "EXPORT_FAILED", "not a regular file: " + (folders / "timeline.csv").string(),
       "isFolder"},
      {"/proc", "timeline.csv", "EXPORT_FAILED", "cannot create a file in /proc", "missing"},
  };
  // The private folders a save takes the page's file in.
  const fs::path temp = sandbox.root() / "tmp";
  fs::create_directories(temp);
  sandbox.env().set("TMPDIR", temp.string());
  const auto private_folders_left = [&] {
    std::size_t left = 0;
    for (const auto& entry : fs::directory_iterator(temp))
      left += entry.path().filename().string().starts_with("kestro-save-");
    return left;
  };

  test::PageDriver page(kSaveAssets, "kestro-save-test");
  std::optional<Expected<std::string, std::string>> set_up;
  std::vector<Expected<std::string, std::string>> heard;
  bool saved_there = false;
  std::vector<std::size_t> folders_left;
  const int code = page.run([&] {
    set_up = page.in_page(kSetUp);
    // Where exports may go, the file is saved.
    sandbox.env().set("KESTRO_LAUNCHER_TEST_SAVE_DIR", saved.string());
    (void)page.in_page("window.__save('timeline.json', '[]'); return true;");
    saved_there = static_cast<bool>(test::eventually(
        [&] {
          std::error_code ec;
          return fs::is_regular_file(saved / "timeline.json", ec) && test::read_file(saved / "timeline.json") == "[]";
        },
        test::kWindowWait));
    (void)test::eventually([&] { return private_folders_left() == 0; }, test::kWindowWait);
    folders_left.push_back(private_folders_left());
    // Through a link and "..", each is refused; where it cannot be written, it fails: either way
    // the page hears why, and the save's private folder goes.
    for (const auto& r : unsaved) {
      sandbox.env().set("KESTRO_LAUNCHER_TEST_SAVE_DIR", r.folder.string());
      heard.push_back(
          page.in_page("const before = window.__refused.length;\n"
                       "window.__save('" +
                       r.name +
                       "', 'the export');\n"
                       "while (window.__refused.length === before) await new Promise((go) => setTimeout(go, 10));\n"
                       "return window.__refused[before];"));
      (void)test::eventually([&] { return private_folders_left() == 0; }, test::kWindowWait);
      folders_left.push_back(private_folders_left());
    }
  });

  ASSERT_EQ(code, 0) << "the page never painted";
  ASSERT_TRUE(set_up && *set_up) << (set_up ? set_up->error() : "not run");
  EXPECT_TRUE(saved_there) << "the page's file was not saved where exports may go";
  ASSERT_EQ(heard.size(), std::size(unsaved));
  ASSERT_EQ(folders_left.size(), std::size(unsaved) + 1);
  EXPECT_EQ(folders_left[0], 0u) << "the private folder of the save was left";
  for (std::size_t i = 0; i < heard.size(); ++i) {
    if (!heard[i]) {
      ADD_FAILURE() << "the page was not told that it was not saved: " << unsaved[i].folder / unsaved[i].name << ": "
                    << heard[i].error();
      continue;
    }
    const auto payload = nlohmann::json::parse(*heard[i]);
    EXPECT_EQ(payload.value("code", ""), unsaved[i].code) << unsaved[i].folder << ": " << *heard[i];
    EXPECT_NE(payload.value("message", "").find(unsaved[i].says), std::string::npos) << *heard[i];
    if (!unsaved[i].variant.empty()) {
      const nlohmann::json expected = {{"variant", unsaved[i].variant},
                                       {"path", (unsaved[i].folder / unsaved[i].name).string()}};
      EXPECT_EQ(payload.value("params", nlohmann::json()), expected) << *heard[i];
    }
    EXPECT_EQ(folders_left[i + 1], 0u) << "a private folder of the save to " << unsaved[i].folder << " was left";
  }
  struct stat fifo {};
  ASSERT_EQ(::stat((pipes / "timeline.csv").c_str(), &fifo), 0);
  EXPECT_TRUE(S_ISFIFO(fifo.st_mode)) << "the pipe was replaced";
  EXPECT_EQ(std::distance(fs::directory_iterator(pipes), fs::directory_iterator()), 1)
      << "something was left beside the pipe";
  EXPECT_FALSE(fs::exists(sandbox.root() / "missing")) << "a folder the user did not choose was made";
  EXPECT_EQ(test::read_file(plain), "a file");
  EXPECT_EQ(test::read_file(config / "settings.json"), R"({"language":"en"})");
  EXPECT_EQ(test::read_file(game / ".hashes.json"), "{}");
  EXPECT_EQ(test::read_file(game / "data" / "map"), "the game's map");
}

}  // namespace
}  // namespace kestro
