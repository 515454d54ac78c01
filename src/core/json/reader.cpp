/*
 * Turns JSON text into values on demand, moving one cursor, p_, forward over text that the reader
 * does not own. A caller asks peek for the kind of the next value, then calls the matching read or
 * begin method, which relies on that check and starts at the value's first byte. Inside an array
 * or object, next_element or next_key handles the commas and closing brackets, and the caller must
 * consume exactly one value after each true result. Nesting is counted in depth_left_, and
 * failures throw an Error whose position is worked out from the cursor. finish comes last.
 */
#include "core/json/reader.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/json/writer.hpp"
#include "core/util/debug_text.hpp"
#include "core/util/utf8.hpp"

namespace kestro::json {

std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned:
      return fmt::format("integer `{}`", n.u);
    case Number::Kind::Signed:
      return fmt::format("integer `{}`", n.i);
    case Number::Kind::Float:
      break;
  }
  // format_double keeps a fraction or an exponent, so 100.0 is named `100.0` and cannot be
  // mistaken for the integer 100.
  return fmt::format("floating point `{}`", format_double(n.f));
}

namespace {

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Error Reader::make_error(std::string message, std::size_t index) const {
  if (mode_ == Mode::Value) return Error(std::move(message));
  // Line of the byte before `index`, and its column counted from 1 (0 when it ends a line).
  Position pos{1, 0};
  const char* line_start = begin_;
  const char* stop = begin_ + index;
  for (const char* q = begin_; q < stop;) {
    const void* nl = std::memchr(q, '\n', static_cast<std::size_t>(stop - q));
    if (!nl) break;
    ++pos.line;
    q = static_cast<const char*>(nl) + 1;
    line_start = q;
  }
  pos.column = static_cast<std::size_t>(stop - line_start);
  return Error(std::move(message), pos);
}

void Reader::fail(std::string message) const {
  throw make_error(std::move(message), static_cast<std::size_t>(p_ - begin_));
}

// At the end of the text there is no next byte, so the index stays at the size. In `[1 x` with the
// cursor at index 3, this reports column 4 where fail would report 3.
void Reader::fail_peek(std::string message) const {
  const auto index = static_cast<std::size_t>(p_ - begin_);
  const auto size = static_cast<std::size_t>(end_ - begin_);
  throw make_error(std::move(message), index < size ? index + 1 : size);
}

void Reader::invalid_value(std::string_view found, std::string_view expected) const {
  fail(fmt::format("invalid value: {}, expected {}", found, expected));
}

// A scalar is read in full so that the message can show it, which means malformed text such as
// `tru` throws its own syntax error instead. Arrays and objects are not entered, and the error
// points at their opening bracket.
void Reader::invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case ValueKind::Null:
      read_null();
      found = "null";
      break;
    case ValueKind::Bool:
      found = fmt::format("boolean `{}`", read_bool());
      break;
    case ValueKind::Number:
      found = describe_number(read_number());
      break;
    case ValueKind::String: {
      std::string scratch;
      found = "string " + util::debug_quoted(read_string(scratch));
      break;
    }
    case ValueKind::Array:
      fail_peek(fmt::format("invalid type: sequence, expected {}", expected));
    case ValueKind::Object:
      fail_peek(fmt::format("invalid type: map, expected {}", expected));
  }
  fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

// The first byte alone decides, so `nope` counts as Null here and is refused later by read_null.
ValueKind Reader::peek() {
  skip_ws();
  if (p_ == end_) fail_peek("EOF while parsing a value");
  switch (*p_) {
    case 'n':
      return ValueKind::Null;
    case 't':
    case 'f':
      return ValueKind::Bool;
    case '"':
      return ValueKind::String;
    case '[':
      return ValueKind::Array;
    case '{':
      return ValueKind::Object;
    default:
      if (*p_ == '-' || is_digit(*p_)) return ValueKind::Number;
      fail_peek("expected value");
  }
}

// The caller has already consumed the first letter. `nul` at the end of the text gives the EOF
// error, while `nulx` gives an error pointing at the x.
void Reader::expect_literal(std::string_view rest) {
  for (char c : rest) {
    if (p_ == end_) fail("EOF while parsing a value");
    if (*p_ != c) fail_peek("expected ident");
    ++p_;
  }
}

void Reader::read_null() {
  ++p_;
  expect_literal("ull");
}

bool Reader::read_bool() {
  // Any first byte other than t is taken as f, so this may be called only after peek has returned
  // Bool.
  if (*p_++ == 't') {
    expect_literal("rue");
    return true;
  }
  expect_literal("alse");
  return false;
}

// Checks the number's grammar and gathers its integer digits in one pass, stopping at the first
// byte that cannot continue it. That byte is left for the next method to judge.
Reader::NumberText Reader::scan_number() {
  NumberText t;
  t.start = p_;
  t.negative = *p_ == '-';
  if (t.negative) ++p_;
  if (p_ == end_) fail("EOF while parsing a value");
  if (*p_ == '0') {
    ++p_;
    // A leading zero must stand alone: `0`, `-0` and `0.5` pass, while `01` fails at the 1.
    if (p_ != end_ && is_digit(*p_)) fail_peek("invalid number");
  } else if (is_digit(*p_)) {
    while (p_ != end_ && is_digit(*p_)) {
      const auto d = static_cast<std::uint64_t>(*p_ - '0');
      // Tested before multiplying: after 1844674407370955161, a digit 5 gives exactly UINT64_MAX
      // and fits, while a 6 sets is_float. The mantissa may wrap from then on, but read_number
      // ignores it for floats.
      if (t.mantissa > (UINT64_MAX - d) / 10) t.is_float = true;  // too large for an integer
      t.mantissa = t.mantissa * 10 + d;
      ++p_;
    }
  } else {
    fail_peek("invalid number");
  }
  if (p_ != end_ && *p_ == '.') {
    t.is_float = true;
    ++p_;
    if (p_ == end_) fail("EOF while parsing a value");
    if (!is_digit(*p_)) fail_peek("invalid number");
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    t.is_float = true;
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) fail("EOF while parsing a value");
    if (!is_digit(*p_)) fail_peek("invalid number");
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  return t;
}

Number Reader::read_number() {
  const NumberText t = scan_number();
  Number n;
  if (!t.is_float) {
    if (!t.negative) {
      n.kind = Number::Kind::Unsigned;
      n.u = t.mantissa;
      return n;
    }
    // Negative integers that fit take the signed form; "-0" and anything below the signed
    // range read as floating point.
    if (t.mantissa != 0 && t.mantissa <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      // The magnitude of INT64_MIN, 9223372036854775808, is one more than INT64_MAX, so it cannot
      // be cast and then negated like the others and is chosen directly.
      n.kind = Number::Kind::Signed;
      n.i =
          t.mantissa == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(t.mantissa);
      return n;
    }
  }
  n.kind = Number::Kind::Float;
  // Converts from the original text, sign included, because the mantissa holds neither fraction
  // nor exponent.
  auto [ptr, ec] = std::from_chars(t.start, p_, n.f);
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow has no double.
    double probe = std::strtod(std::string(t.start, p_).c_str(), nullptr);
    // from_chars reports both extremes with the same code, so strtod tells them apart: 1e400 gives
    // infinity and is refused, 1e-400 does not.
    if (std::isinf(probe)) fail("number out of range");
    n.f = t.negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != p_) {
    fail("invalid number");
  }
  return n;
}

// The fast path: without escapes the result is a view of the input between the quotes and scratch
// is untouched. The first backslash hands the work to read_string_slow, with the cursor still on
// it.
std::string_view Reader::read_string(std::string& scratch) {
  ++p_;  // opening quote
  const char* start = p_;
  while (p_ != end_) {
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      std::string_view out(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      return out;
    }
    if (c == '\\') return read_string_slow(start, scratch);
    if (c < 0x20) fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) {
      check_utf8_sequence();
    } else {
      ++p_;
    }
  }
  fail("EOF while parsing a string");
}

// Steps over one whole multi-byte character; a length of 0 means the bytes at the cursor do not
// form one.
void Reader::check_utf8_sequence() {
  const std::size_t len = util::utf8_sequence_length(reinterpret_cast<const unsigned char*>(p_),
                                                     reinterpret_cast<const unsigned char*>(end_));
  if (len == 0) fail_peek("invalid unicode code point");
  p_ += len;
}

// Copies what the fast path has already checked, then appends the rest with its escapes decoded.
// The result is a view of scratch, so it lasts only until scratch is changed, for instance by
// reading another string into it.
std::string_view Reader::read_string_slow(const char* start, std::string& scratch) {
  scratch.assign(start, p_);
  while (p_ != end_) {
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return scratch;
    }
    if (c == '\\') {
      ++p_;
      read_escape(scratch);
    } else if (c < 0x20) {
      fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
    } else if (c >= 0x80) {
      const char* seq = p_;
      check_utf8_sequence();
      scratch.append(seq, p_);
    } else {
      scratch.push_back(static_cast<char>(c));
      ++p_;
    }
  }
  fail("EOF while parsing a string");
}

// Takes exactly four digits, most significant first: `00e9` gives 0xE9.
unsigned Reader::read_hex4() {
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    if (p_ == end_) fail("EOF while parsing a string");
    const int h = hex_value(*p_);
    if (h < 0) fail_peek("invalid escape");
    v = v * 16 + static_cast<unsigned>(h);
    ++p_;
  }
  return v;
}

void Reader::read_escape(std::string& out) {
  if (p_ == end_) fail("EOF while parsing a string");
  const char c = *p_;
  switch (c) {
    case '"':
      out.push_back('"');
      break;
    case '\\':
      out.push_back('\\');
      break;
    case '/':
      out.push_back('/');
      break;
    case 'b':
      out.push_back('\b');
      break;
    case 'f':
      out.push_back('\f');
      break;
    case 'n':
      out.push_back('\n');
      break;
    case 'r':
      out.push_back('\r');
      break;
    case 't':
      out.push_back('\t');
      break;
    case 'u': {
      ++p_;
      unsigned cp = read_hex4();
      // A trailing surrogate is valid only after a leading one, and the branch below consumes such
      // a pair together.
      if (cp >= 0xDC00 && cp <= 0xDFFF) fail("invalid unicode code point");
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        // The length test comes first so that p_[0] and p_[1] are not read beyond the end.
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') fail("lone leading surrogate in hex escape");
        p_ += 2;
        const unsigned low = read_hex4();
        if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      util::append_utf8(out, cp);
      // read_hex4 has already moved past the escape, so the shared ++p_ at the end must not run.
      return;
    }
    default:
      fail_peek("invalid escape");
  }
  ++p_;
}

// Runs before the bracket is consumed, so the error points at it. Since pass_value calls itself
// once per level, the limit also bounds its stack use.
void Reader::enter() {
  if (--depth_left_ == 0) fail_peek("recursion limit exceeded");
}

void Reader::begin_object(Seq& seq) {
  enter();
  ++p_;
  seq = Seq{};
}

// Sets the next mark before calling out. With a step of 100 and 60 bytes left the mark would be
// the end, so it becomes null and this is the last report. make_error still scans from begin_,
// another reason for reported text to stay readable.
void Reader::tell_progress() {
  const auto offset = static_cast<std::size_t>(p_ - begin_);
  watch_at_ = p_ + std::min<std::size_t>(step_, static_cast<std::size_t>(end_ - p_));
  if (watch_at_ == end_) watch_at_ = nullptr;
  reached_(offset);
}

// On true the cursor is just past the colon. The closing brace gives back the level taken by
// begin_object. `{"a":1,}` is refused as a trailing comma, `{,` because a key must come first.
bool Reader::next_key(Seq& seq, std::string_view& key, std::string& scratch) {
  if (watch_at_ != nullptr && p_ >= watch_at_) [[unlikely]]
    tell_progress();
  skip_ws();
  if (p_ == end_) fail("EOF while parsing an object");
  if (*p_ == '}') {
    ++p_;
    leave();
    return false;
  }
  if (!seq.first) {
    if (*p_ != ',') fail_peek("expected `,` or `}`");
    ++p_;
    skip_ws();
    if (p_ == end_) fail("EOF while parsing an object");
    if (*p_ == '}') fail_peek("trailing comma");
  }
  if (*p_ != '"') fail_peek("key must be a string");
  key = read_string(scratch);
  skip_ws();
  if (p_ == end_) fail("EOF while parsing an object");
  if (*p_ != ':') fail_peek("expected `:`");
  ++p_;
  seq.first = false;
  ++seq.count;
  return true;
}

void Reader::begin_array(Seq& seq) {
  enter();
  ++p_;
  seq = Seq{};
}

// Does not look at the element itself: `[,1]` returns true, and the peek that follows refuses the
// comma.
bool Reader::next_element(Seq& seq) {
  skip_ws();
  if (p_ == end_) fail("EOF while parsing a list");
  if (*p_ == ']') {
    ++p_;
    leave();
    return false;
  }
  if (!seq.first) {
    if (*p_ != ',') fail_peek("expected `,` or `]`");
    ++p_;
    skip_ws();
    if (p_ == end_) fail("EOF while parsing a list");
    if (*p_ == ']') fail_peek("trailing comma");
  }
  seq.first = false;
  ++seq.count;
  return true;
}

void Reader::end_fixed_array(Seq& seq) {
  if (mode_ == Mode::Value) {
    // Extra elements are skipped but counted, so the message can give the full length: a record of
    // 2 read from 4 elements says "invalid length 4".
    const std::size_t expected = seq.count;
    while (next_element(seq)) skip_value();
    if (seq.count != expected) fail(fmt::format("invalid length {}, expected fewer elements in array", seq.count));
    return;
  }
  skip_ws();
  if (p_ == end_) fail("EOF while parsing a list");
  if (*p_ == ']') {
    ++p_;
    leave();
    return;
  }
  if (*p_ == ',') {
    // Passing the comma and white space makes the error point at the extra element itself.
    ++p_;
    skip_ws();
    if (p_ != end_ && *p_ == ']') fail_peek("trailing comma");
  }
  fail_peek("trailing characters");
}

void Reader::skip_value() { pass_value(false); }

// Recurses for each nested value, with a Seq and scratch of its own at every level, and hands the
// number rule down unchanged.
void Reader::pass_value(bool numbers_must_fit) {
  std::string scratch;
  Seq seq;
  std::string_view key;
  switch (peek()) {
    case ValueKind::Null:
      read_null();
      return;
    case ValueKind::Bool:
      read_bool();
      return;
    case ValueKind::Number:
      if (numbers_must_fit) {
        // Called for its range check alone; the value is dropped.
        read_number();
      } else {
        scan_number();
      }
      return;
    case ValueKind::String:
      read_string(scratch);
      return;
    case ValueKind::Array:
      begin_array(seq);
      while (next_element(seq)) pass_value(numbers_must_fit);
      return;
    case ValueKind::Object:
      begin_object(seq);
      while (next_key(seq, key, scratch)) pass_value(numbers_must_fit);
      return;
  }
}

std::string_view Reader::capture_value() {
  skip_ws();
  // Taken after the white space, so the returned view of the input begins at the value's first
  // byte.
  const char* start = p_;
  // The text is parsed again as a value, which has no number beyond a double.
  pass_value(true);
  return {start, static_cast<std::size_t>(p_ - start)};
}

void Reader::finish() {
  skip_ws();
  if (p_ != end_) fail_peek("trailing characters");
}

}  // namespace kestro::json
