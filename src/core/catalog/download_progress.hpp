#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/codec.hpp"

namespace kestro::catalog {

// Progress of one download, as the download-progress event and the game record carry it.
struct DownloadProgress {
  double progress = 0;      // percent; written as null when not finite
  std::uint64_t speed = 0;  // bytes per second
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  std::uint64_t eta = 0;  // seconds
  std::uint32_t retry_count = 0;
  std::optional<std::string> last_error;
  // The last error's code and the server's status, which the UI says in the player's language.
  std::optional<std::string> last_error_code;
  std::optional<int> last_error_status;
  bool operator==(const DownloadProgress&) const = default;
};
constexpr auto json_record(const DownloadProgress*) {
  using R = DownloadProgress;
  return json::record<R>("DownloadProgress", json::field("progress", &R::progress), json::field("speed", &R::speed),
                         json::field("downloaded", &R::downloaded), json::field("total", &R::total),
                         json::field("eta", &R::eta), json::field("retryCount", &R::retry_count),
                         json::field("lastError", &R::last_error),
                         json::field("lastErrorCode", &R::last_error_code).defaulted().omit_null(),
                         json::field("lastErrorStatus", &R::last_error_status).defaulted().omit_null());
}

}  // namespace kestro::catalog
