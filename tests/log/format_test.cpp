#include "core/log/format.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

namespace kestro::log {
namespace {

using namespace std::chrono;

// 2026-03-04T05:06:07.000089Z
const system_clock::time_point kWhen = system_clock::time_point(seconds(1772600767) + microseconds(89));

Event sample() {
  return Event{
      Level::Warn,          "kestro_launcher_lib::services::downloader", "../src/core/files/downloader.cpp", 42,
      "Retrying \"chunk\"", {{"attempt", "2"}, {"reason", "timed out"}}};
}

TEST(LogFormat, TimestampsAreUtcWithMicroseconds) {
  EXPECT_EQ(rfc3339_utc(kWhen), "2026-03-04T05:06:07.000089Z");
  EXPECT_EQ(rfc3339_utc(system_clock::time_point{}), "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(rfc3339_utc(system_clock::time_point(microseconds(-1))), "1969-12-31T23:59:59.999999Z");
}

TEST(LogFormat, TextLineHasLocationMessageAndFieldsInOrder) {
  EXPECT_EQ(
      format_text_line(sample(), kWhen),
      "2026-03-04T05:06:07.000089Z  WARN kestro_launcher_lib::services::downloader: src/core/files/downloader.cpp:42: "
      "Retrying \"chunk\" attempt=2 reason=timed out\n");
  Event e = sample();
  e.level = Level::Error;
  e.message = "line one\nforged\r\x1b[31m";
  e.fields = {};
  EXPECT_EQ(
      format_text_line(e, kWhen),
      "2026-03-04T05:06:07.000089Z ERROR kestro_launcher_lib::services::downloader: src/core/files/downloader.cpp:42: "
      "line one\\nforged\\r\\x1b[31m\n");
}

// Characters that viewers take for line breaks or terminal commands never reach a line raw, in
// the message, the field values or on the console; other text outside ASCII is kept as it is.
TEST(LogFormat, UnicodeLineBreaksAndC1ControlsAreEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\u0085b", "a\\u0085b"},                 // next line
      {"a\u2028b\u2029c", "a\\u2028b\\u2029c"},  // line and paragraph separators
      // Bidirectional formatting characters; their neighbours U+200D, U+202F and U+2070 stay.
      {"x\u202ey\u200ez\u200f\u061c\u202a\u2066\u2069", "x\\u202ey\\u200ez\\u200f\\u061c\\u202a\\u2066\\u2069"},
      {"a\u200db\u202fc\u2070", "a\u200db\u202fc\u2070"},
      {"\u0080\u009b[31m\u009f", "\\u0080\\u009b[31m\\u009f"},           // C1 controls, CSI among them
      {"caf\u00e9 \u00a0\u2027\u3028", "caf\u00e9 \u00a0\u2027\u3028"},  // neighbours stay
      {"\xc2", "\xc2"},
      {"\xe2\x80", "\xe2\x80"},  // cut-off sequences are left alone
  };
  for (const auto& [raw, escaped] : cases) {
    Event e = sample();
    e.message = raw;
    e.fields = {{"value", raw}};
    const std::string tail = escaped + " value=" + escaped + "\n";
    const std::string text = format_text_line(e, kWhen);
    EXPECT_EQ(text.substr(text.size() - std::min(text.size(), tail.size())), tail) << escaped;
    const std::string console = format_console_line(e, kWhen, false);
    EXPECT_EQ(console.substr(console.size() - std::min(console.size(), tail.size())), tail) << escaped;
  }
}

TEST(LogFormat, ConsoleLineHasNoLocationAndColoursOnlyWhenAsked) {
  const std::string plain = format_console_line(sample(), kWhen, false);
  EXPECT_EQ(plain,
            "2026-03-04T05:06:07.000089Z  WARN kestro_launcher_lib::services::downloader: Retrying \"chunk\" attempt=2 "
            "reason=timed out\n");
  const std::string coloured = format_console_line(sample(), kWhen, true);
  EXPECT_NE(coloured.find("\x1b[33m WARN\x1b[0m"), std::string::npos) << coloured;
  EXPECT_EQ(coloured.find("downloader.cpp"), std::string::npos);
}

TEST(LogFormat, JsonLineHasTheMembersInOrder) {
  Event e = sample();
  e.message = "quote \" and \xff";
  const std::string line = format_json_line(e, kWhen);
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  const auto v = nlohmann::ordered_json::parse(line);
  EXPECT_EQ(v.dump(),
            R"({"timestamp":"2026-03-04T05:06:07.000089Z","level":"WARN","fields":{"message":"quote \" and )"
            "\xef\xbf\xbd"  // invalid UTF-8 becomes U+FFFD
            R"(",)"
            R"("attempt":"2","reason":"timed out"},"target":"kestro_launcher_lib::services::downloader",)"
            R"("filename":"src/core/files/downloader.cpp","line_number":42})");

  e.file = nullptr;  // a bridged message without a source location
  const auto bare = nlohmann::ordered_json::parse(format_json_line(e, kWhen));
  EXPECT_FALSE(bare.contains("filename"));
  EXPECT_FALSE(bare.contains("line_number"));
}

}  // namespace
}  // namespace kestro::log
