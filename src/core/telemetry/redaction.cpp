#include "core/telemetry/redaction.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "core/util/env.hpp"

namespace kestro::telemetry {

namespace {

constexpr std::size_t kNpos = std::string_view::npos;

bool is_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) noexcept { return is_letter(c) || (c >= '0' && c <= '9'); }
char lower_char(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }
bool is_space_or_control(char c) noexcept { return static_cast<unsigned char>(c) <= ' ' || c == '\x7f'; }

bool is_scheme_char(char c) noexcept { return is_alnum(c) || c == '+' || c == '-' || c == '.'; }

bool ends_url(char c) noexcept {
  return is_space_or_control(c) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`' || c == ')' || c == ']' ||
         c == '}' || c == ',';
}

// An escaped quote (`\"`) at `at`: where a value ends inside a JSON text held in a string.
bool escaped_quote_at(std::string_view text, std::size_t at) noexcept {
  return at + 1 < text.size() && text[at] == '\\' && text[at + 1] == '"';
}

// Where an unquoted value (a credential, a query) ends.
std::size_t value_end(std::string_view text, std::size_t from) {
  std::size_t end = from;
  while (end < text.size()) {
    const char c = text[end];
    if (is_space_or_control(c) || c == '"' || c == '\'' || c == ',' || c == ';' || c == '&' || c == '<' || c == '>' ||
        c == ')' || c == ']' || c == '}' || escaped_quote_at(text, end))
      break;
    ++end;
  }
  return end;
}

bool starts_with_ignoring_case(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - std::min(at, text.size()) < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (lower_char(text[at + k]) != word[k]) return false;
  }
  return true;
}

// One replacement: [begin, end) of the text becomes `with`.
struct Cut {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string_view with = kRedacted;
};

// Applies cuts given in increasing, non-overlapping order.
std::string apply_cuts(std::string_view text, const std::vector<Cut>& cuts) {
  if (cuts.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const Cut& cut : cuts) {
    out.append(text.substr(copied, cut.begin - copied));
    out.append(cut.with);
    copied = cut.end;
  }
  out.append(text.substr(copied));
  return out;
}

std::string shorten_url(std::string_view scheme, std::string_view rest) {
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != kNpos) authority.remove_prefix(at + 1);
  std::string out(scheme);
  out += "://";
  out += authority;
  out += "/...";
  return out;
}

std::string redact_bearer_credentials(std::string_view text) {
  constexpr std::string_view kWord = "bearer";
  std::vector<Cut> cuts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!starts_with_ignoring_case(text, i, kWord) || (i > 0 && is_alnum(text[i - 1]))) continue;
    std::size_t begin = i + kWord.size();
    if (begin >= text.size() || !is_blank(text[begin])) continue;
    while (begin < text.size() && is_blank(text[begin])) ++begin;
    const std::size_t end = value_end(text, begin);
    if (end == begin || text.substr(begin, end - begin) == kRedacted) continue;
    cuts.push_back({begin, end});
    i = end - 1;
  }
  return apply_cuts(text, cuts);
}

// A key's letters and digits in lower case: "Refresh-Token", "refreshToken" and "refresh_token"
// read alike.
std::string compact_key(std::string_view key) {
  std::string compact;
  for (char c : key) {
    if (is_alnum(c)) compact += lower_char(c);
  }
  return compact;
}

bool is_key_char(char c) noexcept { return is_alnum(c) || c == '_' || c == '-' || c == '.'; }

// The one table of the names that mark a credential, compared by their letters and digits in
// lower case. How a name matches:
// - Ending: any name that ends with it ("refresh_token", "X-Api-Key", "launcher_jwt");
// - Whole: only the name itself ("pwd" but not "cwd", "sig" but not "config");
// - Option: only as a command-line option ("--hash=..." is a game's session hash, while
//   "hash=..." in the verifier's lines is a file's digest).
// `spaced`: the value may also follow the name after blanks alone ("password hunter2").
enum class NameMatch : unsigned char { Ending, Whole, Option };
struct CredentialName {
  std::string_view name;
  NameMatch match;
  bool spaced = false;
};
constexpr std::array<CredentialName, 27> kCredentialNames{{
    {"token", NameMatch::Ending},
    {"jwt", NameMatch::Ending},
    {"password", NameMatch::Ending, true},
    {"passwd", NameMatch::Ending, true},
    {"passphrase", NameMatch::Ending, true},
    {"secret", NameMatch::Ending},
    {"apikey", NameMatch::Ending},
    {"flashkey", NameMatch::Ending},
    {"privatekey", NameMatch::Ending},
    {"secretkey", NameMatch::Ending},
    {"accesskey", NameMatch::Ending},
    {"clientkey", NameMatch::Ending},
    {"sessionkey", NameMatch::Ending},
    {"signingkey", NameMatch::Ending},
    {"credential", NameMatch::Ending},
    {"credentials", NameMatch::Ending},
    {"cookie", NameMatch::Ending},
    {"authorization", NameMatch::Ending},
    {"rpcsession", NameMatch::Ending},
    {"pwd", NameMatch::Whole},
    {"pass", NameMatch::Whole},
    {"sig", NameMatch::Whole},
    {"signature", NameMatch::Whole},
    {"sessionid", NameMatch::Whole},
    {"sessionhash", NameMatch::Whole},
    {"dodehash", NameMatch::Whole},
    {"hash", NameMatch::Option},
}};

// The table's entry for a name as written (`raw`: with its dashes), if it names a credential.
const CredentialName* credential_name(std::string_view raw) {
  const std::string compact = compact_key(raw);
  const bool option = raw.starts_with('-');
  for (const CredentialName& entry : kCredentialNames) {
    const bool matches = entry.match == NameMatch::Ending  ? compact.ends_with(entry.name)
                         : entry.match == NameMatch::Whole ? compact == entry.name
                                                           : option && compact == entry.name;
    if (matches) return &entry;
  }
  return nullptr;
}

// The value that follows a credential key at `at` (after "=", ":" and blanks), as the cut that
// hides it; none when there is nothing to hide.
std::optional<Cut> credential_value(std::string_view text, std::size_t at, bool json_form, bool authorization) {
  if (at >= text.size()) return std::nullopt;
  if (escaped_quote_at(text, at)) {
    const std::size_t close = text.find("\\\"", at + 2);
    const std::size_t end = close == kNpos ? text.size() : close;
    return Cut{at + 2, end};
  }
  const char first = text[at];
  if (first == '"' || first == '\'') {
    std::size_t end = at + 1;
    while (end < text.size() && text[end] != first) end += text[end] == '\\' ? 2 : 1;
    return Cut{at + 1, std::min(end, text.size())};
  }
  if (first == '{' || first == '[') return std::nullopt;
  std::size_t begin = at;
  std::size_t end = value_end(text, begin);
  if (end == begin) return std::nullopt;
  const std::string_view word = text.substr(begin, end - begin);
  if (json_form && (word == "null" || word == "true" || word == "false")) return std::nullopt;
  // "Authorization: Basic xyz": the scheme word says how to read the rest and stays.
  if (authorization && std::all_of(word.begin(), word.end(), is_letter) && end < text.size() && is_blank(text[end])) {
    begin = end;
    while (begin < text.size() && is_blank(text[begin])) ++begin;
    end = value_end(text, begin);
    if (end == begin) return std::nullopt;
  }
  if (text.substr(begin, end - begin) == kRedacted) return std::nullopt;
  // An unquoted JSON value (a number) becomes a string, so the document stays JSON.
  return Cut{begin, end, json_form ? std::string_view("\"<redacted>\"") : kRedacted};
}

std::string redact_credential_values(std::string_view text) {
  std::vector<Cut> cuts;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_key_char(text[i]) || (i > 0 && is_key_char(text[i - 1]))) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    std::size_t end = i;
    while (end < text.size() && is_key_char(text[end])) ++end;
    const std::string_view key = text.substr(start, end - start);
    i = end;
    // The key as a JSON member name, plain or inside a JSON text held in a string.
    bool json_form = false;
    std::size_t at = end;
    if (start >= 2 && text[start - 1] == '"' && text[start - 2] == '\\' && escaped_quote_at(text, end)) {
      json_form = true;
      at = end + 2;
    } else if (start >= 1 && text[start - 1] == '"' && end < text.size() && text[end] == '"') {
      json_form = true;
      at = end + 1;
    }
    if (json_form) {
      while (at < text.size() && is_blank(text[at])) ++at;
      if (at >= text.size() || text[at] != ':') continue;
      ++at;
    } else {
      const std::size_t after_key = at;
      while (at < text.size() && is_blank(text[at])) ++at;
      if (at < text.size() && (text[at] == '=' || text[at] == ':')) {
        ++at;
      } else if (at == after_key) {
        continue;
      } else {
        // "password hunter2": only the names the table allows it for.
        const CredentialName* entry = credential_name(key);
        if (entry == nullptr || !entry->spaced) continue;
      }
    }
    while (at < text.size() && is_blank(text[at])) ++at;
    if (credential_name(key) == nullptr) continue;
    if (auto cut = credential_value(text, at, json_form, compact_key(key).ends_with("authorization"))) {
      cuts.push_back(*cut);
      i = std::max(i, cut->end);
    }
  }
  return apply_cuts(text, cuts);
}

// "host/path?name=value": the query of a URL written without its scheme.
std::string redact_bare_queries(std::string_view text) {
  std::vector<Cut> cuts;
  for (std::size_t q = text.find('?'); q != kNpos; q = text.find('?', q + 1)) {
    if (q == 0 || ends_url(text[q - 1])) continue;
    std::size_t name_end = q + 1;
    while (name_end < text.size() && (is_key_char(text[name_end]) || text[name_end] == '%')) ++name_end;
    if (name_end == q + 1 || name_end >= text.size() || text[name_end] != '=') continue;
    std::size_t end = name_end;
    while (end < text.size() && !ends_url(text[end]) && !escaped_quote_at(text, end)) ++end;
    cuts.push_back({q + 1, end});
    q = end - 1;
  }
  return apply_cuts(text, cuts);
}

// "user:password@host" without a scheme in front.
std::string redact_bare_user_info(std::string_view text) {
  const auto stops = [](char c) {
    return is_space_or_control(c) || c == '"' || c == '\'' || c == '(' || c == '<' || c == '>' || c == '[' ||
           c == '=' || c == '/' || c == ',' || c == ';' || c == '@';
  };
  std::vector<Cut> cuts;
  std::size_t last_end = 0;
  for (std::size_t a = text.find('@'); a != kNpos; a = text.find('@', a + 1)) {
    if (a + 1 >= text.size() || !is_alnum(text[a + 1])) continue;
    std::size_t b = a;
    while (b > last_end && !stops(text[b - 1])) --b;
    const std::string_view span = text.substr(b, a - b);
    const std::size_t colon = span.find(':');
    if (colon == kNpos || colon == 0 || colon + 1 == span.size() || escaped_quote_at(text, b)) continue;
    cuts.push_back({b, a});
    last_end = a;
  }
  return apply_cuts(text, cuts);
}

// A character that may continue a file or folder name: a home folder followed by one of them is
// the start of another name ("/root" in "/rootfs").
bool continues_name(char c) noexcept {
  return static_cast<unsigned char>(c) >= 0x80 || is_alnum(c) || c == '_' || c == '-' || c == '.' || c == '~';
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  const char lower = lower_char(c);
  return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

// The byte a percent escape ("%2F", any case) at `at` stands for.
std::optional<char> escaped_byte(std::string_view text, std::size_t at) noexcept {
  if (at + 2 >= text.size() || text[at] != '%') return std::nullopt;
  const int high = hex_value(text[at + 1]);
  const int low = hex_value(text[at + 2]);
  if (high < 0 || low < 0) return std::nullopt;
  return static_cast<char>(high * 16 + low);
}

// Where `home` ends when it is written at `at`, each of its bytes as it is or percent-encoded (a
// home folder inside a URL or a query: "%2Fhome%2Fjane").
std::optional<std::size_t> home_match_end(std::string_view text, std::size_t at, std::string_view home) {
  std::size_t pos = at;
  for (const char c : home) {
    if (pos < text.size() && text[pos] == c) {
      ++pos;
    } else if (escaped_byte(text, pos) == c) {
      pos += 3;
    } else {
      return std::nullopt;
    }
  }
  return pos;
}

// The character before `at` and the one at `at`, an escape read as the byte it stands for.
char char_before(std::string_view text, std::size_t at) {
  if (at >= 3) {
    if (auto byte = escaped_byte(text, at - 3)) return *byte;
  }
  return text[at - 1];
}
char char_at(std::string_view text, std::size_t at) { return escaped_byte(text, at).value_or(text[at]); }

std::vector<Cut> home_cuts(std::string_view text, std::string_view home) {
  std::vector<Cut> cuts;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != home.front() && text[at] != '%') continue;
    const auto end = home_match_end(text, at, home);
    if (!end) continue;
    if (at > 0 && continues_name(char_before(text, at))) continue;
    if (*end < text.size() && continues_name(char_at(text, *end))) continue;
    cuts.push_back({at, *end});
    at = *end - 1;
  }
  return cuts;
}

// The forms a home folder is written in: as it is and with forward slashes, without trailing
// separators. A home that is the root of a file system names no one.
std::vector<std::string> home_forms(std::string_view value) {
  if (util::trim_unicode(value).empty()) return {};
  std::string as_is(value);
  while (!as_is.empty() && (as_is.back() == '/' || as_is.back() == '\\')) as_is.pop_back();
  const bool drive_root = as_is.size() == 2 && as_is[1] == ':' && is_letter(as_is[0]);
  if (as_is.empty() || drive_root) return {};
  std::string forward = as_is;
  std::replace(forward.begin(), forward.end(), '\\', '/');
  if (forward == as_is) return {as_is};
  return {as_is, forward};
}

}  // namespace

bool is_credential_key(std::string_view name) { return credential_name(name) != nullptr; }

std::string replace_all(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return std::string(text);
  std::vector<Cut> cuts;
  for (std::size_t at = text.find(pattern); at != kNpos; at = text.find(pattern, at + pattern.size())) {
    cuts.push_back({at, at + pattern.size()});
  }
  return apply_cuts(text, cuts);
}

std::string redact_home_paths(std::string_view text) {
  std::vector<std::string> candidates;
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (auto value = util::unicode_env(name)) candidates.emplace_back(*value);
  }
  if (auto drive = util::unicode_env("HOMEDRIVE")) {
    if (auto path = util::unicode_env("HOMEPATH")) candidates.push_back(std::string(*drive) + std::string(*path));
  }
  std::string out(text);
  for (const std::string& candidate : candidates) {
    for (const std::string& form : home_forms(candidate)) out = apply_cuts(out, home_cuts(out, form));
  }
  return out;
}

std::string redact_urls_in_text(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  std::size_t search = 0;
  for (std::size_t mark = text.find("://"); mark != kNpos; mark = text.find("://", search)) {
    std::size_t begin = mark;
    while (begin > copied && is_scheme_char(text[begin - 1])) --begin;
    // A scheme starts with a letter.
    while (begin < mark && !is_letter(text[begin])) ++begin;
    std::size_t end = mark + 3;
    while (end < text.size() && !ends_url(text[end]) && !escaped_quote_at(text, end)) ++end;
    search = end;
    if (begin == mark) continue;
    out.append(text.substr(copied, begin - copied));
    out.append(shorten_url(text.substr(begin, mark - begin), text.substr(mark + 3, end - mark - 3)));
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

std::string redact_sensitive_text(std::string_view text) {
  // URLs first: the other rules would cut a URL short and leave the rest of its query behind.
  std::string out = redact_urls_in_text(text);
  out = redact_bearer_credentials(out);
  // A query goes whole before its members are looked at one by one.
  out = redact_bare_queries(out);
  out = redact_credential_values(out);
  out = redact_bare_user_info(out);
  return redact_home_paths(out);
}

}  // namespace kestro::telemetry
