#pragma once

// The launcher's record of its network status: the outcome of the last connectivity check and
// the offline flag the UI switches. It only reports; the services that honour offline mode ask
// the settings and the environment (catalog::is_offline_mode), not this record.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/json/codec.hpp"
#include "core/runtime/task.hpp"

namespace kestro::session {

// Only Connectivity is ever recorded; the others are part of the record's vocabulary.
enum class NetworkErrorKind { Connectivity, ServerError, ClientError, Timeout, Unknown };
constexpr auto json_enum(const NetworkErrorKind*) {
  using E = NetworkErrorKind;
  return json::enumeration<E>("NetworkErrorKind", std::pair{std::string_view("connectivity"), E::Connectivity},
                              std::pair{std::string_view("serverError"), E::ServerError},
                              std::pair{std::string_view("clientError"), E::ClientError},
                              std::pair{std::string_view("timeout"), E::Timeout},
                              std::pair{std::string_view("unknown"), E::Unknown});
}

struct NetworkStatus {
  bool is_online = true;
  bool offline_mode_enabled = false;
  bool using_cached_data = false;
  std::optional<std::uint64_t> last_check_at;  // milliseconds since the Unix epoch
  std::optional<NetworkErrorKind> last_error_kind;
};
constexpr auto json_record(const NetworkStatus*) {
  using R = NetworkStatus;
  return json::record<R>("NetworkStatus", json::field("isOnline", &R::is_online),
                         json::field("offlineModeEnabled", &R::offline_mode_enabled),
                         json::field("usingCachedData", &R::using_cached_data),
                         json::field("lastCheckAt", &R::last_check_at),
                         json::field("lastErrorKind", &R::last_error_kind))
      .write_nulls();
}

class NetworkState {
 public:
  static constexpr std::string_view kStateName = "NetworkState";

  // Online, no check made yet, no cached data in use; the offline flag as given (the setting
  // offlineMode at start).
  explicit NetworkState(bool offline_mode_enabled);

  NetworkStatus status() const;
  // Sets the offline flag; switching it on also marks cached data as in use, for good.
  void set_offline_mode(bool enabled);

 private:
  friend Task<bool> check_connectivity(NetworkState state, std::chrono::milliseconds timeout);
  struct Shared {
    mutable std::shared_mutex mu;
    NetworkStatus status;
    std::atomic<bool> check_in_progress{false};
  };
  std::shared_ptr<Shared> shared_;
};

// The health URL: KESTRO_LAUNCHER_HEALTH_CHECK_URL exactly as set (an empty value too), else
// "/health" on the content host over https.
std::string health_check_url();

// One HEAD request to the health URL (5 s, no retry): online on 200 to 299 or 404, offline on
// anything else. The outcome is recorded; a check started while another runs makes no request
// and answers the recorded state.
Task<bool> check_connectivity(NetworkState state, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace kestro::session
