#include "app/web_view.hpp"

#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/bridge_script.hpp"
#include "app/main_thread.hpp"
#include "app/test_switches.hpp"
#include "core/dispatch/plugins.hpp"
#include "core/log/log.hpp"
#include "core/persist/atomic_file.hpp"
#include "core/settings/app_dirs.hpp"
#include "core/settings/export_guard.hpp"
#include "core/util/known_folders.hpp"
#include "core/util/secure_random.hpp"
#include "core/util/utf8.hpp"
#include "core/webview/assets.hpp"
#include "core/webview/local_files.hpp"

namespace kestro::desktop {

namespace {

constexpr std::string_view kTarget = "webview_shell::webview";
constexpr std::string_view kConsoleTarget = "webview_shell::console";
constexpr const char* kHandlerName = "kestro";
// Pixels along each edge of the frameless window where a press resizes it.
constexpr double kResizeBorder = 6.0;

std::string random_token() {
  unsigned char bytes[24];
  util::secure_random(bytes, sizeof bytes);
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string js_string_prop(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out;
  if (v && jsc_value_is_string(v)) {
    gchar* s = jsc_value_to_string(v);
    out = s;
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
}

// When this program image was loaded, before main(). A restart replaces the image within the same
// process (execve), whose start the kernel's record keeps from the first start: the time to the
// page's first paint counts from here, so that after a restart it is the new image's own.
const std::chrono::steady_clock::time_point kImageLoaded = std::chrono::steady_clock::now();

long long ms_since_image_loaded() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - kImageLoaded).count();
}

// Whether the machine has a graphics device the GL stack can draw with (a DRM render node).
bool has_render_node() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

// The reply of one page call, released on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    WebKitScriptMessageReply* r = reply;
    JSCContext* c = context;
    auto release = [r, c] {
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    };
    if (on_main_thread()) {
      release();
    } else {
      post_to_main(release);
    }
  }
  // The answer crosses to the page as JSON text, which the page parses: a string is handed over in
  // one piece, where a value built here would be copied to the page's process member by member
  // (seconds for a list of thousands of records).
  void send(const shell::Answer& answer) const {
    std::string text;
    text.reserve(answer.json.size() + 24);
    text += answer.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"value":)";
    text += answer.json;
    text += '}';
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

}  // namespace

struct WebView::Impl {
  WebViewHost host;
  GtkWindow* window = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  WebKitWebView* view = nullptr;
  std::string token = random_token();
  std::string origin_prefix = fmt::format("{}/", kAppOrigin);
  bool painted = false;
  std::vector<std::function<void()>> paint_listeners;
  struct Press {
    guint button = 0;
    gint x_root = 0;
    gint y_root = 0;
    guint32 time = 0;
    bool valid = false;
  } last_press;

  bool own_page() const {
    const gchar* uri = webkit_web_view_get_uri(view);
    return uri && std::string_view(uri).starts_with(origin_prefix);
  }

  // ---- the app's own scheme ----

  static void serve_app(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<Impl*>(self)->serve_app(request);
  }
  void serve_app(WebKitURISchemeRequest* request) {
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (!uri.starts_with(origin_prefix)) return finish_status(request, 404, "Not found");
    if (method && std::string_view(method) != "GET" && std::string_view(method) != "HEAD") {
      return finish_status(request, 405, "Method not allowed");
    }
    const auto hit = webview::find_asset(host.context->assets, webkit_uri_scheme_request_get_path(request));
    if (!hit) return finish_status(request, 404, "Not found");
    const auto data = hit->file->data;
    GInputStream* stream = g_memory_input_stream_new_from_data(data.data(), static_cast<gssize>(data.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(data.size()));
    const std::string type(hit->content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Headers given to the response replace its content type: it is repeated here.
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy",
                                host.context->security.content_security_policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // ---- the local-file scheme ----

  static void serve_local(WebKitURISchemeRequest* request, gpointer) {
    auto file = webview::open_local_file(webkit_uri_scheme_request_get_path(request), settings::data_dir());
    if (!file) {
      if (file.error().kind == webview::LocalFileError::Kind::Refused) {
        KLOG_WARN(kTarget, "Local file refused: {}", file.error().message);
      } else {
        KLOG_DEBUG(kTarget, "{}", file.error().message);
      }
      return finish_status(request, file.error().status(),
                           file.error().kind == webview::LocalFileError::Kind::Refused ? "Forbidden" : "Not found");
    }
    const auto size = file->size();
    const std::string type(webview::content_type_for(file->path().filename().string()));
    GInputStream* stream = g_unix_input_stream_new(file->release(), TRUE);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  static void finish_status(WebKitURISchemeRequest* request, int status, const char* reason) {
    GInputStream* stream = g_memory_input_stream_new();
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, 0);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // ---- the bridge ----

  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer self) {
    return static_cast<Impl*>(self)->handle_message(message, reply);
  }
  gboolean handle_message(JSCValue* message, WebKitScriptMessageReply* reply) {
    // Only the script of the app's own page in the main frame knows the token: a frame or a page
    // from anywhere else reaches the message handler too, but gets nothing through it.
    if (!jsc_value_is_object(message) || js_string_prop(message, "token") != token || !own_page()) {
      KLOG_WARN(kTarget, "Refused a bridge message that does not come from the app's own page");
      webkit_script_message_reply_return_error_message(reply, "Bridge calls are accepted only from the app's own page");
      return TRUE;
    }
    const std::string kind = js_string_prop(message, "kind");
    if (kind == "console") {
      log_console(js_string_prop(message, "level"), js_string_prop(message, "text"));
      return FALSE;  // answered with undefined
    }
    if (kind == "paint") {
      first_paint();
      return FALSE;
    }
    shell::CommandCall call;
    call.name = js_string_prop(message, "cmd");
    call.payload = shell::JsonText{js_string_prop(message, "args")};
    call.window = shell::CallingWindow{host.window->label, true};
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    call.reply = shell::Reply([pending](shell::Answer answer) {
      run_on_main([pending, answer = std::move(answer)] { pending->send(answer); });
    });
    host.dispatch(std::move(call));
    return TRUE;
  }

  static void log_console(const std::string& level, const std::string& text) {
    const log::Level l = level == "error" ? log::Level::Error : level == "warn" ? log::Level::Warn : log::Level::Debug;
    KLOG_EVENT(l, kConsoleTarget, {}, "{}", text);
  }

  void first_paint() {
    if (painted) return;
    painted = true;
    KLOG_INFO(kTarget, "UI first paint after {} ms", ms_since_image_loaded());
    for (const auto& fn : paint_listeners) fn();
  }

  // ---- staying on the app's own origin ----

  bool app_uri(std::string_view uri) const {
    return uri.starts_with(origin_prefix) || uri == "about:blank" || uri == "about:srcdoc";
  }

  void maybe_open_external(std::string_view uri) {
    const auto& rule = host.context->plugins.shell;
    if (rule.open && dispatch::shell_open_allowed(uri, rule.open_pattern)) {
      host.open_external(std::string(uri));
    } else {
      KLOG_WARN(kTarget, "Blocked a link that the shell open rule does not allow");
    }
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self) {
    return static_cast<Impl*>(self)->decide(decision, type);
  }
  gboolean decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && app_uri(uri)) {
          webkit_policy_decision_use(decision);
          return TRUE;
        }
        // A file the app's page made itself (an export) is saved, never shown in the view.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own_blob(uri) && own_page()) {
          webkit_policy_decision_download(decision);
          return TRUE;
        }
        // Leaving the app's origin never happens inside the view: a link or a new window goes to
        // the system's handler when the shell open rule allows it, and nowhere otherwise.
        webkit_policy_decision_ignore(decision);
        const bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || link) {
          maybe_open_external(uri);
        } else {
          KLOG_WARN(kTarget, "Blocked navigation away from the app's own page");
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
        if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
          webkit_policy_decision_ignore(decision);  // no downloads into the view
          return TRUE;
        }
        return FALSE;
      default:
        return FALSE;
    }
  }

  // ---- downloads: the files the page makes, saved where the user chooses ----

  bool own_blob(std::string_view uri) const {
    constexpr std::string_view kBlob = "blob:";
    return uri.starts_with(kBlob) && uri.substr(kBlob.size()).starts_with(origin_prefix);
  }

  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
    static_cast<Impl*>(self)->start_download(download);
  }
  void start_download(WebKitDownload* download) {
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (webkit_download_get_web_view(download) != view || !uri || !own_blob(uri) || !host.choose_save_path) {
      KLOG_WARN(kTarget, "Refused a download that is not a file made by the app's own page");
      webkit_download_cancel(download);
      return;
    }
    // The download may outlive this view (a dialog still open when the window closes): it holds
    // its own copy of what it needs.
    g_object_set_data_full(
        G_OBJECT(download), kSaveHostKey, new SaveHost{host.choose_save_path, host.tell_not_saved},
        +[](gpointer p) { delete static_cast<SaveHost*>(p); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(&Impl::on_decide_destination), nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(&Impl::on_download_failed), nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(&Impl::on_download_finished), nullptr);
  }

  struct SaveHost {
    decltype(WebViewHost::choose_save_path) choose;
    decltype(WebViewHost::tell_not_saved) tell;
  };
  static constexpr const char* kSaveHostKey = "kestro-save-host";

  // A file of the page on its way to where the user chose: WebKit writes it into a private folder
  // of its own first, and once it is whole it goes to the chosen folder through the export writer
  // (settings/export_guard.hpp), which checked that folder when it was chosen. WebKit itself
  // would write through whatever the chosen path leads to at the moment it writes.
  struct PendingSave {
    settings::ExportTarget target;
    std::filesystem::path staging;  // the private folder

    std::filesystem::path file() const { return staging / "download"; }
    ~PendingSave() {
      std::error_code ec;
      std::filesystem::remove_all(staging, ec);
    }
  };
  static constexpr const char* kPendingSaveKey = "kestro-pending-save";
  // Far above any file the page makes (its exports), and a bound on what is read back into memory.
  static constexpr std::uint64_t kMostSavedBytes = std::uint64_t{1} << 30;

  // Every save that does not end in the file where the user chose it ends here, whatever stopped it
  // once the dialog answered: the page is told why (it shows it to the player), as every export
  // answers it, and the private folder goes now rather than whenever the download object does.
  static void not_saved(WebKitDownload* download, const settings::ExportError& error) {
    const dispatch::Rejection why = settings::export_rejection(error);
    if (std::holds_alternative<dispatch::Rejection>(error)) {
      KLOG_WARN(kTarget, "Refused to save a file of the page: {} ({})", why.message, why.code);
    } else {
      KLOG_ERROR(kTarget, "Saving a file of the page failed: {}",
                 std::get<settings::ExportFailure>(error).error.text());
    }
    g_object_set_data(G_OBJECT(download), kPendingSaveKey, nullptr);
    const auto* save = static_cast<SaveHost*>(g_object_get_data(G_OBJECT(download), kSaveHostKey));
    if (save && save->tell) save->tell(why);
  }

  // The dialog answers later: returning TRUE holds the download until a destination is set or
  // the download is cancelled.
  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
    const auto* save = static_cast<SaveHost*>(g_object_get_data(G_OBJECT(download), kSaveHostKey));
    if (!save) return FALSE;
    const std::filesystem::path name = download_file_name(suggested ? suggested : "");
    shell::SaveDialogOptions options;
    const gchar* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    options.default_path = (std::filesystem::path(folder ? folder : g_get_home_dir()) / name).string();
    if (const std::string ext = name.extension().string(); ext.size() > 1) {
      options.filters.push_back({ext.substr(1), {ext.substr(1)}});
    }
    g_object_ref(download);
    save->choose(options, [download](std::optional<std::filesystem::path> picked) {
      if (picked) {
        save_to(download, *picked);
      } else {
        webkit_download_cancel(download);  // the user cancelled: nothing to tell
      }
      g_object_unref(download);
    });
    return TRUE;
  }

  // Where the user chose: the folder is opened and checked now, and the file written into that
  // very folder once it is whole. A place refused or that cannot be opened stops the download.
  static void save_to(WebKitDownload* download, const std::filesystem::path& picked) {
    auto target = settings::open_export_target(picked);
    GError* error = nullptr;
    gchar* staging = target ? g_dir_make_tmp("kestro-save-XXXXXX", &error) : nullptr;
    if (!staging) {
      if (target) {
        target = unexpected(
            settings::ExportFailure{util::IoError::custom(fmt::format("No private folder to take the file in: {}",
                                                                      error ? error->message : "unknown error")),
                                    picked});
      }
      g_clear_error(&error);
      not_saved(download, target.error());
      webkit_download_cancel(download);
      return;
    }
    auto* pending = new PendingSave{std::move(*target), staging};
    g_free(staging);
    gchar* destination = g_filename_to_uri(pending->file().c_str(), nullptr, nullptr);
    g_object_set_data_full(
        G_OBJECT(download), kPendingSaveKey, pending, +[](gpointer p) { delete static_cast<PendingSave*>(p); });
    webkit_download_set_destination(download, destination);
    g_free(destination);
  }

  // The name the page gave its file, as a plain file name: no folder part, never empty.
  static std::filesystem::path download_file_name(std::string_view suggested) {
    const std::filesystem::path name = std::filesystem::path(suggested).filename();
    if (name.empty() || name == "." || name == "..") return "download";
    return name;
  }

  // A cancel is the user's (the dialog) or follows a failure already told.
  static void on_download_failed(WebKitDownload* download, GError* error, gpointer) {
    if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
      g_object_set_data(G_OBJECT(download), kPendingSaveKey, nullptr);
      return;
    }
    not_saved(download, settings::ExportFailure{util::IoError::custom(error ? error->message : "unknown error"), {}});
  }

  // Comes after "failed" too, which has then ended the save.
  static void on_download_finished(WebKitDownload* download, gpointer) {
    auto* pending = static_cast<PendingSave*>(g_object_get_data(G_OBJECT(download), kPendingSaveKey));
    if (!pending) return;
    const std::string shown = util::to_valid_utf8(pending->target.path().native());
    auto bytes = persist::read_file_if_exists(pending->file(), kMostSavedBytes);
    // What failed here is no fault of the chosen place: the page words it by no place.
    if (bytes && !*bytes) bytes = unexpected(util::IoError::custom("the page's file never came"));
    if (!bytes) return not_saved(download, settings::ExportFailure{std::move(bytes.error()), {}});
    if (auto written = pending->target.write(**bytes); !written) return not_saved(download, std::move(written.error()));
    KLOG_INFO(kTarget, "Saved a file of the page to {}", shown);
    g_object_set_data(G_OBJECT(download), kPendingSaveKey, nullptr);
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (event == WEBKIT_LOAD_COMMITTED) {
      // The new document has none of the old one's callbacks.
      impl->host.listeners->clear_window(impl->host.window->label);
      impl->painted = false;
    }
  }

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
    if (!g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) &&
        !g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
      KLOG_ERROR(kTarget, "Page failed to load {}: {}", uri ? uri : "", error ? error->message : "");
    }
    return FALSE;
  }

  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
    KLOG_ERROR(kTarget, "The page's web process ended ({}); reloading the page",
               reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
    webkit_web_view_reload(view);
  }

  // ---- the frameless window's edges ----

  std::optional<GdkWindowEdge> edge_at(double x, double y) const {
    if (host.window->decorations || !host.window->resizable) return std::nullopt;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdk && (gdk_window_get_state(gdk) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)))
      return std::nullopt;
    const double w = gtk_widget_get_allocated_width(GTK_WIDGET(view));
    const double h = gtk_widget_get_allocated_height(GTK_WIDGET(view));
    const bool left = x < kResizeBorder, right = x >= w - kResizeBorder;
    const bool top = y < kResizeBorder, bottom = y >= h - kResizeBorder;
    if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
    if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
    if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
    if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
    if (top) return GDK_WINDOW_EDGE_NORTH;
    if (bottom) return GDK_WINDOW_EDGE_SOUTH;
    if (left) return GDK_WINDOW_EDGE_WEST;
    if (right) return GDK_WINDOW_EDGE_EAST;
    return std::nullopt;
  }

  static const char* cursor_name(GdkWindowEdge edge) {
    switch (edge) {
      case GDK_WINDOW_EDGE_NORTH_WEST:
        return "nw-resize";
      case GDK_WINDOW_EDGE_NORTH_EAST:
        return "ne-resize";
      case GDK_WINDOW_EDGE_SOUTH_WEST:
        return "sw-resize";
      case GDK_WINDOW_EDGE_SOUTH_EAST:
        return "se-resize";
      case GDK_WINDOW_EDGE_NORTH:
        return "n-resize";
      case GDK_WINDOW_EDGE_SOUTH:
        return "s-resize";
      case GDK_WINDOW_EDGE_WEST:
        return "w-resize";
      default:
        return "e-resize";
    }
  }

  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (event->type != GDK_BUTTON_PRESS) return FALSE;
    impl->last_press = {event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time,
                        true};
    if (event->button == GDK_BUTTON_PRIMARY) {
      if (const auto edge = impl->edge_at(event->x, event->y)) {
        gtk_window_begin_resize_drag(impl->window, *edge, static_cast<gint>(event->button),
                                     static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
        return TRUE;
      }
    }
    return FALSE;
  }

  bool edge_cursor = false;
  static gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (const auto edge = impl->edge_at(event->x, event->y)) {
      GdkCursor* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(widget), cursor_name(*edge));
      gdk_window_set_cursor(gdk, cursor);
      if (cursor) g_object_unref(cursor);
      impl->edge_cursor = true;
      return TRUE;  // the page does not see moves over the edge, so it does not reset the cursor
    }
    if (impl->edge_cursor) {
      gdk_window_set_cursor(gdk, nullptr);
      impl->edge_cursor = false;
    }
    return FALSE;
  }

  // ---- results of page scripts ----

  // The session drives the window's own page: a request for a new one gets that page.
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "kestro-launcher");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&Impl::on_create_web_view), data);
  }
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Impl*>(data)->view;
  }

  struct ScriptJob {
    std::function<void(Expected<std::string, std::string>)> done;
  };
  static void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ScriptJob> job(static_cast<ScriptJob*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) {
      job->done(unexpected(std::string(error ? error->message : "script failed")));
      if (error) g_error_free(error);
      return;
    }
    gchar* json = jsc_value_to_json(value, 0);
    job->done(std::string(json ? json : "null"));
    g_free(json);
    g_object_unref(value);
  }
};

WebView::WebView(GtkWindow* window, WebViewHost host) : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.host = std::move(host);
  d.window = window;
  const shell::WindowConfig& cfg = *d.host.window;

  // Storage (local storage, caches) is kept per user under the identifier, unless the window is
  // incognito.
  WebKitWebsiteDataManager* data = nullptr;
  if (cfg.incognito) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    const auto local = util::local_app_data_dir();
    if (local) {
      const auto base = *local / d.host.context->identifier / "webview";
      const auto cache = base / "cache";
      data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(),
                                             nullptr);
    } else {
      KLOG_WARN(kTarget, "No local data folder: the page's storage lasts for this run only");
      data = webkit_website_data_manager_new_ephemeral();
    }
  }
  d.context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(d.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(d.context, std::string(kAppScheme).c_str(), &Impl::serve_app, &d, nullptr);
  webkit_web_context_register_uri_scheme(d.context, std::string(webview::kLocalFileScheme).c_str(), &Impl::serve_local,
                                         &d, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(d.context);
  for (const std::string_view scheme : {kAppScheme, webview::kLocalFileScheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(scheme).c_str());
  }

  d.content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(d.content, kHandlerName, nullptr);
  g_signal_connect(d.content, "script-message-with-reply-received::kestro", G_CALLBACK(&Impl::on_message), &d);
  const std::string allow = d.origin_prefix + "*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  const std::string script = bridge_script(d.token, cfg.label, kHandlerName);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(d.content, user_script);
  webkit_user_script_unref(user_script);

  // Test-only: lets WebKit's WebDriver drive the page (the journey test).
  const bool automation = test_automation_requested();
  g_signal_connect(d.context, "download-started", G_CALLBACK(&Impl::on_download_started), &d);
  if (automation) {
    KLOG_WARN(kTarget, "Test automation is on: a WebDriver session may drive this page");
    webkit_web_context_set_automation_allowed(d.context, TRUE);
    g_signal_connect(d.context, "automation-started", G_CALLBACK(&Impl::on_automation_started), &d);
  }
  d.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", d.context, "user-content-manager",
                                        d.content, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  // Until the page paints, the view shows the web UI's own background (its --color-bg-primary)
  // instead of the toolkit's light grey, so the window does not flash at start.
  const GdkRGBA page_background{10.0 / 255, 10.0 / 255, 10.0 / 255, 1.0};
  webkit_web_view_set_background_color(d.view, &page_background);
  WebKitSettings* settings = webkit_web_view_get_settings(d.view);
#ifdef NDEBUG
  const bool devtools_default = false;
#else
  const bool devtools_default = true;
#endif
  webkit_settings_set_enable_developer_extras(settings, cfg.devtools.value_or(devtools_default));
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  // Without a graphics device the page's layers are composited by a software rasteriser, frame
  // after frame over the whole window: a scroll or a poll then costs the page half a second a
  // frame, where painting what changed, as the view does without compositing, takes milliseconds.
  const bool render_node = has_render_node();
  if (!render_node) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // Without layer compositing no backdrop blur is drawn: the page learns it from its root element
  // before its first script runs, and draws the surfaces that count on a blur opaque. WebKit has
  // the last word: it draws without compositing on a machine with a graphics device too
  // (WEBKIT_DISABLE_COMPOSITING_MODE, a GL display it cannot use), and its settings say which it
  // will do. WEBKIT_FORCE_COMPOSITING_MODE brings no compositing back where there is no graphics
  // device: the settings keep the policy set here, and the page is drawn, and marked, without.
  const bool composited =
      webkit_settings_get_hardware_acceleration_policy(settings) != WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  if (!composited) {
    KLOG_INFO(kTarget, "{}: the page is drawn without layer compositing",
              render_node ? "WebKit does not composite here" : "No graphics device");
    WebKitUserScript* mark = webkit_user_script_new("document.documentElement.dataset.compositing = 'off';",
                                                    WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(d.content, mark);
    webkit_user_script_unref(mark);
  } else if (!render_node) {
    KLOG_INFO(kTarget, "No graphics device, but WebKit composites the page's layers");
  }

  g_signal_connect(d.view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), &d);
  g_signal_connect(d.view, "load-changed", G_CALLBACK(&Impl::on_load_changed), &d);
  g_signal_connect(d.view, "load-failed", G_CALLBACK(&Impl::on_load_failed), &d);
  g_signal_connect(d.view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated), &d);
  g_signal_connect(d.view, "button-press-event", G_CALLBACK(&Impl::on_button_press), &d);
  g_signal_connect(d.view, "motion-notify-event", G_CALLBACK(&Impl::on_motion), &d);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(d.view));
  gtk_widget_show(GTK_WIDGET(d.view));
  std::string url = cfg.url;
  if (!url.starts_with(std::string(kAppScheme) + ":"))
    url = d.origin_prefix + (url.starts_with('/') ? url.substr(1) : url);
  webkit_web_view_load_uri(d.view, url.c_str());
}

WebView::~WebView() {
  if (impl_->content) {
    g_signal_handlers_disconnect_by_data(impl_->content, impl_.get());
    g_object_unref(impl_->content);
  }
  if (impl_->view) g_signal_handlers_disconnect_by_data(impl_->view, impl_.get());
  if (impl_->context) {
    g_signal_handlers_disconnect_by_data(impl_->context, impl_.get());
    g_object_unref(impl_->context);
  }
}

GtkWidget* WebView::widget() const noexcept { return GTK_WIDGET(impl_->view); }

void WebView::deliver(std::string_view event, const std::string& payload) {
  const auto subs = impl_->host.listeners->for_event(event, impl_->host.window->label);
  if (subs.empty()) return;
  if (!g_utf8_validate(payload.data(), static_cast<gssize>(payload.size()), nullptr)) {
    KLOG_ERROR(kTarget, "Event {} dropped: its payload is not UTF-8", event);
    return;
  }
  std::string listeners = "[";
  for (const auto& s : subs) {
    if (listeners.size() > 1) listeners += ',';
    listeners += fmt::format("[{},{}]", s.handler, s.id);
  }
  listeners += ']';
  // The payload travels as data and is parsed by the page: nothing in it is ever run as code.
  const std::string message = fmt::format(R"({{"event":{},"payload":{},"listeners":{}}})",
                                          nlohmann::json(std::string(event)).dump(), payload, listeners);
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "m", g_variant_new_string(message.c_str()));
  // The view only borrows the arguments (it copies them into its message to the web process and
  // never takes the floating reference): they are ours to release, or every event's payload
  // stays in this process for good.
  GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
  webkit_web_view_call_async_javascript_function(impl_->view,
                                                 "window.__KESTRO_BRIDGE__ && window.__KESTRO_BRIDGE__._deliver(m);",
                                                 -1, arguments, nullptr, nullptr, nullptr, nullptr, nullptr);
  g_variant_unref(arguments);
}

bool WebView::begin_move_drag() {
  const auto& p = impl_->last_press;
  if (!p.valid) return false;
  gtk_window_begin_move_drag(impl_->window, static_cast<gint>(p.button), p.x_root, p.y_root, p.time);
  return true;
}

void WebView::run_script(const std::string& body, std::function<void(Expected<std::string, std::string>)> done) {
  webkit_web_view_call_async_javascript_function(impl_->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 &Impl::on_script_done, new Impl::ScriptJob{std::move(done)});
}

void WebView::on_first_paint(std::function<void()> fn) { impl_->paint_listeners.push_back(std::move(fn)); }

}  // namespace kestro::desktop
