// Loaded into the launcher (LD_PRELOAD) by a desktop test: holds the tray library's first
// session-bus connection back until the library has tried to reach a tray host, the order in
// which a busy machine now and then delivers the two. Everything else goes through untouched.

#include <dlfcn.h>
#include <gio/gio.h>

#include <cstring>

namespace {

struct Held {
  GAsyncReadyCallback callback = nullptr;
  gpointer user_data = nullptr;
  GObject* source = nullptr;
  GAsyncResult* result = nullptr;
  bool host_tried = false;
};
Held held;
bool holding = false;

// Told by where the callback lives: the library may reach GIO through a tail call, which leaves
// no return address of its own.
bool for_tray_library(GAsyncReadyCallback callback) {
  Dl_info info{};
  return dladdr(reinterpret_cast<void*>(callback), &info) != 0 && info.dli_fname &&
         std::strstr(info.dli_fname, "appindicator");
}

template <class F>
F next_definition(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

gboolean deliver(gpointer) {
  held.callback(held.source, held.result, held.user_data);
  g_object_unref(held.result);
  held.result = nullptr;
  return G_SOURCE_REMOVE;
}

// Runs once both have happened: the connection arrived and the library tried to reach a host.
void deliver_when_due() {
  if (held.result && held.host_tried) g_idle_add(&deliver, nullptr);
}

void arrived(GObject* source, GAsyncResult* result, gpointer) {
  held.source = source;
  held.result = G_ASYNC_RESULT(g_object_ref(result));
  deliver_when_due();
}

}  // namespace

extern "C" {

void g_bus_get(GBusType bus_type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
  static const auto next = next_definition<decltype(&g_bus_get)>("g_bus_get");
  if (!holding && for_tray_library(callback)) {
    holding = true;
    held.callback = callback;
    held.user_data = user_data;
    next(bus_type, cancellable, &arrived, nullptr);
    return;
  }
  next(bus_type, cancellable, callback, user_data);
}

void g_dbus_proxy_new(GDBusConnection* connection, GDBusProxyFlags flags, GDBusInterfaceInfo* info, const gchar* name,
                      const gchar* object_path, const gchar* interface_name, GCancellable* cancellable,
                      GAsyncReadyCallback callback, gpointer user_data) {
  static const auto next = next_definition<decltype(&g_dbus_proxy_new)>("g_dbus_proxy_new");
  next(connection, flags, info, name, object_path, interface_name, cancellable, callback, user_data);
  if (holding && !held.host_tried && for_tray_library(callback)) {
    held.host_tried = true;
    deliver_when_due();
  }
}

}  // extern "C"
