#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/codec.hpp"

namespace kestro::files {

// Progress of one download, as the download-progress event and the game record carry it.
struct DownloadProgress {
  double progress = 0;  // percent; written as null when not finite
  std::uint64_t speed = 0;  // bytes per second
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  std::uint64_t eta = 0;  // seconds
  std::uint32_t retryCount = 0;
  std::optional<std::string> lastError;
  bool operator==(const DownloadProgress&) const = default;
};
constexpr auto json_record(const DownloadProgress*) {
  using R = DownloadProgress;
  return json::record<R>("DownloadProgress", json::field("progress", &R::progress), json::field("speed", &R::speed),
                         json::field("downloaded", &R::downloaded), json::field("total", &R::total),
                         json::field("eta", &R::eta), json::field("retryCount", &R::retryCount),
                         json::field("lastError", &R::lastError));
}

}  // namespace kestro::files
