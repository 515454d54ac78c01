#pragma once

#include <string>

#include "core/session/api_client.hpp"

namespace kestro::session {

// The error of the sign-in operations; at the command boundary it becomes its display text.
class AuthError {
 public:
  enum class Kind { TwoFactorRequired, InvalidCredentials, NetworkError, ServerError };

  static AuthError two_factor_required() { return {Kind::TwoFactorRequired, {}}; }
  static AuthError invalid_credentials(std::string text) { return {Kind::InvalidCredentials, std::move(text)}; }
  static AuthError network_error(std::string text) { return {Kind::NetworkError, std::move(text)}; }
  static AuthError server_error(std::string text) { return {Kind::ServerError, std::move(text)}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  // "Two-factor authentication required", "Invalid credentials: {}", "Network error: {}",
  // "Server error: {}".
  std::string display() const;
  // The code of the kind: TWO_FACTOR_REQUIRED, UNAUTHORIZED, NETWORK_ERROR, SERVER_ERROR.
  const dispatch::RefusalCode& code() const noexcept;

 private:
  AuthError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// Network and NotConfigured become NetworkError, Unauthorized InvalidCredentials (same text),
// TwoFactorRequired stays; BadRequest, NotFound and ServerError become ServerError carrying the
// whole display text of the ApiError.
AuthError auth_error_from_api_error(const ApiError& error);

}  // namespace kestro::session
