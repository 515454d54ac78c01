/*
 * Carries an export from the user's chosen path to a written file. prepare_export_target must come
 * first, since write_export needs the opened target it returns; the content can be built between
 * the two. Failures of both steps pass through settings::export_rejection and so reach the command
 * as refusals.
 */
#include "core/diagnostics/export_file.hpp"

#include <ctime>

#include <fmt/format.h>

#include "core/util/error_text.hpp"
#include "core/util/utf8.hpp"

namespace kestro::diagnostics {

std::string default_export_name(std::string_view prefix, std::string_view extension,
                                std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0: 126 and 0 give "202601". The name is exact to the
  // second, so two exports into one folder within the same second get the same name.
  return fmt::format("{}{:04}{:02}{:02}_{:02}{:02}{:02}{}", prefix, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, extension);
}

Expected<settings::ExportTarget, DiagnosticsError> prepare_export_target(const std::filesystem::path& destination,
                                                                         std::string_view prefix,
                                                                         std::string_view extension) {
  // The default name is made on every call, though it is used only when the destination is an
  // existing folder.
  auto target = settings::open_export_target(
      destination, {.make_folders = true,
                    .name_in_folder = default_export_name(prefix, extension, std::chrono::system_clock::now())});
  if (!target) return unexpected(DiagnosticsError(settings::export_rejection(target.error(), util::kIoErrorPrefix)));
  return std::move(*target);
}

Expected<std::filesystem::path, DiagnosticsError> write_export(const settings::ExportTarget& target,
                                                               std::string_view bytes) {
  if (auto written = target.write(bytes); !written) {
    return unexpected(DiagnosticsError(settings::export_rejection(std::move(written.error()), util::kIoErrorPrefix)));
  }
  return target.path();
}

// For showing and logging only: once bytes were replaced, the text no longer names the file on
// disk.
std::string path_text(const std::filesystem::path& path) { return util::to_valid_utf8(path.native()); }

}  // namespace kestro::diagnostics
