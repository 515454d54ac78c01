// The real launcher under a virtual display (CTest runs this suite inside with_display.sh and
// dbus-run-session). With the placeholder page, whose script drives the checks: its window
// appears as configured, the page's bridge calls are answered, an event from the core reaches
// the page, a game picture comes through the local-file scheme, and an ordinary start logs no
// warning. As shipped: the built web UI loads and reaches the core. Screenshots are kept under
// the build folder. The guards around the page are checked from a page of the test's own
// (page_policy_test.cpp).

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "desktop/launcher_process.hpp"
#include "support/build_paths.hpp"
#include "support/fake_content_repository.hpp"
#include "support/loopback_server.hpp"
#include "support/sandbox.hpp"
#include "support/text_match.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::find_window;
using test::Launcher;

// The screen as an image; the number of pixels of each of `colours` in it.
GdkPixbuf* grab_screen(Display* dpy, std::vector<int>& matches, const std::vector<unsigned>& colours) {
  const Window root = DefaultRootWindow(dpy);
  XWindowAttributes attrs;
  XGetWindowAttributes(dpy, root, &attrs);
  XImage* image = XGetImage(dpy, root, 0, 0, static_cast<unsigned>(attrs.width), static_cast<unsigned>(attrs.height),
                            AllPlanes, ZPixmap);
  if (!image) return nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, attrs.width, attrs.height);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  matches.assign(colours.size(), 0);
  for (int y = 0; y < attrs.height; ++y) {
    for (int x = 0; x < attrs.width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      const auto r = static_cast<guchar>((p & image->red_mask) >> 16);
      const auto g = static_cast<guchar>((p & image->green_mask) >> 8);
      const auto b = static_cast<guchar>(p & image->blue_mask);
      guchar* out = pixels + y * stride + x * 3;
      out[0] = r;
      out[1] = g;
      out[2] = b;
      const unsigned rgb = (unsigned{r} << 16) | (unsigned{g} << 8) | b;
      for (std::size_t i = 0; i < colours.size(); ++i) {
        if (colours[i] == rgb) ++matches[i];
      }
    }
  }
  XDestroyImage(image);
  return pixbuf;
}

void write_logo(const fs::path& path, unsigned rgb) {
  fs::create_directories(path.parent_path());
  GdkPixbuf* logo = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 48, 48);
  gdk_pixbuf_fill(logo, (rgb << 8) | 0xff);
  ASSERT_TRUE(gdk_pixbuf_save(logo, path.c_str(), "png", nullptr, nullptr));
  g_object_unref(logo);
}

// Points the launcher at a loopback content repository serving two games, each with its logo.
// A player who has started the launcher before: the first start's welcome screen, which covers
// the page, is behind them.
void as_returning_player(const test::Sandbox& sandbox) {
  test::write_file(sandbox.config_dir() / "settings.json",
                   R"({"onboardingPreferences":{"hasSeenWelcome":true,"hasCompletedOnboarding":true,)"
                   R"("dismissedTips":["dashboard-customize","game-quick-launch"]}})");
}

void serve_games(test::Sandbox& sandbox, test::FakeContentRepository& repo) {
  sandbox.env().set("KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE", "1");
  sandbox.env().set("KESTRO_LAUNCHER_HTTP_ALLOWED_HOSTS", "127.0.0.1");
  sandbox.env().set("KESTRO_LAUNCHER_VAZIZA_URL", repo.index_url());
  sandbox.env().set("KESTRO_LAUNCHER_ASSETS_BASE_URL", repo.root());
  sandbox.env().set("KESTRO_LAUNCHER_PRERELEASE_URL", repo.pre_release_url());
  repo.set_pre_release(test::Reply::with_status(204));
  std::string games;
  for (const auto& [uid, name, colour] :
       {std::tuple{"ember", "Ember Tales", 0xE0552Bu}, {"tide", "Tide Runner", 0x2B8CE0u}}) {
    const fs::path logo = sandbox.root() / "bundle" / uid / "logo.png";
    write_logo(logo, colour);
    std::ifstream in(logo, std::ios::binary);
    const std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string release = std::string(R"({"displayName":")") + name + R"(","style":{"primaryColor":"#)" +
                                fmt::format("{:06X}", colour) + R"("}})";
    const std::string hash =
        repo.add_file(uid, test::make_tar({{"logo.png", png}, {"icon.png", png}, {"release.json", release}}));
    if (!games.empty()) games += ",";
    games += std::string("\"") + uid + R"(":{"name":")" + name + R"(","order":)" + (games.empty() ? "1" : "2") +
             R"(,"platforms":{"windows":{"main":"1.0"}},"assets":{"meta":{"main":")" + hash + R"("}}})";
  }
  repo.set_index(R"({"version":1,"name":"main","games":{)" + games + "}}");
}

// Takes screenshots until `enough` holds for the pixel counts of `colours` (or the window wait runs out), keeps
// the last one as `artifact` under the build folder and answers its counts.
std::vector<int> screen_until(Display* dpy, Launcher& launcher, const std::vector<unsigned>& colours,
                              const std::function<bool(const std::vector<int>&)>& enough, const char* artifact) {
  std::vector<int> pixels;
  GdkPixbuf* shot = nullptr;
  const auto until = std::chrono::steady_clock::now() + test::kWindowWait.limit;
  do {
    if (shot) g_object_unref(shot);
    shot = grab_screen(dpy, pixels, colours);
    if (shot && enough(pixels)) break;
    launcher.wait_for([](const std::string&) { return false; }, 100ms);
  } while (std::chrono::steady_clock::now() < until);
  if (!shot) {
    ADD_FAILURE() << "no screenshot";
    return std::vector<int>(colours.size(), 0);
  }
  fs::create_directories(test::artifacts_dir());
  const fs::path png = fs::path(test::artifacts_dir()) / artifact;
  EXPECT_TRUE(gdk_pixbuf_save(shot, png.c_str(), "png", nullptr, nullptr));
  g_object_unref(shot);
  return pixels;
}

constexpr unsigned kPageBackground = 0x0a0a0a;

TEST(DesktopWindow, ShowsThePageWithItsBridgeEventsAndPictures) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr)
      << "run this suite in a virtual display (as CTest does, tests/support/with_display.sh)";
  test::Sandbox sandbox;
  sandbox.env().set("SPDLOG_LEVEL", "kestro_launcher=info,webview_shell=debug");
  sandbox.env().set("NO_COLOR", "1");
  test::FakeContentRepository repo;
  serve_games(sandbox, repo);
  constexpr unsigned kLogoColour = 0xff00ff;
  // get_asset_path answers a percent-encoded file URL; the page turns it into an asset URL with
  // the bridge's helper, which must decode it once and only once for such a folder name.
  const fs::path data_dir = sandbox.root() / "data dir #1 100% \xc3\xa9t\xc3\xa9";
  sandbox.env().set("KESTRO_LAUNCHER_DATA_DIR", data_dir.string());
  write_logo(data_dir / "repositories" / "placeholder" / "data" / "logo.png", kLogoColour);
  // The update check at start finds a feed that offers nothing newer.
  test::LoopbackServer feed;
  feed.route("GET", "/launcher/update.json", test::Reply::json(200, R"({"version":"3.2.3","platforms":{}})"));
  sandbox.env().set("KESTRO_LAUNCHER_UPDATE_URL", feed.url("/launcher/update.json"));

  Launcher launcher;
  ASSERT_TRUE(launcher.started());
  // The bridge round trip: the settings record from the settings store.
  EXPECT_TRUE(launcher.wait_for_text(R"(placeholder: get_settings resolved {")")) << launcher.output();
  EXPECT_TRUE(launcher.wait_for_text(R"("minimizeToTray":)")) << launcher.output();
  // The event that the core sent back from its own threads, with its payload.
  EXPECT_TRUE(launcher.wait_for_text(R"(placeholder: event shell-echo {"from":"core","version":"3.2.3"})"))
      << launcher.output();
  // The picture from the data directory came through the local-file scheme.
  EXPECT_TRUE(launcher.wait_for_text("placeholder: logo loaded 48x48")) << launcher.output();
  EXPECT_TRUE(launcher.wait_for_text("UI first paint after")) << launcher.output();

  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  const auto window = find_window(dpy, "Kestro Launcher");
  ASSERT_TRUE(window.has_value()) << "no window titled Kestro Launcher";
  EXPECT_TRUE(window->viewable);
  EXPECT_EQ(window->width, 1400);
  EXPECT_EQ(window->height, 900);
  EXPECT_TRUE(window->hints.flags & PMinSize);
  EXPECT_EQ(window->hints.min_width, 1200);
  EXPECT_EQ(window->hints.min_height, 720);
  EXPECT_TRUE(window->undecorated);

  // The picture is on the screen once the page has painted it, on the page's own background
  // (the style sheet applies).
  const auto pixels = screen_until(
      dpy, launcher, {kLogoColour, kPageBackground}, [](const auto& p) { return p[0] >= 48 * 48; },
      "desktop-window.png");
  EXPECT_GE(pixels[0], 48 * 48) << "the logo is not on the screen";
  EXPECT_GE(pixels[1], 1400 * 600) << "the page's background is not on the screen";
  XCloseDisplay(dpy);

  EXPECT_TRUE(launcher.wait_for_text("No updates available on startup")) << launcher.output();
  EXPECT_EQ(launcher.terminate(test::kProcessWait.limit), 0) << launcher.output();
  EXPECT_EQ(launcher.output().find("placeholder: failed"), std::string::npos) << launcher.output();
  // An ordinary start has nothing to warn about.
  for (const char* level : {" WARN ", "ERROR "})
    EXPECT_EQ(launcher.output().find(level), std::string::npos) << launcher.output();
}

// The launcher as shipped: the built web UI loads, reaches the core through the bridge (its
// settings store fetches the record and says so on the console, which the launcher logs), and
// paints on the page's background without a page error.
TEST(DesktopWindow, ShowsTheBuiltUi) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr)
      << "run this suite in a virtual display (as CTest does, tests/support/with_display.sh)";
  if (fs::path(test::web_assets_dir()).filename() != "dist")
    GTEST_SKIP() << "the web UI is not built (scripts/build builds it)";
  test::Sandbox sandbox;
  sandbox.env().set("SPDLOG_LEVEL", "kestro_launcher=info,webview_shell=debug");
  sandbox.env().set("NO_COLOR", "1");
  test::FakeContentRepository repo;
  serve_games(sandbox, repo);
  as_returning_player(sandbox);
  // The page's update check finds a feed that offers nothing newer.
  test::LoopbackServer feed;
  feed.route("GET", "/launcher/update.json", test::Reply::json(200, R"({"version":"3.2.3","platforms":{}})"));
  sandbox.env().set("KESTRO_LAUNCHER_UPDATE_URL", feed.url("/launcher/update.json"));

  Launcher launcher({}, Launcher::BuiltUi);
  ASSERT_TRUE(launcher.started());
  EXPECT_TRUE(launcher.wait_for_text("Settings loaded")) << launcher.output();
  EXPECT_TRUE(launcher.wait_for_text("UI first paint after")) << launcher.output();

  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  ASSERT_TRUE(find_window(dpy, "Kestro Launcher").has_value()) << "no window titled Kestro Launcher";
  EXPECT_TRUE(launcher.wait_for_text("Fetched 2 games")) << launcher.output();
  // The games of the repository are listed with their icons (the first one's colour). The
  // dashboard, the first view, covers much of the page with its banner and cards: the plain
  // background keeps at least a sixth of the window.
  constexpr int kBackgroundPixels = 1400 * 150;
  const auto pixels = screen_until(
      dpy, launcher, {kPageBackground, 0xE0552Bu},
      [](const auto& p) { return p[0] >= kBackgroundPixels && p[1] >= 400; }, "desktop-ui.png");
  EXPECT_GE(pixels[0], kBackgroundPixels) << "the page's background is not on the screen";
  EXPECT_GE(pixels[1], 400) << "the first game's icon is not on the screen";
  XCloseDisplay(dpy);

  EXPECT_EQ(launcher.terminate(test::kProcessWait.limit), 0) << launcher.output();
  const std::string& output = launcher.output();
  for (const char* bad : {"ERROR webview_shell", "Uncaught", "Unhandled rejection", "Page failed to load"}) {
    EXPECT_EQ(output.find(bad), std::string::npos) << bad << "\n" << launcher.output();
  }
  // Every command the page calls at start is served.
  EXPECT_FALSE(test::search(output, R"(Command \S+ not found)")) << launcher.output();
}

constexpr unsigned kGold = 0xd4af37;            // the retry button's fill
constexpr unsigned kFrameSecondary = 0x111111;  // the title bar's and the sidebar's background

// The launcher as shipped, started with `arrange` applied, until its page has painted; the
// screenshot (kept as `artifact`) is taken once `enough` holds for the counts of `colours`.
std::vector<int> shipped_launcher_screen(
    const std::function<void(test::Sandbox&, test::FakeContentRepository&)>& arrange,
    const std::vector<unsigned>& colours, const std::function<bool(const std::vector<int>&)>& enough,
    const char* awaited_log, const char* artifact) {
  test::Sandbox sandbox;
  sandbox.env().set("SPDLOG_LEVEL", "kestro_launcher=info,webview_shell=debug");
  sandbox.env().set("NO_COLOR", "1");
  test::FakeContentRepository repo;
  as_returning_player(sandbox);
  arrange(sandbox, repo);
  Launcher launcher({}, Launcher::BuiltUi);
  EXPECT_TRUE(launcher.started());
  EXPECT_TRUE(launcher.wait_for_text("UI first paint after")) << launcher.output();
  EXPECT_TRUE(launcher.wait_for_text(awaited_log)) << launcher.output();
  Display* dpy = XOpenDisplay(nullptr);
  EXPECT_NE(dpy, nullptr);
  if (!dpy) return std::vector<int>(colours.size(), 0);
  auto pixels = screen_until(dpy, launcher, colours, enough, artifact);
  XCloseDisplay(dpy);
  EXPECT_EQ(launcher.terminate(test::kProcessWait.limit), 0) << launcher.output();
  for (const char* bad : {"Uncaught", "Unhandled rejection", "Page failed to load"}) {
    EXPECT_EQ(launcher.output().find(bad), std::string::npos) << bad << "\n" << launcher.output();
  }
  return pixels;
}

// Offline at the first start, with nothing cached: the load fails before the page listens, and
// the page still shows the error screen with its retry instead of an empty launcher.
TEST(DesktopWindow, AnOfflineFirstStartShowsTheErrorScreen) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr)
      << "run this suite in a virtual display (as CTest does, tests/support/with_display.sh)";
  if (fs::path(test::web_assets_dir()).filename() != "dist")
    GTEST_SKIP() << "the web UI is not built (scripts/build builds it)";
  const auto pixels = shipped_launcher_screen(
      [](test::Sandbox& sandbox, test::FakeContentRepository&) {
        sandbox.env().set("KESTRO_LAUNCHER_OFFLINE_MODE", "1");
      },
      {kGold}, [](const auto& p) { return p[0] >= 15000; }, "Failed to fetch games", "desktop-ui-offline.png");
  EXPECT_GE(pixels[0], 15000) << "no retry button on the screen";
}

// A game whose assets bundle answers 404 and a game without a bundle: the splash ends with the
// list, and the frame shows both games with their letters.
TEST(DesktopWindow, GamesWithoutAssetsDoNotHoldTheSplash) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr)
      << "run this suite in a virtual display (as CTest does, tests/support/with_display.sh)";
  if (fs::path(test::web_assets_dir()).filename() != "dist")
    GTEST_SKIP() << "the web UI is not built (scripts/build builds it)";
  const auto pixels = shipped_launcher_screen(
      [](test::Sandbox& sandbox, test::FakeContentRepository& repo) {
        sandbox.env().set("KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE", "1");
        sandbox.env().set("KESTRO_LAUNCHER_HTTP_ALLOWED_HOSTS", "127.0.0.1");
        sandbox.env().set("KESTRO_LAUNCHER_VAZIZA_URL", repo.index_url());
        sandbox.env().set("KESTRO_LAUNCHER_ASSETS_BASE_URL", repo.root());
        sandbox.env().set("KESTRO_LAUNCHER_PRERELEASE_URL", repo.pre_release_url());
        repo.set_pre_release(test::Reply::with_status(204));
        repo.set_index(R"({"version":1,"name":"main","games":{)"
                       R"("ghost":{"name":"Ghost Tale","order":1,"platforms":{"windows":{"main":"1.0"}},)"
                       R"("assets":{"meta":{"main":"00000000000000000000000000000000000000aa"}}},)"
                       R"("plain":{"name":"Plain Road","order":2,"platforms":{"windows":{"main":"1.0"}}}}})");
      },
      {kFrameSecondary}, [](const auto& p) { return p[0] >= 60000; }, "Fetched 2 games",
      "desktop-ui-missing-assets.png");
  EXPECT_GE(pixels[0], 60000) << "the splash still covers the frame";
}

}  // namespace
}  // namespace kestro
