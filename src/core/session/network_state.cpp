/*
 * Keeps one mutex-guarded status that all copies of a NetworkState share through a pointer, and
 * refreshes it by probing the health URL. A check claims an atomic flag, probes without holding
 * the mutex, then writes the outcome under the exclusive lock. Offline mode is only recorded here:
 * it does not stop a check from sending its request.
 */
#include "core/session/network_state.hpp"

#include <mutex>

#include "core/net/hosts.hpp"
#include "core/net/transport.hpp"
#include "core/util/env.hpp"
#include "core/util/time.hpp"

namespace kestro::session {

NetworkState::NetworkState(bool offline_mode_enabled) : shared_(std::make_shared<Shared>()) {
  shared_->status.offline_mode_enabled = offline_mode_enabled;
}

NetworkStatus NetworkState::status() const {
  std::shared_lock lock(shared_->mu);
  return shared_->status;
}

void NetworkState::set_offline_mode(bool enabled) {
  std::unique_lock lock(shared_->mu);
  shared_->status.offline_mode_enabled = enabled;
  if (enabled) shared_->status.using_cached_data = true;
}

std::string health_check_url() {
  if (auto v = util::unicode_env("KESTRO_LAUNCHER_HEALTH_CHECK_URL")) return std::string(*v);
  return "https://" + std::string(net::content_host()) + "/health";
}

namespace {

Task<bool> probe(std::chrono::milliseconds timeout) {
  // Optional so that the client outlives the try block; a constructor that throws counts as
  // offline.
  std::optional<net::Client> client;
  try {
    net::ClientOptions options;
    options.timeout = timeout;
    client.emplace(std::move(options));
  } catch (const std::exception&) {
    co_return false;
  }
  net::Request request;
  request.method = "HEAD";
  request.url = health_check_url();
  auto response = co_await client->send(std::move(request));
  if (!response) co_return false;
  const int status = response->status();
  // A 404 still shows that a host answered: 204 and 404 give true, 403 and 500 false.
  co_return (status >= 200 && status <= 299) || status == 404;
}

}  // namespace

Task<bool> check_connectivity(NetworkState state, std::chrono::milliseconds timeout) {
  auto shared = state.shared_;
  if (shared->check_in_progress.exchange(true)) {
    std::shared_lock lock(shared->mu);
    co_return shared->status.is_online;
  }
  // Releases the claim on every way out, exceptions included; left set, it would make later checks
  // answer the old state for ever.
  struct ClearFlag {
    NetworkState::Shared* s;
    ~ClearFlag() { s->check_in_progress.store(false); }
  } clear{shared.get()};

  const bool online = co_await probe(timeout);
  const std::int64_t now = util::unix_now_millis();
  {
    std::unique_lock lock(shared->mu);
    shared->status.is_online = online;
    // A clock before 1970 gives no time rather than a huge wrapped one.
    shared->status.last_check_at =
        now >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(now)) : std::nullopt;
    shared->status.last_error_kind = online ? std::nullopt : std::optional(NetworkErrorKind::Connectivity);
  }
  co_return online;
}

}  // namespace kestro::session
