// The launcher's self-update as a player meets it, in the real window (CTest runs this suite
// inside with_display.sh and dbus-run-session): a loopback feed offers a newer release signed with the
// update test key; the prompt shows it, "Update now" downloads it (the prompt shows the download),
// installs it over the program and the launcher restarts into the new program. The launcher is
// kestro-launcher-test-key (the shipped one trusting that key), copied into the test's folder,
// since the install replaces the program it runs from. Screenshots: build/artifacts/update-*.png.

#include "journey/window_session.hpp"

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "support/build_paths.hpp"
#include "support/update_feed.hpp"
#include "support/update_test_key.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr test::WaitLimit kUpdateOffered{"update offered", 60s};         // the page's check, 5 s after it is shown
constexpr test::WaitLimit kRestarted{"restarted into the update", 60s};  // download, install and restart

constexpr const char* kNewVersion = "99.0.0";
constexpr const char* kNotes = "Faster downloads and a brighter library.";
// The package's size and pace: a download that takes a few seconds.
constexpr std::size_t kPackagePadding = 1536u << 10;
constexpr std::uint64_t kPackageBytesPerSecond = 512u << 10;

// The new release's program: it notes that it ran, with its arguments, and ends. Bytes the shell
// never reads follow its last line, so that the package does not compress to nothing.
std::string new_program() {
  std::string program = "#!/bin/sh\nprintf 'restarted %s\\n' \"$*\" > \"$KESTRO_UPDATE_TEST_MARKER\"\nexit 0\n";
  std::mt19937 random(7);
  for (std::size_t i = 0; i < kPackagePadding; ++i) program += static_cast<char>(random() & 0xff);
  return program;
}

class LauncherUpdate : public test::WindowSession {
 protected:
  LauncherUpdate() : WindowSession("update") {}

  void SetUp() override {
    check_prerequisites();
    if (!ready()) return;
    ASSERT_EQ(key.public_key_config(), test::kUpdateTestPublicKey)
        << "the test build trusts another key than this test signs with: update support/update_test_key.hpp";
    fs::create_directories(program.parent_path());
    fs::copy_file(test::test_key_launcher_path(), program);
    as_returning_player();
    sandbox.env().set("KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE", "1");
    sandbox.env().set("KESTRO_LAUNCHER_HTTP_ALLOWED_HOSTS", "127.0.0.1");
    sandbox.env().set("KESTRO_LAUNCHER_UPDATE_URL", feed.feed_url());
    sandbox.env().set("KESTRO_UPDATE_TEST_MARKER", marker.string());
    sandbox.env().set("NO_COLOR", "1");

    const std::string package = test::make_launcher_package(new_program());
    feed.offer(kNewVersion, package, key.sign_release(package, kNewVersion), kNotes);
    test::Reply paced = test::Reply::with_status(200).with_header("Content-Type", "application/gzip");
    paced.body = package;
    paced.bytes_per_second = kPackageBytesPerSecond;
    paced.hold = package_hold;
    feed.server().route("GET", "/packages/kestro-launcher.tar.gz", paced);
    start(program);
  }

  test::TestSigningKey key{test::kUpdateTestKeySeed, test::kUpdateTestKeyId};
  test::FakeUpdateFeed feed{test::LoopbackServer::Tls::Off};
  // Holds the package's answer until the test opens it, so that the prompt is pictured while it
  // downloads (a quick download would end, and the launcher restart, under the picture).
  std::shared_ptr<test::Hold> package_hold = std::make_shared<test::Hold>();
  fs::path program = sandbox.root() / "install" / "kestro-launcher";
  fs::path marker = sandbox.root() / "restarted.txt";
};

TEST_F(LauncherUpdate, UpdateNowInstallsTheReleaseAndRestartsIntoIt) {
  ASSERT_TRUE(shown("[data-testid=update-modal]", true, kUpdateOffered)) << launcher->output();
  // The prompt names the release and shows its notes.
  const std::string prompt = "document.querySelector('[data-testid=update-modal]').textContent";
  EXPECT_TRUE(page_shows("return " + prompt + ".includes(" + Json(kNewVersion).dump() + ") && " + prompt +
                             ".includes(" + Json(kNotes).dump() + ");",
                         true, test::kPageReacts));
  screenshot("offered");

  press("[data-testid=update-button]");
  ASSERT_TRUE(shown("[data-testid=update-progress]")) << launcher->output();
  screenshot("downloading");
  package_hold->open();

  // The launcher installs the release over its program and starts it in its own place.
  ASSERT_TRUE(test::eventually(
      *launcher, [&] { return fs::exists(marker); }, kRestarted))
      << launcher->output();
  driver.reset();
  EXPECT_EQ(launcher->wait_exit(test::kProcessWait.limit), 0) << launcher->output();
  EXPECT_EQ(test::read_file(marker), "restarted \n");
  EXPECT_EQ(test::read_file(program), new_program());
  EXPECT_TRUE(fs::exists(program.string() + ".backup"));
  EXPECT_EQ(feed.requests_for("/packages/kestro-launcher.tar.gz"), 1u);
}

}  // namespace
}  // namespace kestro
