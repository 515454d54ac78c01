#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::json {

// Shortest text that reads back as the same double, always with a fraction or an exponent
// ("100.0", "0.001", "1e300"), so a float never reads back as an integer.
std::string format_double(double value);

enum class Style { Compact, Pretty };

// Writes JSON text. Compact has no white space at all; pretty puts every member and element on
// its own line with two spaces per level and no line break after the last closing bracket.
class Writer {
 public:
  explicit Writer(Style style = Style::Compact) : style_(style) {}

  void null_value();
  void bool_value(bool v);
  void uint_value(std::uint64_t v);
  void int_value(std::int64_t v);
  // NaN and infinities have no JSON form and are written as null.
  void double_value(double v);
  // Invalid UTF-8 is written as U+FFFD so the output is always valid JSON.
  void string_value(std::string_view v);

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  // Bytes written so far, and room for more without reallocation.
  std::size_t size() const noexcept { return out_.size(); }
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  const std::string& str() const noexcept { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void open(char c);
  void close(char c);
  void newline_indent(std::size_t depth);
  void write_string(std::string_view v);

  Style style_;
  std::string out_;
  std::vector<unsigned char> level_has_items_;  // bytes: cheaper than bits here
  bool after_key_ = false;
};

}  // namespace kestro::json
