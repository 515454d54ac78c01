#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/expected.hpp"

namespace kestro::net {

// A URL as the HTTP client's parser reads it: scheme lower-cased, host lower-cased (an IPv6
// address in brackets), the port only when it is named and not the scheme's default.
class Url {
 public:
  // Absolute URLs of any scheme; the error text describes what is wrong.
  static Expected<Url, std::string> parse(std::string_view text);

  const std::string& scheme() const noexcept { return scheme_; }
  const std::optional<std::string>& host() const noexcept { return host_; }
  const std::optional<std::uint16_t>& port() const noexcept { return port_; }
  // The whole URL as the parser writes it.
  const std::string& text() const noexcept { return text_; }

  bool is_http_or_https() const noexcept { return scheme_ == "http" || scheme_ == "https"; }
  // localhost, 127.0.0.0/8 or [::1].
  bool is_loopback() const noexcept;
  // Same scheme, host and port.
  bool same_origin(const Url& other) const noexcept;
  // A reference (absolute or relative, as in a Location header) resolved against this URL.
  Expected<Url, std::string> resolve(std::string_view reference) const;

 private:
  std::string scheme_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::uint16_t effective_port_ = 0;
  std::string text_;
  std::string text_for_log_;  // `text_` with any password masked

  // Reads the parts out of the parser's handle (a CURLU*, kept out of this header).
  static Expected<Url, std::string> from_handle(void* handle);

  friend std::string redact_url_for_log(const Url& url);
};

// What stands for a URL in logs and error texts: "scheme://host[:port]/..." (no user, path,
// query or fragment), or the whole URL (a password masked) when KESTRO_LAUNCHER_LOG_FULL_URLS is on.
std::string redact_url_for_log(const Url& url);
// The same for a URL text; a text that does not parse stands as "<invalid URL>".
std::string redact_url_text(std::string_view text);

// `text` with every byte outside the unreserved set (letters, digits, "-", ".", "_", "~") and
// outside `keep` percent-encoded in upper-case hexadecimal.
std::string percent_encode(std::string_view text, std::string_view keep = {});

// percent_encode, and the dots of "." and "..": safe as one path segment.
std::string percent_encode_segment(std::string_view text);

// `text` in the form encoding of query strings: letters, digits, "*", "-", "." and "_" kept,
// space as "+", every other byte percent-encoded.
std::string form_urlencode(std::string_view text);

// `url` with the pairs appended to its query in order, form-encoded, after any query it
// already has (its fragment stays last).
using QueryPair = std::pair<std::string_view, std::string_view>;
Url with_query_pairs(const Url& url, const std::vector<QueryPair>& pairs);

}  // namespace kestro::net
