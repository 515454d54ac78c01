#pragma once

// The update feed: one JSON document at the configured endpoint describing the newest release,
// with a package per platform.
//
//   {"version": "3.3.0", "notes": "...", "pub_date": "2026-12-01T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../kestro-launcher-3.3.0.tar.gz",
//                                   "signature": "<base64 of the package's minisign signature file>"}}}
//
// "notes" and "pub_date" may be absent or null; platforms other than this build's are ignored.
// A Linux package is a .tar.gz holding the program "kestro-launcher".

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/codec.hpp"

namespace kestro::updater {

struct FeedPackage {
  std::string url;
  std::string signature;
};
constexpr auto json_record(const FeedPackage*) {
  using R = FeedPackage;
  return json::record<R>("FeedPackage", json::field("url", &R::url), json::field("signature", &R::signature));
}

struct UpdateFeed {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, FeedPackage> platforms;
};
constexpr auto json_record(const UpdateFeed*) {
  using R = UpdateFeed;
  return json::record<R>("UpdateFeed", json::field("version", &R::version), json::field("notes", &R::notes),
                         json::field("pub_date", &R::pub_date), json::field("platforms", &R::platforms));
}

// This build's key in "platforms": "linux-x86_64" on x86-64.
std::string_view feed_platform() noexcept;

// An RFC 3339 time ("2025-03-02T14:05:09Z", with an optional fraction and a "+hh:mm" offset) in
// the text form the UI shows: "2025-03-02 14:05:09.0 +00:00:00" (the hour without a leading
// zero, the fraction without trailing zeros but at least one digit, the offset kept). None when
// the text is no such time.
std::optional<std::string> feed_date_text(std::string_view rfc3339);

}  // namespace kestro::updater
