#pragma once

// The size-limited log file. Before a write that would take the file past `max_bytes`, the copies
// shift (name.1 -> name.2 ... up to `max_files`, the oldest deleted), the file becomes name.1 and
// a new empty file takes its place. Each write goes straight to the system: nothing is buffered,
// so a crash loses no line that was logged.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/util/expected.hpp"
#include "core/util/io_error.hpp"

namespace kestro::log {

inline constexpr std::string_view kLogFileName = "kestro-launcher.log";

// The limits as the settings give them: 0 MiB means 1 MiB and more than 1024 MiB means 1024 MiB;
// the number of copies is kept within 1..20.
std::uint64_t log_max_bytes(std::uint64_t max_size_mb) noexcept;
std::uint32_t log_max_files(std::uint8_t max_files) noexcept;

// The copy with `index` beside `path`: its file name (kestro-launcher.log when it has none), a dot
// and the index.
std::filesystem::path rotated_log_path(const std::filesystem::path& path, std::uint32_t index);

class RotatingLogWriter;
using WriteResult = Expected<void, util::IoError>;

// Opens (or creates) the file for appending; a file already larger than `max_bytes` is rotated
// at once (one of exactly `max_bytes` is appended to).
Expected<std::shared_ptr<RotatingLogWriter>, util::IoError> open_rotating_log(std::filesystem::path path,
                                                                              std::uint64_t max_bytes,
                                                                              std::uint32_t max_files);
// Writes all of `bytes` to the file, rotating first when they would not fit. Holds the writer's
// lock for the whole buffer, so concurrent lines follow each other whole. With no file (after a
// failed rotation) it first tries again to get one.
WriteResult write_rotating_log(RotatingLogWriter& writer, std::string_view bytes);
// Shifts the copies and starts a new empty file. The caller holds the writer's lock (or is its
// only user). After a failure the writer has no file until a later write gets it back.
WriteResult rotate_log_files(RotatingLogWriter& writer);

class RotatingLogWriter {
 public:
  RotatingLogWriter(const RotatingLogWriter&) = delete;
  RotatingLogWriter& operator=(const RotatingLogWriter&) = delete;
  ~RotatingLogWriter();

  const std::filesystem::path& path() const noexcept { return path_; }
  std::uint64_t max_bytes() const noexcept { return max_bytes_; }
  std::uint32_t max_files() const noexcept { return max_files_; }
  // Bytes in the current file as counted in memory (read from the disk only when it was opened).
  std::uint64_t current_size() const;
  bool has_file() const;

 private:
  RotatingLogWriter(std::filesystem::path path, std::uint64_t max_bytes, std::uint32_t max_files)
      : path_(std::move(path)), max_bytes_(max_bytes), max_files_(max_files) {}
  friend Expected<std::shared_ptr<RotatingLogWriter>, util::IoError> open_rotating_log(std::filesystem::path,
                                                                                       std::uint64_t, std::uint32_t);
  friend WriteResult write_rotating_log(RotatingLogWriter&, std::string_view);
  friend WriteResult rotate_log_files(RotatingLogWriter&);

  mutable std::mutex mu_;
  int fd_ = -1;
  std::filesystem::path path_;
  std::uint64_t max_bytes_;
  std::uint64_t current_size_ = 0;
  std::uint32_t max_files_;
};

// The file output's handle on the one writer of the process; copies share it.
class SharedLogWriter {
 public:
  explicit SharedLogWriter(std::shared_ptr<RotatingLogWriter> writer) : writer_(std::move(writer)) {}
  WriteResult write(std::string_view bytes) const { return write_rotating_log(*writer_, bytes); }
  const std::shared_ptr<RotatingLogWriter>& writer() const noexcept { return writer_; }

 private:
  std::shared_ptr<RotatingLogWriter> writer_;
};

}  // namespace kestro::log
