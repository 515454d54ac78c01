#include "core/app/run.hpp"

#include <pthread.h>

#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/app/command_list.hpp"
#include "core/app/configuration.hpp"
#include "core/app/fatal.hpp"
#include "core/app/folder_locks.hpp"
#include "core/app/lifecycle.hpp"
#include "core/app/setup.hpp"
#include "core/app/store_sweep.hpp"
#include "core/dispatch/app.hpp"
#include "core/log/log.hpp"
#include "core/log/logging.hpp"
#include "core/settings/settings_store.hpp"
#include "core/telemetry/crash_reports.hpp"

namespace kestro::app {

namespace {

constexpr std::string_view kRunTarget = "kestro_launcher_lib";
// The start banner keeps its own version text whatever the build's version (which `--version`, the
// about box and the configuration carry).
constexpr std::string_view kBannerVersion = "3.0.0";

struct ConfigJob {
  const std::function<shell::AppContext()>* build;
  std::optional<shell::AppContext> context;
  std::exception_ptr error;
};

void* run_config_job(void* arg) {
  auto* job = static_cast<ConfigJob*>(arg);
  pthread_setname_np(pthread_self(), "app-config");
  try {
    job->context = (*job->build)();
  } catch (...) {
    job->error = std::current_exception();
  }
  return nullptr;
}

log::LoggingConfig logging_config(const settings::Settings& settings, const RunOptions& options) {
  log::LoggingConfig config;
  config.debug_mode = settings.debug_mode;
  config.file_format = settings.log_format == settings::LogFormat::Json ? log::FileFormat::Json : log::FileFormat::Text;
  config.max_size_mb = settings.log_max_size_mb;
  config.max_files = settings.log_max_files;
  config.console_fd = options.console_to_stderr ? 2 : 1;
  return config;
}

}  // namespace

shell::AppContext build_app_context_on_config_thread(const std::function<shell::AppContext()>& build) {
  ConfigJob job{&build, std::nullopt, nullptr};
  pthread_attr_t attr;
  pthread_t thread;
  bool started = pthread_attr_init(&attr) == 0;
  if (started) {
    started = pthread_attr_setstacksize(&attr, kConfigThreadStack) == 0 &&
              pthread_create(&thread, &attr, run_config_job, &job) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!started) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (job.error) {
    fatal(fmt::format("the generated application configuration panicked during creation: {}",
                      Runtime::describe(job.error)));
  }
  return std::move(*job.context);
}

shell::ShellHooks make_shell_hooks(dispatch::App& app, const SetupCaptures& captures) {
  shell::ShellHooks hooks;
  hooks.setup = [&app, captures] { return setup_app(app, captures); };
  hooks.invoke_handler = [&app](shell::CommandCall& call) { return app.invoke_handler(call); };
  hooks.on_window_event = [&app](std::string_view label, shell::WindowEventKind event) {
    return handle_window_event(app, label, event);
  };
  hooks.on_second_instance = [&app](std::vector<std::string> args, std::string cwd) {
    on_second_instance(app, std::move(args), std::move(cwd));
  };
  return hooks;
}

int run(shell::Shell& shell, const RunOptions& options) {
  // Declared before the application: the locks outlive every store write of its shutdown.
  FolderLocks own_locks;
  FolderLocks& folder_locks = options.folder_locks ? *options.folder_locks : own_locks;
  // The locks come first: a process that another one keeps out must not touch what that one
  // owns (rotate or write its log file, write its telemetry). It then only hands over to the
  // running launcher or says why it ends, on the console.
  const auto claimed = folder_locks.acquire();
  SetupCaptures captures;
  if (claimed) {
    // An unreadable settings file is moved aside here, before anything else reads it.
    settings::SettingsAtStart start = settings::load_settings_at_start();
    const settings::Settings& settings = start.settings;
    log::init_logging(logging_config(settings, options));
    if (start.notice) settings::log_settings_notice(*start.notice);
    captures.settings_read = true;
    captures.settings_notice = std::move(start.notice);
    sweep_store_temporaries();
    captures.telemetry.emplace(telemetry::load_telemetry_snapshot());
    captures.enable_usage_metrics = settings.telemetry_preferences.enable_usage_metrics;
    captures.enable_crash_reports = settings.telemetry_preferences.enable_crash_reports;
    // From here on every failure that ends a task, a command or the process is offered to the
    // crash reports.
    telemetry::install_crash_report_hook(*captures.telemetry);
    set_crash_report_hook(&telemetry::record_fatal_crash);
    install_terminate_handler();
    KLOG_INFO(kRunTarget, "Starting Kestro Launcher v{}", kBannerVersion);
  } else {
    // The shell may still say that it handed the start over.
    log::LoggingConfig console_only;
    console_only.console_fd = options.console_to_stderr ? 2 : 1;
    console_only.to_file = false;
    log::init_logging(console_only);
  }

  const shell::AppContext context =
      build_app_context_on_config_thread([&options] { return build_app_context(options.assets); });
  dispatch::App app(shell, context, build_command_table());
  if (options.on_app_built) options.on_app_built(app);
  shell::ShellHooks hooks = make_shell_hooks(app, captures);
  hooks.claim_process = [claimed]() -> shell::ShellResult {
    if (!claimed) return unexpected(claimed.error());
    return {};
  };
  return shell.run(app.context(), std::move(hooks));
}

}  // namespace kestro::app
