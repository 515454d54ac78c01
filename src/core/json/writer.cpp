/*
 * Builds JSON text by appending to one string, with separators placed automatically. Each value,
 * key and opening bracket passes through before_value, which uses a stack with one flag per open
 * level to decide on commas and line breaks. The caller keeps the structure right: a key before
 * each object member's value, and an end call for each begin.
 */
#include "core/json/writer.hpp"

#include "core/util/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace kestro::json {

// Expects a finite value; double_value writes the others as null before getting here.
std::string format_double(double value) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back exactly. 1234.5 becomes
  // "1.2345e+03", so digits is "12345", exp10 is 3 and point is 4.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;
  // buf holds "[-]d[.ddd]e[+-]xx": split it into sign, digits and the decimal exponent.
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  // from_chars does not accept a plus sign, so it is skipped; a minus is left in place.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int n = static_cast<int>(digits.size());
  const int point = exp10 + 1;  // position of the decimal point after the first `point` digits
  if (point >= n && point <= 16) {
    // A whole number: 100 has digits "1" and point 3, so two zeros and ".0" follow.
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    // A small fraction: 0.001 has point -2, which puts two zeros before its digit.
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    // Exponent form for the rest: 1e16 has point 17 and gives "1e16", while 1e15 has point 16 and
    // is still written out in full.
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(point - 1);
  }
  return out;
}

void Writer::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

// A value after its key needs no separator, since key has already placed it, and neither does the
// outermost value.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (level_has_items_.empty()) return;
  if (level_has_items_.back()) out_.push_back(',');
  level_has_items_.back() = true;
  if (style_ == Style::Pretty) newline_indent(level_has_items_.size());
}

void Writer::open(char c) {
  // Must run before the push, so that the comma and the item flag belong to the enclosing level.
  before_value();
  out_.push_back(c);
  level_has_items_.push_back(false);
}

// Needs a matching open, because the stack must not be empty here. Popping first lines the bracket
// up with its parent, and an empty level stays `{}` or `[]` even in pretty style.
void Writer::close(char c) {
  const bool had_items = level_has_items_.back();
  level_has_items_.pop_back();
  if (had_items && style_ == Style::Pretty) newline_indent(level_has_items_.size());
  out_.push_back(c);
}

void Writer::null_value() {
  before_value();
  out_ += "null";
}

void Writer::bool_value(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void Writer::uint_value(std::uint64_t v) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out_.append(buf, end);
}

void Writer::int_value(std::int64_t v) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out_.append(buf, end);
}

void Writer::double_value(double v) {
  // Checked before before_value, because null_value calls it too and a second call would add a
  // stray comma.
  if (!std::isfinite(v)) {
    null_value();
    return;
  }
  before_value();
  out_ += format_double(v);
}

void Writer::string_value(std::string_view v) {
  before_value();
  write_string(v);
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

void Writer::key(std::string_view k) {
  before_value();
  write_string(k);
  out_ += style_ == Style::Pretty ? ": " : ":";
  // Set last, since before_value above would clear it; the next value uses it up.
  after_key_ = true;
}

// Copies plain stretches in one append and stops only at bytes that need an escape or a UTF-8
// check.
void Writer::write_string(std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_.push_back('"');
  auto p = reinterpret_cast<const unsigned char*>(v.data());
  const auto end = p + v.size();
  while (p != end) {
    const unsigned char* run = p;
    // Eight bytes at a time while none of them needs attention (a control byte, a quote, a
    // backslash or a byte of a multi-byte character).
    while (end - p >= 8) {
      std::uint64_t w;
      // memcpy allows a read from any alignment, and byte order does not matter because the tests
      // ask only whether some byte matches.
      std::memcpy(&w, p, 8);
      constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
      constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
      const std::uint64_t control = (w - kOnes * 0x20) & ~w;
      // The xor turns a matching byte into 0, and subtracting 1 then sets its high bit. A borrow
      // can also flag the byte above a match, which is harmless because the loop below checks byte
      // by byte.
      const std::uint64_t quote = ((w ^ (kOnes * '"')) - kOnes) & ~(w ^ (kOnes * '"'));
      const std::uint64_t backslash = ((w ^ (kOnes * '\\')) - kOnes) & ~(w ^ (kOnes * '\\'));
      if (((control | quote | backslash) & kHigh) != 0 || (w & kHigh) != 0) break;
      p += 8;
    }
    while (p != end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
    out_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;
    const unsigned char c = *p;
    if (c >= 0x80) {
      const std::size_t len = util::utf8_sequence_length(p, end);
      if (len == 0) {
        // Only one byte is replaced and passed, so decoding is tried again at the next byte.
        out_ += "\xEF\xBF\xBD";
        ++p;
      } else {
        out_.append(reinterpret_cast<const char*>(p), len);
        p += len;
      }
      continue;
    }
    ++p;
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      default:
        out_ += "\\u00";
        out_.push_back(kHex[c >> 4]);
        out_.push_back(kHex[c & 0xF]);
    }
  }
  out_.push_back('"');
}

}  // namespace kestro::json
