/*
 * Sends the services' requests under one policy. The public send functions all feed one retry
 * loop, which hands each attempt to the transport and sorts the outcome into a response, a final
 * error or a reason to wait and try again. The URL check is installed as a guard when a handle is
 * made, so the transport runs it on the first URL and on each redirect's target. Attempts, backoff
 * and time limits are fixed at that moment, while the host list is looked up as requests run.
 */
#include "core/net/http_client.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "core/log/log.hpp"
#include "core/net/env_rules.hpp"
#include "core/net/hosts.hpp"
#include "core/net/status_text.hpp"
#include "core/util/env.hpp"

namespace kestro::net {

namespace {

constexpr std::string_view kHttpClientTarget = "kestro_launcher_lib::services::http_client";
// Longer waits than this are the same as waiting for ever, and still fit the clock's type.
constexpr std::uint64_t kLongestWaitMs = 100ull * 365 * 24 * 3600 * 1000;

std::optional<std::chrono::milliseconds> seconds_setting(const char* name, std::uint64_t fallback) {
  const std::uint64_t secs = env_u64_or(name, fallback);
  // No value means no limit. The check also keeps the multiplication below from overflowing.
  if (secs > kLongestWaitMs / 1000) return std::nullopt;
  return std::chrono::milliseconds(secs * 1000);
}

Task<void> timer_sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The list of KESTRO_LAUNCHER_HTTP_ALLOWED_HOSTS, parsed again only when the variable's text
// changed: every request of a download asks, and the variable seldom changes in a run.
class AllowedHostList {
 public:
  bool contains(std::string_view host) {
    const auto raw = util::unicode_env("KESTRO_LAUNCHER_HTTP_ALLOWED_HOSTS");
    std::lock_guard lock(mu_);
    // Comparing has_value first tells an unset variable from an empty one and guards the
    // dereferences that follow.
    if (raw.has_value() != text_.has_value() || (raw && *raw != *text_)) {
      text_ = raw ? std::optional<std::string>(*raw) : std::nullopt;
      hosts_ = raw ? parse_host_list(*raw) : std::vector<std::string>{};
    }
    // Whole names only: an entry "example.com" does not admit "cdn.example.com".
    return std::find(hosts_.begin(), hosts_.end(), host) != hosts_.end();
  }

 private:
  std::mutex mu_;
  std::optional<std::string> text_;
  std::vector<std::string> hosts_;
};

// The built-in hosts are tried first, so the variable can add hosts but cannot take these away.
bool host_allowed(const std::string& host) {
  for (std::string_view builtin : builtin_allowed_hosts()) {
    if (util::iequals_ascii(builtin, host)) return true;
  }
  // One list serves all clients in the process, which is why it carries its own lock.
  static AllowedHostList listed;
  return listed.contains(host);
}

// How send_once sends besides the loop's own settings.
struct Once {
  std::vector<Header> headers;
  std::shared_ptr<const TransferSteering> steering;
  bool any_status = false;  // every answer is returned, whatever its status
};

// The arguments are held by value because the coroutine outlives the call that made it, across
// sends and waits.
Task<Expected<Response, HttpClientError>> send_loop(HttpClient client, std::string method, std::string url,
                                                    std::function<Expected<std::string, std::string>()> body,
                                                    std::uint32_t attempts, Once once = {}) {
  std::uint64_t delay_ms = client.backoff_ms();
  std::optional<HttpClientError> last_error;
  for (std::uint32_t attempt = 1; attempt <= attempts; ++attempt) {
    // Built anew for each attempt: send consumes the request, and following a redirect may change
    // its method and drop its body.
    Request request{method, url, once.headers, std::nullopt};
    if (body) {
      // Called once per attempt; a body that cannot be produced ends the loop at once, without a
      // wait.
      auto text = body();
      if (!text)
        co_return unexpected(
            HttpClientError::request(TransportError(TransportError::Kind::Builder, "builder error: " + text.error())));
      request.body = std::move(*text);
      request.headers.push_back({"Content-Type", "application/json"});
    }
    // The client parses the URL and holds it to validate_request_url (its guard, set by
    // http_client_with for every handle), answering a refusal as Refused and a malformed URL as a
    // Builder error; both end the loop below as they would here.
    auto response = co_await client.client().send(std::move(request), once.steering);
    if (response) {
      // Redirects were followed inside send, so a 3xx that arrives here had no Location or is of a
      // kind not followed. Unless any_status is set it counts as a failure and is retried, as a
      // 404 or a 500 is.
      if (once.any_status || (response->status() >= 200 && response->status() <= 299)) {
        co_return std::move(*response);
      }
      last_error = HttpClientError::bad_status(response->status());
    } else if (response.error().kind() == TransportError::Kind::Refused) {
      // A URL outside the policy, the first one or a redirect's target: never retried.
      co_return unexpected(HttpClientError::security_violation(response.error().detail()));
    } else if (response.error().kind() == TransportError::Kind::Builder ||
               response.error().kind() == TransportError::Kind::Ended) {
      // A malformed URL, or a request its steering ended (whoever ended it does not want it
      // asked again): never retried.
      co_return unexpected(HttpClientError::request(std::move(response.error())));
    } else {
      last_error = HttpClientError::request(std::move(response.error()));
    }

    // No wait after the last attempt: 3 attempts with a backoff of 1000 wait 1 s, then 2 s, and
    // then give up.
    if (attempt == attempts) break;
    KLOG_WARN(kHttpClientTarget, "Request failed (attempt {}), retrying in {}", attempt, format_backoff(delay_ms));
    const auto wait = std::chrono::milliseconds(std::min(delay_ms, kLongestWaitMs));
    if (client.sleeper()) {
      co_await client.sleeper()(wait);
    } else {
      co_await timer_sleep(wait);
    }
    // Doubling stops at the type's maximum instead of wrapping round to a short wait. A backoff of
    // 0 stays 0.
    delay_ms = delay_ms > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max()
                                                                        : delay_ms * 2;
  }
  // last_error is empty only when attempts was 0; otherwise the caller gets the failure of the
  // final attempt.
  if (!last_error) co_return unexpected(HttpClientError::max_retries_exceeded());
  co_return unexpected(std::move(*last_error));
}

}  // namespace

// Displayed, a 404 reads "Invalid response: Status: 404 Not Found".
HttpClientError HttpClientError::bad_status(int status) {
  HttpClientError error(Kind::InvalidResponse, "Status: " + status_with_reason(status));
  error.status_ = status;
  return error;
}

// The factories keep kind_ and value_ in step, a TransportError for Request and a string for the
// others; std::get would throw if they disagreed.
std::string HttpClientError::display() const {
  switch (kind_) {
    case Kind::Request: {
      const auto& e = std::get<TransportError>(value_);
      return "Request failed: " + (e.url() ? redact_url_for_log(*e.url()) : e.description());
    }
    case Kind::MaxRetriesExceeded:
      return "Max retries exceeded";
    case Kind::InvalidResponse:
      return "Invalid response: " + std::get<std::string>(value_);
    case Kind::SecurityViolation:
      return "Security violation: " + std::get<std::string>(value_);
  }
  return {};
}

// Overwrites the caller's connect timeout, user agent and guard; the overall and stall limits stay
// as the builder functions set them.
HttpClient detail::http_client_with(ClientOptions options) {
  options.connect_timeout = seconds_setting("KESTRO_LAUNCHER_HTTP_CONNECT_TIMEOUT_SECS", 10);
  options.user_agent = kUserAgent;
  options.guard = [](const Url& url) -> std::optional<std::string> {
    auto ok = validate_request_url(url);
    if (ok) return std::nullopt;
    // The text is there to dereference because validate_request_url fails only with
    // SecurityViolation errors, which carry a string.
    return *ok.error().text();
  };
  auto state = std::make_shared<HttpClient::State>(HttpClient::State{Client(std::move(options)), 1, 0, nullptr});
  // At least one attempt, so that a setting of 0 still sends the request.
  state->max_attempts = std::max<std::uint32_t>(1, env_u32_or("KESTRO_LAUNCHER_HTTP_MAX_RETRIES", 3));
  state->backoff_ms = env_u64_or("KESTRO_LAUNCHER_HTTP_RETRY_BACKOFF_MS", 1000);
  return HttpClient(std::move(state));
}

HttpClient build_http_client() {
  ClientOptions options;
  options.timeout = seconds_setting("KESTRO_LAUNCHER_HTTP_TIMEOUT_SECS", 30);
  return detail::http_client_with(std::move(options));
}

HttpClient build_transfer_http_client() {
  ClientOptions options;
  if (const auto limit = seconds_setting("KESTRO_LAUNCHER_HTTP_TIMEOUT_SECS", 30)) {
    if (limit->count() == 0) {
      // Zero has to go in as the overall timeout, which send answers with a Timeout error; a zero
      // stall_timeout would set no limit at all.
      options.timeout = *limit;
    } else {
      options.stall_timeout = std::chrono::duration_cast<std::chrono::seconds>(*limit);
    }
  }
  return detail::http_client_with(std::move(options));
}

Expected<void, HttpClientError> validate_request_url(const Url& url) {
  // With the switch on, any scheme passes here, but send still refuses whatever is not http or
  // https after the guard has run.
  if (url.scheme() != "https" && !env_flag_enabled("KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE")) {
    return unexpected(HttpClientError::security_violation("HTTPS required for " + redact_url_for_log(url)));
  }
  // Must come before the host check, which dereferences the optional.
  if (!url.host()) return unexpected(HttpClientError::security_violation("Missing host"));
  if (!host_allowed(*url.host()))
    return unexpected(HttpClientError::security_violation("Host not allowed: " + *url.host()));
  return {};
}

Task<Expected<Response, HttpClientError>> send_with_retry(HttpClient client, std::string url) {
  // Read before the call, since arguments are evaluated in no fixed order and a moved-from client
  // has no state left to ask.
  const std::uint32_t attempts = client.max_attempts();
  return send_loop(std::move(client), "GET", std::move(url), nullptr, attempts);
}

Task<Expected<Response, HttpClientError>> send_once(HttpClient client, std::string url, std::vector<Header> headers,
                                                    std::shared_ptr<const TransferSteering> steering) {
  // A single attempt never reaches the backoff; true is any_status, so a 404 comes back as a
  // response.
  return send_loop(std::move(client), "GET", std::move(url), nullptr, 1,
                   Once{std::move(headers), std::move(steering), true});
}

Task<Expected<Response, HttpClientError>> post_json_text_with_retry(
    HttpClient client, std::string url, std::function<Expected<std::string, std::string>()> body) {
  const std::uint32_t attempts = client.max_attempts();
  return send_loop(std::move(client), "POST", std::move(url), std::move(body), attempts);
}

std::string format_backoff(std::uint64_t millis) {
  if (millis == 0) return "0ns";
  if (millis < 1000) return fmt::format("{}ms", millis);
  std::string out = std::to_string(millis / 1000);
  if (const std::uint64_t frac = millis % 1000; frac != 0) {
    // Padding to three digits keeps the leading zeros: 2048 gives "048" and so "2.048s", while
    // 1500 gives "500", trimmed to "1.5s". frac is not 0, so the trimming stops at a digit.
    std::string digits = fmt::format("{:03}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "s";
}

}  // namespace kestro::net
