#include "core/dispatch/plugins.hpp"

#include <string>
#include <type_traits>

#include <boost/regex.hpp>

#include <fmt/format.h>

#include "core/dispatch/app.hpp"
#include "core/log/log.hpp"
#include "core/webview/events.hpp"

namespace kestro::dispatch {

namespace {

constexpr std::string_view kPluginsTarget = "webview_shell::plugins";

using Done = Expected<void, std::string>;

struct DialogFilterWire {
  std::string name;
  std::vector<std::string> extensions;
};
constexpr auto json_record(const DialogFilterWire*) {
  using R = DialogFilterWire;
  return json::record<R>("DialogFilter", json::field("name", &R::name), json::field("extensions", &R::extensions));
}

struct SaveDialogWire {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::optional<std::vector<DialogFilterWire>> filters;
};
constexpr auto json_record(const SaveDialogWire*) {
  using R = SaveDialogWire;
  return json::record<R>("SaveDialogOptions", json::field("title", &R::title).optional(),
                         json::field("defaultPath", &R::default_path).optional(),
                         json::field("filters", &R::filters).optional());
}

Expected<std::shared_ptr<shell::ShellWindow>, std::string> window_by_label(App& app, const std::string& label) {
  auto w = app.get_window(label);
  if (!w) return unexpected(std::string("window not found"));
  return w;
}

// One window operation or query on the window of that label.
template <auto Op>
std::invoke_result_t<decltype(Op), shell::ShellWindow&> window_call(std::string label, App& app) {
  auto w = window_by_label(app, label);
  if (!w) return unexpected(w.error());
  return ((**w).*Op)();
}

Done check_event_name(std::string_view event) {
  if (webview::valid_event_name(event)) return {};
  return unexpected(std::string("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
}

Expected<std::uint32_t, std::string> listen(std::string event, std::optional<webview::EventTarget> target,
                                            std::uint32_t handler, App& app, const shell::CallingWindow& window) {
  if (auto valid = check_event_name(event); !valid) return unexpected(valid.error());
  return app.shell().event_listeners().listen(event, target.value_or(webview::EventTarget{}), handler, window.label);
}

// Stopping a subscription twice is harmless: the second finds nothing to remove.
void unlisten(std::string event, std::uint32_t event_id, App& app) {
  app.shell().event_listeners().unlisten(event, event_id);
}

Done emit(std::string event, std::optional<nlohmann::json> payload, App& app) {
  if (auto valid = check_event_name(event); !valid) return valid;
  // The page names its own events: they pass through as named, outside the core's closed set.
  app.shell().events().emit(event, payload ? json::value_text(*payload) : "null");
  return {};
}

// The target is a window label, or a target record; an event for a window that does not exist
// goes nowhere.
Done emit_to(nlohmann::json target, std::string event, std::optional<nlohmann::json> payload, App& app) {
  std::optional<std::string> label;
  if (target.is_string()) {
    label = target.get<std::string>();
  } else if (target.is_object() && target.contains("label") && target["label"].is_string()) {
    label = target["label"].get<std::string>();
  }
  if (label && !app.get_window(*label)) return {};
  return emit(std::move(event), std::move(payload), app);
}

Done shell_open(std::string path, std::optional<std::string> with, App& app) {
  const auto& rule = app.context().plugins.shell;
  // The page may not choose the program that opens the target: that would let it start any
  // program on the machine.
  if (with) return unexpected(std::string("Opening with a chosen program is not allowed"));
  if (!rule.open || !shell_open_allowed(path, rule.open_pattern)) {
    KLOG_WARN(kPluginsTarget, "Refused to open a target that does not match the shell open rule");
    return unexpected(std::string("Not allowed to open path"));
  }
  return app.shell().open_external(path);
}

shell::SaveDialogOptions save_options(const std::optional<SaveDialogWire>& options) {
  shell::SaveDialogOptions o;
  if (!options) return o;
  o.title = options->title;
  o.default_path = options->default_path;
  if (options->filters) {
    for (const auto& f : *options->filters) o.filters.push_back({f.name, f.extensions});
  }
  return o;
}

// The dialog blocks its thread until the user answers, so it waits on the blocking pool.
Task<Expected<std::optional<std::string>, std::string>> dialog_save(std::optional<SaveDialogWire> options, App& app) {
  auto request = std::make_shared<const shell::SaveDialogOptions>(save_options(options));
  shell::Shell* shell = &app.shell();
  auto ask = [shell, request] { return shell->save_file(*request); };
  auto picked = co_await app.runtime().blocking(std::move(ask));
  if (!picked) co_return std::optional<std::string>{};
  co_return std::optional<std::string>{picked->string()};
}

void process_restart(App& app) { app.shell().restart(); }
void process_exit(std::optional<std::int32_t> code, App& app) { app.shell().exit(code.value_or(0)); }

// The page holds no native resources of ours, so there is nothing a resource id could name.
Done resources_close(std::uint32_t rid) { return unexpected(fmt::format("Resource {} not found", rid)); }

std::string app_version(App& app) { return app.context().version; }
std::string app_name(App& app) { return app.context().product_name; }
std::string app_identifier(App& app) { return app.context().identifier; }

}  // namespace

// Boost's matcher keeps its backtracking state on the heap: the standard library's recursive one
// runs out of stack on a link of a few hundred kilobytes, and this runs on the main thread. The
// flags keep the ECMAScript meaning of "^" (start of the target only) and "." (no line break).
bool shell_open_allowed(std::string_view target, std::string_view pattern) {
  try {
    const boost::regex re{std::string(pattern), boost::regex::ECMAScript};
    return boost::regex_search(target.begin(), target.end(), re,
                               boost::match_not_dot_newline | boost::match_single_line);
  } catch (const std::exception&) {
    return false;
  }
}

CommandTable build_plugin_table() {
  CommandTable t;
  t.add(inline_command("plugin:event|listen", &listen, arg("event"), arg("target"), arg("handler")));
  t.add(inline_command("plugin:event|unlisten", &unlisten, arg("event"), arg("eventId")));
  t.add(task_command("plugin:event|emit", &emit, arg("event"), arg("payload")));
  t.add(task_command("plugin:event|emit_to", &emit_to, arg("target"), arg("event"), arg("payload")));

  t.add(inline_command("plugin:window|minimize", &window_call<&shell::ShellWindow::minimize>, arg("label")));
  t.add(inline_command("plugin:window|maximize", &window_call<&shell::ShellWindow::maximize>, arg("label")));
  t.add(inline_command("plugin:window|unmaximize", &window_call<&shell::ShellWindow::unmaximize>, arg("label")));
  t.add(inline_command("plugin:window|is_maximized", &window_call<&shell::ShellWindow::is_maximized>, arg("label")));
  t.add(inline_command("plugin:window|internal_toggle_maximize", &window_call<&shell::ShellWindow::toggle_maximize>,
                       arg("label")));
  t.add(inline_command("plugin:window|close", &window_call<&shell::ShellWindow::close>, arg("label")));
  t.add(
      inline_command("plugin:window|start_dragging", &window_call<&shell::ShellWindow::start_dragging>, arg("label")));
  t.add(inline_command("plugin:window|show", &window_call<&shell::ShellWindow::show>, arg("label")));
  t.add(inline_command("plugin:window|hide", &window_call<&shell::ShellWindow::hide>, arg("label")));
  t.add(inline_command("plugin:window|set_focus", &window_call<&shell::ShellWindow::set_focus>, arg("label")));
  t.add(inline_command("plugin:window|is_visible", &window_call<&shell::ShellWindow::is_visible>, arg("label")));

  t.add(inline_command("plugin:shell|open", &shell_open, arg("path"), arg("with")));
  t.add(task_command("plugin:dialog|save", &dialog_save, arg("options")));
  t.add(inline_command("plugin:process|restart", &process_restart));
  t.add(inline_command("plugin:process|exit", &process_exit, arg("code")));
  t.add(inline_command("plugin:resources|close", &resources_close, arg("rid")));
  t.add(inline_command("plugin:app|version", &app_version));
  t.add(inline_command("plugin:app|name", &app_name));
  t.add(inline_command("plugin:app|identifier", &app_identifier));
  return t;
}

}  // namespace kestro::dispatch
