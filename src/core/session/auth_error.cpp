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
  return {};
}

const char* AuthError::code() const noexcept {
  switch (kind_) {
    case Kind::TwoFactorRequired:
      return "TWO_FACTOR_REQUIRED";
    case Kind::InvalidCredentials:
      return "UNAUTHORIZED";
    case Kind::NetworkError:
      return "NETWORK_ERROR";
    case Kind::ServerError:
      break;
  }
  return "SERVER_ERROR";
}

AuthError auth_error_from_api_error(const ApiError& error) {
  using K = ApiError::Kind;
  switch (error.kind()) {
    case K::Network:
    case K::NotConfigured:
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
  return AuthError::server_error(error.display());
}

}  // namespace kestro::session
