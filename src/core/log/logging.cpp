/*
 * Builds the logging pipeline and holds the two sinks behind it. Set-up creates the filter, tries
 * to get a rotating log file, wraps the console and file sinks in one FloodGuard and installs the
 * result. Only then does it bridge Thrift and log its own first line, because an event emitted
 * earlier would meet no pipeline or the previous one. Trouble with the file costs only the file
 * output: it is reported on standard error and the console output is installed all the same.
 */
#include "core/log/logging.hpp"

#include <fcntl.h>
#include <thrift/TOutput.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "core/log/filter.hpp"
#include "core/log/flood_guard.hpp"
#include "core/log/format.hpp"
#include "core/log/targets.hpp"
#include "core/util/env.hpp"
#include "core/util/known_folders.hpp"

namespace kestro::log {

namespace {

constexpr std::string_view kLoggingTarget = "kestro_launcher_lib::shell::logging";

// Goes on after a short write: if 60 of 100 bytes went out, the next round sends the other 40. A
// write interrupted by a signal is repeated; after another error or a write of zero bytes the rest
// is dropped without a report.
void write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A null message becomes empty text, and trailing line ends and spaces go, since the line forms
// add their own "\n". emit does not consult the filter, so the enabled check has to come first.
void thrift_output(const char* message) {
  std::string_view text(message ? message : "");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  // Thrift reports no source location.
  if (enabled(Level::Warn, kThriftTarget)) emit(Event{Level::Warn, kThriftTarget, nullptr, 0, std::string(text), {}});
}

// Writes to stderr directly because it runs before install: an event logged here would not reach
// the pipeline being built.
void report_setup_failure(std::string_view what, const std::string& error) {
  fmt::print(stderr, "{}: {}\n", what, error);
  std::fflush(stderr);
}

// Steps 3 to 5 of the set-up: the folder, a probe of the file, then the writer.
std::shared_ptr<RotatingLogWriter> open_log_file(const std::filesystem::path& dir, const LoggingConfig& config) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    report_setup_failure("Failed to initialize log file", util::os_error_text(ec.value()));
    return nullptr;
  }
  const auto path = dir / kLogFileName;
  // Creates a missing file and leaves the contents of an existing one alone, so a path that cannot
  // be written is reported before the writer is built.
  const int probe = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (probe < 0) {
    report_setup_failure("Failed to initialize log file", util::os_error_text(errno));
    return nullptr;
  }
  ::close(probe);
  auto writer = open_rotating_log(path, log_max_bytes(config.max_size_mb), log_max_files(config.max_files));
  if (!writer) {
    report_setup_failure("Failed to open log file", writer.error().text());
    return nullptr;
  }
  return std::move(*writer);
}

}  // namespace

std::optional<std::filesystem::path> log_dir() {
  if (auto v = util::env_if_not_blank("KESTRO_LOG_DIR")) return std::filesystem::path(*v);
  auto roaming = util::roaming_app_data_dir();
  if (!roaming) return std::nullopt;
  return *roaming / "com.kestro.launcher" / "logs";
}

std::optional<std::filesystem::path> log_file_path() {
  auto dir = log_dir();
  if (!dir) return std::nullopt;
  return *dir / kLogFileName;
}

bool console_colour_from_env() {
  const char* v = std::getenv("NO_COLOR");
  return !v || !*v;
}

void ConsoleSink::write(const Event& event) {
  // Formatting happens before the lock, so threads wait for each other only while writing. The
  // lock covers the whole of write_all, whose several writes could otherwise mix with another
  // line.
  const std::string line = format_console_line(event, std::chrono::system_clock::now(), colour_);
  std::lock_guard lock(mu_);
  write_all(fd_, line);
}

void FileSink::write(const Event& event) {
  // Each sink reads the clock itself, so one event can carry slightly different times on the
  // console and in the file.
  const auto now = std::chrono::system_clock::now();
  const std::string line = format_ == FileFormat::Json ? format_json_line(event, now) : format_text_line(event, now);
  (void)writer_.write(line);
}

void install_library_bridges() { apache::thrift::GlobalOutput.setOutputFunction(&thrift_output); }

std::optional<std::filesystem::path> install_logging(const LoggingConfig& config) {
  auto filter = std::make_shared<const DirectiveFilter>(directives_from_env(config.debug_mode));
  std::shared_ptr<RotatingLogWriter> writer;
  if (auto dir = log_dir(); dir && config.to_file) writer = open_log_file(*dir, config);

  std::vector<std::shared_ptr<Sink>> sinks{std::make_shared<ConsoleSink>(console_colour_from_env(), config.console_fd)};
  if (writer) sinks.push_back(std::make_shared<FileSink>(SharedLogWriter(writer), config.file_format));
  install(std::move(filter), {std::make_shared<FloodGuard>(std::move(sinks))});
  install_library_bridges();

  // Reached with a null writer also when to_file is off or log_dir found no folder; the console is
  // installed by then.
  if (!writer) return std::nullopt;
  KLOG_INFO(kLoggingTarget, "Logging to file: {}", writer->path().string());
  return writer->path();
}

std::optional<std::filesystem::path> init_logging(const LoggingConfig& config) {
  static std::atomic<bool> installed{false};
  // exchange sets the flag and returns its old value in one step, so of two threads calling at
  // once only one gets false and goes on.
  if (installed.exchange(true)) {
    std::fputs("failed to set global default subscriber\n", stderr);
    std::terminate();
  }
  return install_logging(config);
}

}  // namespace kestro::log
