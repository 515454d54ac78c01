/*
 * Gives each sign-in error its display text and refusal code, and folds the backend client's
 * errors into the same four kinds. The kind is chosen once, at conversion; text and code are both
 * derived from it later.
 */
#include "core/session/auth_error.hpp"

namespace kestro::session {

std::string AuthError::display() const {
  switch (kind_) {
    case Kind::TwoFactorRequired:
      return "Two-factor authentication required";
    case Kind::InvalidCredentials:
      return "Invalid credentials: " + text_;
    case Kind::NetworkError:
      return "Network error: " + text_;
    case Kind::ServerError:
      return "Server error: " + text_;
  }
  // The switch has no default, so a compiler can warn when a new kind lacks its text.
  return {};
}

const dispatch::RefusalCode& AuthError::code() const noexcept {
  namespace codes = dispatch::codes;
  switch (kind_) {
    case Kind::TwoFactorRequired:
      return codes::kTwoFactorRequired;
    case Kind::InvalidCredentials:
      return codes::kUnauthorized;
    case Kind::NetworkError:
      return codes::kNetworkError;
    case Kind::ServerError:
      break;
  }
  return codes::kServerError;
}

AuthError auth_error_from_api_error(const ApiError& error) {
  using K = ApiError::Kind;
  switch (error.kind()) {
    case K::Network:
    case K::NotConfigured:
      // Passes the bare text because display() adds the prefix: "timeout" becomes "Network error:
      // timeout".
      return AuthError::network_error(error.text());
    case K::Unauthorized:
      return AuthError::invalid_credentials(error.text());
    case K::TwoFactorRequired:
      return AuthError::two_factor_required();
    case K::ServerError:
      // Its text under the same prefix once: "Server error: HTTP 500: ...", never twice.
      return AuthError::server_error(error.text());
    case K::BadRequest:
    case K::NotFound:
      break;
  }
  // These two have no kind of their own, so the ApiError's full display text is carried along.
  return AuthError::server_error(error.display());
}

}  // namespace kestro::session
