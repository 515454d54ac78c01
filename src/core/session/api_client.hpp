#pragma once

// The launcher's client of the network's backend API: where the API lives (a default base URL
// for the launcher's own calls and one per game), the eight backend calls, and the one error
// they fail with. It does not use the shared HTTP policy: one attempt per call, a 30-second
// time-out, no user agent. Every call carries a credential, so plain http is refused towards any
// host but loopback unless KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE is on, and redirects to another
// origin lose the Authorization header.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/dispatch/refusal_codes.hpp"
#include "core/net/transport.hpp"
#include "core/runtime/task.hpp"
#include "core/session/api_records.hpp"
#include "core/util/expected.hpp"

namespace kestro::session {

// The most a backend answer is read: room for a game-account list of tens of thousands of
// accounts; a longer answer is a network error (a failed status keeps its status, its text is
// then "Unknown error").
inline constexpr std::uint64_t kApiAnswerMaxBytes = 16u << 20;

class ApiError {
 public:
  enum class Kind { Network, Unauthorized, BadRequest, NotFound, TwoFactorRequired, NotConfigured, ServerError };

  static ApiError network(std::string text) { return {Kind::Network, std::move(text)}; }
  static ApiError unauthorized(std::string text) { return {Kind::Unauthorized, std::move(text)}; }
  static ApiError bad_request(std::string text) { return {Kind::BadRequest, std::move(text)}; }
  static ApiError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
  static ApiError two_factor_required() { return {Kind::TwoFactorRequired, {}}; }
  static ApiError not_configured(std::string text) { return {Kind::NotConfigured, std::move(text)}; }
  static ApiError server_error(std::string text) { return {Kind::ServerError, std::move(text)}; }

  Kind kind() const noexcept { return kind_; }
  // The text the variant carries (empty for TwoFactorRequired).
  const std::string& text() const noexcept { return text_; }
  // "Network error: {}", "Unauthorized: {}", "Bad request: {}", "Not found: {}",
  // "Two-factor authentication required", "Not configured: {}", "Server error: {}".
  std::string display() const;
  // The code of the kind, for a rejection the page sorts by: NETWORK_ERROR, UNAUTHORIZED,
  // BAD_REQUEST, NOT_FOUND, TWO_FACTOR_REQUIRED, API_NOT_CONFIGURED, SERVER_ERROR.
  const dispatch::RefusalCode& code() const noexcept;

 private:
  ApiError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// The error for a failed status and the body's text: two-factor words first, then by status.
ApiError api_error_for_status(int status, std::string body_text);

// The error for a response whose status is outside 200 to 299: its body read as text (by its
// charset; "Unknown error" when it cannot be read), then api_error_for_status.
Task<ApiError> handle_api_response(net::Response response);

// The API base a game's sign-in URL implies: everything up to and including the first "/api" in
// the URL's path, without trailing "/"; none when the path has no "/api".
std::optional<std::string> api_base_from_auth_url(std::string_view auth_url);

class ApiClient {
 public:
  static constexpr std::string_view kStateName = "ApiClient";

  // Reads KESTRO_API_URL (verbatim; an empty value is a base too) and KESTRO_INTERNAL_SECRET.
  // Throws std::runtime_error("Failed to create HTTP client") when the transport cannot start.
  ApiClient();

  void set_default_api_base_url(std::string base);
  std::optional<std::string> default_api_base_url() const;
  void set_game_api_base_url(std::string game_uid, std::string base);
  // The game's base, else the default base, else none.
  std::optional<std::string> api_base_for_game(std::string_view game_uid) const;
  // The default base followed by `path`, or NotConfigured.
  Expected<std::string, ApiError> launcher_api_url(std::string_view path) const;
  // api_base_for_game followed by `path`, or NotConfigured.
  Expected<std::string, ApiError> game_api_url(std::string_view game_uid, std::string_view path) const;

  bool has_internal_secret() const noexcept { return internal_secret_.has_value(); }

  Task<Expected<VerifyLauncherJwtResponse, ApiError>> verify_launcher_jwt(std::string launcher_jwt) const;
  Task<Expected<LoginResponse, ApiError>> exchange_launcher_jwt(std::string launcher_jwt) const;
  Task<Expected<RenewLauncherJwtResponse, ApiError>> renew_launcher_jwt(std::string launcher_jwt) const;
  Task<Expected<LoginResponse, ApiError>> refresh_access_token(std::string game_uid, std::string refresh_token) const;
  Task<Expected<GameAccountsListResponse, ApiError>> fetch_game_accounts(std::string game_uid,
                                                                         std::string access_token) const;
  Task<Expected<SharedGameAccountsListResponse, ApiError>> fetch_shared_game_accounts(std::string game_uid,
                                                                                      std::string access_token) const;
  Task<Expected<GameAccountResponse, ApiError>> create_remote_game_account(std::string game_uid,
                                                                           std::string access_token,
                                                                           std::string username) const;
  Task<Expected<void, ApiError>> delete_remote_game_account(std::string game_uid, std::string access_token,
                                                            std::string game_account_id) const;

  // Copies share the HTTP client and both base-URL stores.
  struct Shared {
    explicit Shared(net::Client client) : http(std::move(client)) {}
    net::Client http;
    mutable std::shared_mutex default_mu;
    std::optional<std::string> default_base;
    mutable std::shared_mutex games_mu;
    std::map<std::string, std::string, std::less<>> game_bases;
  };

 private:
  std::shared_ptr<Shared> shared_;
  // Kept for the backend's internal calls; never logged, exported or sent by these calls.
  std::optional<std::string> internal_secret_;
};

}  // namespace kestro::session
