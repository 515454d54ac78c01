/*
 * Finds the current log file, loads it whole and either returns its last lines or writes a
 * redacted copy. Both paths ask for the log path, check it with stat and then read the bytes; one
 * reports problems as text lines, the other as DiagnosticsError values. In redaction the token
 * preview field is cut first and the shared telemetry redaction then runs on what is left. Nothing
 * is kept between calls.
 */
#include "core/diagnostics/log_access.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/diagnostics/export_file.hpp"
#include "core/log/logging.hpp"
#include "core/persist/atomic_file.hpp"
#include "core/telemetry/redaction.hpp"
#include "core/util/utf8.hpp"

namespace kestro::diagnostics {

namespace {

constexpr std::uint64_t kDefaultRecentLines = 200;
constexpr std::uint64_t kMostRecentLines = 2000;
// The log writer rotates at 1 GiB at most; anything larger is not a log file of ours.
constexpr std::uint64_t kMostLogBytes = std::uint64_t{2} << 30;

constexpr std::string_view kTokenPreviewField = "token_preview";

// Any stat failure counts as absent, so a log in a folder this process may not search is reported
// like a missing one.
bool metadata_readable(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_field_name_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Where the next " name=" of a text line starts at or after `from`, or the end of the line.
std::size_t next_text_field(std::string_view line, std::size_t from) {
  for (std::size_t at = line.find(' ', from); at != std::string_view::npos; at = line.find(' ', at + 1)) {
    // A space counts only when name characters and then "=" follow, so spaces inside a value do
    // not end it: in "a=x y b=1" a search from 2 skips the space before y and returns 5.
    std::size_t end = at + 1;
    while (end < line.size() && is_field_name_char(line[end])) ++end;
    if (end > at + 1 && end < line.size() && line[end] == '=') return at;
  }
  return line.size();
}

// The end (one past the closing quote) of the JSON string that starts at the quote `open`.
std::size_t json_string_end(std::string_view line, std::size_t open) {
  for (std::size_t i = open + 1; i < line.size(); ++i) {
    // A backslash takes the next character with it, so an escaped quote does not end the string.
    if (line[i] == '\\') {
      ++i;
    } else if (line[i] == '"') {
      return i + 1;
    }
  }
  return line.size();
}

std::string drop_token_preview(std::string_view line) {
  std::string out(line);
  const std::string json_key = fmt::format(",\"{}\":\"", kTokenPreviewField);
  // After a cut the search resumes at the same position, because the text behind it has moved
  // there.
  for (std::size_t at = out.find(json_key); at != std::string::npos; at = out.find(json_key, at)) {
    // The key text ends with the value's opening quote, which therefore sits at its last
    // character.
    const std::size_t end = json_string_end(out, at + json_key.size() - 1);
    out.erase(at, end - at);
  }
  const std::string text_key = fmt::format(" {}=", kTokenPreviewField);
  for (std::size_t at = out.find(text_key); at != std::string::npos; at = out.find(text_key, at)) {
    // Searching right behind "=" lets an empty value stop at the next field's space: "x
    // token_preview= n=1" becomes "x n=1".
    out.erase(at, next_text_field(out, at + text_key.size()) - at);
  }
  return out;
}

std::vector<std::string> last_lines(std::vector<std::string> lines, std::uint64_t max_lines) {
  // The size check also keeps the subtraction from end() in range. Five lines with a limit of 2
  // lose the first three; a limit of 0 empties the list.
  if (lines.size() > max_lines) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(max_lines));
  return lines;
}

}  // namespace

std::vector<std::string> split_log_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string> read_recent_log_lines_now(std::uint64_t max_lines) {
  const auto path = log::log_file_path();
  if (!path) return {"Log path not found"};
  if (!metadata_readable(*path)) return {"Log file does not exist"};
  auto bytes = persist::read_file_if_exists(*path, kMostLogBytes);
  if (!bytes) return {fmt::format("Failed to read log file: {}", bytes.error().text())};
  // The file can vanish between the stat and the read.
  if (!*bytes) return {"Log file does not exist"};
  // One invalid sequence anywhere in the file replaces the whole result, even when it lies outside
  // the last lines.
  if (!util::is_valid_utf8(**bytes)) return {"Failed to read log file: stream did not contain valid UTF-8"};
  return last_lines(split_log_lines(**bytes), max_lines);
}

Task<std::vector<std::string>> read_recent_log_lines(Runtime& rt, std::uint64_t max_lines) {
  co_return co_await rt.blocking([max_lines] { return read_recent_log_lines_now(max_lines); });
}

std::uint64_t recent_logs_limit(std::optional<std::uint64_t> max_lines) noexcept {
  if (!max_lines || *max_lines == 0) return kDefaultRecentLines;
  return std::min(*max_lines, kMostRecentLines);
}

std::string redact_log_line(std::string_view line) {
  return telemetry::redact_sensitive_text(drop_token_preview(line));
}

Expected<std::filesystem::path, DiagnosticsError> export_logs_now(const std::filesystem::path& destination) {
  const auto source = log::log_file_path();
  if (!source) return unexpected(DiagnosticsError::log_dir_not_found());
  if (!metadata_readable(*source)) {
    return unexpected(DiagnosticsError::no_log_file());
  }
  auto target = prepare_export_target(destination, "kestro-launcher-logs_", ".log");
  if (!target) return unexpected(std::move(target.error()));
  auto bytes = persist::read_file_if_exists(*source, kMostLogBytes);
  if (!bytes) return unexpected(DiagnosticsError(std::move(bytes.error())));
  if (!*bytes) return unexpected(DiagnosticsError::no_log_file());
  // Line by line, keeping every line end as it was.
  std::string copy;
  copy.reserve((*bytes)->size());
  std::string_view rest = **bytes;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The carriage return is set aside so that redaction sees the bare line, then put back.
    const bool crlf = line.ends_with('\r');
    if (crlf) line.remove_suffix(1);
    copy += redact_log_line(line);
    if (crlf) copy += '\r';
    // A last line without a line feed leaves here, so the copy gains none.
    if (end == std::string_view::npos) break;
    copy += '\n';
    rest.remove_prefix(end + 1);
  }
  return write_export(*target, copy);
}

}  // namespace kestro::diagnostics
