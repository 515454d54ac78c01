#pragma once

// The shared HTTP client policy of the services that fetch content, assets, news, status,
// manifests and downloads and send uploads: https only (unless
// KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE), a closed list of hosts (the four built-in ones of
// hosts.hpp and KESTRO_LAUNCHER_HTTP_ALLOWED_HOSTS), every redirect target held to the same
// policy, a bounded number of attempts with a doubling wait between them, and URLs redacted in
// every text.
//
//   HttpClient http = build_http_client();                   // once, when the service is made
//   auto index = co_await get_json<RepositoryIndex>(http, url, kIndexMaxBytes);
//   if (!index) return RepositoryError::http(index.error().display());
//   auto response = co_await send_with_retry(http, url);    // body streamed by the caller

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/json.hpp"
#include "core/net/transport.hpp"

namespace kestro::net {

// The user agent of every request of the shared policy and of the self-update: a fixed text that
// the network's servers may rely on, which does not follow the build's version.
inline constexpr const char* kUserAgent = "KestroLauncher/3.0.0";

class HttpClientError {
 public:
  enum class Kind { Request, MaxRetriesExceeded, InvalidResponse, SecurityViolation };

  static HttpClientError request(TransportError e) { return HttpClientError(std::move(e)); }
  static HttpClientError max_retries_exceeded() { return HttpClientError(Kind::MaxRetriesExceeded, {}); }
  static HttpClientError invalid_response(std::string text) {
    return HttpClientError(Kind::InvalidResponse, std::move(text));
  }
  static HttpClientError security_violation(std::string text) {
    return HttpClientError(Kind::SecurityViolation, std::move(text));
  }
  // The server answered with a status outside 200 to 299: an InvalidResponse error "Status: {}"
  // that keeps the status, so that callers can tell the player what the server said.
  static HttpClientError bad_status(int status);

  Kind kind() const noexcept { return kind_; }
  // The transport failure behind a Request error, else null.
  const TransportError* transport() const noexcept { return std::get_if<TransportError>(&value_); }
  // "Request failed: {}" (the redacted URL when the failure knows one, else the failure's own
  // description), "Max retries exceeded", "Invalid response: {}", "Security violation: {}".
  std::string display() const;
  // The text of an InvalidResponse or SecurityViolation error.
  const std::string* text() const noexcept { return std::get_if<std::string>(&value_); }
  // The server's status behind a bad_status error, else none.
  std::optional<int> status() const noexcept { return status_; }

 private:
  explicit HttpClientError(TransportError e) : kind_(Kind::Request), value_(std::move(e)) {}
  HttpClientError(Kind kind, std::string text) : kind_(kind), value_(std::move(text)) {}
  Kind kind_;
  std::variant<std::string, TransportError> value_;
  std::optional<int> status_;
};

class HttpClient;
namespace detail {
// A handle with the options given, completed from the environment's settings.
HttpClient http_client_with(ClientOptions options);
}  // namespace detail

// One handle of the policy. Copies are cheap and share everything.
class HttpClient {
 public:
  // How the retry loop waits; the default is a timer on the awaiting coroutine's executor.
  using Sleeper = std::function<Task<void>(std::chrono::milliseconds)>;

  std::uint32_t max_attempts() const noexcept { return state_->max_attempts; }
  std::uint64_t backoff_ms() const noexcept { return state_->backoff_ms; }
  const Client& client() const noexcept { return state_->client; }

  const Sleeper& sleeper() const noexcept { return state_->sleeper; }
  // Tests: observe the waits instead of spending them. Call before the handle is in use.
  void set_sleeper(Sleeper sleeper) { state_->sleeper = std::move(sleeper); }

 private:
  struct State {
    Client client;
    std::uint32_t max_attempts = 1;
    std::uint64_t backoff_ms = 0;
    Sleeper sleeper;
  };
  explicit HttpClient(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;

  friend HttpClient detail::http_client_with(ClientOptions options);
};

// A new handle from KESTRO_LAUNCHER_HTTP_TIMEOUT_SECS (30), _CONNECT_TIMEOUT_SECS (10),
// _MAX_RETRIES (3 attempts; 0 counts as 1) and _RETRY_BACKOFF_MS (1000), read now. Throws
// std::runtime_error("Failed to create HTTP client") when the transport cannot start.
HttpClient build_http_client();

// build_http_client for game files: a transfer takes as long as its size needs at the line's
// speed, so the time limit applies to a stall (no byte for that long) instead of the whole
// request. A limit of zero still fails every request at once.
HttpClient build_transfer_http_client();

// Nothing, or the SecurityViolation that keeps the URL from being fetched. Reads the switch
// and the host list anew at every call.
Expected<void, HttpClientError> validate_request_url(const Url& url);

// A GET tried up to max_attempts times; the response (status 200 to 299) with its body unread.
Task<Expected<Response, HttpClientError>> send_with_retry(HttpClient client, std::string url);

// The same GET sent once, for a caller whose own loop decides whether and when to ask again, so
// that one request is never retried by two loops; with `headers` (a Range) when given, and ended by
// `steering` when it is ended (an Ended transport error). Every answer is returned whatever its
// status, for the caller to judge (HttpClientError::bad_status for one it does not take).
Task<Expected<Response, HttpClientError>> send_once(HttpClient client, std::string url,
                                                    std::vector<Header> headers = {},
                                                    std::shared_ptr<const TransferSteering> steering = nullptr);

// The same loop with a POST of `body` (a string already serialised as JSON).
Task<Expected<Response, HttpClientError>> post_json_text_with_retry(
    HttpClient client, std::string url, std::function<Expected<std::string, std::string>()> body);

// send_with_retry, then the whole body read as JSON into T. A body longer than `max_bytes`, or
// one that cannot be read or parsed, is a Request error without URL and is not retried; one the
// record refuses reads "invalid response: " and the reader's reason (an unsafe path, a missing
// field), which names what is wrong with the answer rather than its transfer.
template <class T>
Task<Expected<T, HttpClientError>> get_json(HttpClient client, std::string url, std::uint64_t max_bytes) {
  auto response = co_await send_with_retry(std::move(client), std::move(url));
  if (!response) co_return unexpected(std::move(response.error()));
  auto body = co_await response->bytes(max_bytes);
  if (!body) co_return unexpected(HttpClientError::request(std::move(body.error())));
  auto value = json::parse<T>(*body);
  if (!value) {
    co_return unexpected(HttpClientError::request(
        TransportError(TransportError::Kind::Decode, "invalid response: " + value.error().text())));
  }
  co_return std::move(*value);
}

// The retry loop with a POST of `body` serialised to compact JSON anew for every attempt and
// sent as "application/json".
template <class Body>
Task<Expected<Response, HttpClientError>> post_json_with_retry(HttpClient client, std::string url, Body body) {
  auto serialise = [body = std::move(body)]() -> Expected<std::string, std::string> {
    try {
      return json::to_compact(body);
    } catch (const json::Error& e) {
      return unexpected(e.text());
    }
  };
  return post_json_text_with_retry(std::move(client), std::move(url), std::move(serialise));
}

// A duration as the retry log writes it: "0ns", "250ms", "1s", "1.5s", "2.048s".
std::string format_backoff(std::uint64_t millis);

}  // namespace kestro::net
