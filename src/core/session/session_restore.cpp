/*
 * Brings a stored launcher JWT back into use at the backend. One that verifies is exchanged for
 * tokens, which go into the session record; one refused as unauthorized is renewed and the session
 * saved again. Only a failure to ensure the device identity comes back as an error; without a JWT
 * the answer is false. The record is locked in short scopes, so verify, exchange and renew run
 * with the lock released.
 */
#include "core/session/session_restore.hpp"

#include "core/log/log.hpp"

namespace kestro::session {

namespace {
constexpr std::string_view kRestoreTarget = kAuthSessionLogTarget;
}  // namespace

Task<Expected<bool, AuthError>> restore_stored_session(Runtime& rt, const AuthSession& session) {
  const std::optional<std::string> jwt = co_await session.launcher_jwt();
  if (!jwt) co_return false;
  {
    auto record = co_await session.lock();
    if (auto ensured = co_await ensure_device_identity(rt, *record); !ensured)
      co_return unexpected(std::move(ensured.error()));
  }
  const ApiClient& api = session.api();
  auto verified = co_await api.verify_launcher_jwt(*jwt);
  if (verified) {
    auto tokens = co_await api.exchange_launcher_jwt(*jwt);
    if (!tokens) {
      KLOG_WARN(kRestoreTarget, "Launcher JWT valid but exchange failed, clearing: {}", tokens.error().display());
      co_await clear_auth_session(rt, session);
      co_return false;
    }
    auto record = co_await session.lock();
    record->web_account_id = verified->web_account_id;
    record->email = verified->email;
    store_tokens(*record, *tokens, session.now());
    KLOG_INFO(kRestoreTarget, "Verified stored auth session");
    co_return true;
  }
  // Only Unauthorized condemns the JWT itself. After any other failure it stays stored, so a later
  // restore can try it again.
  if (verified.error().kind() != ApiError::Kind::Unauthorized) {
    KLOG_WARN(kRestoreTarget, "Failed to verify stored JWT: {}", verified.error().display());
    co_return false;
  }
  auto renewed = co_await api.renew_launcher_jwt(*jwt);
  if (!renewed) {
    KLOG_WARN(kRestoreTarget, "Stored JWT expired and renewal failed, clearing");
    (void)co_await delete_auth_session_file(rt);
    auto record = co_await session.lock();
    record->launcher_jwt.reset();
    co_return false;
  }
  {
    auto record = co_await session.lock();
    record->launcher_jwt = renewed->launcher_jwt;
  }
  // Refreshes the account fields only: if this fails, the renewed JWT is still saved and the
  // answer is still true.
  if (auto again = co_await api.verify_launcher_jwt(renewed->launcher_jwt); again) {
    auto record = co_await session.lock();
    record->web_account_id = again->web_account_id;
    record->email = again->email;
  }
  if (auto saved = co_await save_auth_session(rt, session); !saved) {
    KLOG_WARN(kRestoreTarget, "Failed to persist renewed JWT: {}", saved.error());
  }
  KLOG_INFO(kRestoreTarget, "Renewed stored auth session");
  co_return true;
}

}  // namespace kestro::session
