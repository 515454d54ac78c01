#include "core/diagnostics/export_file.hpp"

#include <ctime>

#include <fmt/format.h>

#include "core/persist/atomic_file.hpp"
#include "core/persist/export_path.hpp"
#include "core/util/utf8.hpp"

namespace kestro::diagnostics {

std::string default_export_name(std::string_view prefix, std::string_view extension,
                                std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{}{:04}{:02}{:02}_{:02}{:02}{:02}{}", prefix, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, extension);
}

Expected<std::filesystem::path, DiagnosticsError> prepare_export_target(const std::filesystem::path& destination,
                                                                        std::string_view prefix,
                                                                        std::string_view extension) {
  if (auto checked = persist::check_export_path(destination); !checked) {
    return unexpected(DiagnosticsError(std::move(checked.error())));
  }
  if (destination.has_parent_path()) {
    if (auto made = persist::create_folders(destination.parent_path(), false); !made) {
      return unexpected(DiagnosticsError(std::move(made.error())));
    }
  }
  std::error_code ec;
  std::filesystem::path target = destination;
  if (std::filesystem::is_directory(destination, ec)) {
    target /= default_export_name(prefix, extension, std::chrono::system_clock::now());
  }
  if (auto checked = persist::check_export_file(target); !checked) {
    return unexpected(DiagnosticsError(std::move(checked.error())));
  }
  return target;
}

Expected<void, DiagnosticsError> write_export(const std::filesystem::path& target, std::string_view bytes) {
  if (auto written = persist::write_file_atomic(target, bytes, {.create_parent = false, .name_the_step = true});
      !written) {
    return unexpected(DiagnosticsError(std::move(written.error())));
  }
  return {};
}

std::string path_text(const std::filesystem::path& path) { return util::to_valid_utf8(path.native()); }

}  // namespace kestro::diagnostics
