// The real launcher's tray icon on the session bus (CTest runs this suite inside with_display.sh and
// dbus-run-session). The test plays the desktop's tray host: it owns the status-notifier watcher
// name, receives the launcher's registration, reads the icon's properties and its menu, and
// clicks the menu's entries the way a tray host does.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/launcher_process.hpp"
#include "desktop/tray_host.hpp"
#include "support/build_paths.hpp"
#include "support/sandbox.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::FakeWatcher;
using test::kItemInterface;
using test::kMenuInterface;
using test::Launcher;

struct MenuEntry {
  int id = 0;
  std::string label;
  bool enabled = true;
  std::string type;
};

std::vector<MenuEntry> menu_entries(GVariant* layout_reply) {
  std::vector<MenuEntry> out;
  guint revision = 0;
  GVariant* root = nullptr;
  g_variant_get(layout_reply, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry e;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &e.id, &props, nullptr);
    const gchar* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text)) e.label = text;
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) e.enabled = enabled;
    if (g_variant_lookup(props, "type", "&s", &text)) e.type = text;
    out.push_back(e);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  return out;
}

std::string string_property(GVariant* all, const char* name) {
  const gchar* value = nullptr;
  return g_variant_lookup(all, name, "&s", &value) ? value : (g_variant_lookup(all, name, "&o", &value) ? value : "");
}

// The item's menu as a host reads it: once the menu is on the bus, which may be a moment after the
// item registered. Pumps the launcher's output meanwhile.
GVariant* menu_layout(Launcher& launcher, FakeWatcher& watcher, const std::string& menu_path) {
  GVariant* layout = nullptr;
  std::string error;
  const auto answered = [&] {
    FakeWatcher::dispatch();
    layout = watcher.try_call(menu_path, kMenuInterface, "GetLayout",
                              g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))", &error);
    return layout != nullptr;
  };
  EXPECT_TRUE(test::eventually(launcher, answered)) << "GetLayout: " << error;
  return layout;
}

class DesktopTray : public ::testing::Test {
 protected:
  DesktopTray() {
    sandbox.env().set("SPDLOG_LEVEL", "kestro_launcher=debug,webview_shell=debug");
    sandbox.env().set("NO_COLOR", "1");
  }
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr)
        << "run this suite in a virtual display (as CTest does, tests/support/with_display.sh)";
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
        << "run this suite under dbus-run-session (as CTest does)";
    dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
  }
  void TearDown() override {
    if (dpy) XCloseDisplay(dpy);
  }
  // The launcher's main window once it is mapped.
  std::optional<test::TopLevel> main_window(Launcher& launcher) {
    std::optional<test::TopLevel> window;
    EXPECT_TRUE(test::eventually(launcher, [&] {
      window = test::find_window(dpy, "Kestro Launcher");
      return window && window->viewable;
    })) << launcher.output();
    return window && window->viewable ? window : std::nullopt;
  }

  test::Sandbox sandbox;
  Display* dpy = nullptr;
};

TEST_F(DesktopTray, IconAndMenuOnTheSessionBusDoWhatTheirEntriesSay) {
  FakeWatcher watcher;
  Launcher launcher;
  ASSERT_TRUE(launcher.started());
  auto pumped = [&](auto done) {
    return test::eventually(launcher, [&] {
      FakeWatcher::dispatch();
      return done();
    });
  };
  ASSERT_TRUE(pumped([&] { return watcher.owned(); }));
  ASSERT_TRUE(pumped([&] { return watcher.item().has_value(); })) << "the launcher's icon registers with the host\n"
                                                                  << launcher.output();
  EXPECT_TRUE(launcher.wait_for_text("System tray initialized")) << launcher.output();
  const std::string item_path = watcher.item()->second;
  ASSERT_EQ(item_path.front(), '/');

  // The icon: its tooltip title, status and the icon file from the embedded icon.
  GVariant* all = watcher.call(item_path, "org.freedesktop.DBus.Properties", "GetAll",
                               g_variant_new("(s)", kItemInterface), "(a{sv})");
  ASSERT_NE(all, nullptr);
  GVariant* props = g_variant_get_child_value(all, 0);
  EXPECT_EQ(string_property(props, "Title"), "Kestro Launcher");
  EXPECT_EQ(string_property(props, "Status"), "Active");
  EXPECT_EQ(string_property(props, "Category"), "ApplicationStatus");
  const fs::path icon =
      fs::path(string_property(props, "IconThemePath")) / (string_property(props, "IconName") + ".png");
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(icon.c_str(), nullptr);
  ASSERT_NE(pixbuf, nullptr) << icon;
  EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 256);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
  g_object_unref(pixbuf);
  const std::string menu_path = string_property(props, "Menu");
  g_variant_unref(props);
  g_variant_unref(all);

  // The menu: four entries in order, the line disabled.
  GVariant* layout = menu_layout(launcher, watcher, menu_path);
  ASSERT_NE(layout, nullptr);
  const auto entries = menu_entries(layout);
  g_variant_unref(layout);
  ASSERT_EQ(entries.size(), 4u);
  const char* labels[] = {"Show Kestro Launcher", "Hide", "───────────────", "Quit"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(entries[i].label, labels[i]);
    EXPECT_EQ(entries[i].enabled, i != 2) << labels[i];
    EXPECT_NE(entries[i].type, "separator") << "the line is an ordinary entry";
  }

  const auto window = main_window(launcher);
  ASSERT_TRUE(window);
  auto click = [&](int id) {
    GVariant* r = watcher.call(menu_path, kMenuInterface, "Event",
                               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (r) g_variant_unref(r);
  };
  click(entries[1].id);  // Hide
  EXPECT_TRUE(test::eventually(launcher, [&] { return !test::viewable(dpy, window->id); })) << "Hide hides the window";
  // A middle click on the icon stands in for the left click the indicator cannot report.
  GVariant* r = watcher.call(item_path, kItemInterface, "SecondaryActivate", g_variant_new("(ii)", 0, 0), nullptr);
  if (r) g_variant_unref(r);
  EXPECT_TRUE(test::eventually(launcher, [&] { return test::viewable(dpy, window->id); }))
      << "a middle click shows it again";
  click(entries[1].id);
  EXPECT_TRUE(test::eventually(launcher, [&] { return !test::viewable(dpy, window->id); }));
  click(entries[0].id);  // Show Kestro Launcher
  EXPECT_TRUE(test::eventually(launcher, [&] { return test::viewable(dpy, window->id); })) << "Show brings it back";

  // Quit, although minimizeToTray is on. The launcher may end before it answers the click, so
  // this one is sent without waiting for an answer.
  g_dbus_connection_call(watcher.bus(), watcher.item()->first.c_str(), menu_path.c_str(), kMenuInterface, "Event",
                         g_variant_new("(isvu)", entries[3].id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  g_dbus_connection_flush_sync(watcher.bus(), nullptr, nullptr);
  EXPECT_EQ(launcher.wait_exit(test::kWindowWait.limit), 0) << launcher.output();
  EXPECT_NE(launcher.output().find("The tray host shows the tray icon"), std::string::npos) << launcher.output();
  for (const char* bad : {"CRITICAL", "ERROR webview_shell", " WARN webview_shell::tray"}) {
    EXPECT_EQ(launcher.output().find(bad), std::string::npos) << bad << "\n" << launcher.output();
  }
}

// What a close does follows the tray icon as a tray host comes and goes while the launcher runs.
TEST_F(DesktopTray, CloseHidesOnlyWhileATrayHostShowsTheIcon) {
  constexpr const char* kNoHost = "No tray host on the session bus: the tray icon is not shown";
  constexpr const char* kHost = "The tray host shows the tray icon";

  Launcher launcher;
  ASSERT_TRUE(launcher.started());
  const auto window = main_window(launcher);
  ASSERT_TRUE(window);
  ASSERT_TRUE(launcher.wait_for_text(kNoHost)) << launcher.output();

  std::optional<FakeWatcher> watcher(std::in_place);
  auto pumped = [&](auto done) {
    return test::eventually(launcher, [&] {
      FakeWatcher::dispatch();
      return done();
    });
  };
  ASSERT_TRUE(pumped([&] { return launcher.count(kHost) == 1; })) << "a host that comes later shows the icon\n"
                                                                  << launcher.output();
  test::request_close(dpy, window->id);
  EXPECT_TRUE(pumped([&] { return !test::viewable(dpy, window->id); })) << "closing hides the window";
  EXPECT_TRUE(launcher.wait_for_text("Close prevented - minimized to tray per user settings")) << launcher.output();
  // Brought back from the tray, then the host goes away.
  GVariant* r =
      watcher->call(watcher->item()->second, kItemInterface, "SecondaryActivate", g_variant_new("(ii)", 0, 0), nullptr);
  if (r) g_variant_unref(r);
  EXPECT_TRUE(pumped([&] { return test::viewable(dpy, window->id); }));
  watcher.reset();
  ASSERT_TRUE(test::eventually(launcher, [&] { return launcher.count(kNoHost) == 2; })) << launcher.output();

  test::request_close(dpy, window->id);
  EXPECT_EQ(launcher.wait_exit(test::kWindowWait.limit), 0) << "with no icon to come back by, closing quits\n" << launcher.output();
  EXPECT_NE(launcher.output().find("Window closing - no tray icon is shown to bring it back"), std::string::npos)
      << launcher.output();
}

// On a busy machine the tray library can see the host before its own session-bus connection has
// arrived; it then never reaches that host. The library loaded into the launcher here holds the
// connection back until the tray library has tried to reach a host, whether the host was there
// first or came later: the launcher builds its icon again, and the host gets an icon that works.
TEST_F(DesktopTray, TheIconReachesAHostTheTrayLibrarySawBeforeItsBus) {
  constexpr const char* kHost = "The tray host shows the tray icon";
  sandbox.env().set("LD_PRELOAD", test::late_tray_bus_path());
  for (const bool host_first : {true, false}) {
    SCOPED_TRACE(host_first ? "the host is there before the launcher" : "the host comes after the launcher");
    std::optional<FakeWatcher> watcher;
    auto pumped = [&](Launcher& launcher, auto done) {
      return test::eventually(launcher, [&] {
        FakeWatcher::dispatch();
        return done();
      });
    };
    if (host_first) {
      watcher.emplace();
      ASSERT_TRUE(test::eventually([&] {
        FakeWatcher::dispatch();
        return watcher->owned();
      }));
    }
    Launcher launcher;
    ASSERT_TRUE(launcher.started());
    const auto window = main_window(launcher);
    ASSERT_TRUE(window);
    if (!host_first) {
      ASSERT_TRUE(launcher.wait_for_text("No tray host on the session bus")) << launcher.output();
      watcher.emplace();
    }
    ASSERT_TRUE(pumped(launcher, [&] { return watcher->item().has_value() && launcher.count(kHost) == 1; }))
        << launcher.output();
    EXPECT_NE(launcher.output().find("The tray library missed the tray host"), std::string::npos)
        << "the tray library's bus came first\n"
        << launcher.output();

    // The host reads the new icon, and its menu's entries work.
    const std::string item_path = watcher->item()->second;
    GVariant* all = watcher->call(item_path, "org.freedesktop.DBus.Properties", "GetAll",
                                  g_variant_new("(s)", kItemInterface), "(a{sv})");
    ASSERT_NE(all, nullptr);
    GVariant* props = g_variant_get_child_value(all, 0);
    EXPECT_EQ(string_property(props, "Title"), "Kestro Launcher");
    const std::string menu_path = string_property(props, "Menu");
    g_variant_unref(props);
    g_variant_unref(all);
    GVariant* layout = menu_layout(launcher, *watcher, menu_path);
    ASSERT_NE(layout, nullptr);
    const auto entries = menu_entries(layout);
    g_variant_unref(layout);
    ASSERT_EQ(entries.size(), 4u);
    GVariant* r = watcher->call(menu_path, kMenuInterface, "Event",
                                g_variant_new("(isvu)", entries[1].id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (r) g_variant_unref(r);
    EXPECT_TRUE(pumped(launcher, [&] { return !test::viewable(dpy, window->id); })) << "Hide hides the window";

    EXPECT_EQ(launcher.terminate(test::kProcessWait.limit), 0) << launcher.output();
    // Nothing the launcher shows on the bus collides with what the missed indicator left there.
    for (const char* bad : {"CRITICAL", "ERROR webview_shell", " WARN webview_shell"}) {
      EXPECT_EQ(launcher.output().find(bad), std::string::npos) << bad << "\n" << launcher.output();
    }
  }
}

// A desktop with only an XEmbed system tray shows the icon too: closing hides the window there.
TEST_F(DesktopTray, AnXEmbedSystemTrayShowsTheIconWithoutAHostOnTheBus) {
  test::LegacyTray tray;
  Launcher launcher;
  ASSERT_TRUE(launcher.started());
  const auto window = main_window(launcher);
  ASSERT_TRUE(window);
  ASSERT_TRUE(launcher.wait_for_text("An XEmbed system tray shows the tray icon")) << launcher.output();
  EXPECT_GE(tray.docked(), 1);
  test::request_close(dpy, window->id);
  EXPECT_TRUE(test::eventually(launcher, [&] { return !test::viewable(dpy, window->id); }))
      << "closing hides the window";
  EXPECT_TRUE(launcher.wait_for_text("Close prevented - minimized to tray per user settings")) << launcher.output();
  EXPECT_EQ(launcher.terminate(test::kProcessWait.limit), 0) << launcher.output();
}

}  // namespace
}  // namespace kestro
