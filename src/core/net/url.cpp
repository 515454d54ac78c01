/*
 * Parses, compares, redacts and encodes URLs on top of libcurl's URL API. Parsing and resolving
 * both load text into a curl handle and end in from_handle, which tidies the handle and then
 * copies its parts into plain members, so a finished Url holds no curl state. Comparisons and log
 * texts work on those copies. The encoders do not use curl; with_query_pairs edits the URL as text
 * with them and parses the result again.
 */
#include "core/net/url.hpp"

#include <curl/curl.h>

#include <charconv>
#include <memory>

#include "core/net/env_rules.hpp"
#include "core/util/env.hpp"

namespace kestro::net {

namespace {

struct UrlFree {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using Handle = std::unique_ptr<CURLU, UrlFree>;

// curl allocates the string, so it is copied and released with curl_free. An absent part and a
// failed call both come back as nullopt.
std::optional<std::string> get_part(CURLU* h, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(h, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
  std::string value(out);
  curl_free(out);
  return value;
}

// The whole text must be a number that fits 16 bits: "80x" stops before the end and "70000" is out
// of range, so both give nullopt.
std::optional<std::uint16_t> to_port(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), port);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return port;
}

// Checks only the shape: a letter, then letters, digits, "+", "-" or "." up to the first colon.
// "/a:b" fails on its first character.
bool has_scheme(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_alpha(text[0])) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Takes the handle over and returns it loaded; on failure it is freed here. A handle that already
// holds a URL resolves a relative `text` against it, which resolve() relies on. The copy supplies
// the terminating zero that a string_view may lack.
Expected<Handle, std::string> parse_into(Handle h, std::string_view text) {
  const std::string owned(text);
  if (auto rc = curl_url_set(h.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return unexpected(std::string(curl_url_strerror(rc)));
  }
  return h;
}

}  // namespace

Expected<Url, std::string> Url::parse(std::string_view text) {
  if (!has_scheme(text)) return unexpected(std::string("relative URL without a base"));
  auto h = parse_into(Handle(curl_url()), text);
  if (!h) return unexpected(h.error());
  return from_handle(h->get());
}

Expected<Url, std::string> Url::resolve(std::string_view reference) const {
  auto base = parse_into(Handle(curl_url()), text_);
  if (!base) return unexpected(base.error());
  auto h = parse_into(std::move(*base), reference);
  if (!h) return unexpected(h.error());
  return from_handle(h->get());
}

Expected<Url, std::string> Url::from_handle(void* handle) {
  auto* h = static_cast<CURLU*>(handle);
  // Written the way a browser writes it: host in lower case, no port that is the default. Each
  // part is asked for once: every request of a download parses its URL.
  Url url;
  if (auto host = get_part(h, CURLUPART_HOST); host && !host->empty()) {
    std::string lower = util::ascii_lower(*host);
    if (lower != *host) curl_url_set(h, CURLUPART_HOST, lower.c_str(), 0);
    url.host_ = std::move(lower);
  }
  if (get_part(h, CURLUPART_PORT)) {
    url.port_ = to_port(get_part(h, CURLUPART_PORT, CURLU_NO_DEFAULT_PORT));
    if (!url.port_) curl_url_set(h, CURLUPART_PORT, nullptr, 0);
  }
  auto scheme = get_part(h, CURLUPART_SCHEME);
  auto text = get_part(h, CURLUPART_URL);
  if (!scheme || !text) return unexpected(std::string("malformed URL"));
  url.scheme_ = util::ascii_lower(*scheme);
  url.effective_port_ = to_port(get_part(h, CURLUPART_PORT, CURLU_DEFAULT_PORT)).value_or(0);
  url.text_ = std::move(*text);
  url.text_for_log_ = url.text_;
  if (get_part(h, CURLUPART_PASSWORD)) {
    // The mask goes into a duplicate, so the caller's handle keeps the real password.
    Handle masked(curl_url_dup(h));
    if (masked && curl_url_set(masked.get(), CURLUPART_PASSWORD, "***", 0) == CURLUE_OK) {
      if (auto t = get_part(masked.get(), CURLUPART_URL)) url.text_for_log_ = std::move(*t);
    }
  }
  return url;
}

bool Url::is_loopback() const noexcept {
  if (!host_) return false;
  const std::string& h = *host_;
  if (h == "localhost" || h == "[::1]") return true;
  // 127.0.0.0/8 written as a dotted quad (the parser has normalised other IPv4 forms).
  if (h.rfind("127.", 0) != 0) return false;
  // Only digits and exactly three dots pass, so the name "127.0.0.1.example.com" fails at its
  // first letter.
  int dots = 0;
  for (char c : h) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

bool Url::same_origin(const Url& other) const noexcept {
  return scheme_ == other.scheme_ && host_ == other.host_ && effective_port_ == other.effective_port_;
}

std::string redact_url_for_log(const Url& url) {
  if (env_flag_enabled("KESTRO_LAUNCHER_LOG_FULL_URLS")) return url.text_for_log_;
  std::string out = url.scheme_ + "://" + url.host_.value_or("unknown-host");
  if (url.port_) out += ":" + std::to_string(*url.port_);
  out += "/...";
  return out;
}

std::string redact_url_text(std::string_view text) {
  auto url = Url::parse(text);
  return url ? redact_url_for_log(*url) : std::string("<invalid URL>");
}

std::string percent_encode(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that a byte above 0x7F still shifts to an index within kHex: 0xC3 becomes "%C3".
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string percent_encode_segment(std::string_view text) {
  // "." and ".." would be read as dot-segments and move the request to another path.
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  return percent_encode(text);
}

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Unlike percent_encode, this keeps "*" and encodes "~": "a b~" becomes "a+b%7E".
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

Url with_query_pairs(const Url& url, const std::vector<QueryPair>& pairs) {
  std::string text = url.text();
  // The fragment comes off first, since a "?" inside it would otherwise pass for the start of the
  // query.
  const auto hash = text.find('#');
  std::string fragment;
  if (hash != std::string::npos) {
    fragment = text.substr(hash);
    text.resize(hash);
  }
  const auto question = text.find('?');
  // With the pair b, "x y", "/p?a=1" becomes "/p?a=1&b=x+y", while "/p" and "/p?" both become
  // "/p?b=x+y" with no "&" in front.
  bool first = question == std::string::npos || question + 1 == text.size();
  if (question == std::string::npos) text += '?';
  for (const auto& [name, value] : pairs) {
    if (!first) text += '&';
    first = false;
    text += form_urlencode(name);
    text += '=';
    text += form_urlencode(value);
  }
  text += fragment;
  // Only bytes a URL may hold were added, so the text parses as the URL it was.
  auto parsed = Url::parse(text);
  if (!parsed) return url;
  return std::move(*parsed);
}

}  // namespace kestro::net
