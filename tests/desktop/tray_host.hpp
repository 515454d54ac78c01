#pragma once

// Tray hosts a desktop test plays: the status-notifier watcher on the session bus that a modern
// tray host owns, and an XEmbed system tray on the display for desktops with only the older kind.

#include <gtest/gtest.h>

#include <gio/gio.h>
// After the test framework: the X headers define macros that clash with its names.
#include <X11/Xlib.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/wait_limits.hpp"

namespace kestro::test {

inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
inline constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
inline constexpr const char* kWatcherXml = R"(<node>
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

// A tray host's watcher on the session bus: records the items that register with it. What the
// bus delivers to it runs only in dispatch(). Destroying it takes the host away.
class FakeWatcher {
 public:
  FakeWatcher() {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus_) throw std::runtime_error(error ? error->message : "no session bus");
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeWatcher::on_call, &FakeWatcher::on_get, nullptr, {}};
    registration_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                                      this, nullptr, nullptr);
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
  GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* args,
                 const char* reply) {
    std::string error;
    GVariant* r = try_call(path, interface, method, args, reply, &error);
    if (!r) ADD_FAILURE() << method << ": " << error;
    return r;
  }
  // The same, for what may not be there yet: the item's menu goes on the bus on its own, now and
  // then after the item has registered (a host reads it once it is announced).
  GVariant* try_call(const std::string& path, const char* interface, const char* method, GVariant* args,
                     const char* reply, std::string* error_text = nullptr) {
    GError* error = nullptr;
    // The launcher answers on its main loop, which a busy machine may hold up for a while.
    GVariant* r = g_dbus_connection_call_sync(bus_, item_->first.c_str(), path.c_str(), interface, method, args,
                                              reply ? G_VARIANT_TYPE(reply) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                              static_cast<int>(kWindowWait.limit.count()), nullptr, &error);
    if (!r && error_text) *error_text = error ? error->message : "failed";
    if (error) g_error_free(error);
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

// An XEmbed system tray on the display (the selection "_NET_SYSTEM_TRAY_S0"), served on a thread
// of its own: it docks every icon that asks by reparenting the icon's window into its own and
// telling the icon it is embedded. Destroying it takes the tray away. While it lives, X errors of
// the whole test process are ignored (an icon may vanish before it is docked).
class LegacyTray {
 public:
  LegacyTray();
  ~LegacyTray();
  LegacyTray(const LegacyTray&) = delete;
  LegacyTray& operator=(const LegacyTray&) = delete;

  // Icons docked so far.
  int docked() const { return docked_; }

 private:
  void serve();

  XErrorHandler previous_handler_ = nullptr;
  Display* dpy_ = nullptr;
  Window window_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<int> docked_{0};
  std::thread thread_;
};

}  // namespace kestro::test
