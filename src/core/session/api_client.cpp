/*
 * Turns backend calls into HTTP requests and their answers into typed values or an ApiError. The
 * public methods join a base URL and a path, pack the result with token and body into a Call, and
 * pass it to call_for(), which sends it, checks the status and parses the JSON. The base URLs sit
 * in Shared behind two reader-writer locks, one for the default and one for the per-game entries.
 * A base has to be known before a call is made; otherwise the call ends as not configured without
 * reaching the network.
 */
#include "core/session/api_client.hpp"

#include <fmt/format.h>

#include <mutex>

#include "core/json/json.hpp"
#include "core/net/env_rules.hpp"
#include "core/net/status_text.hpp"
#include "core/net/url.hpp"
#include "core/util/env.hpp"
#include "platform/child_env.hpp"

namespace kestro::session {

namespace {

using Shared = ApiClient::Shared;

// Every backend call carries a token; over plain http it would cross the network in the clear.
std::optional<std::string> credential_guard(const net::Url& url) {
  // The returned text is the refusal, and nullopt lets the request go. Plain http passes only for
  // a loopback host or with the environment flag enabled. The URL is redacted because this text
  // can end up in an error message.
  if (url.scheme() == "http" && !url.is_loopback() && !net::env_flag_enabled("KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE")) {
    return "HTTPS required for " + net::redact_url_for_log(url);
  }
  return std::nullopt;
}

// The time-out and the guard belong to the client, so the single calls don't set them.
net::ClientOptions backend_options() {
  net::ClientOptions options;
  options.timeout = std::chrono::seconds(30);
  options.guard = credential_guard;
  return options;
}

// One request before it is sent. The URL may hold an error, so a method can pass the result of
// launcher_api_url() or game_api_url() straight in and leave the failure to send(). An absent
// bearer or body also leaves out its header.
struct Call {
  std::string method;
  Expected<std::string, ApiError> url;
  std::optional<std::string> bearer;
  std::optional<std::string> json_body;
};

// Sends one call once: the response whatever its status, or the error of a call that got none.
Task<Expected<net::Response, ApiError>> send(std::shared_ptr<Shared> shared, Call call) {
  // A missing base URL ends the call here, before a request is built.
  if (!call.url) co_return unexpected(std::move(call.url.error()));
  net::Request request{std::move(call.method), std::move(*call.url), {}, std::move(call.json_body)};
  if (call.bearer) request.headers.push_back({"Authorization", "Bearer " + *call.bearer});
  if (request.body) request.headers.push_back({"Content-Type", "application/json"});
  auto response = co_await shared->http.send(std::move(request));
  // Only a call without any response becomes a network error. A 500 goes back as a response, and
  // the caller judges its status.
  if (!response) co_return unexpected(ApiError::network(response.error().description()));
  co_return std::move(*response);
}

// Sends the call and makes a T of a 2xx answer. The result fails in one of four ways: no response,
// a status outside 200 to 299, a body that cannot be read within the size limit, or JSON that does
// not parse as T.
template <class T>
Task<Expected<T, ApiError>> call_for(std::shared_ptr<Shared> shared, Call call) {
  auto response = co_await send(std::move(shared), std::move(call));
  if (!response) co_return unexpected(std::move(response.error()));
  if (response->status() < 200 || response->status() > 299)
    co_return unexpected(co_await handle_api_response(std::move(*response)));
  auto body = co_await response->bytes(kApiAnswerMaxBytes);
  // Even after a 2xx status, a body that breaks off or cannot be read counts as a network error.
  if (!body) co_return unexpected(ApiError::network(body.error().description()));
  auto value = json::parse<T>(*body);
  // The server answered, but not what was asked: its fault, not the network's.
  if (!value) co_return unexpected(ApiError::server_error("invalid response: " + value.error().text()));
  co_return std::move(*value);
}

template <class Body>
std::optional<std::string> json_body(const Body& body) {
  return json::to_compact(body);
}

}  // namespace

std::string ApiError::display() const {
  switch (kind_) {
    case Kind::Network:
      return "Network error: " + text_;
    case Kind::Unauthorized:
      return "Unauthorized: " + text_;
    case Kind::BadRequest:
      return "Bad request: " + text_;
    case Kind::NotFound:
      return "Not found: " + text_;
    case Kind::TwoFactorRequired:
      return "Two-factor authentication required";
    case Kind::NotConfigured:
      return "Not configured: " + text_;
    case Kind::ServerError:
      return "Server error: " + text_;
  }
  // Each kind named above has returned by now; this covers a value outside them.
  return {};
}

const dispatch::RefusalCode& ApiError::code() const noexcept {
  namespace codes = dispatch::codes;
  switch (kind_) {
    case Kind::Network:
      return codes::kNetworkError;
    case Kind::Unauthorized:
      return codes::kUnauthorized;
    case Kind::BadRequest:
      return codes::kBadRequest;
    case Kind::NotFound:
      return codes::kNotFound;
    case Kind::TwoFactorRequired:
      return codes::kTwoFactorRequired;
    case Kind::NotConfigured:
      return codes::kApiNotConfigured;
    // Leaves the switch for the shared return below, so a value outside the named kinds is also
    // reported as a server error.
    case Kind::ServerError:
      break;
  }
  return codes::kServerError;
}

// The body is searched before the status is looked at, so a 401 whose text contains "2fa_required"
// asks for the second factor instead of reporting unauthorized. The search runs on the raw text,
// and the body need not be JSON. Statuses without a case of their own, such as 403 or 500, become
// server errors that keep the number in their text.
ApiError api_error_for_status(int status, std::string body_text) {
  if (body_text.find("2fa_required") != std::string::npos || body_text.find("two_factor") != std::string::npos) {
    return ApiError::two_factor_required();
  }
  switch (status) {
    case 400:
      return ApiError::bad_request(std::move(body_text));
    case 401:
      return ApiError::unauthorized(std::move(body_text));
    case 404:
      return ApiError::not_found(std::move(body_text));
    default:
      return ApiError::server_error(fmt::format("HTTP {}: {}", net::status_with_reason(status), body_text));
  }
}

Task<ApiError> handle_api_response(net::Response response) {
  const int status = response.status();
  auto text = co_await response.text(kApiAnswerMaxBytes);
  // An unreadable body costs only the text: a 401 still becomes unauthorized, with "Unknown error"
  // as its message.
  co_return api_error_for_status(status, text ? std::move(*text) : std::string("Unknown error"));
}

// Cuts the URL after the first "/api" in its path. A host followed by /game/api/auth?x=1 gives
// that host followed by /game/api. Without "/api" in the path the answer is nullopt, and text
// without "://" is searched from its start.
std::optional<std::string> api_base_from_auth_url(std::string_view auth_url) {
  // The path starts after "scheme://authority" and ends at the query or fragment.
  std::size_t path_start = 0;
  if (const auto scheme_end = auth_url.find("://"); scheme_end != std::string_view::npos) {
    // The search skips the three characters of "://" and the host, because a host that begins with
    // "api" would otherwise match "/api" through the slash before it. A URL that ends with its
    // host has no path to search.
    path_start = auth_url.find_first_of("/?#", scheme_end + 3);
    if (path_start == std::string_view::npos) return std::nullopt;
  }
  // Without a query or fragment the search gives npos, which the minimum turns into the end of the
  // text.
  const std::size_t path_end = std::min(auth_url.find_first_of("?#", path_start), auth_url.size());
  const std::string_view path = auth_url.substr(path_start, path_end - path_start);
  const auto at = path.find("/api");
  if (at == std::string_view::npos) return std::nullopt;
  // The 4 is the length of "/api", which stays in the base.
  std::string base(auth_url.substr(0, path_start + at + 4));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

ApiClient::ApiClient() : shared_(std::make_shared<Shared>(net::Client(backend_options()))) {
  // No lock is needed yet, as shared_ was made just above and no other thread can hold it.
  if (auto base = util::unicode_env("KESTRO_API_URL")) shared_->default_base = std::string(*base);
  internal_secret_ = platform::secret_env_value(platform::kInternalSecretVar);
}

void ApiClient::set_default_api_base_url(std::string base) {
  std::unique_lock lock(shared_->default_mu);
  shared_->default_base = std::move(base);
}

// Returns a copy, which stays valid when another thread replaces the base after the lock is
// released.
std::optional<std::string> ApiClient::default_api_base_url() const {
  std::shared_lock lock(shared_->default_mu);
  return shared_->default_base;
}

void ApiClient::set_game_api_base_url(std::string game_uid, std::string base) {
  std::unique_lock lock(shared_->games_mu);
  // A later base for the same game replaces the earlier one.
  shared_->game_bases.insert_or_assign(std::move(game_uid), std::move(base));
}

std::optional<std::string> ApiClient::api_base_for_game(std::string_view game_uid) const {
  {
    // Released before the fallback takes the other lock, so the two are not held together here.
    std::shared_lock lock(shared_->games_mu);
    if (const auto it = shared_->game_bases.find(game_uid); it != shared_->game_bases.end()) return it->second;
  }
  return default_api_base_url();
}

Expected<std::string, ApiError> ApiClient::launcher_api_url(std::string_view path) const {
  auto base = default_api_base_url();
  if (!base) return unexpected(ApiError::not_configured("API base URL not configured. Waiting for vaziza data."));
  // The parts are joined as they are, so the path brings the leading slash: a base ending in /api
  // and "/v1/launcher/verify" give /api/v1/launcher/verify.
  return *base + std::string(path);
}

Expected<std::string, ApiError> ApiClient::game_api_url(std::string_view game_uid, std::string_view path) const {
  auto base = api_base_for_game(game_uid);
  if (!base) return unexpected(ApiError::not_configured("API base URL not configured for this game."));
  return *base + std::string(path);
}

// A plain function, not a coroutine: the URL is fixed when it is called, not when the task is
// awaited. The task holds its own shared_ptr to Shared, so it doesn't depend on this ApiClient
// staying alive. The other methods that return call_for() directly work the same way.
Task<Expected<VerifyLauncherJwtResponse, ApiError>> ApiClient::verify_launcher_jwt(std::string launcher_jwt) const {
  return call_for<VerifyLauncherJwtResponse>(
      shared_, {"POST", launcher_api_url("/v1/launcher/verify"), std::move(launcher_jwt), {}});
}

Task<Expected<LoginResponse, ApiError>> ApiClient::exchange_launcher_jwt(std::string launcher_jwt) const {
  return call_for<LoginResponse>(shared_,
                                 {"POST", launcher_api_url("/v1/launcher/exchange"), std::move(launcher_jwt), {}});
}

Task<Expected<RenewLauncherJwtResponse, ApiError>> ApiClient::renew_launcher_jwt(std::string launcher_jwt) const {
  return call_for<RenewLauncherJwtResponse>(
      shared_, {"POST", launcher_api_url("/v1/launcher/renew"), std::move(launcher_jwt), {}});
}

// The refresh token travels in the JSON body and no Authorization header is sent. The request goes
// to the game's own base, or to the default when the game has none.
Task<Expected<LoginResponse, ApiError>> ApiClient::refresh_access_token(std::string game_uid,
                                                                        std::string refresh_token) const {
  return call_for<LoginResponse>(shared_, {"POST", game_api_url(game_uid, "/v1/auth/refresh"), std::nullopt,
                                           json_body(RefreshTokenRequest{std::move(refresh_token)})});
}

Task<Expected<GameAccountsListResponse, ApiError>> ApiClient::fetch_game_accounts(std::string game_uid,
                                                                                  std::string access_token) const {
  return call_for<GameAccountsListResponse>(
      shared_, {"GET", game_api_url(game_uid, "/v1/game-accounts"), std::move(access_token), {}});
}

Task<Expected<SharedGameAccountsListResponse, ApiError>> ApiClient::fetch_shared_game_accounts(
    std::string game_uid, std::string access_token) const {
  return call_for<SharedGameAccountsListResponse>(
      shared_, {"GET", game_api_url(game_uid, "/v1/game-accounts/shared"), std::move(access_token), {}});
}

Task<Expected<GameAccountResponse, ApiError>> ApiClient::create_remote_game_account(std::string game_uid,
                                                                                    std::string access_token,
                                                                                    std::string username) const {
  return call_for<GameAccountResponse>(shared_,
                                       {"POST", game_api_url(game_uid, "/v1/game-accounts"), std::move(access_token),
                                        json_body(CreateGameAccountRequest{std::move(username)})});
}

// Uses send() instead of call_for() because success carries no value to parse, so an empty 204
// answer is enough. Unlike the methods above, this is a coroutine: it reads the base URL and
// shared_ once it is awaited, so the ApiClient must still exist then.
Task<Expected<void, ApiError>> ApiClient::delete_remote_game_account(std::string game_uid, std::string access_token,
                                                                     std::string game_account_id) const {
  // The id is one path segment: "/" or ".." in it must not reach another resource.
  // Built as a named object: GCC 12 mishandles a braced temporary inside a co_await expression.
  Call call{"DELETE", game_api_url(game_uid, "/v1/game-accounts/" + net::percent_encode_segment(game_account_id)),
            std::move(access_token), std::nullopt};
  auto response = co_await send(shared_, std::move(call));
  if (!response) co_return unexpected(std::move(response.error()));
  // Any 2xx counts as deleted and its body is left unread; other statuses are turned into errors
  // just as in call_for(), so a 404 comes back as not found.
  if (response->status() < 200 || response->status() > 299)
    co_return unexpected(co_await handle_api_response(std::move(*response)));
  co_return Expected<void, ApiError>{};
}

}  // namespace kestro::session
