#pragma once

// Browser sign-in: a one-shot callback server on 127.0.0.1, the portal's sign-in page opened in
// the user's browser with the server's port, the device identity and a random state, then the
// received launcher JWT verified and exchanged with the backend before it enters the session.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/dispatch/rejection.hpp"
#include "core/json/codec.hpp"
#include "core/runtime/task.hpp"
#include "core/session/auth_session.hpp"
#include "core/util/expected.hpp"

namespace kestro::session {

inline constexpr std::string_view kBrowserLoginLogTarget = "kestro_launcher_lib::commands::accounts";

struct LoginResult {
  bool success = true;
  std::string email;
  std::string web_account_id;
};
constexpr auto json_record(const LoginResult*) {
  using R = LoginResult;
  return json::record<R>("LoginResult", json::field("success", &R::success), json::field("email", &R::email),
                         json::field("webAccountId", &R::web_account_id));
}

// The payload of auth-browser-unavailable.
struct SignInAddress {
  std::string address;
};
constexpr auto json_record(const SignInAddress*) {
  using R = SignInAddress;
  return json::record<R>("SignInAddress", json::field("address", &R::address));
}

// The portal's site root for an API base: the base cut before the first "/api" of its path (the
// same search as api_base_from_auth_url), or the whole base when its path has none.
std::string site_root_for_api_base(std::string_view api_base);

// site root + "/launcher-auth?port=..&device_id=..&hwid_hash=..&state=..", the last three
// percent-encoded (every byte but letters, digits and "-._~").
std::string sign_in_address(std::string_view site_root, std::uint16_t port, std::string_view device_id,
                            std::string_view hwid_hash, std::string_view state);

// Why an address must not go to the browser: only https, or http to a loopback host while
// KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE is on, is handed over. None when it may go.
std::optional<std::string> sign_in_address_refusal(std::string_view address);

// Called with the sign-in address when no browser could be opened for it: the sign-in goes on
// waiting for the user to open the address by hand.
using BrowserUnavailable = std::function<void(const std::string& address)>;

// The whole sign-in; it answers when the sign-in has finished or failed (at the latest at the
// session's sign-in deadline, or at once when cancel_sign_ins ends it). The callback server is
// stopped whenever this ends. The token is kept aside until verify and exchange have both
// succeeded: a failed sign-in, or one cancelled before then, leaves the session and
// "auth_session.json" as they were. A failure carries its kind: "AUTH_SERVER_FAILED",
// "DEVICE_ID_FAILED", "API_NOT_CONFIGURED", "BROWSER_FAILED", "SIGN_IN_CANCELLED" (the browser
// never came back, the sign-in was cancelled or overtaken), or the backend's (AuthError::code).
Task<Expected<LoginResult, dispatch::Rejection>> browser_login(Runtime& rt, const AuthSession& session,
                                                               const ApiClient& api, std::string game_uid,
                                                               BrowserUnavailable unavailable = {});

}  // namespace kestro::session
