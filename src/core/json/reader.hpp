#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/json/error.hpp"

namespace kestro::json {

// Text: a document read from text (files, network answers); errors carry a position.
// Value: an already parsed value (command arguments) re-read through its compact text; errors
// carry no position and an over-long array form is "invalid length".
enum class Mode { Text, Value };

enum class ValueKind { Null, Bool, Number, String, Array, Object };

struct Number {
  enum class Kind { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// "integer `5`", "floating point `1.5`": how a found number is named in error messages.
std::string describe_number(const Number& n);

// Progress through one array or object; owned by the caller so nesting needs no stack.
struct Seq {
  bool first = true;
  std::size_t count = 0;
};

// A pull reader over JSON text. Every malformed input throws `Error`; nothing is allocated
// unless a string holds escapes.
class Reader {
 public:
  // Objects and arrays may nest 127 deep; the 128th level is refused.
  static constexpr int kDepthLimit = 128;

  Reader(std::string_view text, Mode mode)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), mode_(mode) {}

  Mode mode() const noexcept { return mode_; }

  // Skips white space and tells what the next value is, without consuming it.
  ValueKind peek();

  void read_null();
  bool read_bool();
  Number read_number();
  // The string's content: a view into the input, or into `scratch` when it held escapes.
  std::string_view read_string(std::string& scratch);

  void begin_object(Seq& seq);
  // Moves to the next member; false after the closing brace.
  bool next_key(Seq& seq, std::string_view& key, std::string& scratch);
  void begin_array(Seq& seq);
  // Moves to the next element; false after the closing bracket.
  bool next_element(Seq& seq);
  // Closes an array read as a fixed-length record: more elements are refused.
  void end_fixed_array(Seq& seq);

  // Skips one value, checking only that it is well-formed JSON (1e999 is).
  void skip_value();
  // Skips one value and returns its text; its numbers must fit a double.
  std::string_view capture_value();
  // Only white space may follow the document.
  void finish();

  // `reached(offset)` hears, at the start of an object member once about `step` more bytes have
  // been read, that the text before `offset` will not be looked at again: a caller holding a huge
  // text can then let it go as the reading moves on. Keys and strings read before are views
  // into the text, so it must stay readable (a file mapping whose pages are given back is).
  void watch_progress(std::function<void(std::size_t)> reached, std::size_t step) {
    reached_ = std::move(reached);
    step_ = step;
    watch_at_ = p_ + std::min<std::size_t>(step, static_cast<std::size_t>(end_ - p_));
  }

  // Error at the last consumed byte.
  [[noreturn]] void fail(std::string message) const;
  // Error at the next byte.
  [[noreturn]] void fail_peek(std::string message) const;
  // "invalid type: <next value>, expected <expected>" (scalars are consumed to describe them).
  [[noreturn]] void invalid_type(std::string_view expected);
  // "invalid value: <found>, expected <expected>".
  [[noreturn]] void invalid_value(std::string_view found, std::string_view expected) const;

 private:
  void skip_ws() noexcept {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  }
  void enter();
  void leave() noexcept { ++depth_left_; }
  void expect_literal(std::string_view rest);
  // A number's text, checked and passed over but not converted.
  struct NumberText {
    const char* start = nullptr;
    bool negative = false;
    std::uint64_t mantissa = 0;  // the integer digits, when they fit
    bool is_float = false;       // a fraction, an exponent, or too many digits for 64 bits
  };
  NumberText scan_number();
  void pass_value(bool numbers_must_fit);
  std::string_view read_string_slow(const char* start, std::string& scratch);
  void read_escape(std::string& out);
  unsigned read_hex4();
  void check_utf8_sequence();
  Error make_error(std::string message, std::size_t index) const;

  void tell_progress();

  const char* begin_;
  const char* p_;
  const char* end_;
  Mode mode_;
  int depth_left_ = kDepthLimit;
  const char* watch_at_ = nullptr;  // none: nobody watches
  std::size_t step_ = 0;
  std::function<void(std::size_t)> reached_;
};

}  // namespace kestro::json
