#pragma once

// Setting up the process-wide logging pipeline at start: the filter, the console output on
// standard output and the rotating log file, plus the bridge that brings the Thrift library's
// own messages into the same pipeline.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/log/log.hpp"
#include "core/log/rotating_log.hpp"

namespace kestro::log {

enum class FileFormat { Text, Json };

// What logging takes from the settings, read once at start.
struct LoggingConfig {
  bool debug_mode = false;
  FileFormat file_format = FileFormat::Text;
  std::uint64_t max_size_mb = 10;
  std::uint8_t max_files = 5;
  // Where console lines go: standard output for the launcher, standard error for tools whose
  // standard output is their answer.
  int console_fd = 1;
  // Also to the rotating log file (a process kept out of the configuration folder writes to the
  // console only: the file is the running launcher's).
  bool to_file = true;
};

// KESTRO_LOG_DIR as given (untrimmed) when it is UTF-8 and not blank, else "com.kestro.launcher/logs"
// in the roaming folder; none when neither applies. Creates nothing.
std::optional<std::filesystem::path> log_dir();
// "kestro-launcher.log" in log_dir().
std::optional<std::filesystem::path> log_file_path();

// Colour on the console unless NO_COLOR is set to a non-empty value.
bool console_colour_from_env();

// Text lines on a file descriptor (standard output by default), one write per line.
class ConsoleSink final : public Sink {
 public:
  explicit ConsoleSink(bool colour, int fd = 1) : colour_(colour), fd_(fd) {}
  void write(const Event& event) override;

 private:
  bool colour_;
  int fd_;
  std::mutex mu_;
};

// Text or JSON lines into the rotating log file. A line that cannot be written is lost silently:
// there is nowhere left to report it.
class FileSink final : public Sink {
 public:
  FileSink(SharedLogWriter writer, FileFormat format) : writer_(std::move(writer)), format_(format) {}
  void write(const Event& event) override;

 private:
  SharedLogWriter writer_;
  FileFormat format_;
};

// Routes the Thrift library's error output into the pipeline under kThriftTarget.
void install_library_bridges();

// Builds and installs the pipeline (replacing any installed one; a flood of one kind of line is
// summarised, see FloodGuard) and logs "Logging to file: {}"
// when the file output is in use. Answers the log file path in that case. Failures to set up the
// file are written to standard error and logging goes on through the console only.
std::optional<std::filesystem::path> install_logging(const LoggingConfig& config);

// install_logging for the start of the process; a second call is a fatal programming error.
std::optional<std::filesystem::path> init_logging(const LoggingConfig& config);

}  // namespace kestro::log
