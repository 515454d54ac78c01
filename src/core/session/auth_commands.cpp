/*
 * Binds four command names to coroutines that hand their work to the session code. The table
 * supplies the declared argument and managed objects, and each handler works on the one shared
 * AuthSession, so cancelling or signing out from one command affects a sign-in another is still
 * awaiting.
 */
#include "core/session/auth_commands.hpp"

#include "core/dispatch/app.hpp"
#include "core/dispatch/events.hpp"
#include "core/session/auth_session.hpp"
#include "core/session/browser_login.hpp"

namespace kestro::session {

namespace {

Task<Expected<LoginResult, dispatch::Rejection>> browser_login_command(std::string game_uid, AuthSession& session,
                                                                       ApiClient& api, dispatch::App& app) {
  // Captures the app by reference, so the app must outlive the sign-in that may still call this.
  BrowserUnavailable unavailable = [&app](const std::string& address) {
    app.emit_value(dispatch::events::kAuthBrowserUnavailable, SignInAddress{address});
  };
  co_return co_await browser_login(app.runtime(), session, api, std::move(game_uid), std::move(unavailable));
}

// Ends the sign-ins waiting for their callback: a cancelled one never completes later.
Task<void> cancel_browser_login(AuthSession& session) {
  // The count is dropped: cancelling when nothing waits succeeds as well.
  session.cancel_sign_ins();
  co_return;
}

Task<void> logout(AuthSession& session, dispatch::App& app) { co_await clear_auth_session(app.runtime(), session); }

Task<AuthStatus> get_auth_status(AuthSession& session) { co_return co_await session.status(); }

}  // namespace

void register_auth_commands(dispatch::CommandTable& table) {
  // The descriptors follow the order of the handler's parameters; its trailing App parameter has
  // none.
  table.add(dispatch::task_command("browser_login", &browser_login_command, dispatch::arg("gameUid"),
                                   dispatch::state("authSession"), dispatch::state("apiClient")));
  table.add(dispatch::task_command("cancel_browser_login", &cancel_browser_login, dispatch::state("authSession")));
  table.add(dispatch::task_command("logout", &logout, dispatch::state("authSession")));
  table.add(dispatch::task_command("get_auth_status", &get_auth_status, dispatch::state("authSession")));
}

}  // namespace kestro::session
