/*
 * Turns a response body into UTF-8 text. The encoding comes from a byte order mark if the body
 * starts with one, otherwise from the charset parameter of the content type, looked up in the
 * table and then by pattern. A missing or unknown label, or a converter that cannot be opened,
 * leads to the UTF-8 path through to_valid_utf8. Bad input does not fail the call: convert puts a
 * replacement in its place and goes on, or ends there if the input breaks off within a character.
 */
#include "core/net/charset.hpp"

#include <iconv.h>

#include <cerrno>
#include <string_view>

#include "core/util/env.hpp"
#include "core/util/utf8.hpp"

namespace kestro::net {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Labels are stored in lower case because charset_label lowers what it returns and the comparison
// is exact.
struct Label {
  std::string_view label;
  const char* iconv_name;
};

// Encoding labels as web content names them, mapped to the converter's names. The single-byte
// ISO and Windows families are recognised by pattern below.
constexpr Label kLabels[] = {
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"unicode-1-1-utf-8", "UTF-8"},
    {"us-ascii", "WINDOWS-1252"},
    {"ascii", "WINDOWS-1252"},
    {"ansi_x3.4-1968", "WINDOWS-1252"},
    {"latin1", "WINDOWS-1252"},
    {"l1", "WINDOWS-1252"},
    {"iso-8859-1", "WINDOWS-1252"},
    {"iso8859-1", "WINDOWS-1252"},
    {"iso88591", "WINDOWS-1252"},
    {"iso_8859-1", "WINDOWS-1252"},
    {"iso_8859-1:1987", "WINDOWS-1252"},
    {"cp819", "WINDOWS-1252"},
    {"ibm819", "WINDOWS-1252"},
    {"csisolatin1", "WINDOWS-1252"},
    {"x-cp1252", "WINDOWS-1252"},
    {"latin2", "ISO-8859-2"},
    {"l2", "ISO-8859-2"},
    {"latin9", "ISO-8859-15"},
    {"l9", "ISO-8859-15"},
    {"utf-16", "UTF-16LE"},
    {"utf-16le", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"ucs-2", "UTF-16LE"},
    {"utf-16be", "UTF-16BE"},
    {"koi8-r", "KOI8-R"},
    {"koi8r", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi8-u", "KOI8-U"},
    {"macintosh", "MACINTOSH"},
    {"ibm866", "IBM866"},
    {"cp866", "IBM866"},
    {"shift_jis", "SHIFT_JIS"},
    {"shift-jis", "SHIFT_JIS"},
    {"sjis", "SHIFT_JIS"},
    {"windows-31j", "CP932"},
    {"euc-jp", "EUC-JP"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"euc-kr", "EUC-KR"},
    {"windows-949", "CP949"},
    {"gbk", "GBK"},
    {"gb2312", "GBK"},
    {"x-gbk", "GBK"},
    {"gb18030", "GB18030"},
    {"big5", "BIG5"},
    {"big5-hkscs", "BIG5-HKSCS"},
};

// "iso-8859-N", "iso8859-N", "iso_8859-N", "windows-125N", "cp125N".
std::optional<std::string> by_pattern(std::string_view label) {
  // Takes one or two digits, so "iso-8859-15" gives "ISO-8859-15". Numbers are not checked against
  // real encodings; one that iconv does not know fails in iconv_open. "iso-8859-1" does not get
  // this far, since the table maps it to WINDOWS-1252.
  for (std::string_view prefix : {"iso-8859-", "iso8859-", "iso_8859-"}) {
    if (label.substr(0, prefix.size()) == prefix) {
      const std::string_view n = label.substr(prefix.size());
      if (!n.empty() && n.size() <= 2 && n.find_first_not_of("0123456789") == std::string_view::npos) {
        return "ISO-8859-" + std::string(n);
      }
    }
  }
  for (std::string_view prefix : {"windows-125", "cp125", "x-cp125"}) {
    // Exactly one character from 0 to 8 may follow the prefix: "cp1251" gives "WINDOWS-1251",
    // while "cp1259" and "cp12510" give nothing.
    if (label.substr(0, prefix.size()) == prefix && label.size() == prefix.size() + 1 && label.back() >= '0' &&
        label.back() <= '8') {
      return "WINDOWS-125" + std::string(1, label.back());
    }
  }
  return std::nullopt;
}

// Returns the first charset parameter, lowered and without its quotes: text/html; charset="KOI8-R"
// gives koi8-r. Whatever stands before the first semicolon is not looked at.
std::optional<std::string> charset_label(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view param = content_type.substr(pos + 1);
    const std::size_t next = param.find(';');
    // next counts from the start of param, so pos + 1 is added to get back to an index in
    // content_type. In "text/html; a=b; charset=x" pos goes from 9 to 9 + 1 + 4 = 14. It must move
    // before the continue statements below, or the loop would stay on one parameter.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
    param = param.substr(0, next);
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (util::ascii_lower(util::trim_unicode(param.substr(0, eq))) != "charset") continue;
    std::string_view value = util::trim_unicode(param.substr(eq + 1));
    // The length test keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return util::ascii_lower(util::trim_unicode(value));
  }
  return std::nullopt;
}

// `unit` is the number of bytes to skip after an invalid sequence: 2 for UTF-16, otherwise 1.
std::string convert(std::string_view bytes, const char* from, std::size_t unit) {
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return util::to_valid_utf8(bytes);
  std::string out;
  char buffer[4096];
  // iconv takes a non-const pointer but moves only the pointer, not the bytes behind it.
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* o = buffer;
    std::size_t o_left = sizeof buffer;
    const std::size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
    // Appended before the result is checked, because iconv also delivers what it converted ahead
    // of an error.
    out.append(buffer, static_cast<std::size_t>(o - buffer));
    if (rc != static_cast<std::size_t>(-1)) break;
    // Only the output buffer was full; in and in_left already point at the rest, so the next round
    // continues with an empty buffer.
    if (errno == E2BIG) continue;
    out += kReplacement;
    if (errno == EINVAL) break;  // truncated sequence at the end
    // Skipping a whole unit keeps UTF-16 aligned. For the little-endian bytes 00 DC 41 00 the lone
    // surrogate is replaced and 41 00 still reads as "A"; skipping one byte would pair DC with 41.
    const std::size_t skip = std::min(unit, in_left);
    in += skip;
    in_left -= skip;
    // Puts the converter back in its initial state, which matters for encodings with shift states
    // such as ISO-2022-JP.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  char* o = buffer;
  std::size_t o_left = sizeof buffer;
  // A call without input makes the converter put out what it still holds, so a character kept back
  // at the end is not lost.
  iconv(cd, nullptr, nullptr, &o, &o_left);
  out.append(buffer, static_cast<std::size_t>(o - buffer));
  iconv_close(cd);
  return out;
}

}  // namespace

std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type) {
  // The mark wins over the content type and is cut off so that it does not show up in the text.
  // substr shortens to what is there, so bodies of fewer than three bytes are fine.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") return util::to_valid_utf8(body.substr(3));
  if (body.substr(0, 2) == "\xFF\xFE") return convert(body.substr(2), "UTF-16LE", 2);
  if (body.substr(0, 2) == "\xFE\xFF") return convert(body.substr(2), "UTF-16BE", 2);
  std::optional<std::string> iconv_name;
  if (content_type) {
    if (auto label = charset_label(*content_type)) {
      for (const auto& entry : kLabels) {
        if (entry.label == *label) iconv_name = entry.iconv_name;
      }
      // Runs only after the table found nothing, so the table's special cases take precedence over
      // the pattern.
      if (!iconv_name) iconv_name = by_pattern(*label);
    }
  }
  if (!iconv_name || *iconv_name == "UTF-8") return util::to_valid_utf8(body);
  // rfind with position 0 tests for a prefix, which covers both UTF-16LE and UTF-16BE.
  const std::size_t unit = iconv_name->rfind("UTF-16", 0) == 0 ? 2 : 1;
  return convert(body, iconv_name->c_str(), unit);
}

}  // namespace kestro::net
