// The real launcher's tray icon on the session bus (CTest runs this suite inside xvfb-run and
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
#include "support/sandbox.hpp"

namespace kestro {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::Launcher;

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// A tray host's watcher on the session bus: records the items that register with it.
class FakeWatcher {
 public:
  FakeWatcher() {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus_) throw std::runtime_error(error ? error->message : "no session bus");
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeWatcher::on_call, &FakeWatcher::on_get, nullptr, {}};
    registration_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                                      nullptr, nullptr);
    g_dbus_node_info_unref(node);
    owner_ = g_bus_own_name_on_connection(
        bus_, kWatcherName, G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer self) { static_cast<FakeWatcher*>(self)->owned_ = true; }, nullptr,
        this, nullptr);
  }
  ~FakeWatcher() {
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(bus_, registration_);
    g_object_unref(bus_);
  }

  // Runs what the bus delivered to us.
  static void dispatch() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  bool owned() const { return owned_; }
  const std::optional<std::pair<std::string, std::string>>& item() const { return item_; }
  GDBusConnection* bus() const { return bus_; }

  // A synchronous call to the registered item; none when it failed.
  GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* args, const char* reply) {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_, item_->first.c_str(), path.c_str(), interface, method, args,
                                              reply ? G_VARIANT_TYPE(reply) : nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                                              &error);
    if (!r) {
      ADD_FAILURE() << method << ": " << (error ? error->message : "failed");
      if (error) g_error_free(error);
    }
    return r;
  }

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      self->item_ = std::make_pair(std::string(sender), std::string(service));
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    const std::string p = property;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    std::vector<const gchar*> items;
    std::string entry;
    if (self->item_) {
      entry = self->item_->first + self->item_->second;
      items.push_back(entry.c_str());
    }
    return g_variant_new_strv(items.data(), static_cast<gssize>(items.size()));
  }

  GDBusConnection* bus_ = nullptr;
  guint registration_ = 0;
  guint owner_ = 0;
  bool owned_ = false;
  std::optional<std::pair<std::string, std::string>> item_;
};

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

bool viewable(Display* dpy, Window w) {
  XWindowAttributes attrs;
  return XGetWindowAttributes(dpy, w, &attrs) && attrs.map_state == IsViewable;
}

TEST(DesktopTray, IconAndMenuOnTheSessionBusDoWhatTheirEntriesSay) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run this suite under xvfb-run (as CTest does)";
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run this suite under dbus-run-session (as CTest does)";
  test::Sandbox sandbox;
  sandbox.env().set("SPDLOG_LEVEL", "kestro_launcher=info,webview_shell=debug");
  sandbox.env().set("NO_COLOR", "1");
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  std::unique_ptr<Display, int (*)(Display*)> close_display(dpy, XCloseDisplay);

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
  GVariant* all = watcher.call(item_path, "org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", kItemInterface),
                               "(a{sv})");
  ASSERT_NE(all, nullptr);
  GVariant* props = g_variant_get_child_value(all, 0);
  EXPECT_EQ(string_property(props, "Title"), "Kestro Launcher");
  EXPECT_EQ(string_property(props, "Status"), "Active");
  EXPECT_EQ(string_property(props, "Category"), "ApplicationStatus");
  const fs::path icon = fs::path(string_property(props, "IconThemePath")) / (string_property(props, "IconName") + ".png");
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(icon.c_str(), nullptr);
  ASSERT_NE(pixbuf, nullptr) << icon;
  EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 256);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
  g_object_unref(pixbuf);
  const std::string menu_path = string_property(props, "Menu");
  g_variant_unref(props);
  g_variant_unref(all);

  // The menu: four entries in order, the line disabled.
  GVariant* layout = watcher.call(menu_path, kMenuInterface, "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                  "(u(ia{sv}av))");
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

  std::optional<test::TopLevel> window;
  ASSERT_TRUE(test::eventually(launcher, [&] {
    window = test::find_window(dpy, "Kestro Launcher");
    return window && window->viewable;
  }));
  auto click = [&](int id) {
    GVariant* r = watcher.call(menu_path, kMenuInterface, "Event",
                               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (r) g_variant_unref(r);
  };
  click(entries[1].id);  // Hide
  EXPECT_TRUE(test::eventually(launcher, [&] { return !viewable(dpy, window->id); })) << "Hide hides the window";
  // A middle click on the icon stands in for the left click the indicator cannot report.
  GVariant* r = watcher.call(item_path, kItemInterface, "SecondaryActivate", g_variant_new("(ii)", 0, 0), nullptr);
  if (r) g_variant_unref(r);
  EXPECT_TRUE(test::eventually(launcher, [&] { return viewable(dpy, window->id); })) << "a middle click shows it again";
  click(entries[1].id);
  EXPECT_TRUE(test::eventually(launcher, [&] { return !viewable(dpy, window->id); }));
  click(entries[0].id);  // Show Kestro Launcher
  EXPECT_TRUE(test::eventually(launcher, [&] { return viewable(dpy, window->id); })) << "Show brings it back";

  // Quit, although minimizeToTray is on. The launcher may end before it answers the click, so
  // this one is sent without waiting for an answer.
  g_dbus_connection_call(watcher.bus(), watcher.item()->first.c_str(), menu_path.c_str(), kMenuInterface, "Event",
                         g_variant_new("(isvu)", entries[3].id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  g_dbus_connection_flush_sync(watcher.bus(), nullptr, nullptr);
  EXPECT_EQ(launcher.wait_exit(60s), 0) << launcher.output();
  EXPECT_NE(launcher.output().find("The tray host shows the tray icon"), std::string::npos) << launcher.output();
  for (const char* bad : {"CRITICAL", "ERROR webview_shell", " WARN webview_shell::tray"}) {
    EXPECT_EQ(launcher.output().find(bad), std::string::npos) << bad << "\n" << launcher.output();
  }
}

}  // namespace
}  // namespace kestro
