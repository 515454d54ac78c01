#include "core/log/format.hpp"

#include <fmt/format.h>

#include <ctime>
#include <iterator>

#include "core/json/writer.hpp"

namespace kestro::log {

namespace {

void append_timestamp(std::string& out, std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  std::int64_t secs = micros / 1'000'000;
  std::int64_t frac = micros % 1'000'000;
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

bool is_control(unsigned char c) noexcept { return (c < 0x20 && c != '\t') || c == 0x7f; }

// The character at `i` when its UTF-8 sequence encodes one that a viewer may take for a line
// break or a terminal command, or that reorders what is shown around it (so that a line reads
// otherwise than it is written): a C1 control (U+0080 to U+009F, NEL U+0085 among them), the line
// separator U+2028, the paragraph separator U+2029, or a bidirectional formatting character
// (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069); else 0.
unsigned special_character(std::string_view text, std::size_t i) noexcept {
  const auto at = [&](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
  if (at(i) == 0xc2 && at(i + 1) >= 0x80 && at(i + 1) <= 0x9f) return at(i + 1);
  if (at(i) == 0xd8 && at(i + 1) == 0x9c) return 0x061c;
  if (at(i) != 0xe2) return 0;
  const unsigned code = 0x2000 + ((at(i + 1) & 0x3fu) << 6) + (at(i + 2) & 0x3fu);
  if ((at(i + 1) & 0xc0u) != 0x80 || (at(i + 2) & 0xc0u) != 0x80) return 0;
  const bool special = code == 0x200e || code == 0x200f || code == 0x2028 || code == 0x2029 ||
                       (code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069);
  return special ? code : 0;
}

// Appends `text` with control characters (tab aside), the Unicode line and paragraph separators
// and the bidirectional formatting characters escaped, so a message cannot break a line, send
// terminal commands or make a line read otherwise than it is written.
void append_escaped(std::string& out, std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (const unsigned special = special_character(text, i)) {
      out.append(text.substr(start, i - start));
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", special);
      i += special < 0x800 ? 1 : 2;  // the rest of its sequence
      start = i + 1;
      continue;
    }
    if (!is_control(c)) continue;
    out.append(text.substr(start, i - start));
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        break;
    }
    start = i + 1;
  }
  out.append(text.substr(start));
}

void append_level(std::string& out, Level level) {
  fmt::format_to(std::back_inserter(out), "{:>5}", level_name(level));
}

std::string_view level_colour(Level level) noexcept {
  switch (level) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      return "\x1b[31m";
  }
  return "";
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point when) {
  std::string out;
  append_timestamp(out, when);
  return out;
}

std::string_view display_file(const char* file) noexcept {
  if (!file) return {};
  std::string_view f(file);
  while (true) {
    if (f.starts_with("./")) {
      f.remove_prefix(2);
    } else if (f.starts_with("../")) {
      f.remove_prefix(3);
    } else {
      return f;
    }
  }
}

std::string format_console_line(const Event& event, std::chrono::system_clock::time_point when, bool colour) {
  std::string out;
  out.reserve(96 + event.message.size());
  const auto paint = [&](std::string_view code) {
    if (colour) out += code;
  };
  paint(kDim);
  append_timestamp(out, when);
  paint(kReset);
  out += ' ';
  paint(level_colour(event.level));
  append_level(out, event.level);
  paint(kReset);
  out += ' ';
  paint(kDim);
  append_escaped(out, event.target);
  out += ':';
  paint(kReset);
  out += ' ';
  append_escaped(out, event.message);
  for (const auto& f : event.fields) {
    out += ' ';
    paint(kItalic);
    append_escaped(out, f.name);
    paint(kReset);
    paint(kDim);
    out += '=';
    paint(kReset);
    append_escaped(out, f.value);
  }
  out += '\n';
  return out;
}

std::string format_text_line(const Event& event, std::chrono::system_clock::time_point when) {
  std::string out;
  out.reserve(128 + event.message.size());
  append_timestamp(out, when);
  out += ' ';
  append_level(out, event.level);
  out += ' ';
  append_escaped(out, event.target);
  out += ": ";
  if (event.file) {
    append_escaped(out, display_file(event.file));
    fmt::format_to(std::back_inserter(out), ":{}: ", event.line);
  }
  append_escaped(out, event.message);
  for (const auto& f : event.fields) {
    out += ' ';
    append_escaped(out, f.name);
    out += '=';
    append_escaped(out, f.value);
  }
  out += '\n';
  return out;
}

std::string format_json_line(const Event& event, std::chrono::system_clock::time_point when) {
  json::Writer w;
  w.begin_object();
  w.key("timestamp");
  w.string_value(rfc3339_utc(when));
  w.key("level");
  w.string_value(level_name(event.level));
  w.key("fields");
  w.begin_object();
  w.key("message");
  w.string_value(event.message);
  for (const auto& f : event.fields) {
    w.key(f.name);
    w.string_value(f.value);
  }
  w.end_object();
  w.key("target");
  w.string_value(event.target);
  // Events bridged from libraries that report no source location leave these out.
  if (event.file) {
    w.key("filename");
    w.string_value(display_file(event.file));
    w.key("line_number");
    w.int_value(event.line);
  }
  w.end_object();
  std::string out = w.take();
  out += '\n';
  return out;
}

}  // namespace kestro::log
