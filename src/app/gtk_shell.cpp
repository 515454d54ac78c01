#include "app/gtk_shell.hpp"

#include <glib-unix.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "app/main_thread.hpp"
#include "app/test_switches.hpp"
#include "app/web_view.hpp"
#include "core/app/fatal.hpp"
#include "core/dispatch/events.hpp"
#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "core/log/targets.hpp"
#include "core/util/folder_walk.hpp"
#include "platform/process_spawn.hpp"
#include "platform/single_instance.hpp"

namespace kestro::desktop {

namespace {

constexpr std::string_view kTarget = "webview_shell::window";
constexpr std::string_view kTrayTarget = "webview_shell::tray";
constexpr std::string_view kInstanceTarget = "webview_shell::single_instance";
constexpr const char* kTrayIconName = "kestro-launcher-tray";
constexpr const char* kLoopEnded = "The event loop has ended";
constexpr const char* kWindowGone = "window not found";

// ---- crossing to the main thread ----

struct Closure {
  std::function<void()> fn;
};

gboolean run_closure(gpointer data) {
  static_cast<Closure*>(data)->fn();
  return G_SOURCE_REMOVE;
}

void free_closure(gpointer data) { delete static_cast<Closure*>(data); }

// The tray library watches for the tray host on the session bus and fetches its own connection to
// that bus at the same time. When the host is seen before the connection has arrived (on a busy
// machine it can come well after), the library tries to reach the host without a connection: GIO
// rejects that with this message, and the library never tries again while that host lives, so
// the icon would stay off the desktop. The shell answers it by building the indicator anew.
constexpr std::string_view kTrayLibraryMissedHost =
    "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed";
// False when there is no tray icon: then the message is not the tray library's.
bool tray_library_missed_host();

// GLib's messages (GTK, WebKit, GIO) go to the launcher's log under the shell's target.
GLogWriterOutput log_writer(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
  std::string_view domain = "GLib";
  std::string_view message;
  for (gsize i = 0; i < n; ++i) {
    const std::string_view key = fields[i].key;
    if (fields[i].length < 0) {
      const auto* text = static_cast<const char*>(fields[i].value);
      if (!text) continue;
      if (key == "GLIB_DOMAIN") domain = text;
      if (key == "MESSAGE") message = text;
    }
  }
  // Answered by the shell, so no longer an error.
  const bool answered = (level & G_LOG_LEVEL_CRITICAL) && domain == "GLib-GIO" && message == kTrayLibraryMissedHost &&
                        tray_library_missed_host();
  log::Level l = log::Level::Debug;
  if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) && !answered) {
    l = log::Level::Error;
  } else if (level & G_LOG_LEVEL_WARNING) {
    l = log::Level::Warn;
  } else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) {
    l = log::Level::Info;
  }
  KLOG_EVENT(l, log::kShellTarget, ({{"domain", std::string(domain)}}), "{}", message);
  return G_LOG_WRITER_HANDLED;
}

GdkPixbuf* pixbuf_of(const shell::IconImage& icon) {
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4)
    return nullptr;
  auto* copy = new std::vector<std::uint8_t>(icon.rgba);
  return gdk_pixbuf_new_from_data(
      copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width), static_cast<int>(icon.height),
      static_cast<int>(icon.width * 4),
      [](guchar*, gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, copy);
}

// The save dialog, modal to `parent`; `done` gets the chosen path, or none when cancelled. Under
// test automation the test's folder answers instead (test_switches.hpp).
void ask_save_path(const shell::SaveDialogOptions& options, GtkWindow* parent,
                   std::function<void(std::optional<std::filesystem::path>)> done);

// A caller off the main thread waiting for the main thread's answer.
class WaiterBase {
 public:
  virtual ~WaiterBase() = default;
  virtual void abandon() = 0;
};

template <class R>
class Waiter final : public WaiterBase {
 public:
  void set(R value) {
    {
      std::lock_guard lock(mu_);
      if (result_) return;
      result_ = std::move(value);
    }
    cv_.notify_all();
  }
  void abandon() override { set(unexpected(std::string(kLoopEnded))); }
  R wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return result_.has_value(); });
    return std::move(*result_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<R> result_;
};

}  // namespace

bool on_main_thread() noexcept { return g_main_context_is_owner(g_main_context_default()); }

void run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &run_closure, new Closure{std::move(fn)}, &free_closure);
}

void post_to_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, &run_closure, new Closure{std::move(fn)}, &free_closure);
}

class GtkWindowHandle;

struct GtkShell::Impl {
  std::vector<std::string> args;
  const shell::AppContext* context = nullptr;
  shell::ShellHooks hooks;
  webview::EventListeners listeners;
  GMainLoop* loop = nullptr;

  std::mutex mu;
  std::map<std::string, std::shared_ptr<GtkWindowHandle>, std::less<>> windows;
  std::vector<std::weak_ptr<WaiterBase>> waiters;
  bool loop_ended = false;
  bool quit_requested = false;
  int exit_code = 0;
  std::atomic<bool> restart{false};

  // Runs `start` on the main thread and waits for the answer it hands to `done`, which may come
  // later (a dialog's response). On the main thread `start` must answer before returning.
  template <class R>
  R call(std::function<void(std::function<void(R)>)> start) {
    if (on_main_thread()) {
      std::optional<R> out;
      start([&out](R r) { out = std::move(r); });
      if (out) return std::move(*out);
      return R(unexpected(std::string("The main thread cannot wait for this")));
    }
    auto waiter = std::make_shared<Waiter<R>>();
    {
      std::lock_guard lock(mu);
      if (loop_ended) return R(unexpected(std::string(kLoopEnded)));
      std::erase_if(waiters, [](const auto& w) { return w.expired(); });
      waiters.push_back(waiter);
    }
    run_on_main([start = std::move(start), waiter] { start([waiter](R r) { waiter->set(std::move(r)); }); });
    return waiter->wait();
  }

  // Sends an event to the page of every window (main thread).
  void deliver(std::string_view event, const std::string& payload);

  template <class R>
  R call_sync(std::function<R()> fn) {
    return call<R>([fn = std::move(fn)](std::function<void(R)> done) { done(fn()); });
  }

  void end_loop() {
    std::vector<std::weak_ptr<WaiterBase>> pending;
    {
      std::lock_guard lock(mu);
      loop_ended = true;
      pending.swap(waiters);
    }
    for (auto& w : pending) {
      if (auto p = w.lock()) p->abandon();
    }
  }

  // The first request decides the exit code.
  void quit(int code) {
    if (quit_requested) return;
    exit_code = code;
    quit_requested = true;
    if (loop) g_main_loop_quit(loop);
  }

  std::shared_ptr<GtkWindowHandle> find(std::string_view label) {
    std::lock_guard lock(mu);
    const auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second;
  }

  void create_window(const shell::WindowConfig& cfg);
  GtkWindow* main_gtk_window();

  // ---- single instance ----
  std::unique_ptr<platform::SingleInstance> instance;
  // True when another instance took this start over: the process ends without a window.
  bool hand_over_or_claim(const shell::AppContext& context);

  // ---- tray (main thread) ----
  AppIndicator* indicator = nullptr;
  std::string tray_dir;
  shell::TraySpec tray;
  shell::ShellResult build_tray(shell::TraySpec tray_spec);
  AppIndicator* make_indicator();
  void rebuild_indicator();
  void remove_tray();
  // What puts the icon on screen: a tray host on the session bus, or else an XEmbed system tray
  // showing the tray library's stand-in icon. Set on the main thread, read from any.
  std::atomic<bool> tray_on_bus{false};
  std::atomic<bool> tray_embedded{false};
  void tray_host_changed(bool connected);
  void tray_embedding_changed(bool embedded);

  std::atomic<Runtime*> runtime{nullptr};
  // xdg-open gets the URL as its one argument: no shell ever reads it.
  shell::ShellResult open_url(const std::string& url) {
    Runtime* rt = runtime.load();
    if (!rt) return unexpected(std::string("Failed to open: the launcher is not running yet"));
    auto pid = platform::spawn_detached(*rt, "xdg-open", {url});
    if (!pid) {
      std::string message = fmt::format("Failed to open: {}", pid.error().text());
      KLOG_WARN(kTarget, "{}", message);
      return unexpected(message);
    }
    return {};
  }
};

// One window and its page. Its GTK objects are touched on the main thread only.
class GtkWindowHandle final : public shell::ShellWindow {
 public:
  GtkWindowHandle(GtkShell::Impl& shell, const shell::WindowConfig& cfg) : shell_(shell), cfg_(cfg) {}

  const std::string& label() const noexcept override { return cfg_.label; }

  shell::ShellResult show() override {
    return op([](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
  }
  shell::ShellResult hide() override {
    return op([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
  }
  shell::ShellResult unminimize() override { return op(&gtk_window_deiconify); }
  shell::ShellResult set_focus() override { return op(&gtk_window_present); }
  shell::ShellResult request_user_attention(shell::AttentionKind) override {
    return op([](GtkWindow* w) { gtk_window_set_urgency_hint(w, TRUE); });
  }
  Expected<bool, std::string> is_visible() override {
    return query([](GtkWindow* w) -> bool { return gtk_widget_get_visible(GTK_WIDGET(w)); });
  }
  shell::ShellResult set_icon(const shell::IconImage& icon) override {
    return op([icon](GtkWindow* w) {
      if (GdkPixbuf* p = pixbuf_of(icon)) {
        gtk_window_set_icon(w, p);
        g_object_unref(p);
      }
    });
  }
  shell::ShellResult minimize() override { return op(&gtk_window_iconify); }
  shell::ShellResult maximize() override { return op(&gtk_window_maximize); }
  shell::ShellResult unmaximize() override { return op(&gtk_window_unmaximize); }
  Expected<bool, std::string> is_maximized() override {
    return query([](GtkWindow* w) -> bool { return gtk_window_is_maximized(w); });
  }
  shell::ShellResult toggle_maximize() override {
    return op([](GtkWindow* w) { gtk_window_is_maximized(w) ? gtk_window_unmaximize(w) : gtk_window_maximize(w); });
  }
  // The close request runs after the current call has been answered: closing destroys the page
  // that may be the caller.
  shell::ShellResult close() override {
    if (gone_) return unexpected(std::string(kWindowGone));
    auto self = self_.lock();
    post_to_main([self] {
      if (self && self->window_) gtk_window_close(self->window_);
    });
    return {};
  }
  shell::ShellResult start_dragging() override {
    return shell_.call_sync<shell::ShellResult>([this]() -> shell::ShellResult {
      if (!window_) return unexpected(std::string(kWindowGone));
      if (!view_ || !view_->begin_move_drag())
        return unexpected(std::string("No pointer press to drag the window with"));
      return {};
    });
  }

  // ---- main thread ----

  void build(std::weak_ptr<GtkWindowHandle> self) {
    self_ = std::move(self);
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, cfg_.title.c_str());
    gtk_window_set_default_size(window_, cfg_.width, cfg_.height);
    GdkGeometry geometry{};
    int hints = 0;
    if (cfg_.min_width || cfg_.min_height) {
      geometry.min_width = cfg_.min_width.value_or(0);
      geometry.min_height = cfg_.min_height.value_or(0);
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (cfg_.max_width || cfg_.max_height) {
      geometry.max_width = cfg_.max_width.value_or(G_MAXSHORT);
      geometry.max_height = cfg_.max_height.value_or(G_MAXSHORT);
      hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints) gtk_window_set_geometry_hints(window_, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    if (cfg_.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(window_, cfg_.decorations);
    gtk_window_set_resizable(window_, cfg_.resizable);
    gtk_window_set_deletable(window_, cfg_.closable);
    gtk_window_set_skip_taskbar_hint(window_, cfg_.skip_taskbar);
    gtk_window_set_keep_above(window_, cfg_.always_on_top);
    gtk_window_set_focus_on_map(window_, cfg_.focus);
    if (cfg_.maximized) gtk_window_maximize(window_);
    if (cfg_.fullscreen) gtk_window_fullscreen(window_);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWindowHandle::on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWindowHandle::on_destroy), this);

    WebViewHost host;
    host.context = shell_.context;
    host.window = &cfg_;
    host.listeners = &shell_.listeners;
    host.dispatch = [this](shell::CommandCall call) {
      const auto& invoke = shell_.hooks.invoke_handler;
      if (!invoke || !invoke(call)) answer_unknown_command(call);
    };
    host.open_external = [this](const std::string& url) { (void)shell_.open_url(url); };
    host.choose_save_path = [this](const shell::SaveDialogOptions& options,
                                   std::function<void(std::optional<std::filesystem::path>)> done) {
      ask_save_path(options, window_, std::move(done));
    };
    // Through the shell, which outlives the window: a save may end after the window is gone.
    host.tell_not_saved = [&shell = shell_](const dispatch::Rejection& why) {
      shell.deliver(dispatch::events::kExportRefused.name(), json::to_compact(why));
    };
    view_ = std::make_unique<WebView>(window_, std::move(host));
    if (cfg_.visible) gtk_widget_show(GTK_WIDGET(window_));
  }

  WebView* view() const noexcept { return window_ ? view_.get() : nullptr; }
  GtkWindow* gtk_window() const noexcept { return window_; }

 private:
  template <class F>
  shell::ShellResult op(F fn) {
    return shell_.call_sync<shell::ShellResult>([this, fn]() -> shell::ShellResult {
      if (!window_) return unexpected(std::string(kWindowGone));
      fn(window_);
      return {};
    });
  }
  template <class F>
  Expected<bool, std::string> query(F fn) {
    return shell_.call_sync<Expected<bool, std::string>>([this, fn]() -> Expected<bool, std::string> {
      if (!window_) return unexpected(std::string(kWindowGone));
      return fn(window_);
    });
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* h = static_cast<GtkWindowHandle*>(self);
    const auto& hook = h->shell_.hooks.on_window_event;
    return hook && hook(h->cfg_.label, shell::WindowEventKind::CloseRequested) ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer self) {
    auto* h = static_cast<GtkWindowHandle*>(self);
    h->gone_ = true;
    h->view_.reset();
    h->window_ = nullptr;
    h->shell_.listeners.clear_window(h->cfg_.label);
    bool last = false;
    std::shared_ptr<GtkWindowHandle> keep;  // the handle outlives its removal from the map
    {
      std::lock_guard lock(h->shell_.mu);
      if (const auto it = h->shell_.windows.find(h->cfg_.label); it != h->shell_.windows.end()) {
        keep = it->second;
        h->shell_.windows.erase(it);
      }
      last = h->shell_.windows.empty();
    }
    // The application ends with its last window.
    if (last) h->shell_.quit(0);
  }

  GtkShell::Impl& shell_;
  const shell::WindowConfig cfg_;
  std::weak_ptr<GtkWindowHandle> self_;
  GtkWindow* window_ = nullptr;
  std::unique_ptr<WebView> view_;
  std::atomic<bool> gone_{false};
};

void GtkShell::Impl::create_window(const shell::WindowConfig& cfg) {
  auto handle = std::make_shared<GtkWindowHandle>(*this, cfg);
  {
    std::lock_guard lock(mu);
    windows[cfg.label] = handle;
  }
  handle->build(handle);
}

GtkWindow* GtkShell::Impl::main_gtk_window() {
  auto w = find(shell::kMainWindowLabel);
  return w ? w->gtk_window() : nullptr;
}

GtkShell::GtkShell(std::vector<std::string> args) : impl_(std::make_unique<Impl>()) {
  impl_->args = std::move(args);
  g_log_set_writer_func(&log_writer, nullptr, nullptr);
  // The main thread owns the default main context for the shell's whole life, so that work
  // posted from other threads always waits for the main loop instead of running where it was
  // posted.
  g_main_context_acquire(g_main_context_default());
}

GtkShell::~GtkShell() {
  impl_->end_loop();
  g_main_context_release(g_main_context_default());
}

std::shared_ptr<shell::ShellWindow> GtkShell::window(std::string_view label) { return impl_->find(label); }

shell::ShellResult GtkShell::create_tray(shell::TraySpec tray_spec) {
  Impl& d = *impl_;
  return d.call_sync<shell::ShellResult>([&d, tray_spec = std::move(tray_spec)] { return d.build_tray(tray_spec); });
}

bool GtkShell::tray_icon_shown() { return impl_->tray_on_bus || impl_->tray_embedded; }

void GtkShell::Impl::tray_host_changed(bool connected) {
  tray_on_bus = connected;
  if (connected) {
    KLOG_INFO(kTrayTarget, "The tray host shows the tray icon");
  } else {
    KLOG_INFO(kTrayTarget, "No tray host on the session bus: the tray icon is not shown");
  }
}

void GtkShell::Impl::tray_embedding_changed(bool embedded) {
  if (tray_embedded.exchange(embedded) == embedded) return;
  if (embedded) {
    KLOG_INFO(kTrayTarget, "An XEmbed system tray shows the tray icon");
  } else {
    KLOG_INFO(kTrayTarget, "The XEmbed system tray no longer shows the tray icon");
  }
}

// The tray library's indicator, watched where it falls back to a status icon of its own for an
// XEmbed system tray (when no tray host is on the session bus), so that the shell knows whether
// that icon is on screen.
struct KestroIndicator {
  AppIndicator parent;
};
struct KestroIndicatorClass {
  AppIndicatorClass parent_class;
};

G_DEFINE_TYPE(KestroIndicator, kestro_indicator, APP_INDICATOR_TYPE)

namespace {

constexpr const char* kShellKey = "kestro-shell";

void on_status_icon_embedded(GObject* icon, GParamSpec*, gpointer indicator) {
  auto* shell = static_cast<GtkShell::Impl*>(g_object_get_data(G_OBJECT(indicator), kShellKey));
  gboolean embedded = FALSE;
  g_object_get(icon, "embedded", &embedded, nullptr);
  if (shell) shell->tray_embedding_changed(embedded);
}

GtkStatusIcon* indicator_fallback(AppIndicator* self) {
  auto* parent = APP_INDICATOR_CLASS(kestro_indicator_parent_class);
  GtkStatusIcon* icon = parent->fallback ? parent->fallback(self) : nullptr;
  if (icon) {
    g_signal_connect(icon, "notify::embedded", G_CALLBACK(on_status_icon_embedded), self);
    on_status_icon_embedded(G_OBJECT(icon), nullptr, self);
  }
  return icon;
}

void indicator_unfallback(AppIndicator* self, GtkStatusIcon* icon) {
  g_signal_handlers_disconnect_by_func(icon, reinterpret_cast<gpointer>(&on_status_icon_embedded), self);
  if (auto* shell = static_cast<GtkShell::Impl*>(g_object_get_data(G_OBJECT(self), kShellKey))) {
    shell->tray_embedding_changed(false);
  }
  auto* parent = APP_INDICATOR_CLASS(kestro_indicator_parent_class);
  if (parent->unfallback) parent->unfallback(self, icon);
}

}  // namespace

void kestro_indicator_init(KestroIndicator*) {}

void kestro_indicator_class_init(KestroIndicatorClass* klass) {
  auto* indicator_class = APP_INDICATOR_CLASS(klass);
  indicator_class->fallback = indicator_fallback;
  indicator_class->unfallback = indicator_unfallback;
}

namespace {

struct TrayItem {
  GtkShell::Impl* shell;
  std::string id;
};

std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// The shell whose tray icon exists, for the log writer (one shell per process: GLib takes one
// log writer). Set and cleared on the main thread.
std::atomic<GtkShell::Impl*> tray_shell{nullptr};

bool tray_library_missed_host() {
  if (!tray_shell.load()) return false;
  post_to_main([] {
    if (GtkShell::Impl* shell = tray_shell.load()) shell->rebuild_indicator();
  });
  return true;
}

}  // namespace

// The indicator shows an icon file: the image is written into a private folder of its own that
// lives as long as the tray.
shell::ShellResult GtkShell::Impl::build_tray(shell::TraySpec tray_spec) {
  if (indicator) return unexpected(std::string("The tray icon already exists"));
  GdkPixbuf* pixbuf = pixbuf_of(tray_spec.icon);
  if (!pixbuf) return unexpected(std::string("The tray icon is not a valid image"));
  GError* error = nullptr;
  gchar* dir = g_dir_make_tmp("kestro-launcher-tray-XXXXXX", &error);
  if (!dir) {
    g_object_unref(pixbuf);
    return unexpected(fmt::format("Failed to create the tray icon's folder: {}", take_error(error)));
  }
  tray_dir = dir;
  g_free(dir);
  const std::string icon_file = fmt::format("{}/{}.png", tray_dir, kTrayIconName);
  const bool saved = gdk_pixbuf_save(pixbuf, icon_file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    const std::string message = fmt::format("Failed to write the tray icon: {}", take_error(error));
    remove_tray();
    return unexpected(message);
  }
  tray = std::move(tray_spec);
  indicator = make_indicator();
  if (!indicator) {
    remove_tray();
    return unexpected(std::string("Failed to create the tray icon"));
  }
  tray_shell = this;
  KLOG_DEBUG(kTrayTarget, "Tray icon {} created with {} menu entries", context->identifier, tray.menu.size());
  return {};
}

// The indicator cannot report clicks on the icon (a click opens the menu), so the stand-in entry
// is what a middle click activates.
AppIndicator* GtkShell::Impl::make_indicator() {
  auto* ind = static_cast<AppIndicator*>(g_object_new(kestro_indicator_get_type(), "id", context->identifier.c_str(),
                                                      "category", "ApplicationStatus", "icon-name", kTrayIconName,
                                                      "icon-theme-path", tray_dir.c_str(), nullptr));
  if (!ind) return nullptr;
  g_object_set_data(G_OBJECT(ind), kShellKey, this);
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* stand_in = nullptr;
  for (const auto& item : tray.menu) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(entry, item.enabled);
    g_signal_connect_data(
        entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
          auto* t = static_cast<TrayItem*>(data);
          if (t->shell->tray.on_menu) t->shell->tray.on_menu(t->id);
        }),
        new TrayItem{this, item.id}, [](gpointer data, GClosure*) { delete static_cast<TrayItem*>(data); },
        GConnectFlags{});
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    if (!tray.click_stand_in_item.empty() && item.id == tray.click_stand_in_item) stand_in = entry;
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(ind, GTK_MENU(menu));
  if (stand_in) app_indicator_set_secondary_activate_target(ind, stand_in);
  // The host shows the title where it shows a tooltip.
  app_indicator_set_title(ind, tray.tooltip.c_str());
  g_signal_connect(ind, "connection-changed", G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer shell) {
                     static_cast<Impl*>(shell)->tray_host_changed(connected);
                   }),
                   this);
  app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
  return ind;
}

// The indicator that missed the host is left with a reference the library never drops, so it
// would stay on the bus with its icon, menu and watch where the new one goes (same id, same
// paths): it is disposed of explicitly instead. Its dispose must not run a second time, so the
// shell's reference to it is kept.
void GtkShell::Impl::rebuild_indicator() {
  if (!indicator || tray_on_bus) return;
  KLOG_INFO(kTrayTarget, "The tray library missed the tray host: building the tray icon again");
  g_signal_handlers_disconnect_by_data(indicator, this);
  g_object_set_data(G_OBJECT(indicator), kShellKey, nullptr);
  g_object_run_dispose(G_OBJECT(indicator));
  tray_embedding_changed(false);
  indicator = make_indicator();
  if (!indicator) KLOG_WARN(kTrayTarget, "Failed to create the tray icon again");
}

void GtkShell::Impl::remove_tray() {
  tray_shell = nullptr;
  if (indicator) {
    g_object_set_data(G_OBJECT(indicator), kShellKey, nullptr);
    g_object_unref(indicator);
    indicator = nullptr;
  }
  tray_on_bus = false;
  tray_embedded = false;
  tray = shell::TraySpec{};
  if (!tray_dir.empty()) {
    (void)util::remove_tree(tray_dir);
    tray_dir.clear();
  }
}

bool GtkShell::Impl::hand_over_or_claim(const shell::AppContext& ctx) {
  platform::HandOver self;
  self.args = args;
  std::error_code ec;
  self.cwd = std::filesystem::current_path(ec).string();
  auto claim = platform::SingleInstance::claim(platform::instance_address(ctx.identifier), self);
  if (!claim) {
    KLOG_WARN(kInstanceTarget, "Running without the single-instance guard: {}", claim.error());
    return false;
  }
  if (claim->handed_over) {
    KLOG_INFO(kInstanceTarget, "Another instance is running: this start was handed over to it");
    return true;
  }
  instance = std::move(claim->primary);
  instance->serve([this](platform::HandOver h) {
    run_on_main([this, h = std::move(h)]() mutable {
      if (!loop_ended && hooks.on_second_instance) hooks.on_second_instance(std::move(h.args), std::move(h.cwd));
    });
  });
  return false;
}

namespace {

using PickResult = Expected<std::optional<std::filesystem::path>, std::string>;

// Shows the chooser modal to the main window and answers the chosen path (none when cancelled).
void show_chooser(GtkFileChooserNative* chooser, GtkWindow* parent, std::function<void(PickResult)> done) {
  if (parent) gtk_native_dialog_set_transient_for(GTK_NATIVE_DIALOG(chooser), parent);
  auto* cb = new std::function<void(PickResult)>(std::move(done));
  g_signal_connect(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
        std::unique_ptr<std::function<void(PickResult)>> fn(static_cast<std::function<void(PickResult)>*>(data));
        std::optional<std::filesystem::path> picked;
        if (response == GTK_RESPONSE_ACCEPT) {
          if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            picked = std::filesystem::path(name);
            g_free(name);
          }
        }
        g_object_unref(dialog);
        (*fn)(PickResult(std::move(picked)));
      }),
      cb);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void ask_save_path(const shell::SaveDialogOptions& options, GtkWindow* parent,
                   std::function<void(std::optional<std::filesystem::path>)> done) {
  if (const auto folder = test_save_folder()) {
    const auto name = std::filesystem::path(options.default_path.value_or("")).filename();
    done(*folder / (name.empty() ? std::filesystem::path("saved") : name));
    return;
  }
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(options.title ? options.title->c_str() : nullptr, nullptr,
                                                              GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  if (options.default_path && !options.default_path->empty()) {
    const std::filesystem::path p(*options.default_path);
    if (p.is_absolute() && p.has_parent_path()) gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
    if (p.has_filename()) gtk_file_chooser_set_current_name(fc, p.filename().c_str());
  }
  for (const auto& f : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, fmt::format("*.{}", ext).c_str());
    gtk_file_chooser_add_filter(fc, filter);
  }
  show_chooser(chooser, parent, [done = std::move(done)](PickResult r) { done(r ? *r : std::nullopt); });
}

}  // namespace

std::optional<std::filesystem::path> GtkShell::pick_folder() {
  if (auto folder = test_picked_folder()) return folder;
  Impl& d = *impl_;
  const PickResult r = d.call<PickResult>([&d](std::function<void(PickResult)> done) {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
    show_chooser(chooser, d.main_gtk_window(), std::move(done));
  });
  return r ? *r : std::nullopt;
}

std::optional<std::filesystem::path> GtkShell::save_file(const shell::SaveDialogOptions& options) {
  Impl& d = *impl_;
  const PickResult r = d.call<PickResult>([&d, options](std::function<void(PickResult)> done) {
    ask_save_path(options, d.main_gtk_window(), [done = std::move(done)](std::optional<std::filesystem::path> picked) {
      done(PickResult(std::move(picked)));
    });
  });
  return r ? *r : std::nullopt;
}

shell::ShellResult GtkShell::open_external(const std::string& url) { return impl_->open_url(url); }

void GtkShell::use_runtime(Runtime& runtime) noexcept { impl_->runtime = &runtime; }

webview::EventListeners& GtkShell::event_listeners() { return impl_->listeners; }

void GtkShell::Impl::deliver(std::string_view event, const std::string& payload) {
  std::vector<std::shared_ptr<GtkWindowHandle>> shown;
  {
    std::lock_guard lock(mu);
    for (const auto& [label, w] : windows) shown.push_back(w);
  }
  for (const auto& w : shown) {
    if (WebView* view = w->view()) view->deliver(event, payload);
  }
}

void GtkShell::emit(std::string_view event, std::string payload) {
  Impl& d = *impl_;
  run_on_main([&d, event = std::string(event), payload = std::move(payload)] { d.deliver(event, payload); });
}

void GtkShell::exit(int code) {
  Impl& d = *impl_;
  run_on_main([&d, code] { d.quit(code); });
}

void GtkShell::restart() {
  KLOG_INFO(kTarget, "Restarting the launcher");
  impl_->restart = true;
  exit(0);
}

bool GtkShell::restart_requested() const noexcept { return impl_->restart; }

void GtkShell::when_page_painted(const std::string& label, std::function<void()> fn) {
  if (auto w = impl_->find(label); w && w->view()) w->view()->on_first_paint(std::move(fn));
}

void GtkShell::run_page_script(const std::string& label, const std::string& body,
                               std::function<void(Expected<std::string, std::string>)> done) {
  auto w = impl_->find(label);
  if (!w || !w->view()) return done(unexpected(std::string(kWindowGone)));
  w->view()->run_script(body, std::move(done));
}

int GtkShell::run(const shell::AppContext& context, shell::ShellHooks hooks) {
  Impl& d = *impl_;
  d.context = &context;
  d.hooks = std::move(hooks);
  // A second start hands over to the running instance and ends here, before it needs a display.
  if (d.hand_over_or_claim(context)) return 0;
  if (d.hooks.claim_process) {
    if (auto claimed = d.hooks.claim_process(); !claimed) {
      std::fprintf(stderr, "%s\n", claimed.error().c_str());
      return 1;
    }
  }
  g_set_prgname(context.identifier.c_str());
  g_set_application_name(context.product_name.c_str());
  GError* error = nullptr;
  if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &error)) {
    // Not a crash: the launcher was started where there is no screen to show it on.
    std::string cause = error && error->message ? error->message : "Cannot open display";
    if (error) g_error_free(error);
    while (!cause.empty() && (cause.back() == ' ' || cause.back() == ':')) cause.pop_back();
    std::fprintf(stderr, "kestro-launcher: no display to show the window on (%s)\n", cause.c_str());
    return 1;
  }
  if (GdkPixbuf* icon = pixbuf_of(context.default_window_icon)) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  const auto stop = +[](gpointer data) -> gboolean {
    KLOG_INFO(kTarget, "Stopping on a termination signal");
    static_cast<Impl*>(data)->quit(0);
    return G_SOURCE_CONTINUE;
  };
  const guint term = g_unix_signal_add(SIGTERM, stop, &d);
  const guint intr = g_unix_signal_add(SIGINT, stop, &d);

  for (const auto& w : context.windows) d.create_window(w);
  if (d.hooks.setup) {
    if (auto r = d.hooks.setup(); !r) app::fatal(fmt::format("Failed to setup app: {}", r.error()));
  }
  d.loop = g_main_loop_new(nullptr, FALSE);
  if (!d.quit_requested) g_main_loop_run(d.loop);
  d.end_loop();
  g_source_remove(term);
  g_source_remove(intr);
  // The claim goes first: a restarted launcher must find it free.
  d.instance.reset();
  d.remove_tray();

  std::vector<std::shared_ptr<GtkWindowHandle>> left;
  {
    std::lock_guard lock(d.mu);
    for (const auto& [label, w] : d.windows) left.push_back(w);
  }
  for (const auto& w : left) {
    if (WebView* view = w->view()) gtk_widget_destroy(gtk_widget_get_toplevel(view->widget()));
  }
  g_main_loop_unref(d.loop);
  d.loop = nullptr;
  return d.exit_code;
}

}  // namespace kestro::desktop
